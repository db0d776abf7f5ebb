#!/usr/bin/env bash
# The main job on a built-in default: the bundled sample (samples/sample.mp3)
# through file-processor into processed.mp3, with the processor's settings kept
# in ./state. Installs what it needs and builds first.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
cmake -S . -B build -G Ninja
cmake --build build -j "$(nproc)"

mkdir -p state
build/bin/file-processor -D state -W processed.mp3 samples/sample.mp3
echo "Wrote processed.mp3 from samples/sample.mp3"
