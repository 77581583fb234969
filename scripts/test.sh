#!/usr/bin/env bash
# Checks the formatting, then builds everything and runs every test: the sanitizer builds first, then the
# whole suite and its benchmarks, so the output ends with ctest's summary.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
jobs="$(nproc)"

fuzz_seconds="${KX_FUZZ_SECONDS:-60}"

echo "== Formatting (.clang-format) of the tracked C++ files"
git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format --dry-run -Werror || {
    echo "Some files are not formatted: git ls-files '*.cpp' '*.h' | xargs clang-format -i" >&2
    exit 1
}

echo "== AddressSanitizer + UndefinedBehaviorSanitizer"
cmake -S . -B build-asan -DKX_SANITIZE=address,undefined -DKX_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build build-asan -j"$jobs"
ASAN_OPTIONS=detect_leaks=1 ctest --test-dir build-asan --output-on-failure --timeout 300 -j4 -LE system

echo "== ThreadSanitizer (listener hand-off)"
cmake -S . -B build-tsan -DKX_SANITIZE=thread -DKX_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build build-tsan -j"$jobs" --target listener_tests
ctest --test-dir build-tsan --output-on-failure --timeout 300 -L tsan

echo "== Fuzzing the core for ${fuzz_seconds}s"
CXX=clang++ cmake -S . -B build-fuzz -DKX_BUILD_FUZZERS=ON -DKX_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build build-fuzz -j"$jobs" --target core_fuzzer
# What it finds new goes to build-fuzz/corpus; the seeds are written by the build.
mkdir -p build-fuzz/corpus/core
build-fuzz/tests/fuzz/core_fuzzer -max_total_time="$fuzz_seconds" -artifact_prefix=build-fuzz/ \
    build-fuzz/corpus/core build-fuzz/tests/fuzz/seeds/core 2>&1 \
    | grep -Ev '^#[0-9]+[[:space:]]+(NEW|REDUCE|pulse)' 

echo "== Debian package: build, install, check, remove"
tests/package/run.sh

echo "== Whole suite"
cmake -S . -B build >/dev/null
cmake --build build -j"$jobs"

echo "== Benchmarks, one run each (they fail when one could not measure)"
if [ "$(id -u)" -eq 0 ]; then
    scripts/bench.sh build
elif [ -n "${CI:-}" ]; then
    echo "CI must run the benchmarks, and they need root (raw sockets, namespaces)" >&2
    exit 1
else
    echo "skipped: the benchmarks need root (raw sockets, namespaces)"
fi

echo "== Whole suite: tests"
summary="$(mktemp)"
trap 'rm -f "$summary"' EXIT
status=0
ctest --test-dir build --output-on-failure --timeout 300 -j4 | tee "$summary" || status=$?
# CI runs as root with everything installed: a skipped test there is a fault.
if [ "$status" -eq 0 ] && [ -n "${CI:-}" ] && grep -q "(Skipped)" "$summary"; then
    echo "CI must run every test, and the ones listed above were skipped" >&2
    status=1
fi
# A test killed at its timeout leaves its namespaces behind (the next test
# network removes them); none may be left once the suite is done.
left="$(ip netns list 2>/dev/null | awk '{ print $1 }' | while read -r ns; do
    [[ "$ns" =~ ^kx[a-z0-9]*-([0-9]+)-([0-9]+)- ]] || continue
    start="$(sed 's/.*) //' "/proc/${BASH_REMATCH[1]}/stat" 2>/dev/null | cut -d' ' -f20)"
    [ "$start" = "${BASH_REMATCH[2]}" ] || echo "$ns"
done)"
if [ -n "$left" ]; then
    echo "Network namespaces left behind by tests that are gone:" $left >&2
    [ -n "${CI:-}" ] && status=1
fi
exit "$status"
