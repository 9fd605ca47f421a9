"""What the bench and soak scripts share: the Release program and feed, numbered records, the
program run headless with a folder of its own, its screen read from a pipe, the process figures
of /proc, virtual hosts on the broker, and relays on loopback that drop or stall a connection.

    from harness import Instance, ScreenReader, evaluated
    screen = ScreenReader()
    program = Instance(folder, ["--rabbitmq-url", url, "-n", "20"], screen=screen)
    ...
    program.stop()                  # SIGTERM, then waits
    screen.first_seen[program.fd]   # record number -> CLOCK_MONOTONIC ns it was first drawn

Records are numbered through their symbol, S00000 to S99999, which every display mode shows.
"""
import collections
import fcntl
import json
import os
import re
import select
import signal
import socket
import subprocess
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
RELEASE = os.environ.get("TALLYGLASS_RELEASE_DIR") or os.path.join(ROOT, "build/release")
TALLYGLASS = os.path.join(RELEASE, "app/tallyglass")
FEED = os.path.join(RELEASE, "tools/feed/tallyglass-feed")
PRIVATE_TMP = os.path.join(ROOT, "tests/support/private-tmp")
CLK_TCK = os.sysconf("SC_CLK_TCK")
EXCHANGE = "quorvanta.alerts.evaluated"
SYMBOL = re.compile(rb"S(\d{5})")


def require_release():
    for path in (TALLYGLASS, FEED):
        if not os.path.exists(path):
            raise SystemExit(f"{path} is missing: run scripts/build first")


def alert(seq, stamp=None):
    """A ServerMessage "Alert" of the WebSocket and QUIC sources, for row S{seq}."""
    row = {
        "timestamp": "2026-01-05T14:30:00Z", "bar_timestamp": "2026-01-05T14:30:00Z",
        "symbol": f"S{seq:05d}", "alert_type": "hod_break", "alert_type_code": "H",
        "alert_type_display": "HOD Break", "price": 5.5, "move_amount": 0.25, "move_percent": 4.76,
        "volume": 1250000, "volume_display": "1.3M", "volume_ratio": 3.1, "tier": "A",
        "tier_display": "A", "details": "Lvl: $5.25", "country": "US", "float_display": "12.0M(5%)",
        "float_shares": 12000000, "short_percent": 5.0, "market_cap_display": "$66M",
        "company_name": f"Company {seq}", "sector": "Technology", "industry": "Software",
        "data_source": "bench", "recommendation": "TAKE", "confidence_score": 0.8,
        "historical_win_rate": 0.5, "sample_size": 40,
        "reasoning": ["volume confirms the move", "clean level break"],
        "reversal_signals": [], "breaking_news_keywords": [], "has_breaking_news": False,
        "subscription_type": "realtime",
    }
    return json.dumps({"type": "Alert", "data": row}, separators=(",", ":"))


def evaluated(seq):
    """An evaluated alert record, the body the broker source consumes, for row S{seq}."""
    record = {
        "symbol": f"S{seq:05d}", "timestamp": "2026-01-05T14:30:00Z", "alert_type": "hod_break",
        "price": 5.5, "volume": 1250000, "volume_ratio": 3.1, "session": "regular",
        "details": {"type": "hod_break", "previous_hod": 5.25, "percent_above_hod": 4.76,
                    "break_count": 2, "bar_timestamp": "2026-01-05T14:30:00Z"},
        "data_source": "bench", "quality_tier": "A", "company_name": f"Company {seq}",
        "industry": "Software", "sector": "Technology", "country": "US",
        "float_shares": 12000000, "short_percent": 5.0, "market_cap": 66000000.0,
        "has_breaking_news": False, "subscription_type": "realtime", "recommendation": "TAKE",
        "confidence_score": 0.8, "total_points": 10, "historical_win_rate": 0.5,
        "sample_size": 40, "reasoning": ["volume confirms the move", "clean level break"],
        "evaluation_latency_us": 900,
    }
    return json.dumps(record, separators=(",", ":"))


