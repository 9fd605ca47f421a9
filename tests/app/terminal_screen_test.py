#!/usr/bin/python3
"""What a user sees: tallyglass on a pseudo-terminal of a given size, fed by tallyglass-feed over
WebSocket on loopback, its output played into a terminal emulator (pyte) of the same size. The
test sets the terminal's size and changes it while the program runs, as a window manager would
(the emulator first, then the pseudo-terminal, which signals the program).

    terminal_screen_test.py TALLYGLASS FEED CASE      (CASE: see CASES below)
"""
import fcntl
import json
import os
import re
import select
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import termios
import time

import pyte
from pyte import modes as mo
from wcwidth import wcswidth

BOX_CHARS = "┌┐└┘│"
FRAME_START = re.compile(rb"\x1b\[\d+A\r\x1b\[K\n|\x1b\[H\x1b\[2J")


def alert(symbol, company="Test Company", tier="A", news=None):
    """One "Alert" server message with a ready-made row."""
    data = {
        "timestamp": "2026-01-05T14:30:00Z", "bar_timestamp": "2026-01-05T14:30:00Z",
        "symbol": symbol, "alert_type": "hod_break", "alert_type_code": "H",
        "alert_type_display": "HOD Break", "price": 5.5, "move_amount": 0.25, "move_percent": 4.76,
        "volume": 1250000, "volume_display": "1.3M", "volume_ratio": 3.1, "tier": tier,
        "tier_display": tier, "details": "Lvl: $5.25", "country": "US",
        "float_display": "12.0M(5%)", "company_name": company, "sector": "Technology",
        "industry": "Software", "data_source": "test", "recommendation": "TAKE",
        "confidence_score": 0.8, "reasoning": [], "has_breaking_news": False,
    }
    if news is not None:
        data.update(has_breaking_news=True, news_headline=news, breaking_news_keywords=["merger"])
    return json.dumps({"type": "Alert", "data": data})


