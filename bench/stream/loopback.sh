#!/usr/bin/env bash
# A stream-processor whose output is routed back to its own input
# (-p X -I 127.0.0.1 -P X), on 127.0.0.1 only: 50 packets are sent once, then
# the share of one core the program uses is read from /proc for each of the
# next three seconds. Target: under 10 % from the first second on.
#   bench/stream/loopback.sh [build dir, default build] [rounds, default 3]
set -euo pipefail
build_dir="$(realpath "${1:-build}")"
rounds=${2:-3}
program="$build_dir/bin/stream-processor"
[[ -x $program ]] || { echo "missing $program (build target stream_processor)" >&2; exit 1; }
exec python3 "$(dirname "$0")/stream_bench.py" loopback "$program" "$rounds"
