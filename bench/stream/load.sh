#!/usr/bin/env bash
# Kernel drops at the input socket under a CPU load of every core: ffmpeg's
# RTP muxer with -pkt_size 100 (about 2200 small packets/s) feeds a
# stream-processor (or several builds in turn) and a GStreamer udpsrc relay
# as the peer, all on 127.0.0.1, at normal scheduling priority (SCHED_PRIO
# set for the script gives the processors that real-time priority).
#   bench/stream/load.sh [seconds a trial, default 10] [rounds, default 3] [build dir ...; default build]
set -euo pipefail
seconds=${1:-10}
rounds=${2:-3}
shift $(( $# < 2 ? $# : 2 ))
dirs=("$@")
[[ ${#dirs[@]} -gt 0 ]] || dirs=(build)
programs=()
for dir in "${dirs[@]}"; do
  program="$(realpath "$dir")/bin/stream-processor"
  [[ -x $program ]] || { echo "missing $program (build target stream_processor)" >&2; exit 1; }
  programs+=("$program")
done
command -v ffmpeg >/dev/null || { echo "ffmpeg not installed" >&2; exit 1; }
command -v gst-launch-1.0 >/dev/null || { echo "gst-launch-1.0 not installed" >&2; exit 1; }
exec python3 "$(dirname "$0")/stream_bench.py" load "$seconds" "$rounds" "${programs[@]}"
