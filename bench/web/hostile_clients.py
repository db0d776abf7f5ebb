#!/usr/bin/env python3
"""Hostile web clients against the real pipe programs, with figures.

Runs in a network namespace of its own (re-executes itself under
`unshare -rn`), so the programs' fixed ports 8080/8443 never meet anything
else on the machine. Three scenarios, each bounded in time:

  ranges   pipe-processor-client fed live audio (10 ms writes); 130 clients in
           waves send GET / with 2700 byte ranges. Prints each answer's
           status and size against the page, the program's resident memory
           before and after (target: within 16 MB) and how late output
           comes after its input was written, without and with the clients
           (target: gaps between output blocks under 20 ms; lateness shows
           that without the feeder's own jitter).
  slow     pipe-processor (HTTP 8080 and HTTPS 8443); 400 slow clients that
           reconnect, 16 new a second, each sending a byte every 300 ms.
           A legitimate POST /json every second. Prints the slowest POST
           (target: 11 s) and the longest lived slow connection (12 s).
  idle     pipe-processor-client under `ulimit -n 1024`; 1100 idle clients
           at once, those dropped reconnecting (16 new a second), a POST
           /json every second. Prints the slowest POST, the longest lived idle
           connection and the program's CPU share (target: under 5 % of a
           core).
  exhausted  as idle under `ulimit -n 100`, where the descriptors run out
           before the line of waiting connections is full.
  crowds   the three stalling crowds, each on HTTP (pipe-processor-client,
           port 8080) and on HTTPS (pipe-processor, port 8443), fed live
           audio: 300 connections that send one byte and stall, reopened as
           soon as closed; 200 that trickle one byte a second; 128 that send
           a complete head and then trickle their body. During each, 100
           legitimate POST /json one after the other: how many are answered
           within 1 s (target: at least 99), the program's most threads and
           resident memory, its CPU share (target: under one core) and the
           latest output after its input (target: under 20 ms).
  jsoncrowd  stream-processor -r with its JSON and web ports under `ulimit -n
           1024`; 1100 connections to the JSON port that each send a byte
           and hold on. A POST /json and a JSON port request every 0.2 s:
           each answered (target: all, within 1 s), the process's descriptors
           (target: the JSON port holds at most 128 of them).
  folder   pipe-processor-dynamic with 200,000 files put in its preset folder
           by hand: the time of one list, 8 lists at once through the web
           port with a {"get":null} meanwhile (target: within 100 ms), the
           program's resident memory.
  readers  stream-processor -r with 1000 presets of 210-character names and
           web-relay in front of it: 300 clients each pipeline three preset
           lists (217 kB each), once reading nothing through a 4 KiB receive
           buffer and once reading everything; a POST /json every 0.1 s
           meanwhile. Prints the slowest and median POST and how many failed,
           on the web port and through the relay, so slow readers can be told
           from the cost of the lists themselves.
  relayfds web-relay under `ulimit -n 40` against a crowd of 80 connections
           that each send a byte and are reopened as soon as closed, so the
           crowd keeps every descriptor: a POST /json every 0.2 s must be
           answered by the instance (target: all).
  presets  stream-processor -r with a TCP JSON port and web-relay in front of
           it: 20,000 saves pipelined on the JSON port while another client
           asks {"get":null} over and over (target: each within 100 ms); then
           the preset list on the web port, the JSON port and through the
           relay (target: each answers, within the ports' bounds).

Usage: bench/web/hostile_clients.py [build dir] [scenario ...]
"""
import bisect
import multiprocessing
import os
import resource
import selectors
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time

RANGE_HEADER = "bytes=0-" + ",0-" * 2699


def in_own_network():
    if os.environ.get("HOSTILE_CLIENTS_NS") == "1":
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
        return
    env = dict(os.environ, HOSTILE_CLIENTS_NS="1")
    os.execvpe("unshare", ["unshare", "-rn", sys.executable] + sys.argv, env)


def wait_for_port(port, timeout=10.0):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.5).close()
            return True
        except OSError:
            time.sleep(0.05)
    return False


def resident_kb(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return -1


def cpu_ticks(pid):
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])


