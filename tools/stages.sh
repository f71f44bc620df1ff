# Sourced by tools/test.sh and the stage scripts, after deps.sh: how each
# configuration is built, in a folder of its own under build/, and which of
# its tests run there. Every stage is built once and tested from that build;
# `ostrim_<stage>_build` and `ostrim_<stage>_test` are its two steps.
#
#   main      gcc: library, tests, examples, benchmarks; every test
#   clang     clang, warnings as errors: library, tests, examples; the fast
#             tests (the slow ones wait for poll slices, which no compiler
#             changes)
#   asan      address and undefined-behaviour sanitizers: every test
#   tsan      thread sanitizer: every test but the single-threaded suites
#   portable  every portable fallback in place of a Linux path: every test
#   fuzz      the libFuzzer targets under fuzz/, each for a bounded time
#
# Only main runs the tests labelled "package", which build and install the
# library anew (a consumer, a subproject, the README on a fresh copy): in
# the other stages they would build a plain library again, or not run.
#
# The clang and portable stages build neither optimised nor with debug
# information (build type None): both take the larger part of the compile
# time, clang's warnings come from its front end whatever the optimisation,
# and their reports (diagnostics, test output) use no debug information.
# Code the optimiser would break by undefined behaviour is the asan stage's
# to find. The sanitizer stages build Debug, whose lines their reports name.
# OSTRIM_BUILD_JOBS and OSTRIM_TEST_JOBS cap the parallelism of builds and
# test runs on a shared machine.

ostrim_stages="main clang asan tsan portable fuzz"
# Most tests wait on pipes, children and timers rather than compute, so
# there are more of them at once than cores, and at least 8.
if [ -n "${OSTRIM_TEST_JOBS:-}" ]; then
    ostrim_test_jobs="$OSTRIM_TEST_JOBS"
else
    ostrim_test_jobs=$(( $(nproc) * 2 ))
    [ "$ostrim_test_jobs" -ge 8 ] || ostrim_test_jobs=8
fi

ostrim_ctest() {
    local dir="$1"
    shift
    ctest --test-dir "$dir" -j "$ostrim_test_jobs" --output-on-failure "$@"
}

ostrim_main_build() {
    ostrim_configure_and_build "$ostrim_root/build/all" \
        -DOSTRIM_BUILD_TESTS=ON -DOSTRIM_BUILD_EXAMPLES=ON -DOSTRIM_BUILD_BENCH=ON
}
ostrim_main_test() { ostrim_ctest "$ostrim_root/build/all"; }

ostrim_clang_build() {
    ostrim_configure_and_build "$ostrim_root/build/clang" -DCMAKE_BUILD_TYPE=None \
        -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
        -DCMAKE_C_FLAGS=-Werror -DCMAKE_CXX_FLAGS=-Werror \
        -DOSTRIM_BUILD_TESTS=ON -DOSTRIM_BUILD_EXAMPLES=ON -DOSTRIM_BUILD_BENCH=OFF
}
ostrim_clang_test() { ostrim_ctest "$ostrim_root/build/clang" -LE 'slow|package'; }

# Only the tests: examples and benchmarks add build time and no coverage.
# Debug compiles in a third of the time that an optimised sanitized build
# takes, and its tests run as fast: they wait more than they compute.
ostrim_sanitized_build() {
    local dir="$1" sanitizers="$2"
    shift 2
    ostrim_configure_and_build "$ostrim_root/build/$dir" -DCMAKE_BUILD_TYPE=Debug \
        -DOSTRIM_SANITIZE="$sanitizers" -DOSTRIM_BUILD_TESTS=ON -DOSTRIM_BUILD_EXAMPLES=OFF \
        -DOSTRIM_BUILD_BENCH=OFF "$@"
}

ostrim_asan_build() { ostrim_sanitized_build asan address,undefined; }
ostrim_asan_test() {
    ASAN_OPTIONS=halt_on_error=1:abort_on_error=1:detect_leaks=1 \
    UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
        ostrim_ctest "$ostrim_root/build/asan"
}

