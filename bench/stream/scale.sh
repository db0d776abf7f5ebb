#!/usr/bin/env bash
# How many stream-processors one machine runs side by side in real time: N
# processors at once (-F S24_BE -f 48, each its own listen port, all sending
# to one counting sink), fed 1 ms L24 stereo packets by one GStreamer sending
# process, on 127.0.0.1 only. N doubles from 1, then the first failure is
# narrowed down; prints the largest N (up to the maximum) for which no
# processor logged "CPU overload" or a sequence break and every packet went
# in and came out. Every process is stopped at the end of each trial. The
# processors run at their own default real-time priority (SCHED_PRIO unset)
# unless SCHED_PRIO is set for the script, e.g. SCHED_PRIO=0 for normal
# scheduling.
#   bench/stream/scale.sh [build dir, default build] [seconds a trial, default 5] [maximum N, default 64]
set -euo pipefail
build_dir="$(realpath "${1:-build}")"
seconds=${2:-5}
largest=${3:-64}
program="$build_dir/bin/stream-processor"
[[ -x $program ]] || { echo "missing $program (build target stream_processor)" >&2; exit 1; }
command -v gst-launch-1.0 >/dev/null || { echo "gst-launch-1.0 not installed" >&2; exit 1; }
gst-inspect-1.0 rtpL24pay >/dev/null 2>&1 || { echo "GStreamer rtpL24pay missing" >&2; exit 1; }

exec python3 "$(dirname "$0")/stream_bench.py" scale "$program" "$seconds" "$largest"