def loopback_certificate(folder):
    """A self-signed certificate for 127.0.0.1 (quic.pem) and its key (quic.key) in `folder`; a
    client trusts it with SSL_CERT_FILE set to the certificate."""
    cert, key = os.path.join(folder, "quic.pem"), os.path.join(folder, "quic.key")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                    "-nodes", "-keyout", key, "-out", cert, "-days", "1", "-subj", "/CN=127.0.0.1",
                    "-addext", "subjectAltName=IP:127.0.0.1"], check=True, capture_output=True)
    return cert, key


def cpu_seconds(pid):
    """User and system CPU time of a process, in seconds."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLK_TCK


def status_kb(pid, field):
    """A figure of /proc/PID/status in kB (VmRSS, VmHWM); 0 when the process is gone."""
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def peak_rss_kb(pid):
    return status_kb(pid, "VmHWM")


def percentile(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(p / 100 * len(values)))]


def load_average():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def rabbitmqctl(*args, check=True, node=None):
    """rabbitmqctl quietly; an unchecked call's complaints are not shown either."""
    prefix = ["-n", node] if node else []
    subprocess.run(["rabbitmqctl", "-q", *prefix, *args], check=check, stdout=subprocess.DEVNULL,
                   stderr=None if check else subprocess.DEVNULL)


def rabbitmqctl_out(*args, node=None):
    prefix = ["-n", node] if node else []
    return subprocess.run(["rabbitmqctl", "-q", *prefix, *args], check=True, capture_output=True,
                          text=True).stdout


class Vhost:
    """A virtual host of the caller's own on a broker node, empty at the start (a run that was
    killed may have left it behind) and deleted at the end. The local guest login."""

    def __init__(self, name, port=5672, node=None):
        self.name, self.port, self.node = name, port, node
        self.url = f"amqp://127.0.0.1:{port}/{name}"  # no password in the URL: guest's default

    def __enter__(self):
        rabbitmqctl("delete_vhost", self.name, check=False, node=self.node)
        rabbitmqctl("add_vhost", self.name, node=self.node)
        rabbitmqctl("set_permissions", "-p", self.name, "guest", ".*", ".*", ".*", node=self.node)
        return self

    def __exit__(self, *exc):
        # Not checked: a failure here must not hide the error that ended the run.
        rabbitmqctl("delete_vhost", self.name, check=False, node=self.node)

    def connection(self):
        import pika
        return pika.BlockingConnection(pika.URLParameters(self.url))

    def url_through(self, port):
        return f"amqp://127.0.0.1:{port}/{self.name}"


class StallingRelay:
    """A TCP relay on loopback in front of a server. stall() stops forwarding either way while
    every socket stays open (a server that answers nothing any more), resume() forwards what was
    held back; drop() closes the sockets of every relayed connection at once, a connection lost
    on the way. upstream_ports are the local ports of the relay's sockets to the server."""

    def __init__(self, upstream_port, host="127.0.0.1", port=0):
        self.upstream = (host, upstream_port)
        self.stalled = threading.Event()
        self.lock = threading.Lock()
        self.pairs = []
        self.upstream_ports = []
        self.listener = socket.create_server((host, port), reuse_port=False)
        self.port = self.listener.getsockname()[1]
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            try:
                upstream = socket.create_connection(self.upstream, timeout=5)
                upstream.settimeout(None)
            except OSError:
                client.close()
                continue
            with self.lock:
                self.pairs.append((client, upstream))
                self.upstream_ports.append(upstream.getsockname()[1])
            for a, b in ((client, upstream), (upstream, client)):
                threading.Thread(target=self._pump, args=(a, b), daemon=True).start()

    def _pump(self, source, sink):
        while True:
            try:
                data = source.recv(65536)
            except OSError:
                data = b""
            if not data:
                for s in (source, sink):
                    try:
                        s.shutdown(socket.SHUT_RDWR)
                    except OSError:
                        pass
                return
            while self.stalled.is_set():
                time.sleep(0.05)
            try:
                sink.sendall(data)
            except OSError:
                return

    def stall(self):
        self.stalled.set()

    def resume(self):
        self.stalled.clear()

    def drop(self):
        with self.lock:
            pairs, self.pairs = self.pairs, []
        for pair in pairs:
            for s in pair:
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
                s.close()

    def close(self):
        self.listener.close()
        self.drop()


