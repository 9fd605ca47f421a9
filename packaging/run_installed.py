#!/usr/bin/env python3
"""Runs the programs of an unpacked package: tallyglass-feed serves demo alerts on loopback and
tallyglass, on a pseudo-terminal with the example configuration installed beside it, shows them
for a short run, then quits with q. Run it with a /tmp of its own (the program's log is
/tmp/tallyglass.log).

    run_installed.py ROOT     ROOT holds usr/bin/tallyglass, as `dpkg -x` leaves it
"""
import os
import re
import select
import signal
import socket
import subprocess
import sys
import time

LOG = "/tmp/tallyglass.log"
ALERTS = re.compile(rb"\b([1-9][0-9]*) alerts\b")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def read_log():
    try:
        with open(LOG, "rb") as f:
            return f.read()
    except OSError:
        return b""


def fail(message, screen, feed_err):
    sys.stderr.write(f"run_installed: {message}\n--- screen ---\n")
    sys.stderr.write(screen[-4000:].decode("utf-8", "replace"))
    sys.stderr.write(f"\n--- {LOG} ---\n{read_log().decode('utf-8', 'replace')}")
    sys.stderr.write(f"--- feed ---\n{feed_err}\n")
    sys.exit(1)


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    root = os.path.abspath(sys.argv[1])
    tallyglass = os.path.join(root, "usr/bin/tallyglass")
    feed = os.path.join(root, "usr/bin/tallyglass-feed")
    config = os.path.join(root, "usr/share/doc/tallyglass/tallyglass.toml")
    env = {k: v for k, v in os.environ.items()
           if k not in ("WEBSOCKET_URL", "RABBITMQ_URL", "QUORVANTA_CONFIG", "PROTOCOL", "QUIC_URL",
                        "API_KEY", "SSL_CERT_FILE")}
    env.update(NO_COLOR="1", TERM="xterm")

    port = free_port()
    url = f"ws://127.0.0.1:{port}/api/ws/alerts"
    feed_err_path = "/tmp/feed.err"
    with open(feed_err_path, "wb") as feed_err:
        feed_proc = subprocess.Popen([feed, "ws", "--listen", f"127.0.0.1:{port}", "--demo", "--rate", "20"],
                                     stdin=subprocess.DEVNULL, stdout=feed_err, stderr=feed_err, env=env)

    def feed_text():
        with open(feed_err_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    master, slave = os.openpty()
    # A source that finds the feed not yet listening tries again 5 seconds later: the bounds
    # below leave room for that.
    program = subprocess.Popen([tallyglass, "-c", config, "--websocket-url", url, "-n", "5"],
                               stdin=slave, stdout=slave, stderr=slave, env=env, close_fds=True,
                               start_new_session=True)
    os.close(slave)
    screen = b""

    def read_until(done, timeout):
        nonlocal screen
        deadline = time.monotonic() + timeout
        while not done():
            left = deadline - time.monotonic()
            if left <= 0:
                return False
            ready, _, _ = select.select([master], [], [], min(left, 0.2))
            if ready:
                try:
                    chunk = os.read(master, 65536)
                except OSError:  # the program has ended and closed the terminal
                    chunk = b""
                if not chunk and program.poll() is not None:
                    return done()
                screen += chunk
            elif program.poll() is not None:
                return done()
        return True

    try:
        if not read_until(lambda: b"WebSocket connected" in read_log() and ALERTS.search(screen), 60):
            fail("tallyglass did not show alerts from the feed within 60 s", screen, feed_text())
        os.write(master, b"q")
        if not read_until(lambda: program.poll() is not None, 30):
            fail("tallyglass did not end within 30 s of q", screen, feed_text())
        if program.returncode != 0 or b"Tallyglass stopped" not in screen:
            fail(f"tallyglass ended with status {program.returncode}", screen, feed_text())
        feed_proc.send_signal(signal.SIGINT)
        status = feed_proc.wait(30)
        if status != 0:
            fail(f"tallyglass-feed ended with status {status} after SIGINT", screen, feed_text())
    finally:
        for proc in (program, feed_proc):
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        os.close(master)
    shown = max(int(n) for n in ALERTS.findall(screen))
    print(f"run_installed: tallyglass showed {shown} alerts from tallyglass-feed and quit cleanly")


if __name__ == "__main__":
    main()
