#!/usr/bin/env python3
"""A small HTTPS server that misbehaves on purpose, for the download tests.

Usage: fault_server.py CERT KEY FILES
Prints "TLS_PORT SILENT_PORT" on one line once both ports listen:
- TLS_PORT answers over TLS; the path picks the fault (see ROUTES), and
  /ranges/FAULT/NAME serves the file NAME of the folder FILES, lying about
  ranges as FAULT says (see RANGE_FAULTS) but for the archive's end, which
  it answers honestly.
  /turns/NAME serves the file NAME.N of the folder FILES at the Nth
  request for that path (the last N there is once they run out): what a
  host serves across a publication, one request after another.
- SILENT_PORT accepts connections and never says anything.
"""
import os
import re
import socket
import socketserver
import ssl
import sys
import threading
import time

BODY = bytes(range(256)) * 400  # 102400 bytes


def head(status, headers):
    lines = [f"HTTP/1.1 {status}"] + [f"{k}: {v}" for k, v in headers] + ["", ""]
    return "\r\n".join(lines).encode()


def stall_after_headers(conn):
    conn.sendall(head("200 OK", [("Content-Length", len(BODY))]))
    time.sleep(120)


def cut_mid_body(conn):
    conn.sendall(head("200 OK", [("Content-Length", len(BODY))]) + BODY[: len(BODY) // 2])


def chunked(conn):
    out = head("200 OK", [("Transfer-Encoding", "chunked")])
    for i in range(0, len(BODY), 5000):
        part = BODY[i : i + 5000]
        out += f"{len(part):x}\r\n".encode() + part + b"\r\n"
    conn.sendall(out + b"0\r\n\r\n")


def endless(conn):
    # No length, and no end: chunks until the client hangs up.
    conn.sendall(head("200 OK", [("Transfer-Encoding", "chunked")]))
    part = f"{len(BODY):x}\r\n".encode() + BODY + b"\r\n"
    while True:
        conn.sendall(part)


def trickle(conn):
    # Two bytes a second: something arrives, nothing useful. Gives up after
    # a few seconds, so that a client that waits for ever still ends.
    conn.sendall(head("200 OK", [("Content-Length", len(BODY))]))
    for i in range(8):
        conn.sendall(BODY[2 * i : 2 * i + 2])
        time.sleep(0.5)


def length_zero(conn):
    conn.sendall(head("200 OK", [("Content-Length", "0")]))


def length_not_integer(conn):
    conn.sendall(head("200 OK", [("Content-Length", "12abc")]) + BODY[:12])


def close_delimited(conn):
    # No length and no chunking: the body ends when the connection does.
    conn.sendall(head("200 OK", [("Connection", "close")]) + BODY)


ROUTES = {
    "/stall-after-headers": stall_after_headers,
    "/cut-mid-body": cut_mid_body,
    "/chunked": chunked,
    "/endless": endless,
    "/trickle": trickle,
    "/length-zero": length_zero,
    "/length-not-integer": length_not_integer,
    "/close-delimited": close_delimited,
}


def parse_range(header, size):
    m = re.fullmatch(r"bytes=(\d*)-(\d*)", header.strip())
    if not m:
        return None
    first, last = m.groups()
    if first == "":
        return max(0, size - int(last)), size - 1
    return int(first), min(size - 1, int(last)) if last else size - 1


def ranged(fault, data, first, last):
    """The answer to a range request, honest or not."""
    size, part = len(data), data[first : last + 1]
    honest = [("Content-Range", f"bytes {first}-{last}/{size}"), ("ETag", '"fixed"')]
    if fault == "wrong-range":
        # The bytes asked for, said to be of another, longer archive.
        return head("206 Partial Content", [("Content-Range", f"bytes {first}-{last}/{size + 1000}"),
                                           ("ETag", '"fixed"'), ("Content-Length", len(part))]) + part
    if fault in ("multipart", "cut-multipart"):
        body = (b"--cut\r\nContent-Type: application/zip\r\n"
                + f"Content-Range: bytes {first}-{last}/{size}\r\n\r\n".encode() + part
                + b"\r\n--cut--\r\n")
        if fault == "cut-multipart":
            return head("206 Partial Content", [("Content-Type", "multipart/byteranges; boundary=cut"),
                                               ("Content-Length", len(body))]) + body[: len(body) // 2]
        return head("206 Partial Content", [("Content-Type", "multipart/byteranges; boundary=cut"),
                                           ("Content-Length", len(body))]) + body
    if fault == "longer":
        return head("206 Partial Content", honest + [("Content-Length", len(part) + 100)]) + part + data[:100]
    if fault == "flipped" and len(part) >= 1 << 20:
        # The bytes asked for, one of them not the archive's: a host that
        # lies about big ranges.
        lie = bytearray(part)
        lie[len(lie) // 2] ^= 0x20
        return head("206 Partial Content", honest + [("Content-Length", len(part))]) + bytes(lie)
    if fault == "shorter":
        return head("206 Partial Content", honest + [("Content-Length", len(part))]) + part[: len(part) // 2]
    return head("206 Partial Content", honest + [("Content-Length", len(part))]) + part


def serve_file(conn, request, path):
    _, _, fault, name = path.split("/", 3)
    try:
        with open(os.path.join(sys.argv[3], name), "rb") as f:
            data = f.read()
    except OSError:
        conn.sendall(head("404 Not Found", [("Content-Length", "0")]))
        return
    ask = re.search(rb"\r\nRange: *([^\r]*)", request, re.IGNORECASE)
    if not ask:
        conn.sendall(head("200 OK", [("Content-Length", len(data)), ("ETag", '"fixed"')]) + data)
        return
    first, last = parse_range(ask.group(1).decode(), len(data))
    # The archive's end is answered honestly: the faults are in its members.
    answer = busy(fault, name) if last != len(data) - 1 else None
    if answer:
        conn.sendall(answer)
        return
    if fault == "crowded":
        with BUSY_LOCK:
            c = CROWD.setdefault(name, {"serving": 0, "asked": None, "looked": False})
            first_look = not c["looked"]
            c["looked"] = True
        if first_look:
            # Its first request, the look at the archive's end, finds it
            # full: a wait, not a failure.
            conn.sendall(head("503 Service Unavailable", [("Retry-After", "1"), ("Content-Length", "0")]))
            return
        if last != len(data) - 1:
            crowded(conn, name, data, first, last)
            return
    conn.sendall(ranged("honest" if last == len(data) - 1 else fault, data, first, last))


CROWD = {}


def crowded(conn, name, data, first, last):
    """A host that serves two ranges of name at a time, each slowly (about
    12 MB/s), and asks its very first request to wait: a third request
    meanwhile is asked to wait (503, a second);
    one that comes half a second or more after the first such answer,
    while two are still served, is refused (403), as hosts that punish a
    client that does not slow down do."""
    with BUSY_LOCK:
        c = CROWD.setdefault(name, {"serving": 0, "asked": None, "looked": True})
        if c["serving"] >= 2:
            late = c["asked"] is not None and time.monotonic() - c["asked"] >= 0.5
            if c["asked"] is None:
                c["asked"] = time.monotonic()
            answer = (head("403 Forbidden", [("Content-Length", "0")]) if late else
                      head("503 Service Unavailable", [("Retry-After", "1"), ("Content-Length", "0")]))
        else:
            c["serving"] += 1
            answer = None
    if answer:
        conn.sendall(answer)
        return
    try:
        conn.sendall(head("206 Partial Content", [("Content-Range", f"bytes {first}-{last}/{len(data)}"),
                                                 ("ETag", '"fixed"'), ("Content-Length", last - first + 1)]))
        for at in range(first, last + 1, 256 << 10):
            conn.sendall(data[at:min(at + (256 << 10), last + 1)])
            time.sleep(0.02)
    finally:
        with BUSY_LOCK:
            c["serving"] -= 1


BUSY = {}
BUSY_LOCK = threading.Lock()


def busy(fault, name):
    """A host that asks for a wait, sent instead of a member's range: "busy"
    (503) and "busy429" (429, the wait as a date) at the first two requests
    for name, for a second; "busy-always" at every one, for no time;
    "unavailable" a 503 that names no wait. None: the range is answered."""
    if fault == "unavailable":
        return head("503 Service Unavailable", [("Content-Length", "0")])
    if fault not in ("busy", "busy429", "busy-always"):
        return None
    with BUSY_LOCK:
        turn = BUSY[(fault, name)] = BUSY.get((fault, name), 0) + 1
    if fault == "busy-always":
        return head("503 Service Unavailable", [("Retry-After", "0"), ("Content-Length", "0")])
    if turn > 2:
        return None
    if fault == "busy429":
        # Two seconds on, so that a second lost to rounding still asks for one.
        when = time.strftime("%a, %d %b %Y %H:%M:%S GMT", time.gmtime(time.time() + 2))
        return head("429 Too Many Requests", [("Retry-After", when), ("Content-Length", "0")])
    return head("503 Service Unavailable", [("Retry-After", "1"), ("Content-Length", "0")])


TURNS = {}
TURNS_LOCK = threading.Lock()


def serve_turn(conn, path):
    name = path[len("/turns/"):]
    with TURNS_LOCK:
        turn = TURNS[name] = TURNS.get(name, 0) + 1
    base = os.path.join(sys.argv[3], *name.split("/"))
    while turn > 1 and not os.path.exists(f"{base}.{turn}"):
        turn -= 1
    try:
        with open(f"{base}.{turn}", "rb") as f:
            data = f.read()
    except OSError:
        conn.sendall(head("404 Not Found", [("Content-Length", "0")]))
        return
    conn.sendall(head("200 OK", [("Content-Length", len(data))]) + data)


class Handler(socketserver.BaseRequestHandler):
    def handle(self):
        try:
            conn = self.server.tls.wrap_socket(self.request, server_side=True)
        except (ssl.SSLError, OSError):
            return  # the client refused our certificate
        try:
            data = b""
            while b"\r\n\r\n" not in data:
                more = conn.recv(4096)
                if not more:
                    return
                data += more
            path = data.split(b" ", 2)[1].decode()
            route = ROUTES.get(path)
            if path.startswith("/ranges/"):
                serve_file(conn, data, path)
            elif path.startswith("/turns/") and ".." not in path:
                serve_turn(conn, path)
            elif route is None:
                conn.sendall(head("404 Not Found", [("Content-Length", "0")]))
            else:
                route(conn)
        except OSError:
            pass
        finally:
            # A TLS close (close_notify) before the TCP close: the body ends
            # where the connection does, as far as every TLS library is
            # concerned (Schannel takes a bare TCP close as a failure).
            try:
                conn.settimeout(0.5)  # the close_notify goes out; waiting for the client's is moot
                conn.unwrap().close()
            except (OSError, ValueError):
                try:
                    conn.close()
                except OSError:
                    pass


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


def silent(listener):
    held = []
    while True:
        c, _ = listener.accept()
        held.append(c)  # keep it open, say nothing


def main():
    cert, key = sys.argv[1], sys.argv[2]
    server = Server(("127.0.0.1", 0), Handler)
    server.tls = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    server.tls.load_cert_chain(cert, key)
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    threading.Thread(target=silent, args=(listener,), daemon=True).start()
    print(server.server_address[1], listener.getsockname()[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
