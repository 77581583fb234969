#!/usr/bin/env bash
# Runs every benchmark of a build tree (default build-rel) and fails when one
# of them could not measure (a benchmark program that reported an error exits
# with 1). Needs root and Xvfb, like the system tests. Each benchmark runs
# KX_BENCH_REPETITIONS times (default 1; the README's figures take 3).
#
#   cmake -S . -B build-rel -DCMAKE_BUILD_TYPE=Release -DKX_BUILD_TESTS=OFF
#   cmake --build build-rel -j"$(nproc)"
#   KX_BENCH_REPETITIONS=3 scripts/bench.sh build-rel
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build-rel}"
repetitions="${KX_BENCH_REPETITIONS:-1}"

status=0
for program in core/core_bench listener/listener_bench echo/echo_bench hwaddr/hwaddr_bench toolkit/pane_bench \
               system/whole_program_bench system/memory_soak_bench system/flood_bench \
               watch/watch_bench watch/event_line_bench; do
    echo "-- $program"
    "$build/bench/$program" --benchmark_color=false \
        --benchmark_repetitions="$repetitions" || { echo "$program failed" >&2; status=1; }
done
exit "$status"