# Threads meet in the dispatcher, the invoker lock, the registries, the
# events and around child processes. Only the suites of single-threaded
# codecs, trees and in-memory fault devices are left out, so that a new
# concurrency test is covered without being listed.
ostrim_tsan_skip='^(Base64|XmlData|XmlDataBadInput|XmlDataPrint|SimpleMapData|ParseHandle|EmptyLogger'
ostrim_tsan_skip+='|Exceptions|ThrowOnErrorEntries|IoDevFraming|IoDevRawText|DeviceFaults|ServiceFaults'
ostrim_tsan_skip+='|InvokerFaults|install)\.'

# Without the generator (one thread, a build-time tool) and the code it
# emits, whose threads are the library's, tested here directly.
ostrim_tsan_build() { ostrim_sanitized_build tsan thread -DOSTRIM_BUILD_GEN=OFF; }
ostrim_tsan_test() {
    TSAN_OPTIONS=halt_on_error=1:abort_on_error=1:second_deadlock_stack=1 \
        ostrim_ctest "$ostrim_root/build/tsan" -E "$ostrim_tsan_skip"
}

# Without the generator, which takes no portable path, and so without the
# examples, which are built from descriptions: what they run over is the
# library's transports, tested here directly.
ostrim_portable_build() {
    ostrim_configure_and_build "$ostrim_root/build/portable" -DCMAKE_BUILD_TYPE=None \
        -DOSTRIM_PORTABLE=ON -DOSTRIM_BUILD_TESTS=ON -DOSTRIM_BUILD_GEN=OFF \
        -DOSTRIM_BUILD_EXAMPLES=OFF -DOSTRIM_BUILD_BENCH=OFF
}
ostrim_portable_test() { ostrim_ctest "$ostrim_root/build/portable" -LE package; }

ostrim_fuzz_build() {
    CC=clang-14 CXX=clang++-14 ostrim_configure_and_build "$ostrim_root/build/fuzz" \
        -DOSTRIM_BUILD_FUZZ=ON -DOSTRIM_BUILD_TESTS=OFF -DOSTRIM_BUILD_EXAMPLES=OFF \
        -DOSTRIM_BUILD_BENCH=OFF -DOSTRIM_BUILD_TOOLS=OFF
}

# Runs every `<what>_fuzz` the build made (so that a new target needs no
# change here) for OSTRIM_FUZZ_SECONDS (default 30), all at once, each over
# its seed corpus `fuzz/<what>_corpus/` when it has one. A crash, a
# sanitizer report, a broken check or an input that takes more than ten
# seconds is a finding (one second caught inputs of the answer reader's
# target that replay in 20 ms, slowed only by a loaded machine), kept under build/fuzz/findings/. The committed seed
# corpora are only read; what the fuzzers learn goes to build/fuzz/corpus/.
ostrim_fuzz_test() {
    local build="$ostrim_root/build/fuzz" seconds="${OSTRIM_FUZZ_SECONDS:-30}"
    local targets="" binary what seeds pids="" status=0 runs result
    for binary in "$build"/fuzz/*_fuzz; do
        [ -f "$binary" ] && [ -x "$binary" ] && targets="$targets $(basename "$binary" _fuzz)"
    done
    if [ -z "$targets" ]; then
        echo "error: the build made no fuzz target under $build/fuzz" >&2
        return 1
    fi
    mkdir -p "$build/findings"
    for what in $targets; do
        mkdir -p "$build/corpus/$what"
        seeds="$ostrim_root/fuzz/${what}_corpus"
        [ -d "$seeds" ] || seeds=""
        ASAN_OPTIONS=halt_on_error=1:abort_on_error=1:detect_leaks=1 \
        UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
            "$build/fuzz/${what}_fuzz" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
            -print_final_stats=1 -artifact_prefix="$build/findings/$what-" \
            "$build/corpus/$what" $seeds > "$build/$what.log" 2>&1 &
        pids="$pids $!"
    done
    set -- $pids
    for what in $targets; do
        if wait "$1"; then
            result="ok"
        else
            result="FINDING (its log: $build/$what.log)"
            status=1
        fi
        runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$build/$what.log" | tail -n 1)
        echo "== ${what}_fuzz: ${runs:-?} executions, $result"
        [ "$result" = ok ] || tail -n 60 "$build/$what.log"
        shift
    done
    return $status
}
