#!/usr/bin/env python3
"""Scripted HTTP/1.1 peer for the HTTP channel tests: ordinary answers, odd statuses, resets
mid-body, silent accepts, slow answers, multipart streams and an echo of what arrived.
Every accepted connection and every request goes to the log file, one line each:
    CONN <n> <peer>
    REQ <n> <method> <path> <body length>
"""
import argparse
import json
import socket
import socketserver
import struct
import sys
import threading
import time

LOCK = threading.Lock()
COUNTS = {"connections": 0, "requests": 0}
LOG = None


def log(line):
    with LOCK:
        LOG.write(line + "\n")
        LOG.flush()


class Closed(Exception):
    pass


class Handler(socketserver.BaseRequestHandler):
    def setup(self):
        with LOCK:
            COUNTS["connections"] += 1
            self.number = COUNTS["connections"]
        log("CONN %d %s:%d" % (self.number, self.client_address[0], self.client_address[1]))
        self.buffer = b""

    # --- reading ---------------------------------------------------------------------------
    def fill(self):
        data = self.request.recv(65536)
        if not data:
            raise Closed()
        self.buffer += data

    def read_until(self, marker, limit=65536):
        while marker not in self.buffer:
            if len(self.buffer) > limit:
                raise Closed()
            self.fill()
        head, _, self.buffer = self.buffer.partition(marker)
        return head

    def read_exact(self, n):
        while len(self.buffer) < n:
            self.fill()
        data, self.buffer = self.buffer[:n], self.buffer[n:]
        return data

    def read_request(self):
        head = self.read_until(b"\r\n\r\n").decode("latin-1")
        lines = head.split("\r\n")
        method, path, version = (lines[0].split(" ") + ["", "", ""])[:3]
        headers = {}
        for line in lines[1:]:
            if ":" in line:
                name, _, value = line.partition(":")
                headers[name.strip().lower()] = value.strip()
        if headers.get("expect", "").lower() == "100-continue":
            self.request.sendall(b"HTTP/1.1 100 Continue\r\n\r\n")
        body = b""
        chunked = "chunked" in headers.get("transfer-encoding", "").lower()
        if chunked:
            while True:
                size_line = self.read_until(b"\r\n").decode("latin-1")
                size = int(size_line.split(";")[0].strip() or "0", 16)
                if size == 0:
                    self.read_until(b"\r\n")  # no trailers expected
                    break
                body += self.read_exact(size)
                self.read_exact(2)
        elif "content-length" in headers:
            body = self.read_exact(int(headers["content-length"]))
        return method, path, version, headers, body, chunked

    # --- writing ---------------------------------------------------------------------------
    def answer(self, status, body=b"", content_type="text/plain", extra=None, reason="OK", close=False):
        lines = ["HTTP/1.1 %d %s" % (status, reason)]
        if status != 204 and status != 304:
            lines.append("Content-Length: %d" % len(body))
            lines.append("Content-Type: %s" % content_type)
        for name, value in (extra or {}).items():
            lines.append("%s: %s" % (name, value))
        if close:
            lines.append("Connection: close")
        data = ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1")
        if status != 204 and status != 304:
            data += body
        self.request.sendall(data)

    def handle(self):
        try:
            while True:
                method, path, version, headers, body, chunked = self.read_request()
                with LOCK:
                    COUNTS["requests"] += 1
                log("REQ %d %s %s %d" % (self.number, method, path, len(body)))
                if not self.route(method, path, headers, body, chunked):
                    return
        except (Closed, ConnectionError, BrokenPipeError):
            return

    def route(self, method, path, headers, body, chunked):
        """Answers one request; False ends the connection."""
        parts = [p for p in path.split("?")[0].split("/") if p]
        name = parts[0] if parts else ""
        if name == "hello":
            self.answer(200, b"hello")
        elif name == "empty204":
            self.answer(204)
        elif name == "status":
            code = int(parts[1])
            self.answer(code, ("status %d" % code).encode(), reason="Odd")
        elif name == "size":
            n = int(parts[1])
            head = ("HTTP/1.1 200 OK\r\nContent-Length: %d\r\nContent-Type: application/octet-stream\r\n\r\n" % n)
            self.request.sendall(head.encode())
            block = b"a" * 65536
            left = n
            while left > 0:
                piece = block[:min(left, len(block))]
                self.request.sendall(piece)
                left -= len(piece)
        elif name == "echo":
            reply = {
                "method": method,
                "path": path,
                "length": len(body),
                "body": body.decode("latin-1"),
                "chunked": chunked,
                "headers": headers,
            }
            self.answer(200, json.dumps(reply, sort_keys=True).encode(), content_type="application/json")
        elif name == "slow":
            time.sleep(int(parts[1]) / 1000.0)
            self.answer(200, b"slow")
        elif name == "reset":
            self.request.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\nContent-Type: text/plain\r\n\r\n")
            self.request.sendall(b"x" * 100)
            time.sleep(0.05)
            self.request.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            self.request.close()
            return False
        elif name == "silent":
            # Accepted and read, never answered: the client has to give up by itself.
            try:
                while self.request.recv(4096):
                    pass
            except OSError:
                pass
            return False
        elif name == "barelf":
            self.request.sendall(b"HTTP/1.1 200 OK\nContent-Length: 5\nContent-Type: text/plain\nConnection: close\n\nhello")
            return False
        elif name == "multipart":
            count = int(parts[1])
            interval = int(parts[2]) / 1000.0
            self.request.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: multipart/x-mixed-replace;boundary=frame\r\n"
                                 b"Connection: close\r\nCache-Control: no-cache\r\n\r\n")
            i = 0
            while count == 0 or i < count:
                i += 1
                payload = ("part %d " % i).encode() + b"\xff\xd8" + bytes(range(256)) + b"\xff\xd9"
                self.request.sendall(b"--frame\r\nContent-Type: image/jpeg\r\nContent-Length: %d\r\n\r\n"
                                     % len(payload) + payload + b"\r\n")
                log("PART %d %d" % (self.number, i))
                time.sleep(interval)
            return False
        elif name == "redirect":
            n = int(parts[1])
            if n <= 0:
                self.answer(200, b"landed")
            else:
                self.answer(302, b"", extra={"Location": "/redirect/%d" % (n - 1)}, reason="Found")
        elif name == "redirect-file":
            self.answer(302, b"", extra={"Location": "file:///etc/passwd"}, reason="Found")
        elif name == "stats":
            with LOCK:
                text = json.dumps(COUNTS)
            self.answer(200, text.encode(), content_type="application/json")
        else:
            self.answer(404, b"no such path", reason="Not Found")
        return True


class Server(socketserver.ThreadingTCPServer):
    allow_reuse_address = True
    daemon_threads = True
    request_queue_size = 128


def main():
    global LOG
    parser = argparse.ArgumentParser()
    parser.add_argument("--bind", default="127.0.0.1")
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--log", required=True)
    args = parser.parse_args()
    if not args.bind.startswith("127."):
        sys.exit("loopback addresses only")
    LOG = open(args.log, "a")
    server = Server((args.bind, args.port), Handler)
    try:
        server.serve_forever(poll_interval=0.1)
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
