#!/usr/bin/env bash
# The test command: checks the formatting, then builds every tree and runs
# every test, and ends with how long each stage took.
#   build-asan  the unit, widget, listener, namespace and simulator tests under
#               AddressSanitizer and UndefinedBehaviorSanitizer (it builds
#               only those)
#   build-tsan  the listener's tests under ThreadSanitizer
#   build-fuzz  the fuzzers of the core and of the rtnetlink parsing, each for
#               KX_FUZZ_SECONDS (default 30: a minute of fuzzing in all), beside
#               the whole suite's build
#   build       the whole suite: each benchmark once with a short measuring
#               window (KX_BENCH_QUICK=1; scripts/bench.sh takes the figures),
#               then every test, the Debian package's among them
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

# The sanitizer trees at -O1 (what the sanitizers recommend) with line tables
# only: a third less compiling than -O2 -g, and their reports still name
# file and line.
sanitizer_flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG"
                 -DKX_BUILD_BENCHMARKS=OFF -DKX_BUILD_WHOLE_PROGRAM_TESTS=OFF)

stage "AddressSanitizer + UndefinedBehaviorSanitizer: build"
cmake -S . -B build-asan -DKX_SANITIZE=address,undefined "${sanitizer_flags[@]}" >/dev/null
cmake --build build-asan -j"$jobs"
stage "AddressSanitizer + UndefinedBehaviorSanitizer: tests"
ASAN_OPTIONS=detect_leaks=1 run_ctest build-asan

stage "ThreadSanitizer (listener hand-off, the watch's loop): build"
cmake -S . -B build-tsan -DKX_SANITIZE=thread "${sanitizer_flags[@]}" >/dev/null
cmake --build build-tsan -j"$jobs" --target listener_tests watch_unit_tests watch_program_tests
stage "ThreadSanitizer: tests"
run_ctest build-tsan -L 'tsan|watch'

stage "Fuzzers: build"
CXX=clang++ cmake -S . -B build-fuzz -DKX_BUILD_FUZZERS=ON -DKX_BUILD_BENCHMARKS=OFF \
    -DKX_BUILD_WHOLE_PROGRAM_TESTS=OFF >/dev/null
cmake --build build-fuzz -j"$jobs" --target core_fuzzer netlink_fuzzer
# What they find new goes to build-fuzz/corpus; the seeds are written by the build.
fuzz_targets=(core netlink)
for target in "${fuzz_targets[@]}"; do
    mkdir -p "build-fuzz/corpus/$target"
    "build-fuzz/tests/fuzz/${target}_fuzzer" -max_total_time="$fuzz_seconds" \
        -artifact_prefix="build-fuzz/$target-" "build-fuzz/corpus/$target" \
        "build-fuzz/tests/fuzz/seeds/$target" >"build-fuzz/${target}_fuzzer.log" 2>&1 &
    fuzzers+=($!)
done

stage "Whole suite: build (the fuzzers run for ${fuzz_seconds}s beside it)"
cmake -S . -B build >/dev/null
cmake --build build -j"$jobs"
stage "Fuzzers: the rest of their ${fuzz_seconds}s"
fuzz_failed=()
for i in "${!fuzz_targets[@]}"; do
    target="${fuzz_targets[$i]}"
    wait "${fuzzers[$i]}" || fuzz_failed+=("$target")
    echo "-- ${target}_fuzzer"
    grep -Ev '^#[0-9]+[[:space:]]+(NEW|REDUCE|pulse)' "build-fuzz/${target}_fuzzer.log" || true
done
fuzzers=()
if [ ${#fuzz_failed[@]} -gt 0 ]; then
    echo "fuzzer failed: ${fuzz_failed[*]} (build-fuzz/*_fuzzer.log)" >&2
    exit 1
fi

stage "Benchmarks, one short run each (they fail when one could not measure)"
if [ "$(id -u)" -eq 0 ]; then
    scripts/bench.sh build
elif [ -n "${CI:-}" ]; then
    echo "CI must run the benchmarks, and they need root (raw sockets, namespaces)" >&2
    exit 1
else
    echo "skipped: the benchmarks need root (raw sockets, namespaces)"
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
