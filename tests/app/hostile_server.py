#!/usr/bin/python3
"""A WebSocket alert server that misbehaves on purpose, written on plain sockets so that it can
break the protocol where a library would not let it.

Usage: hostile_server.py MODE   (prints "PORT <n>" once listening, "CLOSE" each time a client's
close frame arrives, "CONNECTED" after each upgrade)

Modes, each after a completed upgrade and one valid row with the symbol READY (except noupgrade):
  silent     sends nothing more and never answers the client's close frame
  garbage    answers the close frame with a frame of a reserved opcode (83 01 41), keeps TCP open
  rsv        answers the close frame with a text frame that has an RSV bit set
  masked     answers the close frame with a masked frame (servers never mask)
  badutf8    sends the first part of a text frame, then after the close a stray 0xFF in it
  flood      sends valid rows as fast as the connection takes them, never answers the close
  half       sends the first half of a text frame, nothing more
  noupgrade  accepts TCP connections and never answers the upgrade request
"""
import base64
import hashlib
import json
import re
import socket
import struct
import sys
import threading
import time

GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


def row(symbol):
    data = {
        "timestamp": "2026-01-05T14:30:00Z", "symbol": symbol, "alert_type": "hod_break",
        "alert_type_code": "H", "alert_type_display": "HOD Break", "price": 5.5, "move_amount": 0.25,
        "move_percent": 4.76, "volume": 1250000, "volume_display": "1.3M", "volume_ratio": 3.1,
        "tier": "A", "tier_display": "A", "details": "Lvl: $5.25", "recommendation": "TAKE",
        "confidence_score": 0.8, "reasoning": ["clean level break"],
    }
    return json.dumps({"type": "Alert", "data": data}, separators=(",", ":")).encode()


def frame(opcode, payload, fin=True, rsv=0, mask=False):
    first = (0x80 if fin else 0) | rsv | opcode
    n = len(payload)
    mask_bit = 0x80 if mask else 0
    if n < 126:
        header = bytes([first, mask_bit | n])
    elif n < 65536:
        header = bytes([first, mask_bit | 126]) + struct.pack(">H", n)
    else:
        header = bytes([first, mask_bit | 127]) + struct.pack(">Q", n)
    if mask:
        key = b"\x01\x02\x03\x04"
        payload = bytes(b ^ key[i % 4] for i, b in enumerate(payload))
        header += key
    return header + payload


def say(text):
    sys.stdout.write(text + "\n")
    sys.stdout.flush()


def upgrade(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(4096)
        if not chunk:
            return False
        data += chunk
    key = re.search(rb"(?i)sec-websocket-key:\s*(\S+)", data).group(1)
    accept = base64.b64encode(hashlib.sha1(key + GUID).digest())
    conn.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                 b"Sec-WebSocket-Accept: " + accept + b"\r\n\r\n")
    say("CONNECTED")
    return True


def read_exact(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            raise EOFError
        data += chunk
    return data


def wait_for_close(conn):
    """Reads the client's frames until its close frame; True when one arrived."""
    try:
        while True:
            b0, b1 = read_exact(conn, 2)
            n = b1 & 0x7F
            if n == 126:
                n = struct.unpack(">H", read_exact(conn, 2))[0]
            elif n == 127:
                n = struct.unpack(">Q", read_exact(conn, 8))[0]
            read_exact(conn, (4 if b1 & 0x80 else 0) + n)
            if b0 & 0x0F == 8:
                say("CLOSE")
                return True
    except (EOFError, OSError):
        return False


def hold(conn):
    """Keeps the connection open, reading and dropping whatever comes, until the client goes."""
    try:
        while conn.recv(65536):
            pass
    except OSError:
        pass


def serve(conn, mode):
    if mode == "noupgrade":
        hold(conn)
        return
    if not upgrade(conn):
        return
    if mode == "half":
        conn.sendall(frame(1, row("READY")))
        body = row("HALF")
        conn.sendall(frame(1, body)[: len(body) // 2])
        wait_for_close(conn)
        hold(conn)
        return
    if mode == "badutf8":
        conn.sendall(frame(1, row("READY")))
        body = row("PART") + b"\xff"
        whole = frame(1, body)
        conn.sendall(whole[:-1])
        wait_for_close(conn)
        conn.sendall(whole[-1:])
        hold(conn)
        return
    conn.sendall(frame(1, row("READY")))
    if mode == "flood":
        stop = threading.Event()

        def pour():
            batch = b"".join(frame(1, row(f"F{i:05d}")) for i in range(100))
            try:
                while not stop.is_set():
                    conn.sendall(batch)
            except OSError:
                pass

        threading.Thread(target=pour, daemon=True).start()
        wait_for_close(conn)
        hold(conn)
        stop.set()
        return
    closed = wait_for_close(conn)
    if closed and mode == "garbage":
        conn.sendall(b"\x83\x01\x41")
    elif closed and mode == "rsv":
        conn.sendall(frame(1, b"x", rsv=0x40))
    elif closed and mode == "masked":
        conn.sendall(frame(1, b"x", mask=True))
    hold(conn)


def main():
    mode = sys.argv[1]
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    say(f"PORT {listener.getsockname()[1]}")
    while True:
        conn, _ = listener.accept()
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        threading.Thread(target=serve, args=(conn, mode), daemon=True).start()


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        pass
