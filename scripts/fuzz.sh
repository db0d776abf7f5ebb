#!/usr/bin/env bash
# Builds the libFuzzer targets over the RTP and RTCP parsers with clang
# (AddressSanitizer and UndefinedBehaviorSanitizer) in build-fuzz, then runs
# each for a bounded time. Fails when a target finds a crash.
#   scripts/fuzz.sh [seconds per target, default 30]
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-30}
source_dir=tests/stream_processor/rtp/fuzz
build_dir=build-fuzz

CC=clang CXX=clang++ cmake -S "$source_dir" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build_dir" -j 3

run_target() {
  local target=$1 seeds=$2
  local corpus="$build_dir/corpus/$target"
  mkdir -p "$corpus" "$build_dir/artifacts/$target"
  echo "== $target: ${seconds}s"
  # The working corpus grows in the build folder; the seeds stay untouched.
  "$build_dir/$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$build_dir/artifacts/$target/" "$corpus" "$source_dir/corpus/$seeds"
}

run_target rtp_header_fuzzer rtp
run_target rtcp_compound_fuzzer rtcp
echo "fuzzing found no crash"
