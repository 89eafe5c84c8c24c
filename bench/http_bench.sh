#!/usr/bin/env bash
# Builds the benchmarks and runs the HTTP benchmark (needs wrk).
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DTOLVANE_BENCH=ON -DTOLVANE_PYTHON=OFF >/dev/null
cmake --build build-bench -j3 --target bench_http_bench
exec build-bench/bench_http_bench "${1:-3}"
