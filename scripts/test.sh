#!/usr/bin/env bash
# The test command: checks the formatting, then builds every tree and runs
# every test, and ends with how long each stage took.
#   build-asan  by clang: the unit, widget, listener, namespace and simulator
#               tests under AddressSanitizer and UndefinedBehaviorSanitizer (it
#               builds only those), and the fuzzers of the core and of the
#               rtnetlink parsing, each run for KX_FUZZ_SECONDS (default 30: a
#               minute of fuzzing in all) beside the benchmarks
#   build-tsan  by clang: the listener's and the watch's tests under
#               ThreadSanitizer
#   build       by GCC, the whole suite: each benchmark once with a short
#               measuring window (KX_BENCH_QUICK=1; scripts/bench.sh takes the
#               figures), then every test, the Debian package's among them
# Tests run side by side on every CPU ("$(nproc)"); those that need a display,
# port 9021 or a quiet machine say so in their folder (tests/kx_add_tests.cmake).
set -euo pipefail
cd "$(dirname "$0")/.."
begin=$SECONDS
jobs="$(nproc)"
fuzz_seconds="${KX_FUZZ_SECONDS:-30}"
export KX_BENCH_QUICK=1

times=()
current=""
started=0
stage() {   # name: ends the stage before, starts this one
    end_stage
    current="$1"
    started=$SECONDS
    echo "== $1"
}
end_stage() {
    [ -n "$current" ] && times+=("$(printf '%5d s  %s' $((SECONDS - started)) "$current")")
    current=""
}
fuzzers=()
finish() {
    [ ${#fuzzers[@]} -gt 0 ] && kill "${fuzzers[@]}" 2>/dev/null
    end_stage
    echo "== Stage times ($jobs CPUs)"
    printf '%s\n' "${times[@]}"
    printf '%5d s  total\n' $((SECONDS - begin))
}
trap finish EXIT

# CI runs as root with everything installed: a skipped test there is a fault.
run_ctest() {   # build tree, ctest arguments...
    local tree="$1" summary status=0
    shift
    summary="$(mktemp)"
    ctest --test-dir "$tree" --output-on-failure --timeout 300 -j"$jobs" "$@" | tee "$summary" \
        || status=$?
    if [ "$status" -eq 0 ] && [ -n "${CI:-}" ] && grep -q "(Skipped)" "$summary"; then
        echo "CI must run every test, and the ones listed above were skipped" >&2
        status=1
    fi
    rm -f "$summary"
    return "$status"
}

stage "Packages: what is missing installed (scripts/install-deps.sh)"
scripts/install-deps.sh

stage "Formatting (.clang-format) of the tracked C++ files"
git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format --dry-run -Werror || {
    echo "Some files are not formatted: git ls-files '*.cpp' '*.h' | xargs clang-format -i" >&2
    exit 1
}

# The sanitizer trees are built by clang (the whole suite's by the system's
# GCC, so both compilers' warnings are seen), the product at -O1 (what the
# sanitizers recommend) and the tests' own code at -O0, with line tables only:
# their reports still name file and line.
sanitizer_flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG"
                 -DKX_TEST_COMPILE_OPTIONS=-O0
                 -DKX_BUILD_BENCHMARKS=OFF -DKX_BUILD_WHOLE_PROGRAM_TESTS=OFF)

# A tree an earlier test command configured with another compiler is started
# anew (CMake keeps the compiler a tree was first configured with).
by_clang() {   # build tree
    if [ -f "$1/CMakeCache.txt" ] && ! grep -q '^CMAKE_CXX_COMPILER:FILEPATH=.*clang' "$1/CMakeCache.txt"; then
        echo "$1 was configured with another compiler: starting it anew"
        rm -rf "$1"
    fi
}

stage "AddressSanitizer + UndefinedBehaviorSanitizer, and the fuzzers: build"
by_clang build-asan
CXX=clang++ cmake -S . -B build-asan -DKX_SANITIZE=address,undefined -DKX_BUILD_FUZZERS=ON \
    "${sanitizer_flags[@]}" >/dev/null
cmake --build build-asan -j"$jobs"
stage "AddressSanitizer + UndefinedBehaviorSanitizer: tests"
ASAN_OPTIONS=detect_leaks=1 run_ctest build-asan

stage "ThreadSanitizer (listener hand-off, the watch's loop): build"
by_clang build-tsan
CXX=clang++ cmake -S . -B build-tsan -DKX_SANITIZE=thread "${sanitizer_flags[@]}" >/dev/null
cmake --build build-tsan -j"$jobs" --target listener_tests watch_unit_tests watch_program_tests
stage "ThreadSanitizer: tests"
run_ctest build-tsan -L 'tsan|watch'

# The package is built from this tree; it strips what it installs, so line
# tables are all the debug information the tests' reports need.
stage "Whole suite: build"
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKX_BUILD_TESTS=ON -DKX_BUILD_BENCHMARKS=ON \
    "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" >/dev/null
cmake --build build -j"$jobs"

# The fuzzers run for their time beside the benchmarks, which mostly wait out
# their measuring windows. What they find new goes to build-asan/corpus; the
# seeds are written by the build.
fuzz_targets=(core netlink)
for target in "${fuzz_targets[@]}"; do
    mkdir -p "build-asan/corpus/$target"
    "build-asan/tests/fuzz/${target}_fuzzer" -max_total_time="$fuzz_seconds" \
        -artifact_prefix="build-asan/$target-" "build-asan/corpus/$target" \
        "build-asan/tests/fuzz/seeds/$target" >"build-asan/${target}_fuzzer.log" 2>&1 &
    fuzzers+=($!)
done

stage "Benchmarks, one short run each, the fuzzers beside them (they fail when one could not measure)"
if [ "$(id -u)" -eq 0 ]; then
    scripts/bench.sh build
elif [ -n "${CI:-}" ]; then
    echo "CI must run the benchmarks, and they need root (raw sockets, namespaces)" >&2
    exit 1
else
    echo "skipped: the benchmarks need root (raw sockets, namespaces)"
fi

stage "Fuzzers: the rest of their ${fuzz_seconds}s"
fuzz_failed=()
for i in "${!fuzz_targets[@]}"; do
    target="${fuzz_targets[$i]}"
    wait "${fuzzers[$i]}" || fuzz_failed+=("$target")
    echo "-- ${target}_fuzzer"
    grep -Ev '^#[0-9]+[[:space:]]+(NEW|REDUCE|pulse)' "build-asan/${target}_fuzzer.log" || true
done
fuzzers=()
if [ ${#fuzz_failed[@]} -gt 0 ]; then
    echo "fuzzer failed: ${fuzz_failed[*]} (build-asan/*_fuzzer.log)" >&2
    exit 1
fi

stage "Whole suite: tests, the Debian package's among them"
status=0
run_ctest build || status=$?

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