def run_program(path, work, env, nofile, pid_out, measuring, stop, gaps_out):
    """In a process of its own (no lock shared with the clients): runs the
    program, writes 10 ms of silence every 10 ms and measures how late each
    output read comes after the input it holds was written."""
    environment = {k: v for k, v in os.environ.items()
                   if k not in ("QVSTORE_PATH", "ADMIN_USER", "ADMIN_SECRET", "LD_LIBRARY_PATH")}
    environment.update(env or {})
    os.makedirs(os.path.join(work, "state"), exist_ok=True)  # the programs' default state folder
    command = [path]
    if nofile:
        command = ["sh", "-c", f"ulimit -n {nofile} && exec \"$0\"", path]
    process = subprocess.Popen(command, cwd=work, env=environment, stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    pid_out.put(process.pid)
    gaps = []

    written_totals, written_times = [], []

    def feed():
        chunk = bytes(480 * 2 * 4)  # 10 ms of 48 kHz stereo float
        next_write = time.monotonic()
        total = 0
        while not stop.is_set():
            try:
                process.stdin.write(chunk)
                process.stdin.flush()
            except OSError:
                return
            total += len(chunk)
            written_times.append(time.monotonic())
            written_totals.append(total)
            next_write += 0.010
            time.sleep(max(0.0, next_write - time.monotonic()))

    def read():
        # The program puts out as many bytes as it takes in (the delay is
        # in the samples): output byte N left the feeder as input byte N.
        # Its lateness is measured from that write, so the feeder's own
        # jitter does not count.
        total = 0
        while True:
            data = process.stdout.read1(65536)
            if not data:
                return
            now = time.monotonic()
            total += len(data)
            index = bisect.bisect_left(written_totals, total)
            if measuring.is_set() and index < len(written_times):
                gaps.append(now - written_times[index])

    threading.Thread(target=feed, daemon=True).start()
    reader = threading.Thread(target=read, daemon=True)
    reader.start()
    stop.wait()
    process.kill()
    process.wait()
    reader.join(timeout=5)
    gaps_out.put(gaps)


class Program:
    """One pipe program fed live audio, from a process of its own."""

    def __init__(self, path, work, env=None, nofile=None):
        self.measuring = multiprocessing.Event()
        self.stop = multiprocessing.Event()
        pid_out, self.gaps_out = multiprocessing.Queue(), multiprocessing.Queue()
        self.runner = multiprocessing.Process(
            target=run_program, args=(path, work, env, nofile, pid_out, self.measuring, self.stop, self.gaps_out))
        self.runner.start()
        self.pid = pid_out.get(timeout=10)
        self.gaps = []

    def end(self):
        if self.stop.is_set():
            return
        self.stop.set()
        self.gaps = self.gaps_out.get(timeout=10)
        self.runner.join(timeout=10)


CLIENT_TLS = ssl.create_default_context()
CLIENT_TLS.check_hostname = False
CLIENT_TLS.verify_mode = ssl.CERT_NONE


def post_json(port, secure, timeout=15.0):
    """Seconds for one POST /json on a fresh connection, or None."""
    body = b'{"get":null}'
    request = (b"POST /json HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
               b"Connection: close\r\nContent-Length: " + str(len(body)).encode() + b"\r\n\r\n" + body)
    started = time.monotonic()
    try:
        raw = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        conn = raw
        if secure:
            conn = CLIENT_TLS.wrap_socket(raw)
        conn.sendall(request)
        answer = b""
        while True:
            data = conn.recv(65536)
            if not data:
                break
            answer += data
        conn.close()
    except OSError:
        return None
    return time.monotonic() - started if answer.startswith(b"HTTP/1.1 200") else None


def range_request(port):
    request = (f"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nRange: {RANGE_HEADER}\r\n\r\n").encode()
    try:
        conn = socket.create_connection(("127.0.0.1", port), timeout=20)
        conn.sendall(request)
        answer = b""
        while True:
            data = conn.recv(1 << 20)
            if not data:
                break
            answer += data
        conn.close()
        return answer
    except OSError:
        return b""


def scenario_ranges(bin_dir, work):
    program = Program(os.path.join(bin_dir, "pipe-processor-client"), work)
    try:
        if not wait_for_port(8080):
            print("ranges: web port did not open")
            return
        time.sleep(1.0)
        page = range_request(8080)
        plain = socket.create_connection(("127.0.0.1", 8080), timeout=5)
        plain.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
        whole = b""
        while (data := plain.recv(65536)):
            whole += data
        print(f"ranges: one 2700-range request: {page[:12].decode(errors='replace')!r}, {len(page)} bytes "
              f"(plain GET: {len(whole)} bytes)")
        program.measuring.set()
        time.sleep(3.0)
        program.measuring.clear()
        program.end()
        gaps = sorted(program.gaps)
        print(f"ranges: without clients: {len(gaps)} output reads, latest {gaps[-1] * 1000:.1f} ms, "
              f"99th percentile {gaps[len(gaps) * 99 // 100] * 1000:.1f} ms, median {gaps[len(gaps) // 2] * 1000:.1f} ms")
        program = Program(os.path.join(bin_dir, "pipe-processor-client"), work)
        if not wait_for_port(8080):
            return
        time.sleep(1.0)
        before = resident_kb(program.pid)
        program.measuring.set()
        statuses = {}
        largest = 0
        for wave in range(13):
            answers = [None] * 10
            threads = [threading.Thread(target=lambda i=i: answers.__setitem__(i, range_request(8080)))
                       for i in range(10)]
            for thread in threads:
                thread.start()
            for thread in threads:
                thread.join()
            for answer in answers:
                statuses[answer[:12]] = statuses.get(answer[:12], 0) + 1
                largest = max(largest, len(answer))
            time.sleep(0.2)
        time.sleep(1.0)
        program.measuring.clear()
        after = resident_kb(program.pid)
        program.end()
        gaps = sorted(program.gaps)
        print(f"ranges: 130 clients in 13 waves: answers {statuses}, largest {largest} bytes")
        print(f"ranges: resident {before} kB before, {after} kB after: {(after - before) / 1024:+.1f} MB (target within 16 MB)")
        print(f"ranges: with the clients: {len(gaps)} output reads, latest {gaps[-1] * 1000:.1f} ms after its "
              f"input (target: gap under 20 ms), 99th percentile {gaps[len(gaps) * 99 // 100] * 1000:.1f} ms, "
              f"median {gaps[len(gaps) // 2] * 1000:.1f} ms")
    finally:
        program.end()


class Crowd:
    """Connections that hold on (sending `opening`, then `trickle` every
    period) and reconnect when the server drops them, at most `per_second`
    new connections a second in all (the first ones included); records how
    long each lived."""

    def __init__(self, port, count, per_second, opening, trickle, period):
        self.port, self.count, self.per_second = port, count, per_second
        self.opening, self.trickle, self.period = opening, trickle, period
        self.lifetimes = []
        self.open_at_end = []
        self.extra = 0
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def burst(self, count):
        """Lets `count` connections more be opened at once."""
        self.extra += count

    def _connect(self, selector):
        try:
            conn = socket.socket()
            conn.setblocking(False)
            conn.connect_ex(("127.0.0.1", self.port))
            selector.register(conn, selectors.EVENT_READ, [time.monotonic(), time.monotonic(), False])
        except OSError:
            pass

    def _run(self):
        selector = selectors.DefaultSelector()
        started = time.monotonic()
        opened = 0
        while not self.stop.is_set():
            now = time.monotonic()
            allowed = int((now - started) * self.per_second) + 1 + self.extra
            while opened < allowed and len(selector.get_map()) < self.count:
                self._connect(selector)
                opened += 1
            opened = max(opened, allowed - self.per_second)  # no burst saved up while all were open
            for key, _ in selector.select(timeout=0.02):
                try:
                    data = key.fileobj.recv(4096)
                except (BlockingIOError, InterruptedError):
                    continue
                except OSError:
                    data = b""
                if not data:
                    self.lifetimes.append(time.monotonic() - key.data[0])
                    selector.unregister(key.fileobj)
                    key.fileobj.close()
            now = time.monotonic()
            for key in list(selector.get_map().values()):
                state = key.data
                if now - state[1] < self.period:
                    continue
                state[1] = now
                try:
                    key.fileobj.send(self.trickle if state[2] else self.opening)
                    state[2] = True
                except OSError:
                    pass
        self.open_at_end = [time.monotonic() - key.data[0] for key in selector.get_map().values()]
        for key in list(selector.get_map().values()):
            key.fileobj.close()

    def end(self):
        self.stop.set()
        self.thread.join()


def legit_posts(port, secure, seconds):
    times, failures = [], 0
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        took = post_json(port, secure)
        if took is None:
            failures += 1
        else:
            times.append(took)
        time.sleep(1.0)
    return times, failures


def report(name, times, failures, crowd):
    longest = max(crowd.lifetimes) if crowd.lifetimes else 0.0
    longest_open = max(crowd.open_at_end) if crowd.open_at_end else 0.0
    print(f"{name}: {len(times)} POSTs answered, {failures} failed, slowest {max(times) if times else 0:.2f} s, "
          f"median {sorted(times)[len(times) // 2] if times else 0:.2f} s (target 11 s); "
          f"{len(crowd.lifetimes)} connections dropped, longest lived {longest:.2f} s, "
          f"longest still open at the end {longest_open:.2f} s (target 12 s)")


def make_certificate(work):
    certificate, key = os.path.join(work, "cert.pem"), os.path.join(work, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                    "-subj", "/CN=localhost", "-days", "1", "-keyout", key, "-out", certificate],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return certificate, key


def scenario_slow(bin_dir, work, seconds=45):
    certificate, key = make_certificate(work)
    program = Program(os.path.join(bin_dir, "pipe-processor"), work,
                      env={"SSL_CERTIFICATE_PATH": certificate, "SSL_PRIVATE_PATH": key})
    try:
        if not wait_for_port(8080) or not wait_for_port(8443):
            print("slow: web ports did not open")
            return
        for name, port, secure, opening, trickle in (
                ("slow HTTP", 8080, False, b"POST /json HTTP/1.1\r\nHost: 127.0.0.1\r\n", b"X"),
                ("slow HTTPS", 8443, True, b"\x16\x03\x01\x02\x00", b"\x01")):
            crowd = Crowd(port, 400, 16, opening, trickle, 0.3)
            times, failures = legit_posts(port, secure, seconds)
            crowd.end()
            report(name, times, failures, crowd)
    finally:
        program.end()


def scenario_idle(bin_dir, work, seconds=45, nofile=1024):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 8192), hard))
    program = Program(os.path.join(bin_dir, "pipe-processor-client"), work, nofile=nofile)
    try:
        if not wait_for_port(8080):
            print("idle: web port did not open")
            return
        # All at once; those dropped come back, 16 new connections a second.
        crowd = Crowd(8080, 1100, 16, b"", b"", 1e9)
        crowd.burst(1100)
        time.sleep(2.0)
        ticks = cpu_ticks(program.pid)
        started = time.monotonic()
        times, failures = legit_posts(8080, False, seconds)
        share = (cpu_ticks(program.pid) - ticks) / os.sysconf("SC_CLK_TCK") / (time.monotonic() - started)
        crowd.end()
        report(f"idle under ulimit -n {nofile}", times, failures, crowd)
        print(f"idle under ulimit -n {nofile}: program CPU {share * 100:.1f} % of a core (target under 5 %)")
    finally:
        program.end()


