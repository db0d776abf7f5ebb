#!/usr/bin/env python3
"""Stream-processor benchmarks on 127.0.0.1 only; every process they start is
stopped before they return.

  compare PROGRAM SECONDS ROUNDS
      One real-time GStreamer sender sends 1 ms L24 stereo RTP packets (48
      frames) to a stream-processor and to a GStreamer relay at once; prints
      the CPU time each spent while the sender ran, and their ratio.
  scale PROGRAM SECONDS MAX
      N stream-processors at once, fed by one GStreamer sender process with
      1 ms packets; prints the largest N (up to MAX) for which no processor
      logged "CPU overload" or a sequence break and no packet was lost on the
      way in or out.
  load SECONDS ROUNDS PROGRAM [PROGRAM ...]
      ffmpeg's RTP muxer (pcm_s16be, -pkt_size 100: 22 frames a packet,
      about 2200 packets/s) feeds each program in turn, and a GStreamer udpsrc
      relay as the peer, while one busy process per core loads the machine;
      the receivers run at normal priority (SCHED_PRIO for the script sets
      the processors' own). Prints the packets each lost to kernel drops at
      its input socket, and what came out.
  loopback PROGRAM ROUNDS
      The program's output routed back to its own input (-p X -I 127.0.0.1
      -P X); 50 packets are sent once. Prints the share of one core the
      program used in each of the three seconds after the packets (target:
      under 10 % from the first second on; a loop that circulated the
      packets would hold a whole core).
"""
import multiprocessing
import os
import random
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

LOOPBACK = "127.0.0.1"
L24_CAPS = "application/x-rtp,media=audio,clock-rate=48000,encoding-name=L24,channels=2,payload=96"
FRAMES_PER_PACKET = 48  # 1 ms at 48 kHz
CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


# ---- ports and sockets --------------------------------------------------------

_taken = set()


def _ephemeral_low():
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            return int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        return 32768


def _can_bind(kind, port):
    with socket.socket(socket.AF_INET, kind) as s:
        try:
            s.bind((LOOPBACK, port))
            return True
        except OSError:
            return False


def free_port(kind=socket.SOCK_DGRAM, even=False):
    """A port free on 127.0.0.1 now (and, with even, its odd neighbour too),
    below the range the system hands out by itself, so that no session that
    lets the system choose (the processors' senders) takes it first."""
    high = min(_ephemeral_low(), 65534)
    low = max(high - 12000, 1024)
    while True:
        port = random.randrange(low, high - 1)
        if even:
            port -= port % 2
        wanted = [port, port + 1] if even else [port]
        if any(p in _taken for p in wanted) or not all(_can_bind(kind, p) for p in wanted):
            continue
        _taken.update(wanted)
        return port


def udp_table():
    """{local port: drops} of every UDP socket."""
    table = {}
    with open("/proc/net/udp") as f:
        for line in list(f)[1:]:
            fields = line.split()
            port = int(fields[1].split(":")[1], 16)
            table[port] = table.get(port, 0) + int(fields[-1])
    return table


def wait_bound(ports, processes, timeout=20):
    deadline = time.time() + timeout
    while True:
        bound = udp_table()
        if all(p in bound for p in ports):
            return
        for p in processes:
            if p.poll() is not None:
                raise SystemExit("a receiver ended before it listened: %s" % " ".join(p.args))
        if time.time() > deadline:
            raise SystemExit("receivers did not bind their ports in %d s" % timeout)
        time.sleep(0.02)


