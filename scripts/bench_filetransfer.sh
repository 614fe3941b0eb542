#!/usr/bin/env bash
# Builds and runs the file-transfer benchmark: 100 MB each way over the loopback TLS connection
# beside the raw WriteBytes throughput of the same connection, then 1 GB each way for the agent
# side's peak memory. Arguments: the two sizes in MB (default 100 1000).
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DRC_BUILD_BENCH=ON -DRC_BUILD_TESTS=OFF >/dev/null
ninja -C build/bench -j "${JOBS:-3}" filetransfer_bench
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
build/bench/bench/filetransfer_bench "$@" 2>/dev/null
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