def scenario_exhausted(bin_dir, work):
    """As idle, with descriptors too few for the line of waiting connections."""
    scenario_idle(bin_dir, work, seconds=30, nofile=100)


def program_threads(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("Threads:"):
                return int(line.split()[1])
    return -1


class TlsTricklers:
    """Threads that each open a TLS connection, send `head` and then one
    byte of body a second until the server closes; then open again."""

    def __init__(self, port, count, head):
        self.stop = threading.Event()
        self.threads = [threading.Thread(target=self._run, args=(port, head), daemon=True) for _ in range(count)]
        for thread in self.threads:
            thread.start()

    def _run(self, port, head):
        while not self.stop.is_set():
            try:
                conn = CLIENT_TLS.wrap_socket(socket.create_connection(("127.0.0.1", port), timeout=15))
                conn.sendall(head)
                while not self.stop.wait(1.0):
                    conn.sendall(b" ")
            except OSError:
                time.sleep(0.05)

    def end(self):
        self.stop.set()
        for thread in self.threads:
            thread.join(timeout=20)


class Watch:
    """Samples a process's threads and resident memory until ended."""

    def __init__(self, pid):
        self.pid, self.threads, self.resident = pid, 0, 0
        self.stop = threading.Event()
        self.ticks = cpu_ticks(pid)
        self.started = time.monotonic()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while True:
            try:
                self.threads = max(self.threads, program_threads(self.pid))
                self.resident = max(self.resident, resident_kb(self.pid))
            except OSError:
                return
            if self.stop.wait(0.1):
                return

    def end(self):
        self.stop.set()
        self.thread.join()
        return (cpu_ticks(self.pid) - self.ticks) / os.sysconf("SC_CLK_TCK") / (time.monotonic() - self.started)


def crowd_attack(name, program, port, secure, start_attack):
    """Runs one attack against the program and prints its figures."""
    before_threads, before_resident = program_threads(program.pid), resident_kb(program.pid)
    program.measuring.set()
    attack = start_attack()
    time.sleep(3.0)  # the crowd is in place
    watch = Watch(program.pid)
    times = []
    for _ in range(100):
        took = post_json(port, secure, timeout=5.0)
        times.append(took if took is not None else float("inf"))
        time.sleep(0.1)  # spread over ten seconds, a whole deadline of the crowd
    share = watch.end()
    attack.end()
    program.measuring.clear()
    within = sum(1 for took in times if took <= 1.0)
    answered = sorted(took for took in times if took != float("inf"))
    slowest = f"{answered[-1] * 1000:.0f} ms" if answered else "none"
    print(f"{name}: {within}/100 POST /json answered within 1 s (target 99), slowest answered {slowest}, "
          f"median {answered[len(answered) // 2] * 1000 if answered else 0:.1f} ms; threads {before_threads} before, "
          f"at most {watch.threads} during; resident {before_resident} kB before, at most {watch.resident} kB "
          f"during; CPU {share * 100:.0f} % of a core")


def scenario_crowds(bin_dir, work):
    certificate, key = make_certificate(work)
    head = (b"POST /json HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
            b"Content-Length: 60000\r\n\r\n")
    for scheme, path, port, secure, env in (
            ("HTTP", "pipe-processor-client", 8080, False, None),
            ("HTTPS", "pipe-processor", 8443, True, {"SSL_CERTIFICATE_PATH": certificate, "SSL_PRIVATE_PATH": key})):
        program = Program(os.path.join(bin_dir, path), work, env=env)
        try:
            if not wait_for_port(port):
                print(f"crowds: {path} did not open port {port}")
                continue
            time.sleep(1.0)
            one_byte = b"\x16" if secure else b"P"
            crowd_attack(f"crowds {scheme} {path}: 300 one-byte stallers, reopened at once", program, port, secure,
                         lambda: Crowd(port, 300, 100000, one_byte, b"", 1e9))
            trickle_open, trickle = (b"\x16\x03\x01\x02\x00", b"\x01") if secure else (b"P", b"O")
            crowd_attack(f"crowds {scheme} {path}: 200 trickling a byte a second", program, port, secure,
                         lambda: Crowd(port, 200, 100000, trickle_open, trickle, 1.0))
            crowd_attack(f"crowds {scheme} {path}: 128 complete heads trickling their body", program, port, secure,
                         (lambda: TlsTricklers(port, 128, head)) if secure
                         else (lambda: Crowd(port, 128, 100000, head, b" ", 1.0)))
        finally:
            program.end()
        gaps = sorted(program.gaps)
        if gaps:
            print(f"crowds {scheme} {path}: audio through all three attacks: output at most "
                  f"{gaps[-1] * 1000:.1f} ms after its input (target under 20 ms), 99th percentile "
                  f"{gaps[len(gaps) * 99 // 100] * 1000:.1f} ms, {len(gaps)} reads")


def json_line(port, request, timeout=10.0):
    """One request on a fresh TCP JSON port connection: (answer, seconds)."""
    started = time.monotonic()
    conn = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    conn.sendall(request + b"\n")
    answer = b""
    while not answer.endswith(b"\n"):
        data = conn.recv(1 << 20)
        if not data:
            break
        answer += data
    conn.close()
    return answer, time.monotonic() - started


def post_body(port, body, timeout=10.0):
    request = (b"POST /json HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nConnection: close\r\n"
               b"Content-Length: " + str(len(body)).encode() + b"\r\n\r\n" + body)
    conn = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    conn.sendall(request)
    answer = b""
    while (data := conn.recv(1 << 20)):
        answer += data
    conn.close()
    return answer


def scenario_presets(bin_dir, work, saves=20000):
    state = os.path.join(work, "state")
    os.makedirs(state, exist_ok=True)
    http, json_port, relay_http = 8080, 5010, 8090
    environment = {k: v for k, v in os.environ.items() if k not in ("ADMIN_USER", "ADMIN_SECRET")}
    processor = subprocess.Popen([os.path.join(bin_dir, "stream-processor"), "-r", "-w", str(http), "-s", "0",
                                  "-j", str(json_port), "-D", state], stdin=subprocess.PIPE,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=environment)
    relay = subprocess.Popen([os.path.join(bin_dir, "web-relay"), "-i", "127.0.0.1", "-p", str(json_port),
                              "-w", str(relay_http), "-s", "0"], stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL, env=environment)
    try:
        if not (wait_for_port(http) and wait_for_port(json_port) and wait_for_port(relay_http)):
            print("presets: ports did not open")
            return
        lines = b"".join(b'{"preset":{"save":"preset-%06d-%s"}}\n' % (i, b"x" * 200) for i in range(saves))
        flood = socket.create_connection(("127.0.0.1", json_port))
        answers = {"count": 0, "refused": 0}

        def read_flood():
            pending = b""
            while answers["count"] < saves:
                data = flood.recv(1 << 20)
                if not data:
                    return
                pending += data
                *complete, pending = pending.split(b"\n")
                answers["count"] += len(complete)
                answers["refused"] += sum(1 for line in complete if b"storage is full" in line)

        reader = threading.Thread(target=read_flood)
        reader.start()
        started = time.monotonic()
        sender = threading.Thread(target=flood.sendall, args=(lines,))
        sender.start()
        others = []
        while reader.is_alive() and time.monotonic() - started < 600:
            _, took = json_line(json_port, b'{"get":null}')
            others.append(took)
            time.sleep(0.02)
        sender.join()
        reader.join()
        flood.close()
        elapsed = time.monotonic() - started
        others.sort()
        print(f"presets: {saves} saves pipelined on the JSON port in {elapsed:.1f} s: {answers['count']} answered, "
              f"{answers['refused']} refused as past the bound; meanwhile {len(others)} other requests, slowest "
              f"{others[-1] * 1000:.1f} ms, 99th percentile {others[len(others) * 99 // 100] * 1000:.1f} ms, "
              f"median {others[len(others) // 2] * 1000:.1f} ms (target 100 ms)")
        answer, took = json_line(json_port, b'{"preset":{"list":null}}')
        print(f"presets: list on the JSON port: {len(answer)} bytes, {answer.count(b',') + 1} names, "
              f"{took * 1000:.1f} ms")
        for name, port in (("web port", http), ("relay", relay_http)):
            answer = post_body(port, b'{"preset":{"list":null}}')
            body = answer.split(b"\r\n\r\n", 1)[-1]
            print(f"presets: list through the {name}: {answer[:15].decode(errors='replace')!r}, {len(body)} bytes, "
                  f"{body.count(b',') + 1} names")
        print(f"presets: preset folder: {len(os.listdir(os.path.join(state, 'presets')))} files")
    finally:
        relay.kill()
        processor.kill()
        relay.wait()
        processor.wait()


def scenario_jsoncrowd(bin_dir, work, nofile=1024, crowd_size=1100):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 8192), hard))
    state = os.path.join(work, "state")
    os.makedirs(state, exist_ok=True)
    http, json_port = 8080, 5010
    command = ["sh", "-c", f"ulimit -n {nofile} && exec \"$0\" \"$@\"", os.path.join(bin_dir, "stream-processor"),
               "-r", "-w", str(http), "-s", "0", "-j", str(json_port), "-D", state]
    processor = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    crowd = []
    try:
        if not (wait_for_port(http) and wait_for_port(json_port)):
            print("jsoncrowd: ports did not open")
            return
        for _ in range(crowd_size):
            conn = socket.socket()
            conn.setblocking(False)
            conn.connect_ex(("127.0.0.1", json_port))
            crowd.append(conn)
        time.sleep(2.0)
        for conn in crowd:
            try:
                conn.send(b"{")
            except OSError:
                pass
        web, line, most_fds = [], [], 0
        for _ in range(25):
            took = post_json(http, False, timeout=5.0)
            web.append(took if took is not None else float("inf"))
            try:
                answer, took = json_line(json_port, b'{"get":{"delay":null}}', timeout=5.0)
                line.append(took if answer.startswith(b'{"get"') else float("inf"))
            except OSError:
                line.append(float("inf"))
            most_fds = max(most_fds, len(os.listdir(f"/proc/{processor.pid}/fd")))
            time.sleep(0.2)
        print(f"jsoncrowd: {crowd_size} JSON port connections holding a partial line under ulimit -n {nofile}: "
              f"POST /json {sum(1 for t in web if t <= 1.0)}/25 within 1 s (slowest {max(web) * 1000:.0f} ms), "
              f"JSON port {sum(1 for t in line if t <= 1.0)}/25 within 1 s (slowest {max(line) * 1000:.0f} ms); "
              f"the process held at most {most_fds} descriptors")
    finally:
        for conn in crowd:
            conn.close()
        processor.kill()
        processor.wait()


