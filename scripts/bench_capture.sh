#!/usr/bin/env bash
# Builds and runs the capture path benchmarks (change detection, X capture cycles on a private
# Xvfb and Xorg dummy server, crops, JPEG). Extra arguments go to Google Benchmark, e.g.
#   bash scripts/bench_capture.sh --benchmark_filter=Diff
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DRC_BUILD_BENCH=ON -DRC_BUILD_TESTS=OFF >/dev/null
ninja -C build/bench -j "${JOBS:-3}" capture_bench
# Three repetitions: ratios are taken between medians, which a busy machine disturbs less.
exec build/bench/bench/capture_bench --benchmark_color=false --benchmark_repetitions=3 \
  --benchmark_report_aggregates_only=true "$@"
