#!/usr/bin/env bash
# File benchmark: file-processor against the same-shape ffmpeg command
# (decode, float at 48 kHz, back to the input's rate, same encoder) on a
# 10-minute file, for WAV to WAV, FLAC to FLAC and MP3 (44.1 kHz) to MP3.
# Prints the ratio of the medians of paired runs (both programs in turn, so
# that load on the machine hits both alike), the library's own share of the
# time, and file-processor's peak memory for 10 minutes against 1 minute.
# Usage: bench/file/run.sh [build dir, default build] [pairs, default 5]
set -euo pipefail

build_dir="$(realpath "${1:-build}")"
pairs="${2:-5}"
bin="$build_dir/bin"
program="$bin/file-processor"
library_time="$bin/bench_pipe_library_time"
for file in "$program" "$library_time"; do
  [[ -x "$file" ]] || { echo "missing $file (build targets file_processor bench_pipe_library_time)" >&2; exit 1; }
done

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
source_args=(-f lavfi -i "anoisesrc=sample_rate=48000:amplitude=0.2:seed=7" -ac 2)
make_input() {  # make_input <seconds> <output> <ffmpeg output arguments...>
  local seconds="$1" output="$2"
  shift 2
  timeout 300 ffmpeg -hide_banner -loglevel error -nostdin -y "${source_args[@]}" -t "$seconds" "$@" "$output"
}
echo "Generating 10-minute inputs..."
make_input 600 "$work/in.wav" -c:a pcm_s16le
make_input 600 "$work/in.flac" -c:a flac
make_input 600 "$work/in.mp3" -ar 44100 -c:a libmp3lame -b:a 192k
make_input 60 "$work/short.wav" -c:a pcm_s16le
make_input 600 "$work/in.f32" -f f32le

# A port nobody listens on, for the program's JSON server.
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')

# Runs a command and prints "<wall seconds> <CPU seconds> <peak RSS in KB>"
# of it (CPU: user + system, the steadier figure on a loaded machine).
measure() {
  python3 - "$@" <<'PY'
import resource, subprocess, sys, time
start = time.monotonic()
result = subprocess.run(sys.argv[1:], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=600)
seconds = time.monotonic() - start
if result.returncode != 0:
    sys.stderr.write(result.stderr.decode(errors="replace"))
    sys.exit(f"failed: {sys.argv[1:]}")
usage = resource.getrusage(resource.RUSAGE_CHILDREN)
print(f"{seconds:.6f} {usage.ru_utime + usage.ru_stime:.6f} {usage.ru_maxrss}")
PY
}

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }


library_seconds=$(for run in 1 2 3; do timeout 600 "$library_time" "$work/in.f32" | cut -d' ' -f1; done | median)

compare() {  # compare <label> <input> <output extension> <ffmpeg encoder arguments...>
  local label="$1" input="$2" extension="$3"
  shift 3
  local ours=() theirs=() pair
  for ((pair = 0; pair < pairs; pair++)); do
    ours+=("$(measure env STATE_DIR= "$program" -j "$port" -W "$work/out-fp.$extension" "$input")")
    theirs+=("$(measure ffmpeg -hide_banner -loglevel error -nostdin -y -i "$input" \
      -af aformat=sample_fmts=flt,aresample=48000 "$@" "$work/out-ff.$extension")")
  done
  local ours_wall theirs_wall ours_cpu theirs_cpu
  ours_wall=$(printf '%s\n' "${ours[@]}" | cut -d' ' -f1 | median)
  theirs_wall=$(printf '%s\n' "${theirs[@]}" | cut -d' ' -f1 | median)
  ours_cpu=$(printf '%s\n' "${ours[@]}" | cut -d' ' -f2 | median)
  theirs_cpu=$(printf '%s\n' "${theirs[@]}" | cut -d' ' -f2 | median)
  awk -v l="$label" -v ow="$ours_wall" -v tw="$theirs_wall" -v oc="$ours_cpu" -v tc="$theirs_cpu" \
      -v lib="$library_seconds" 'BEGIN {
    printf "%-13s wall: file-processor %6.3f s, ffmpeg %6.3f s, ratio %4.2f x | CPU: %6.3f s, %6.3f s, ratio %4.2f x | library %.3f s = %.0f %% of file-processor CPU\n",
      l, ow, tw, ow / tw, oc, tc, oc / tc, lib, 100 * lib / oc
  }'
}

echo "Medians of $pairs paired runs, 10 minutes of 48 kHz stereo (MP3: 44.1 kHz):"
compare "WAV to WAV" "$work/in.wav" wav -ar 48000 -c:a pcm_s16le
compare "FLAC to FLAC" "$work/in.flac" flac -ar 48000 -c:a flac -sample_fmt s32
compare "MP3 to MP3" "$work/in.mp3" mp3 -ar 44100 -c:a libmp3lame -b:a 192k
echo "Targets: WAV to WAV at most 1.7 x with the library included, the other two at most 1.05 x."

long_kb=$(measure env STATE_DIR= "$program" -j "$port" -W "$work/long-out.wav" "$work/in.wav" | cut -d' ' -f3)
short_kb=$(measure env STATE_DIR= "$program" -j "$port" -W "$work/short-out.wav" "$work/short.wav" | cut -d' ' -f3)
awk -v l="$long_kb" -v s="$short_kb" 'BEGIN {
  printf "peak memory, WAV to WAV: 10 minutes %d KB, 1 minute %d KB, ratio %.3f (target: within 10 %%)\n", l, s, l / s
}'
