#!/usr/bin/env bash
# Compares the RTP session layer's receive cost with GStreamer's
# "udpsrc ! rtpL24depay ! fakesink" on the same 1 ms L24 stereo packets from
# the same loopback sender, measured in the same run. Builds nothing.
#   bench/rtp/run.sh [path/to/rtp_receive_bench] [packets]
# Cost = CPU time (user + system, all threads) of the receiving process for N
# packets, less that of a short run (start-up), per packet.
set -euo pipefail
bench=${1:-build/bin/rtp_receive_bench}
packets=${2:-200000}
if [[ ! -x $bench ]]; then echo "benchmark binary not found: $bench (build target rtp_receive_bench)" >&2; exit 1; fi
command -v gst-launch-1.0 >/dev/null || { echo "gst-launch-1.0 not installed" >&2; exit 1; }

exec python3 - "$bench" "$packets" <<'PYTHON'
import os, signal, socket, subprocess, sys, time

bench, packets = sys.argv[1], int(sys.argv[2])
short = max(packets // 10, 1000)
CAPS = "application/x-rtp,media=audio,clock-rate=48000,encoding-name=L24,channels=2,payload=96"

def free_even_port():
    while True:
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
            if port % 2 == 0 and port < 65534:
                return port

def bound(port):
    needle = ":%04X " % port
    with open("/proc/net/udp") as table:
        return any(line.split()[1][8:] + " " == needle for line in list(table)[1:])

def measure(argv, port):
    """CPU seconds of the receiver process from start to exit, with a blasting sender."""
    receiver = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    deadline = time.time() + 10
    while not bound(port):
        if time.time() > deadline or receiver.poll() is not None:
            receiver.kill(); raise SystemExit("receiver did not bind port %d: %s" % (port, argv))
        time.sleep(0.01)
    sender = subprocess.Popen([bench, "send", str(port)], stdout=subprocess.DEVNULL)
    try:
        deadline = time.time() + 120
        while True:
            pid, status, usage = os.wait4(receiver.pid, os.WNOHANG)
            if pid == receiver.pid:
                break
            if time.time() > deadline:
                receiver.kill(); raise SystemExit("receiver timed out: %s" % argv)
            time.sleep(0.01)
    finally:
        sender.send_signal(signal.SIGTERM)
        sender.wait(timeout=10)
    output = receiver.stdout.read()
    receiver.returncode = 0
    return usage.ru_utime + usage.ru_stime, output

def per_packet(make_argv):
    port = free_even_port()
    cpu_long, output = measure(make_argv(port, packets), port)
    port = free_even_port()
    cpu_short, _ = measure(make_argv(port, short), port)
    return max(cpu_long - cpu_short, 1e-9) / (packets - short), output

ours, ours_output = per_packet(lambda port, n: [bench, "receive", str(port), str(n)])
gst, _ = per_packet(lambda port, n: ["gst-launch-1.0", "-q", "udpsrc", "address=127.0.0.1", "port=%d" % port,
                                     "caps=" + CAPS, "!", "rtpL24depay", "!", "fakesink", "num-buffers=%d" % n])

print("1 ms L24 stereo packets (48 frames, 288-byte payload), %d packets, loopback" % packets)
print("  rtp session layer : %9.0f packets/s per core  %6.3f us/packet   (in-loop: %s)" % (1 / ours, ours * 1e6, ours_output.strip()))
print("  gstreamer         : %9.0f packets/s per core  %6.3f us/packet   (udpsrc ! rtpL24depay ! fakesink)" % (1 / gst, gst * 1e6))
print("  ratio (gstreamer cost / ours): %.2f   target >= 2.00" % (gst / ours))
print("  target >= 200000 packets/s per core: %s" % ("met" if 1 / ours >= 200000 else "NOT met"))
print("  target >= 2x gstreamer: %s" % ("met" if gst / ours >= 2 else "NOT met"))
PYTHON