def cpu_seconds(pid):
    """User + system time of the whole process (all threads, also ended ones)."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLOCK_TICKS


# ---- the packet sink (its own process, so it keeps up) -----------------------


def _sink_loop(ports, ready, stop, results, realtime):
    if realtime:
        # Counting must keep up with every processor's output at once.
        os.sched_setscheduler(0, os.SCHED_RR, os.sched_param(12))
    sockets = []
    for port in ports:
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        try:
            s.setsockopt(socket.SOL_SOCKET, 33, 8 << 20)  # SO_RCVBUFFORCE, when allowed
        except OSError:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8 << 20)
        s.bind((LOOPBACK, port))
        s.setblocking(False)
        sockets.append(s)
    import selectors
    selector = selectors.DefaultSelector()
    for s in sockets:
        selector.register(s, selectors.EVENT_READ)
    counts = {}  # (destination port, sender port) -> RTP packets
    ready.set()
    buffer = bytearray(2048)
    while not stop.is_set():
        for key, _ in selector.select(timeout=0.1):
            s = key.fileobj
            local = s.getsockname()[1]
            while True:
                try:
                    size, sender = s.recvfrom_into(buffer)
                except BlockingIOError:
                    break
                # RTP version 2, not an RTCP packet type (200..204).
                if size >= 12 and buffer[0] >> 6 == 2 and not 200 <= buffer[1] <= 204:
                    key2 = (local, sender[1])
                    counts[key2] = counts.get(key2, 0) + 1
    results.put(counts)


class Sink:
    """Counts the RTP packets arriving at some ports, per sender port."""

    def __init__(self, ports, realtime=False):
        self.ports = ports
        self._ready = multiprocessing.Event()
        self._stop = multiprocessing.Event()
        self._results = multiprocessing.Queue()
        self._process = multiprocessing.Process(target=_sink_loop, args=(ports, self._ready, self._stop, self._results, realtime),
                                                daemon=True)
        self._process.start()
        if not self._ready.wait(10):
            raise SystemExit("packet sink did not start")

    def finish(self):
        self._stop.set()
        counts = self._results.get(timeout=10)
        self._process.join(10)
        return counts


# ---- processes ---------------------------------------------------------------


class Processes:
    """Processes started here; all of them are stopped on the way out."""

    def __init__(self):
        self.started = []

    def start(self, argv, **kwargs):
        p = subprocess.Popen(argv, stdin=subprocess.DEVNULL, **kwargs)
        self.started.append(p)
        return p

    def stop(self, p, timeout=10):
        if p.poll() is None:
            p.send_signal(signal.SIGINT)
            try:
                p.wait(timeout)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        for p in self.started:
            if p.poll() is None:
                p.send_signal(signal.SIGINT)
        deadline = time.time() + 10
        for p in self.started:
            try:
                p.wait(max(deadline - time.time(), 0.1))
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()


def sender_argv(ports, packets):
    """One real-time GStreamer process sending 1 ms L24 packets to every port."""
    clients = ",".join("%s:%d" % (LOOPBACK, p) for p in ports)
    return ["gst-launch-1.0", "-q", "audiotestsrc", "is-live=true", "samplesperbuffer=%d" % FRAMES_PER_PACKET,
            "num-buffers=%d" % packets, "wave=sine", "freq=997", "volume=0.25", "!",
            "audio/x-raw,format=S24BE,rate=48000,channels=2", "!", "rtpL24pay", "pt=96", "!", "multiudpsink",
            "clients=" + clients, "bind-address=" + LOOPBACK]


def stream_processor(processes, program, work, name, listen, sink_port, extra=(), priority=None):
    """priority: SCHED_PRIO for the program; None = the program's own default."""
    state = os.path.join(work, name)
    os.makedirs(state, exist_ok=True)
    env = dict(os.environ, STATE_DIR=state)
    env.pop("SCHED_PRIO", None)
    if priority is not None:
        env["SCHED_PRIO"] = priority
    for variable in ("PROC_PORT", "HTTP_PORT", "HTTPS_PORT", "PROC_VERB", "ALERT_HANDLE_PACKET_DELAY_MS"):
        env.pop(variable, None)
    log = open(os.path.join(work, name + ".log"), "w")
    argv = [program, "-i", LOOPBACK, "-p", str(listen), "-I", LOOPBACK, "-P", str(sink_port), "-F", "S24_BE",
            "-j", str(free_port(socket.SOCK_STREAM))] + list(extra)
    p = processes.start(argv, stdout=subprocess.DEVNULL, stderr=log, env=env, cwd=state)
    log.close()
    return p


def log_count(work, name, text):
    with open(os.path.join(work, name + ".log"), errors="replace") as f:
        return sum(text in line for line in f)


# ---- the output routed back to the input ---------------------------------------


