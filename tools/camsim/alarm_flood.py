#!/usr/bin/python3
"""A hostile alarm client: holds many TCP connections to the recorder's alarm server from one source
address, opening a new one for every one the server closes, and with --trickle sends one byte a second
on each (a slow client that never finishes a message). Runs until SIGTERM or --seconds have passed.

    alarm_flood.py --to 127.0.17.1:40000 --from 127.0.17.20 --connections 5000 --ready-file F

The ready file gets one JSON line once the first N connections are under way; on exit (and every
second with --stats-file) {"opened", "closed_by_server", "open"} counts are written.
Loopback targets only.
"""
import argparse
import errno
import ipaddress
import json
import os
import resource
import selectors
import signal
import socket
import sys
import time


def write_json(path, obj):
    if not path:
        return
    tmp = path + ".tmp"
    with open(tmp, "w") as f:
        f.write(json.dumps(obj) + "\n")
    os.replace(tmp, path)


def main(argv=None):
    ap = argparse.ArgumentParser(description="Hold many connections to an alarm server.")
    ap.add_argument("--to", required=True, help="alarm server host:port (loopback)")
    ap.add_argument("--from", dest="source", required=True, help="source address")
    ap.add_argument("--connections", type=int, default=5000)
    ap.add_argument("--trickle", action="store_true", help="send one byte a second on each connection")
    ap.add_argument("--seconds", type=float, default=0, help="stop after this long (0: until SIGTERM)")
    ap.add_argument("--ready-file", default=None)
    ap.add_argument("--stats-file", default=None)
    args = ap.parse_args(argv)

    host, _, port = args.to.rpartition(":")
    if not ipaddress.ip_address(host).is_loopback or not ipaddress.ip_address(args.source).is_loopback:
        print("loopback addresses only", file=sys.stderr)
        return 2
    target = (host, int(port))

    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = args.connections + 64
    if soft < want:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(want, hard), hard))

    stop = [False]
    signal.signal(signal.SIGTERM, lambda *_: stop.__setitem__(0, True))
    signal.signal(signal.SIGINT, lambda *_: stop.__setitem__(0, True))

    sel = selectors.DefaultSelector()
    stats = {"opened": 0, "closed_by_server": 0, "open": 0, "failed": 0}
    live = {}  # fd -> socket

    def open_one():
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setblocking(False)
        try:
            s.bind((args.source, 0))
            rc = s.connect_ex(target)
        except OSError:
            s.close()
            stats["failed"] += 1
            return False
        if rc not in (0, errno.EINPROGRESS):
            s.close()
            stats["failed"] += 1
            return False
        live[s.fileno()] = s
        sel.register(s, selectors.EVENT_READ)
        stats["opened"] += 1
        return True

    def drop(s):
        sel.unregister(s)
        live.pop(s.fileno(), None)
        s.close()

    while len(live) < args.connections and not stop[0]:
        if not open_one():
            time.sleep(0.01)
    write_json(args.ready_file, {"event": "ready", "pid": os.getpid(), "connections": len(live)})

    start = time.monotonic()
    last_trickle = last_stats = start
    while not stop[0]:
        now = time.monotonic()
        if args.seconds and now - start >= args.seconds:
            break
        for key, _ in sel.select(timeout=0.05):
            s = key.fileobj
            try:
                data = s.recv(64)
            except BlockingIOError:
                continue
            except OSError:
                data = b""
            if not data:
                stats["closed_by_server"] += 1
                drop(s)
        # Every one the server closed is opened again.
        while len(live) < args.connections and not stop[0]:
            if not open_one():
                break
        if args.trickle and now - last_trickle >= 1.0:
            last_trickle = now
            for s in list(live.values()):
                try:
                    s.send(b"\x00")
                except (BlockingIOError, OSError):
                    pass
        if args.stats_file and now - last_stats >= 1.0:
            last_stats = now
            stats["open"] = len(live)
            write_json(args.stats_file, stats)
    stats["open"] = len(live)
    write_json(args.stats_file, stats)
    for s in list(live.values()):
        s.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