class UdpRelay:
    """A UDP relay on loopback in front of a QUIC server: each client address gets a socket of
    its own towards the server. stall() drops every datagram either way until resume()."""

    def __init__(self, upstream_port, host="127.0.0.1"):
        self.upstream = (host, upstream_port)
        self.stalled = threading.Event()
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.listener.bind((host, 0))
        self.port = self.listener.getsockname()[1]
        self.clients = {}  # client address -> socket towards the server
        self.closed = False
        threading.Thread(target=self._run, daemon=True).start()

    def _run(self):
        while not self.closed:
            sockets = [self.listener, *self.clients.values()]
            try:
                readable, _, _ = select.select(sockets, [], [], 0.2)
            except (OSError, ValueError):
                return
            for s in readable:
                try:
                    data, address = s.recvfrom(65536)
                except OSError:
                    continue
                if self.stalled.is_set():
                    continue
                if s is self.listener:
                    upstream = self.clients.get(address)
                    if upstream is None:
                        upstream = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                        upstream.connect(self.upstream)
                        self.clients[address] = upstream
                    try:
                        upstream.send(data)
                    except OSError:
                        pass  # the server is down (being restarted): the datagram is lost
                else:
                    client = next(a for a, u in self.clients.items() if u is s)
                    self.listener.sendto(data, client)

    def stall(self):
        self.stalled.set()

    def resume(self):
        self.stalled.clear()

    def close(self):
        self.closed = True


class ScreenReader:
    """Reads the standard output of programs (pipes) on a thread of its own and notes, per pipe,
    the CLOCK_MONOTONIC time at which each record number was first written, the time of every
    row line, and the records written on more than one row line. With its standard output not
    a terminal the program writes each row it shows once, as a line of text (news items as lines
    of their own, "NEWS ..."), and nothing on its ticks."""

    NEWS = b"NEWS "

    def __init__(self):
        self.lock = threading.Lock()
        self.fds = {}
        self.first_seen = {}
        self.lines = {}
        self.twice = {}
        self.bytes = {}
        self._tail = {}
        self._line = {}
        self._rows = {}
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def add(self, fd):
        flags = fcntl.fcntl(fd, fcntl.F_GETFL)
        fcntl.fcntl(fd, fcntl.F_SETFL, flags | os.O_NONBLOCK)
        with self.lock:
            self.fds[fd] = True
            self.first_seen[fd] = {}
            self.lines[fd] = []
            self.twice[fd] = set()
            self.bytes[fd] = 0
            self._tail[fd] = b""
            self._line[fd] = b""
            self._rows[fd] = collections.Counter()

    def _run(self):
        while True:
            with self.lock:
                fds = list(self.fds)
            if not fds:
                time.sleep(0.01)
                continue
            try:
                readable, _, _ = select.select(fds, [], [], 0.05)
            except OSError:
                time.sleep(0.01)
                continue
            for fd in readable:
                try:
                    data = os.read(fd, 1 << 20)
                except BlockingIOError:
                    continue
                except OSError:
                    data = b""
                now = time.clock_gettime_ns(time.CLOCK_MONOTONIC)
                if not data:
                    with self.lock:
                        self.fds.pop(fd, None)
                    os.close(fd)
                    continue
                self._take(fd, data, now)

    def _take(self, fd, data, now):
        self.bytes[fd] += len(data)
        chunk = self._tail[fd] + data
        seen = self.first_seen[fd]
        for number in set(SYMBOL.findall(chunk)):
            n = int(number)
            if n not in seen:
                seen[n] = now
        self._tail[fd] = chunk[-8:]
        # Row lines: a record on two of them was shown twice.
        parts = (self._line[fd] + data).split(b"\n")
        rows = self._rows[fd]
        for line in parts[:-1]:
            if line.startswith(self.NEWS):
                continue
            for number in set(SYMBOL.findall(line)):
                rows[number] += 1
                if rows[number] > 1:
                    self.twice[fd].add(int(number))
            self.lines[fd].append(now)
        self._line[fd] = parts[-1][-(1 << 16):]