def answered_get(port, timeout=15.0):
    """Seconds for one POST {"get":null} answered by the instance, or None."""
    started = time.monotonic()
    try:
        answer = post_body(port, b'{"get":null}', timeout)
    except OSError:
        return None
    return time.monotonic() - started if b'{"get":{' in answer else None


def fill_presets(state, count=1000):
    os.makedirs(os.path.join(state, "presets"), exist_ok=True)
    for i in range(count):
        with open(os.path.join(state, "presets", "preset-%06d-%s" % (i, "x" * 200)), "w") as preset:
            preset.write('{"in":{"gain":-3},"limiter":{"ceiling":-1},"settings":{"r128":{"on":false}}}')


def scenario_readers(bin_dir, work, clients=300, pipelined=3, seconds=15):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 8192), hard))
    state = os.path.join(work, "state")
    fill_presets(state)
    http, json_port, relay_http = 8080, 5010, 8090
    processor = subprocess.Popen([os.path.join(bin_dir, "stream-processor"), "-r", "-w", str(http), "-s", "0",
                                  "-j", str(json_port), "-D", state], stdin=subprocess.PIPE,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    relay = subprocess.Popen([os.path.join(bin_dir, "web-relay"), "-i", "127.0.0.1", "-p", str(json_port),
                              "-w", str(relay_http), "-s", "0"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    body = b'{"preset":{"list":null}}'
    request = (b"POST /json HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: "
               + str(len(body)).encode() + b"\r\n\r\n" + body) * pipelined
    try:
        if not (wait_for_port(http) and wait_for_port(json_port) and wait_for_port(relay_http)):
            print("readers: ports did not open")
            return
        for name, port in (("web port", http), ("relay", relay_http)):
            for reading in (False, True):
                crowd = []
                for _ in range(clients):
                    conn = socket.socket()
                    if not reading:
                        conn.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
                    conn.connect(("127.0.0.1", port))
                    conn.sendall(request)
                    conn.setblocking(False)
                    crowd.append(conn)
                stop = threading.Event()

                def drain():
                    while not stop.is_set():
                        for conn in crowd:
                            try:
                                conn.recv(1 << 20)
                            except OSError:
                                pass
                        time.sleep(0.01)

                drainer = threading.Thread(target=drain)
                if reading:
                    drainer.start()
                times, failed = [], 0
                end = time.monotonic() + seconds
                while time.monotonic() < end:
                    took = answered_get(port)
                    if took is None:
                        failed += 1
                    else:
                        times.append(took)
                    time.sleep(0.1)
                stop.set()
                if reading:
                    drainer.join()
                for conn in crowd:
                    conn.close()
                times.sort()
                print(f"readers: {name}, {clients} clients pipelining {pipelined} lists, "
                      f"{'reading' if reading else 'reading nothing'}: {len(times)} POSTs answered, {failed} failed, "
                      f"median {times[len(times) // 2] * 1000:.0f} ms, slowest {times[-1] * 1000:.0f} ms")
                time.sleep(11)  # the unread answers' deadline
    finally:
        relay.kill()
        processor.kill()
        relay.wait()
        processor.wait()


def scenario_relayfds(bin_dir, work, nofile=40, crowd_size=80, seconds=10):
    state = os.path.join(work, "state")
    os.makedirs(state)
    json_port, relay_http = 5010, 8090
    processor = subprocess.Popen([os.path.join(bin_dir, "stream-processor"), "-r", "-w", "0", "-s", "0",
                                  "-j", str(json_port), "-D", state], stdin=subprocess.PIPE,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    command = ["sh", "-c", f"ulimit -n {nofile} && exec \"$0\" \"$@\"", os.path.join(bin_dir, "web-relay"),
               "-i", "127.0.0.1", "-p", str(json_port), "-w", str(relay_http), "-s", "0"]
    relay = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        if not (wait_for_port(json_port) and wait_for_port(relay_http)):
            print("relayfds: ports did not open")
            return
        crowd = Crowd(relay_http, crowd_size, 1000, b"P", b"", 0.05)
        time.sleep(1.0)
        times, failed = [], 0
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            took = answered_get(relay_http)
            if took is None:
                failed += 1
            else:
                times.append(took)
            time.sleep(0.2)
        crowd.end()
        print(f"relayfds: web-relay under ulimit -n {nofile}, {crowd_size} connections reopened as closed: "
              f"{len(times)} POSTs answered by the instance, {failed} failed"
              + (f", slowest {max(times) * 1000:.0f} ms" if times else ""))
    finally:
        relay.kill()
        processor.kill()
        relay.wait()
        processor.wait()


def scenario_folder(bin_dir, work, files=200000):
    store = os.path.join(work, "store")
    os.makedirs(store)
    for i in range(files):
        with open(os.path.join(store, "hand-%07d-%s" % (i, "y" * 200)), "w") as preset:
            preset.write("{}")
    program = Program(os.path.join(bin_dir, "pipe-processor-dynamic"), work, env={"QVSTORE_PATH": store})
    try:
        if not wait_for_port(8080):
            print("folder: web port did not open")
            return
        started = time.monotonic()
        answer = post_body(8080, b'{"preset":{"list":null}}', timeout=120)
        one = time.monotonic() - started
        lists = [threading.Thread(target=post_body, args=(8080, b'{"preset":{"list":null}}', 120)) for _ in range(8)]
        for thread in lists:
            thread.start()
        time.sleep(0.05)
        started = time.monotonic()
        post_body(8080, b'{"get":null}', timeout=120)
        during = time.monotonic() - started
        for thread in lists:
            thread.join()
        print(f"folder: {files} files in the preset folder: one list {one * 1000:.0f} ms "
              f"({answer.count(b',') + 1} names), a get during 8 lists {during * 1000:.0f} ms (target 100 ms), "
              f"resident {resident_kb(program.pid)} kB after")
    finally:
        program.end()


def main():
    in_own_network()
    bin_dir = os.path.realpath(os.path.join(sys.argv[1] if len(sys.argv) > 1 else "build", "bin"))
    wanted = sys.argv[2:] or ["ranges", "slow", "idle", "exhausted", "crowds", "jsoncrowd", "folder", "presets",
                              "readers", "relayfds"]
    scenarios = {"ranges": scenario_ranges, "slow": scenario_slow, "idle": scenario_idle,
                 "exhausted": scenario_exhausted, "crowds": scenario_crowds, "jsoncrowd": scenario_jsoncrowd,
                 "folder": scenario_folder, "presets": scenario_presets, "readers": scenario_readers,
                 "relayfds": scenario_relayfds}
    for name in wanted:
        with tempfile.TemporaryDirectory() as work:
            scenarios[name](bin_dir, work)


if __name__ == "__main__":
    main()
