// SPDX-License-Identifier: MIT
// The report of ivadi-bench: the table rows and plot points that the cases
// add, and the writers of results.md and of the plot's data.
#pragma once

#include "bench_measure.h"

#include <cstdint>
#include <string>
#include <vector>

namespace bench {

struct row {
    std::string case_name, figure, server, raw, ratio, spread, goal, met;
};
extern std::vector<row> rows;

struct plot_point {
    uint64_t size;
    double server_mbs, raw_mbs;
    bool random;
};
extern std::vector<plot_point> plot_points;

std::string format(double value, int decimals);
std::string size_label(uint64_t size); // "512 B", "4 KiB", ...

// A row of the medians of both sides and their paired ratio; a goal of 0
// means none.
void add_rate_row(const std::string& case_name, const char* figure, const rounds_result& r,
                  bool bytes, double goal);

// The CPUs the run may use, counted before the bench pins itself.
void count_usable_cpus();
// OUT_DIR/results.md and WORK_DIR/throughput.dat; fail the run when they
// cannot be written.
void write_results();
void write_plot_data();

} // namespace bench