class Feed:
    """tallyglass-feed replaying lines on a free loopback port."""

    def __init__(self, binary, workdir, lines):
        path = os.path.join(workdir, "replay.jsonl")
        with open(path, "w", encoding="utf-8") as f:
            f.write("\n".join(lines) + "\n")
        self.err = open(os.path.join(workdir, "feed.err"), "w+b")
        self.process = subprocess.Popen(
            [binary, "ws", "--listen", "127.0.0.1:0", "--replay", path, "--ping-interval", "0"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=self.err)
        deadline = time.monotonic() + 60
        self.url = None
        while self.url is None and time.monotonic() < deadline:
            self.err.seek(0)
            m = re.search(rb"ws://127\.0\.0\.1:\d+/api/ws/alerts", self.err.read())
            if m:
                self.url = m.group(0).decode()
            else:
                time.sleep(0.05)
        if self.url is None:
            raise AssertionError("the feed did not start")

    def stop(self):
        self.process.terminate()
        self.process.wait(10)


class Terminal:
    """The program on a pseudo-terminal (standard input, output and error, as for a user at a
    keyboard) and an emulator of the same size fed with everything it writes."""

    def __init__(self, argv, cwd, columns, rows):
        self.screen = pyte.HistoryScreen(columns, rows, history=10000)
        self.stream = pyte.ByteStream(self.screen)
        self.raw = b""  # every byte written, from the start
        self.pending = b""  # the last frame begun, not yet played into the emulator
        env = {k: v for k, v in os.environ.items()
               if k not in ("QUORVANTA_CONFIG", "RABBITMQ_URL", "WEBSOCKET_URL", "API_KEY",
                            "PROTOCOL", "QUIC_URL")}
        env["TERM"] = "xterm-256color"
        # The terminal has its size before the program starts, as a window has.
        master, slave = os.openpty()
        self.fd = master
        self._set_pty_size(columns, rows)
        pid = os.fork()
        if pid == 0:
            try:
                os.close(master)
                os.setsid()
                fcntl.ioctl(slave, termios.TIOCSCTTY, 0)
                for target in (0, 1, 2):
                    os.dup2(slave, target)
                os.close(slave)
                os.chdir(cwd)
                os.execve(argv[0], argv, env)
            finally:
                os._exit(127)
        os.close(slave)
        self.pid = pid
        self.status = None

    def _set_pty_size(self, columns, rows):
        fcntl.ioctl(self.fd, termios.TIOCSWINSZ, struct.pack("HHHH", rows, columns, 0, 0))

    def resize(self, columns, rows):
        self.pump(0.05)  # what was read before the change is drawn at the old size
        self.screen.resize(rows, columns)
        self._set_pty_size(columns, rows)
        return len(self.raw)

    def pump(self, timeout):
        """Reads what the program writes within timeout; False once the terminal is closed.
        The emulator is fed whole frames: a frame is one write, but a read of the terminal may
        end inside one, so the bytes from the last frame start on wait for the next start."""
        ready, _, _ = select.select([self.fd], [], [], timeout)
        if not ready:
            return True
        try:
            data = os.read(self.fd, 65536)
        except OSError:
            return False
        if not data:
            return False
        self.raw += data
        self.pending += data
        starts = [m.start() for m in FRAME_START.finditer(self.pending)]
        if starts and starts[-1] > 0:
            self.stream.feed(self.pending[:starts[-1]])
            self.pending = self.pending[starts[-1]:]
        return True

    def flush(self):
        self.stream.feed(self.pending)
        self.pending = b""

    def wait_for(self, predicate, timeout, what):
        """Reads until predicate() holds on the screen after a whole frame."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if not self.pump(0.1):
                break
            if predicate():
                return
        raise AssertionError(f"timed out waiting for {what}\n" + self.dump())

    def frames_since(self, offset):
        return len(FRAME_START.findall(self.raw, offset))

    def quit(self):
        os.write(self.fd, b"q")
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            if not self.pump(0.1):
                break
            done, status = os.waitpid(self.pid, os.WNOHANG)
            if done:
                self.status = status
                break
        if self.status is None:
            _, self.status = os.waitpid(self.pid, 0)
        while self.pump(0.05):
            pass
        self.flush()
        os.close(self.fd)
        return os.waitstatus_to_exitcode(self.status)

    def kill(self):
        if self.status is None:
            try:
                os.kill(self.pid, signal.SIGKILL)
                os.waitpid(self.pid, 0)
            except OSError:
                pass

    def lines(self):
        return self.screen.display

    def history_lines(self):
        return ["".join(line[x].data for x in sorted(line)) for line in self.screen.history.top]

    def dump(self):
        return "\n".join(f"{i:3}|{line}|" for i, line in enumerate(self.lines()))


def cells(screen, row):
    """The characters of a screen row, one per column (the stub column of a wide one is "")."""
    line = screen.buffer[row]
    return [line[x].data for x in range(screen.columns)]


def find_box(term):
    """The rows of the top border and the footer of the one box on the screen."""
    lines = term.lines()
    tops = [i for i, l in enumerate(lines) if l.startswith("┌─ ALERTS ")]
    bottoms = [i for i, l in enumerate(lines) if l.startswith("└")]
    assert len(tops) == 1 and len(bottoms) == 1, "not exactly one box:\n" + term.dump()
    return tops[0], bottoms[0]


def check_frame_in_place(term, body_lines, columns, rows, border=True, history=True):
    """The screen shows one whole box and nothing else of any frame: its border in column 0 on
    each line, the cursor on the line below the footer (the line feed of a terminal in raw mode
    does not return the cursor to column 0; the next frame's carriage return does), no line of a frame elsewhere on the screen or
    scrolled off, and no line wider than the terminal."""
    top, bottom = find_box(term)
    lines = term.lines()
    assert bottom - top == body_lines + 2, (top, bottom, body_lines, term.dump())
    assert term.screen.cursor.y == bottom + 1, (term.screen.cursor.y, term.dump())
    assert lines[top + 1].startswith("│ (ALRT)"), term.dump()
    for i in range(top + 1, bottom):
        assert lines[i].startswith("│"), (i, term.dump())
    for i, line in enumerate(lines):
        if top <= i <= bottom:
            continue
        assert not any(c in line for c in BOX_CHARS) and "ALERTS" not in line, (
            f"a fragment of a frame on line {i}:\n" + term.dump())
    for line in term.history_lines() if history else []:
        assert not any(c in line for c in BOX_CHARS), "a line of a frame scrolled off: " + line
    # No line wrapped: the right border, when it fits, is where the box ends; else cut.
    if border and columns >= 102:
        for i in range(top, bottom + 1):
            assert cells(term.screen, i)[101] in "┐│┘", (i, term.dump())
            assert all(c in (" ", "") for c in cells(term.screen, i)[102:]), (i, term.dump())
    assert len(lines) == rows


def shown_symbols(term):
    """The symbols of the rows in the box, newest first; none while the screen has no one box."""
    lines = term.lines()
    if sum(l.startswith("┌─ ALERTS ") for l in lines) != 1 or sum(l.startswith("└") for l in lines) != 1:
        return []
    top, bottom = find_box(term)
    symbols = []
    for line in term.lines()[top + 2:bottom]:
        m = re.match(r"│ \(\d\d:\d\d:\d\d\)  H (\S+)", line)
        if m:
            symbols.append(m.group(1))
    return symbols


def frame_texts(raw):
    """The whole frames written, as texts between two frame starts (cursor up, or home and
    erase). The frame after the last start is left out: the program may still be writing it, and
    what has been read of it can end anywhere, even inside a character."""
    starts = [m.start() for m in FRAME_START.finditer(raw)]
    return [raw[a:b].decode("utf-8") for a, b in zip(starts, starts[1:])]


def visible(line):
    return re.sub(r"\x1b\[[0-9;?]*[A-Za-z]|[\r\n]", "", line)


class Run:
    def __init__(self, args, lines, config_lines=20, mode="standard"):
        self.work = tempfile.mkdtemp(prefix="tallyglass_screen_")
        with open(os.path.join(self.work, "tallyglass.toml"), "w") as f:
            f.write(f"[agent]\n[display]\ndisplay_lines = {config_lines}\naudio_alerts = false\n"
                    f"update_interval_ms = 50\ndisplay_mode = \"{mode}\"\n")
        self.feed = Feed(args.feed, self.work, lines)
        self.args = args
        self.term = None

    def start(self, columns, rows, extra=()):
        self.term = Terminal([self.args.tallyglass, "--websocket-url", self.feed.url, *extra],
                             self.work, columns, rows)
        return self.term

    def close(self):
        if self.term is not None:
            self.term.kill()
        self.feed.stop()
        shutil.rmtree(self.work, ignore_errors=True)


def numbered(n):
    return [alert(f"R{i:02}") for i in range(1, n + 1)]


def newest(n, shown):
    return [f"R{i:02}" for i in range(n, n - shown, -1)]


def case_large(args):
    """200x50: the whole standard box of 20 rows (44 lines), every line 102 columns, drawn with
    the cursor-up of the box height and not a byte cut."""
    run = Run(args, numbered(20))
    try:
        term = run.start(200, 50)
        term.wait_for(lambda: shown_symbols(term) == newest(20, 20), 30, "twenty rows")
        check_frame_in_place(term, 40, 200, 50)
        frames = frame_texts(term.raw)
        assert len(frames) >= 2
        for frame in frames:
            assert frame.startswith("\x1b[44A\r\x1b[K\n"), repr(frame[:20])
            lines = frame.split("\n")
            assert lines[-1] == "" and len(lines) == 45, len(lines)
            for line in lines[1:-1]:
                assert wcswidth(visible(line)) == 102, repr(line)
        assert term.quit() == 0
    finally:
        run.close()


def case_narrow(args):
    """80x24 with a standard box of 44 lines, and 60x50 with a compact box of 24: every line
    within the width, the frame in place, the newest rows that fit."""
    for columns, rows, mode, body, shown in ((80, 24, "standard", 19, 9), (60, 50, "compact", 20, 20)):
        run = Run(args, numbered(20), mode=mode)
        try:
            term = run.start(columns, rows)
            term.wait_for(lambda: shown_symbols(term) == newest(20, shown), 30,
                          f"rows at {columns}x{rows}")
            offset = len(term.raw)
            term.wait_for(lambda: term.frames_since(offset) >= 5, 30, "five more frames")
            check_frame_in_place(term, body, columns, rows)
            for frame in frame_texts(term.raw):
                for line in frame.split("\n"):
                    assert wcswidth(visible(line)) <= columns, repr(line)
            assert term.quit() == 0
        finally:
            run.close()


def case_short(args):
    """120x10 with 20 compact rows: the box keeps its border, header and footer and shows the
    five newest rows; the footer still counts all twenty."""
    run = Run(args, numbered(20), mode="compact")
    try:
        term = run.start(120, 10)
        term.wait_for(lambda: shown_symbols(term) == newest(20, 5), 30, "the five newest rows")
        offset = len(term.raw)
        term.wait_for(lambda: term.frames_since(offset) >= 5, 30, "five more frames")
        check_frame_in_place(term, 5, 120, 10)
        top, bottom = find_box(term)
        assert " 20 alerts (compact) - q " in term.lines()[bottom], term.dump()
        assert term.quit() == 0
    finally:
        run.close()


def case_resize(args):
    """120x40 -> 80x24 -> 120x40 while rows arrive and the box is redrawn: after each change the
    screen holds the one box, in place, nothing of the frames before."""
    run = Run(args, numbered(20))
    try:
        term = run.start(120, 40)
        term.wait_for(lambda: shown_symbols(term) == newest(20, 17), 30, "rows at 120x40")
        check_frame_in_place(term, 35, 120, 40)
        for columns, rows, body, shown in ((80, 24, 19, 9), (120, 40, 35, 17), (80, 24, 19, 9)):
            offset = term.resize(columns, rows)
            term.wait_for(lambda: b"\x1b[H\x1b[2J" in term.raw[offset:], 30,
                          "the frame after the change")
            # A frame the program wrote before it saw the change may have scrolled at the new
            # size, as in any terminal; from the frame after the change on, nothing scrolls.
            scrolled = len(term.screen.history.top)
            offset = len(term.raw)
            term.wait_for(lambda: term.frames_since(offset) >= 3, 30, "three more frames")
            check_frame_in_place(term, body, columns, rows, history=False)
            assert len(term.screen.history.top) == scrolled, term.history_lines()[scrolled:]
            assert shown_symbols(term) == newest(20, shown), term.dump()
        assert term.quit() == 0
        # The box is erased at the end and the cursor stands where it began.
        assert not any(c in line for line in term.lines() for c in BOX_CHARS), term.dump()
    finally:
        run.close()


def case_wide_text(args):
    """Wide characters, emoji, combining accents and an over-long symbol at 200 columns: the
    right border stays in column 102 on every line, and the long row is cut, not wrapped."""
    lines = [
        alert("CJK", company="株式会社トヨタ自動車 東京"),
        alert("EMOJI", news="Shares 🚀 after results 📈 beat estimates"),
        alert("ACCENT", company="Cafe\u0301 Ame\u0301lie\u0301 Soci\u00e9t\u00e9 Ge\u0301ne\u0301rale"),
        alert("CJK2", company="中" * 40),
        alert("S" * 300),
        alert("LAST"),
    ]
    run = Run(args, lines, config_lines=6)
    try:
        term = run.start(200, 50)
        term.wait_for(lambda: "LAST" in shown_symbols(term), 30, "all rows")
        offset = len(term.raw)
        term.wait_for(lambda: term.frames_since(offset) >= 3, 30, "three more frames")
        top, bottom = find_box(term)
        assert bottom - top == 14, term.dump()
        text = term.lines()
        long_row = [i for i in range(top, bottom + 1) if "SSSSSSSS" in text[i]]
        assert len(long_row) == 1, term.dump()
        for i in range(top, bottom + 1):
            row = cells(term.screen, i)
            if i == long_row[0]:
                assert row[199] == "S" and term.screen.cursor.y == bottom + 1, term.dump()
                continue
            assert row[101] in "┐│┘", (i, term.dump())
            assert all(c in (" ", "") for c in row[102:]), (i, term.dump())
        screen_text = "\n".join(text)
        assert "株式会社トヨタ自動車 東京" in screen_text, term.dump()
        assert "Shares 🚀 after results 📈 beat estimates" in screen_text, term.dump()
        assert "Café Amélié" in screen_text, term.dump()  # the emulator joins each accent to its letter
        assert "中" * 13 + "..." in screen_text, term.dump()  # 30 columns: 13 wide characters, 26 + 3
        check_frame_in_place(term, 12, 200, 50, border=False)
        assert term.quit() == 0
    finally:
        run.close()


def case_hostile(args):
    """Texts of a hostile server reach the screen as text: the window title, the modes, the
    cursor and the screen above the box stay as they were; the border stays in place."""
    lines = [
        alert("TITLE", company="Evil\x1b]2;PWNED\x07Corp"),
        alert("\x1b[2J\x1bc"),  # erase the screen, then reset the terminal
        alert("MODES", company="\x1b[?25l\x1b[?1000h\x1b[?1049h\x1b[?7l"),
        alert("HEAD", news="Over\rwrite\tthe\x1b[1;1Hborder"),
        alert("LAST"),
    ]
    run = Run(args, lines, config_lines=5)
    try:
        term = run.start(200, 50)
        term.wait_for(lambda: "LAST" in shown_symbols(term), 30, "all rows")
        offset = len(term.raw)
        term.wait_for(lambda: term.frames_since(offset) >= 3, 30, "three more frames")
        screen = term.screen
        assert screen.title == "", screen.title
        assert mo.DECTCEM in screen.mode, "the cursor was hidden"
        assert mo.DECAWM in screen.mode, "line wrapping was switched off"
        assert (1049 << 5) not in screen.mode and (1000 << 5) not in screen.mode, screen.mode
        text = "\n".join(term.lines())
        assert "Tallyglass" in text and "Alert Types:" in text, "the legend was erased\n" + term.dump()
        assert "Evil\ufffd]2;PWNED\ufffdCorp" in text, term.dump()
        assert "Over\ufffdwrite\ufffdthe\ufffd[1;1Hborder" in text, term.dump()
        check_frame_in_place(term, 10, 200, 50)
        assert term.quit() == 0
        assert screen.title == "" and mo.DECTCEM in screen.mode
    finally:
        run.close()


def check_fitted_box(term, columns, rows, body_lines, width, labels, dropped, history=True):
    """The box in place with --fit-columns: every line of it ends with its right border at the
    box's width, within the terminal, and the column header holds the labels kept."""
    check_frame_in_place(term, body_lines, columns, rows, history=history)
    top, bottom = find_box(term)
    assert width <= columns
    for i in range(top, bottom + 1):
        row = cells(term.screen, i)
        assert row[width - 1] in "┐│┘", (i, width, term.dump())
        assert all(c in (" ", "") for c in row[width:]), (i, term.dump())
    header = term.lines()[top + 1]
    for label in labels:
        assert f" {label} " in header + " ", (label, header)
    for label in dropped:
        assert f" {label} " not in header + " ", (label, header)


def case_fit_columns(args):
    """--fit-columns at 80 columns (a standard box of 71: bar time, RS, country and float left
    out) and at 60 (a compact box of 58: news too), then resized to 120 (the whole box of 102),
    to 80 and back to 60: the box in place at each size with the columns chosen for it."""
    kept = ["SYMBOL", "PRICE", "MOVE%", "T"]
    sizes = {80: (71, kept + ["VOLUME", "NEWS"], ["CTY", "FLOAT", "RS", "BARTIME"]),
             60: (58, kept + ["VOLUME"], ["NEWS", "CTY", "FLOAT", "RS", "BARTIME"]),
             120: (102, kept + ["VOLUME", "NEWS", "CTY", "FLOAT", "RS", "BARTIME"], [])}
    for columns, rows, mode, body, shown in ((80, 24, "standard", 19, 9), (60, 50, "compact", 20, 20)):
        run = Run(args, numbered(20), mode=mode)
        try:
            term = run.start(columns, rows, ["--fit-columns"])
            term.wait_for(lambda: shown_symbols(term) == newest(20, shown), 30,
                          f"rows at {columns}x{rows}")
            offset = len(term.raw)
            term.wait_for(lambda: term.frames_since(offset) >= 3, 30, "three more frames")
            width, labels, dropped = sizes[columns]
            check_fitted_box(term, columns, rows, body, width, labels, dropped)
            if mode == "standard":
                top, _ = find_box(term)
                assert "Test Company | Technology/Software" in term.lines()[top + 3], term.dump()
            for frame in frame_texts(term.raw):
                for line in frame.split("\n"):
                    assert wcswidth(visible(line)) <= width, repr(line)
            if mode == "compact":
                for new_columns, new_body in ((120, 20), (80, 20), (60, 20)):
                    offset = term.resize(new_columns, rows)
                    term.wait_for(lambda: b"\x1b[H\x1b[2J" in term.raw[offset:], 30,
                                  "the frame after the change")
                    # As in case_resize: a frame written before the program saw a narrower
                    # size may have scrolled; from the frame after the change on, nothing does.
                    scrolled = len(term.screen.history.top)
                    offset = len(term.raw)
                    term.wait_for(lambda: term.frames_since(offset) >= 3, 30, "three more frames")
                    width, labels, dropped = sizes[new_columns]
                    check_fitted_box(term, new_columns, rows, new_body, width, labels, dropped,
                                     history=False)
                    assert len(term.screen.history.top) == scrolled, term.history_lines()[scrolled:]
                    assert shown_symbols(term) == newest(20, 20), term.dump()
            assert term.quit() == 0
        finally:
            run.close()


CASES = {
    "large": case_large,
    "narrow": case_narrow,
    "short": case_short,
    "resize": case_resize,
    "wide_text": case_wide_text,
    "hostile": case_hostile,
    "fit_columns": case_fit_columns,
}


def main():
    import argparse
    parser = argparse.ArgumentParser()
    parser.add_argument("tallyglass")
    parser.add_argument("feed")
    parser.add_argument("case", choices=sorted(CASES))
    args = parser.parse_args()
    CASES[args.case](args)
    print(f"{args.case}: ok")


if __name__ == "__main__":
    main()