def loopback(program, rounds):
    import struct
    with tempfile.TemporaryDirectory() as work, Processes() as processes:
        for round_number in range(1, rounds + 1):
            port = free_port(socket.SOCK_DGRAM, even=True)
            env = dict(os.environ, STATE_DIR=work, SCHED_PRIO="0")
            argv = [program, "-p", str(port), "-I", LOOPBACK, "-P", str(port),
                    "-j", str(free_port(socket.SOCK_STREAM))]
            p = processes.start(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
            wait_bound([port], [p])
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sender:
                for i in range(50):
                    header = struct.pack(">BBHII", 0x80, 96, i, i * 64, 0x50AB)
                    sender.sendto(header + bytes(256), (LOOPBACK, port))
            shares = []
            for _ in range(3):
                before = cpu_seconds(p.pid)
                start = time.time()
                time.sleep(1.0)
                shares.append((cpu_seconds(p.pid) - before) / (time.time() - start))
            processes.stop(p)
            print("round %d: CPU share of one core in the 3 s after 50 packets: %s; %s" %
                  (round_number, ", ".join("%.1f %%" % (100 * x) for x in shares),
                   "PASS" if shares[0] < 0.10 else "FAIL"), flush=True)


# ---- compare -----------------------------------------------------------------


def compare(program, seconds, rounds):
    packets = int(seconds * 1000)
    relay = ("udpsrc ! rtpL24depay ! audioconvert ! rtpL24pay ! udpsink")
    total = {"ours": 0.0, "gst": 0.0}
    print("1 ms L24 stereo packets (48 frames, 288-byte payload) from one real-time GStreamer sender to both,")
    print("%d packets (%g s) a round, %d rounds, 127.0.0.1" % (packets, seconds, rounds))
    for round_number in range(1, rounds + 1):
        work = tempfile.mkdtemp(prefix="stream-bench-")
        try:
            ours_in, gst_in, ours_out, gst_out = (free_port(even=True), free_port(even=True), free_port(even=True),
                                                  free_port())
            sink = Sink([ours_out, ours_out + 1, gst_out])
            with Processes() as processes:
                # Normal scheduling, like the GStreamer relay.
                ours = stream_processor(processes, program, work, "ours", ours_in, ours_out, priority="0")
                gst = processes.start(
                    ["gst-launch-1.0", "-q", "udpsrc", "address=" + LOOPBACK, "port=%d" % gst_in, "caps=" + L24_CAPS,
                     "!", "rtpL24depay", "!", "audioconvert", "!", "rtpL24pay", "pt=96", "!", "udpsink",
                     "host=" + LOOPBACK, "port=%d" % gst_out],
                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                wait_bound([ours_in, gst_in], [ours, gst])
                time.sleep(1.0)  # start-up work stays out of the measure
                before = {"ours": cpu_seconds(ours.pid), "gst": cpu_seconds(gst.pid)}
                sender = processes.start(sender_argv([ours_in, gst_in], packets), stdout=subprocess.DEVNULL)
                if sender.wait(seconds * 3 + 30) != 0:
                    raise SystemExit("the sender failed")
                time.sleep(0.3)  # the last packets through both
                used = {"ours": cpu_seconds(ours.pid) - before["ours"], "gst": cpu_seconds(gst.pid) - before["gst"]}
                processes.stop(ours)
                processes.stop(gst)
            counts = sink.finish()
            answered = {"ours": sum(n for (port, _), n in counts.items() if port == ours_out),
                        "gst": sum(n for (port, _), n in counts.items() if port == gst_out)}
            overloads = log_count(work, "ours", "CPU overload")
        finally:
            shutil.rmtree(work, ignore_errors=True)
        for who in total:
            total[who] += used[who]
        print("  round %d: stream-processor %.3f s CPU, %d packets out; GStreamer relay %.3f s CPU, %d packets out;"
              " ratio %.3f%s" % (round_number, used["ours"], answered["ours"], used["gst"], answered["gst"],
                                 used["ours"] / max(used["gst"], 1e-9),
                                 "; %d CPU overload lines" % overloads if overloads else ""))
        for who, name in (("ours", "stream-processor"), ("gst", "GStreamer relay")):
            if answered[who] < packets * 0.99:
                raise SystemExit("%s answered only %d of %d packets: the figures are void" % (name, answered[who],
                                                                                              packets))
    ratio = total["ours"] / max(total["gst"], 1e-9)
    print("stream-processor -F S24_BE : %.3f s CPU per %g s of stream (library processing included)" %
          (total["ours"] / rounds, seconds))
    print("GStreamer relay            : %.3f s CPU per %g s of stream (%s)" % (total["gst"] / rounds, seconds, relay))
    print("ratio (ours / GStreamer)   : %.3f   target <= 1.0: %s" % (ratio, "met" if ratio <= 1.0 else "NOT met"))


# ---- scale -------------------------------------------------------------------


def realtime_allowed():
    return shutil.which("chrt") is not None and subprocess.run(["chrt", "-r", "1", "true"],
                                                               stderr=subprocess.DEVNULL).returncode == 0


def trial(program, n, seconds, priority):
    """Runs n processors on one sender; (passed, what went wrong)."""
    packets = int(seconds * 1000)
    work = tempfile.mkdtemp(prefix="stream-scale-")
    try:
        sink_port = free_port(even=True)
        listen = [free_port(even=True) for _ in range(n)]
        realtime = priority is None and realtime_allowed()
        sink = Sink([sink_port, sink_port + 1], realtime)
        with Processes() as processes:
            runners = [stream_processor(processes, program, work, "sp%d" % i, listen[i], sink_port,
                                        # The instance is made for 48-frame chunks at start-up, not by the first
                                        # packet: 64 start-ups at once stay out of the measure.
                                        ["-f", str(FRAMES_PER_PACKET)], priority) for i in range(n)]
            wait_bound(listen, runners, timeout=30 + n)
            time.sleep(1.0)
            drops_before = udp_table()
            argv = sender_argv(listen, packets)
            if realtime:
                # A sender starved by other work catches up in bursts that no
                # receive buffer holds: it gets real-time priority just above
                # the processors' own.
                argv = ["chrt", "-r", "11"] + argv
            sender = processes.start(argv, stdout=subprocess.DEVNULL)
            if sender.wait(seconds * 3 + 30) != 0:
                raise SystemExit("the sender failed")
            time.sleep(0.5)
            drops_after = udp_table()
            for p in runners:
                processes.stop(p)
        counts = sink.finish()
        problems = []
        input_drops = sum(drops_after.get(p, 0) - drops_before.get(p, 0) for p in listen)
        sink_drops = drops_after.get(sink_port, 0) - drops_before.get(sink_port, 0)
        overloads = sum(log_count(work, "sp%d" % i, "CPU overload") for i in range(n))
        breaks = sum(log_count(work, "sp%d" % i, "number break") for i in range(n))
        answered = sorted(c for (port, _), c in counts.items() if port == sink_port)
        short = sum(1 for c in answered if c < packets) + (n - len(answered))
        ended = sum(1 for p in runners if p.returncode not in (0, None) or log_count(work, "sp%d" % runners.index(p),
                                                                                     "Audio ended status 0") == 0)
        if ended:
            problems.append("%d processors did not run to the end" % ended)
        if overloads:
            problems.append("%d CPU overload lines" % overloads)
        if breaks:
            problems.append("%d sequence breaks" % breaks)
        if input_drops:
            problems.append("%d packets dropped at the processors' sockets" % input_drops)
        if short:
            problems.append("%d of %d processors answered fewer than %d packets (least %d, %d answered none)" %
                            (short, n, packets, answered[0] if answered else 0, n - len(answered)))
        if sink_drops:
            problems.append("the measuring sink itself dropped %d packets" % sink_drops)
        return not problems, "; ".join(problems)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def scale(program, seconds, largest):
    # The program's own real-time priority unless the caller sets SCHED_PRIO.
    priority = os.environ.get("SCHED_PRIO") or None
    print("N stream-processors (-F S24_BE -f 48) at once, one GStreamer sender process, 1 ms L24 packets, "
          "%g s a trial, 127.0.0.1" % seconds)
    print("scheduling: %s" % ("SCHED_PRIO=%s" % priority if priority else
                              "the program's default (SCHED_PRIO unset: real-time priority 10 where allowed), sender at "
                              "real-time priority 11" if realtime_allowed() else "normal (real-time priority not allowed)"))
    results = {}

    def run(n):
        passed, why = trial(program, n, seconds, priority)
        results[n] = passed
        print("  N = %2d: %s" % (n, "ok" if passed else "FAILED: " + why), flush=True)
        return passed

    good, bad = 0, None
    n = 1
    while n <= largest:
        if not run(n):
            bad = n
            break
        good = n
        n = largest if n < largest < n * 2 else n * 2
    while bad is not None and bad - good > 1:
        middle = (good + bad) // 2
        if run(middle):
            good = middle
        else:
            bad = middle
    print("largest N with no CPU overload and no lost packet: %d (of at most %d)" % (good, largest))


# ---- load --------------------------------------------------------------------


def _busy(stop):
    while not stop.is_set():
        for _ in range(100000):
            pass


L16_CAPS = "application/x-rtp,media=audio,clock-rate=48000,encoding-name=L16,channels=2,payload=97"


def load_trial(program, seconds):
    """(input drops, packets out) of one receiver fed by ffmpeg under load;
    program None is the GStreamer relay."""
    work = tempfile.mkdtemp(prefix="stream-load-")
    try:
        listen, sink_port = free_port(even=True), free_port(even=True)
        sink = Sink([sink_port, sink_port + 1])
        with Processes() as processes:
            if program:
                env = dict(os.environ, STATE_DIR=work, SCHED_PRIO=os.environ.get("SCHED_PRIO", "0"))
                for variable in ("PROC_PORT", "HTTP_PORT", "HTTPS_PORT", "PROC_VERB"):
                    env.pop(variable, None)
                receiver = processes.start(
                    [program, "-i", LOOPBACK, "-p", str(listen), "-I", LOOPBACK, "-P", str(sink_port), "-t", "97",
                     "-j", str(free_port(socket.SOCK_STREAM))],
                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env, cwd=work)
            else:
                receiver = processes.start(
                    ["gst-launch-1.0", "-q", "udpsrc", "address=" + LOOPBACK, "port=%d" % listen, "caps=" + L16_CAPS,
                     "!", "rtpL16depay", "!", "rtpL16pay", "pt=97", "!", "udpsink", "host=" + LOOPBACK,
                     "port=%d" % sink_port], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            wait_bound([listen], [receiver])
            stop = multiprocessing.Event()
            burners = [multiprocessing.Process(target=_busy, args=(stop,), daemon=True)
                       for _ in range(os.cpu_count() or 1)]
            for b in burners:
                b.start()
            try:
                time.sleep(1.0)
                drops_before = udp_table().get(listen, 0)
                sender = processes.start(
                    ["ffmpeg", "-hide_banner", "-loglevel", "error", "-re", "-f", "lavfi", "-i",
                     "sine=frequency=997:sample_rate=48000", "-t", str(seconds), "-ac", "2", "-c:a", "pcm_s16be",
                     "-payload_type", "97", "-f", "rtp", "-pkt_size", "100", "rtp://%s:%d" % (LOOPBACK, listen)],
                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                if sender.wait(seconds * 3 + 30) != 0:
                    raise SystemExit("ffmpeg failed")
                time.sleep(0.5)
                drops = udp_table().get(listen, 0) - drops_before
            finally:
                stop.set()
                for b in burners:
                    b.join(10)
            processes.stop(receiver)
        counts = sink.finish()
        return drops, sum(n for (port, _), n in counts.items() if port == sink_port)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def load(seconds, rounds, programs):
    print("ffmpeg -re pcm_s16be RTP -pkt_size 100 (22 frames a packet) for %g s to each receiver in turn, %d busy "
          "processes (one a core), processors at SCHED_PRIO=%s, the relay at normal priority, 127.0.0.1, %d rounds" %
          (seconds, os.cpu_count() or 1, os.environ.get("SCHED_PRIO", "0"), rounds))
    receivers = [(p, p) for p in programs] + [("GStreamer udpsrc relay (peer)", None)]
    for round_number in range(1, rounds + 1):
        for name, program in receivers:
            drops, out = load_trial(program, seconds)
            print("  round %d: %s: %d packets dropped at its input socket, %d packets out" %
                  (round_number, name, drops, out), flush=True)


def main():
    if len(sys.argv) >= 5 and sys.argv[1] == "load":
        load(float(sys.argv[2]), int(sys.argv[3]), [os.path.realpath(p) for p in sys.argv[4:]])
        return
    if len(sys.argv) == 4 and sys.argv[1] == "loopback":
        loopback(os.path.realpath(sys.argv[2]), int(sys.argv[3]))
        return
    if len(sys.argv) != 5 or sys.argv[1] not in ("compare", "scale"):
        raise SystemExit(__doc__)
    program = os.path.realpath(sys.argv[2])
    if sys.argv[1] == "compare":
        compare(program, float(sys.argv[3]), int(sys.argv[4]))
    else:
        scale(program, float(sys.argv[3]), int(sys.argv[4]))


if __name__ == "__main__":
    main()
