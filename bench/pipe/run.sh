#!/usr/bin/env bash
# Pipe benchmark: ten minutes of 48 kHz stereo float through
# pipe-processor-client and, for reference, through cat, in the same pipe
# shape (cat file | X > /dev/null). Prints x-real-time for both, the ratio to
# cat, the library's own processing time for the same audio, and the
# program's overhead against the 20 % target.
# Usage: bench/pipe/run.sh [build dir, default build] [reference program]
# With a reference program (e.g. a copy of pipe-processor-client from an
# earlier commit), both run in alternation, seven times each, and the script
# also prints the client's best time against the reference's: on a loaded
# machine only such paired runs compare two builds fairly.
# Port 8080 must be free (the program serves its web interface there).
set -euo pipefail

build_dir="$(realpath "${1:-build}")"
reference="${2:+$(realpath "$2")}"
bin="$build_dir/bin"
program="$bin/pipe-processor-client"
library_time="$bin/bench_pipe_library_time"
audio_seconds=600
for file in "$program" "$library_time"; do
  [[ -x "$file" ]] || { echo "missing $file (build targets pipe_processor_client bench_pipe_library_time)" >&2; exit 1; }
done

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
audio="$work/audio.f32"
echo "Generating $audio_seconds s of 48 kHz stereo float..."
timeout 300 ffmpeg -hide_banner -loglevel error -nostdin -f lavfi \
  -i "sine=frequency=997:sample_rate=48000:duration=$audio_seconds" -ac 2 -f f32le "$audio"
bytes=$(stat -c %s "$audio")

# Wall seconds of one run of: cat audio | "$@" > /dev/null, from the work folder.
time_once() {
  local start end
  start=$(date +%s.%N)
  if ! (cd "$work" && timeout 600 cat "$audio" | timeout 600 "$@" > /dev/null 2> "$work/stderr.log"); then
    echo "run of $* failed:" >&2
    cat "$work/stderr.log" >&2
    exit 1
  fi
  end=$(date +%s.%N)
  awk -v s="$start" -v e="$end" 'BEGIN { printf "%.6f", e - s }'
}

smaller() { awk -v a="$1" -v b="$2" 'BEGIN { print (b == "" || a < b) ? a : b }'; }

# The best of three runs, since other work on the machine only adds time.
time_pipe() {
  local best="" run
  for run in 1 2 3; do best=$(smaller "$(time_once "$@")" "$best"); done
  echo "$best"
}

cat "$audio" > /dev/null  # warm the page cache for both runs
cat_seconds=$(time_pipe cat)
program_seconds=$(time_pipe "$program")
if ! grep -q '^End$' "$work/stderr.log"; then
  echo "pipe-processor-client did not finish its input:" >&2
  cat "$work/stderr.log" >&2
  exit 1
fi
library_seconds=""
for run in 1 2 3; do
  read -r seconds blocks _ < <(timeout 600 "$library_time" "$audio")
  library_seconds=$(awk -v a="$seconds" -v b="$library_seconds" 'BEGIN { print (b == "" || a < b) ? a : b }')
done

awk -v bytes="$bytes" -v audio="$audio_seconds" -v cat_s="$cat_seconds" -v prog_s="$program_seconds" \
    -v lib_s="$library_seconds" -v blocks="$blocks" 'BEGIN {
  printf "audio: %d s, %.1f MB, %d blocks of 64 frames\n", audio, bytes / 1e6, blocks
  printf "cat:                   %8.3f s  %10.1f x real time\n", cat_s, audio / cat_s
  printf "pipe-processor-client: %8.3f s  %10.1f x real time  (%.2f x the cat time)\n", prog_s, audio / prog_s, prog_s / cat_s
  printf "library processing:    %8.3f s  %10.1f x real time\n", lib_s, audio / lib_s
  own = prog_s - lib_s
  printf "program time minus library time: %.3f s = %.1f %% of the cat time (target: under 20 %%)\n", own, 100 * own / cat_s
  beyond = own - cat_s
  printf "beyond moving the bytes as cat does: %.3f s = %.1f %% of the cat time\n", beyond, 100 * beyond / cat_s
}'

if [[ -n "$reference" ]]; then
  [[ -x "$reference" ]] || { echo "missing reference program $reference" >&2; exit 1; }
  program_best="" reference_best=""
  for run in 1 2 3 4 5 6 7; do
    program_best=$(smaller "$(time_once "$program")" "$program_best")
    reference_best=$(smaller "$(time_once "$reference")" "$reference_best")
  done
  awk -v p="$program_best" -v r="$reference_best" -v ref="$reference" 'BEGIN {
    printf "paired, best of 7 each: pipe-processor-client %.3f s, reference %.3f s (%s): %.2f x the reference\n", p, r, ref, p / r
  }'
fi
