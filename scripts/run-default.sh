#!/usr/bin/env bash
# The main job on a built-in default: ten seconds of a generated 1 kHz tone,
# made by FFmpeg, processed by pipe-processor-client into processed.f32
# (raw stereo float, 48 kHz).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
cmake -S . -B build -G Ninja
cmake --build build -j "$(nproc)"

ffmpeg -hide_banner -loglevel error -f lavfi -i "sine=frequency=1000:sample_rate=48000:duration=10" \
  -af "pan=stereo|c0=c0|c1=c0,volume=-6dB" -f f32le - \
  | build/bin/pipe-processor-client > processed.f32
echo "Wrote processed.f32 ($(stat -c %s processed.f32) bytes of stereo float at 48000 Hz)"
