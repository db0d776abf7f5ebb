#!/usr/bin/env bash
# CPU cost of one stream-processor against a GStreamer relay doing the same
# job (receive L24 RTP, decode, re-encode, send RTP), side by side on the same
# packets: one real-time GStreamer sender sends every 1 ms L24 stereo packet
# (48 frames) to both at once, on 127.0.0.1 only.
#   bench/stream/run.sh [build dir, default build] [seconds, default 12] [rounds, default 3]
# Cost = CPU time (user + system, all threads) each receiver spent while the
# sender ran, read from /proc; the library's processing is part of ours. Each
# round runs both side by side; the ratio printed is ours / GStreamer's over
# all rounds (target <= 1.0). Every process is stopped at the end.
set -euo pipefail
build_dir="$(realpath "${1:-build}")"
seconds=${2:-12}
rounds=${3:-3}
program="$build_dir/bin/stream-processor"
[[ -x $program ]] || { echo "missing $program (build target stream_processor)" >&2; exit 1; }
command -v gst-launch-1.0 >/dev/null || { echo "gst-launch-1.0 not installed" >&2; exit 1; }
gst-inspect-1.0 rtpL24pay >/dev/null 2>&1 || { echo "GStreamer rtpL24pay missing" >&2; exit 1; }

exec python3 "$(dirname "$0")/stream_bench.py" compare "$program" "$seconds" "$rounds"
