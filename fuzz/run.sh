#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs the fuzz target for a bounded time; fails on any finding.
# Usage: fuzz/run.sh BUILD_DIR [SECONDS]
# New inputs that grow coverage go to BUILD_DIR/work, never into the committed
# seeds; a finding is saved in BUILD_DIR/findings. Once it is fixed, copy the
# finding into fuzz/regressions/ so the replay test (fuzz_corpus_replay) keeps
# checking it.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "$1" && pwd)
seconds=${2:-120}
mkdir -p "$build/work" "$build/findings"
# The target changes into its fixture tree: every path it gets is absolute.
# -timeout: an input that takes this long counts as a hang; -malloc_limit_mb:
# a reply that would be held in memory whole counts as a finding.
if "$build/ivadi_fuzz" -max_total_time="$seconds" -max_len=16384 -timeout=25 \
    -rss_limit_mb=2048 -malloc_limit_mb=64 -dict="$here/ivadi.dict" \
    -artifact_prefix="$build/findings/" -print_final_stats=1 \
    "$build/work" "$here/corpus" "$here/regressions" 2>"$build/fuzz.log"; then
    grep -a -E '^(Done|stat::number_of_executed_units|stat::peak_rss_mb)' "$build/fuzz.log" || true
    echo "fuzz: no finding in ${seconds} s"
else
    # The server's own stderr lines for an unopenable directory are noise here.
    grep -a -v -e '^Could not read directory' -e '^The directory cannot be opened: ' "$build/fuzz.log" | tail -n 60 >&2
    echo "fuzz: FINDING, saved in $build/findings/ (full log: $build/fuzz.log)" >&2
    exit 1
fi
