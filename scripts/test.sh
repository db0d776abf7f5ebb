#!/usr/bin/env bash
# Builds everything and runs the whole test suite twice: a normal build, then
# one with AddressSanitizer and UndefinedBehaviorSanitizer; in between, the
# packet parsers are fuzzed for a bounded time and the runtime and library
# tests (their threads: logging, update loops, web servers) run under
# ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

jobs=$(nproc)
run_suite() {
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja "$@"
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" -j "$jobs" --output-on-failure --timeout 300
}

run_suite build
# The packet parsers meet hostile datagrams: fuzz them for a bounded time.
scripts/fuzz.sh 30

# Only the runtime and library suites: the tsan_tests target builds just those
# and lists their programs in tsan_tests.txt.
cmake -S . -B build-tsan -G Ninja -DVORNIX_TSAN=ON -DVORNIX_BUILD_BENCHMARKS=OFF
cmake --build build-tsan -j "$jobs" --target tsan_tests
while read -r suite; do
  TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/tests/tsan_suppressions.txt" \
    timeout 600 "$suite" --gtest_brief=1
done < build-tsan/tsan_tests.txt

# Last, so that the run closes on the whole suite's summary.
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_suite build-sanitize -DVORNIX_SANITIZE=ON -DVORNIX_BUILD_BENCHMARKS=OFF
