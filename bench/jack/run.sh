#!/usr/bin/env bash
# Stopping jack-processor and its JACK server at the same moment, as Ctrl-C on
# a script that started both or a service manager stopping both does, and
# stopping jack-processor while its server does not answer. Each run starts a
# private jackd (dummy driver) and jack-processor and changes a setting over
# the JSON port. Then, by the run's number modulo 3: 0, SIGTERM to the server
# and a few milliseconds later to the processor; 1, the other way round; 2,
# the server was stopped (SIGSTOP) before the processor started, so its JACK
# client is still starting, and the processor alone gets SIGTERM.
# A run passes when the processor has ended within 5 s of its signal, with
# status 0, and its state file holds the changed setting (in runs of kind 2
# also its WARN that the server does not answer).
# Usage: bench/jack/run.sh [build dir, default build] [runs, default 50]
# Prints one line per run and a summary; exits 1 when any run failed.
set -euo pipefail

build_dir="$(realpath "${1:-build}")"
runs="${2:-50}"
program="$build_dir/bin/jack-processor"
[[ -x "$program" ]] || { echo "missing $program (build target jack_processor)" >&2; exit 1; }
command -v jackd > /dev/null || { echo "jackd not found" >&2; exit 1; }

work="$(mktemp -d)"
jackd_pid=""   # timeout's, which passes SIGTERM on, not SIGKILL
server_pid=""  # jackd's own
processor_pid=""
cleanup() {
  [[ -n "$processor_pid" ]] && kill -KILL "$processor_pid" 2> /dev/null || true
  [[ -n "$server_pid" ]] && kill -KILL "$server_pid" 2> /dev/null || true
  [[ -n "$jackd_pid" ]] && kill -KILL "$jackd_pid" 2> /dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

now_ms() { date +%s%3N; }

# Waits (bounded) until the file holds the text.
wait_for_text() {
  local file="$1" text="$2" limit=$(( $(now_ms) + 10000 ))
  until grep -qF -- "$text" "$file" 2> /dev/null; do
    (( $(now_ms) < limit )) || return 1
    sleep 0.02
  done
}

# One JSON request line to 127.0.0.1:port; prints the answer line.
json_request() {
  local port="$1" request="$2" answer
  exec 3<> "/dev/tcp/127.0.0.1/$port"
  printf '%s\n' "$request" >&3
  IFS= read -r -t 5 answer <&3 || answer=""
  exec 3>&-
  printf '%s\n' "$answer"
}

passed=0
slowest_ms=0
failures=()
for (( run = 0; run < runs; ++run )); do
  name="vxbench$$_$run"
  state="$work/state$run"
  mkdir -p "$state"
  port=$(free_port)
  JACK_NO_AUDIO_RESERVATION=1 timeout 60 jackd -n "$name" --no-realtime -d dummy -r 48000 -p 256 -C 2 -P 2 \
    > "$work/jackd$run.log" 2>&1 &
  jackd_pid=$!
  # jack-processor does not retry: the server must take clients first.
  JACK_NO_START_SERVER=1 timeout 15 jack_wait -s "$name" -w -t 10 > /dev/null 2>&1 \
    || { echo "run $run: jackd did not start" >&2; cat "$work/jackd$run.log" >&2; exit 1; }
  frozen=$(( run % 3 == 2 ))
  server_pid=$(pgrep -P "$jackd_pid" -x jackd)
  (( frozen )) && kill -STOP "$server_pid"
  JACK_DEFAULT_SERVER="$name" JACK_NO_START_SERVER=1 STATE_DIR="$state" PROC_PORT="$port" PROC_VERB=-vvvvv \
    HTTP_PORT= HTTPS_PORT= "$program" -C "vxproc$run" > /dev/null 2> "$work/processor$run.log" &
  processor_pid=$!
  started_text="JACK engine sample rate"
  (( frozen )) && started_text="JSON port listening"
  if ! wait_for_text "$work/processor$run.log" "$started_text"; then
    echo "run $run: jack-processor did not start (no '$started_text')" >&2
    cat "$work/processor$run.log" >&2
    exit 1
  fi
  gain=$(( -1 - run % 59 ))
  answer=$(json_request "$port" "{\"set\":{\"in\":{\"gain\":$gain}}}")
  [[ "$answer" == "{\"set\":{\"in\":{\"gain\":$gain}}}" ]] || { echo "run $run: JSON answer '$answer'" >&2; exit 1; }

  gap_ms=$(( run % 5 + 1 ))
  if (( frozen )); then
    # The stop handler is installed right before the JACK client starts.
    limit=$(( $(now_ms) + 10000 ))
    until (( 0x$(awk '/^SigCgt:/ { print $2 }' "/proc/$processor_pid/status") >> 14 & 1 )); do
      (( $(now_ms) < limit )) || { echo "run $run: no stop handler" >&2; exit 1; }
      sleep 0.02
    done
    order="jackd frozen"; gap_ms=0
    kill -TERM "$processor_pid"
  else
    if (( run % 3 == 0 )); then order="jackd first"; first=$jackd_pid; second=$processor_pid
    else order="processor first"; first=$processor_pid; second=$jackd_pid; fi
    kill -TERM "$first"
    sleep "0.00$gap_ms"
    # On a loaded machine the processor may have ended by the server's going
    # away before its own signal.
    kill -TERM "$second" 2> /dev/null || true
  fi
  signalled=$(now_ms)

  status="running"
  limit=$(( signalled + 5000 ))
  while kill -0 "$processor_pid" 2> /dev/null; do
    if (( $(now_ms) >= limit )); then break; fi
    sleep 0.01
  done
  ended=$(now_ms)
  if kill -0 "$processor_pid" 2> /dev/null; then
    kill -KILL "$processor_pid"
    wait "$processor_pid" 2> /dev/null || true
  else
    set +e; wait "$processor_pid"; status=$?; set -e
  fi
  processor_pid=""
  took=$(( ended - signalled ))
  (( took > slowest_ms )) && slowest_ms=$took
  # A server killed before it could clean up keeps its place among the few
  # that libjack allows at once: it is let end by itself first.
  if (( frozen )); then
    kill -CONT "$server_pid" 2> /dev/null || true
    kill -TERM "$server_pid" 2> /dev/null || true
  fi
  limit=$(( $(now_ms) + 5000 ))
  while kill -0 "$server_pid" 2> /dev/null && (( $(now_ms) < limit )); do sleep 0.01; done
  kill -KILL "$server_pid" "$jackd_pid" 2> /dev/null || true
  wait "$jackd_pid" 2> /dev/null || true
  jackd_pid=""
  server_pid=""
  find /dev/shm -maxdepth 1 -name "jack*_${name}_*" -delete 2> /dev/null || true

  saved="no"
  grep -q "\"gain\":$gain[,}]" "$state/vornix_state.json" 2> /dev/null && saved="yes"
  warned="no"
  grep -q "JACK client not closed\|JACK client still starting" "$work/processor$run.log" && warned="yes"
  printf 'run %2d (%s, %d ms apart): ended after %4d ms, status %s, state saved %s, server warning %s\n' \
    "$run" "$order" "$gap_ms" "$took" "$status" "$saved" "$warned"
  if [[ "$status" == "0" && "$saved" == "yes" ]] && (( took <= 5000 )) \
    && { (( !frozen )) || [[ "$warned" == "yes" ]]; }; then
    passed=$(( passed + 1 ))
  else
    failures+=("$run")
    cp "$work/processor$run.log" "/tmp/jack_stop_run$run.log" 2> /dev/null || true
  fi
done

echo "passed $passed of $runs; slowest stop $slowest_ms ms (target: every run within 5000 ms, status 0, state saved)"
if (( ${#failures[@]} > 0 )); then
  echo "failed runs: ${failures[*]} (their logs: /tmp/jack_stop_run<n>.log)"
  exit 1
fi
