// SPDX-License-Identifier: MIT
// The cases of ivadi-bench: their data files and the programs under test,
// each case adding its rows to the report.
#pragma once

#include "bench_proc.h"

#include <string>

namespace bench {

extern peer server; // ivadi-serve, for the whole run
extern int raw_log; // where each raw responder's output goes

// The data files and the listed directory, made once and kept between runs.
void make_data_file(const std::string& path, uint64_t size);
void make_listing_dir(const std::string& path);
void warm(const std::string& path); // into the page cache
// WORK_DIR/name, created for a program's output.
int open_log(const std::string& name);

void read_cases(const std::string& file);
void listing_case(const std::string& dir);
void big_request_case(const std::string& file);
void idle_case();

} // namespace bench