class Instance:
    """The Release program run headless: a pseudo-terminal as standard input (raw mode and the
    quit keys), standard output to a pipe read by a ScreenReader (or to /dev/null), standard
    error to a file, and a /tmp of its own, its folder bind-mounted in a mount namespace of its
    own (tests/support/private-tmp), so that /tmp/tallyglass.log and the files the arguments
    name under /tmp are this instance's alone. `args` name files in the folder as /tmp/NAME.
    The checkout and the build stay reachable wherever they are, /tmp included. A program that
    does not start raises RuntimeError with its exit status and what it wrote to standard
    error."""

    def __init__(self, folder, args, screen=None, env=None):
        self.folder = folder
        os.makedirs(folder, exist_ok=True)
        self.master, slave = os.openpty()
        self.fd = None
        if screen is not None:
            read_end, write_end = os.pipe()
            try:
                fcntl.fcntl(write_end, 1031, 1 << 20)  # F_SETPIPE_SZ: room for a slow reader
            except OSError:
                pass
            self.fd = read_end
            stdout = write_end
        else:
            stdout = os.open(os.devnull, os.O_WRONLY)
        clean = {k: v for k, v in os.environ.items()
                 if k not in ("WEBSOCKET_URL", "RABBITMQ_URL", "QUORVANTA_CONFIG", "PROTOCOL",
                              "QUIC_URL", "API_KEY")}
        clean.update({"NO_COLOR": "1"}, **(env or {}))
        with open(os.path.join(folder, "stderr.txt"), "wb") as err:
            self.proc = subprocess.Popen(
                [PRIVATE_TMP, "--tmp", folder, "--keep", RELEASE, "--", TALLYGLASS, *args],
                stdin=slave, stdout=stdout, stderr=err, env=clean, close_fds=True)
        os.close(slave)
        os.close(stdout)
        self.pid = self.proc.pid  # private-tmp execs the program: the same process
        self._wait_started()
        if screen is not None:
            screen.add(self.fd)

    def _wait_started(self, timeout=30):
        """Waits until the process runs the program itself (private-tmp has set up its /tmp and
        executed it); raises RuntimeError, with what it wrote to standard error, when it ended
        before or did not get there in time."""
        try:
            program = os.stat(TALLYGLASS)
        except OSError:
            program = None  # it cannot start: its status and message say why
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                running = os.stat(f"/proc/{self.pid}/exe")
                if program and (running.st_dev, running.st_ino) == (program.st_dev, program.st_ino):
                    return
            except OSError:
                pass
            if self.proc.poll() is not None:
                break
            time.sleep(0.01)
        status = self.proc.poll()
        if status is None:
            self.proc.kill()
            status = self.proc.wait()
        os.close(self.master)
        if self.fd is not None:
            os.close(self.fd)
        with open(self.path("stderr.txt"), "rb") as f:
            err = f.read().decode("utf-8", "replace").strip()
        raise RuntimeError(f"{TALLYGLASS} did not start (exit status {status}): {err or 'nothing on stderr'}")

    def path(self, name):
        return os.path.join(self.folder, name)

    def alive(self):
        return self.proc.poll() is None

    def stop(self, timeout=30):
        """SIGTERM, then the wait for the end; SIGKILL after `timeout`. The exit status."""
        if self.alive():
            self.proc.send_signal(signal.SIGTERM)
        try:
            status = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            status = self.proc.wait()
        os.close(self.master)
        return status

    def log(self):
        try:
            with open(self.path("tallyglass.log"), "rb") as f:
                return f.read().decode("utf-8", "replace")
        except OSError:
            return ""

    def journal_counts(self, name="journal.jsonl"):
        """Record number -> how many times the journal holds it."""
        counts = collections.Counter()
        try:
            with open(self.path(name), "rb") as f:
                for line in f:
                    m = SYMBOL.search(line)
                    if m:
                        counts[int(m.group(1))] += 1
        except OSError:
            pass
        return counts
