#!/usr/bin/python3
"""A scripted RTSP server for the faults and oddities real servers show, on a loopback address
(python stdlib only). It answers OPTIONS, DESCRIBE, SETUP (interleaved TCP or UDP), PLAY,
GET_PARAMETER, SET_PARAMETER and TEARDOWN for any path, and replays the recorded RTP fixtures of
tests/streaming/fixtures (H.264 320x240, and with --audio G.711 mu-law) in a loop at their own pace,
with sequence numbers and timestamps running on.

Modes:
  stream   the stream as described (default)
  garbage  after PLAY only garbage on the connection: random bytes, "$" frames that are no RTP,
           frames on channels nobody set up, RTP of the wrong payload type or cut short, broken
           RTCP, replies to nothing, malformed messages; never a valid frame
  huge     the first reply says "Content-Length: 4294967296" and the body follows as fast as the
           connection takes it, until the client closes

Options:
  --media-from A     UDP media leaves from address A instead of the server's (a multi-homed camera)
  --no-ssrc          the SETUP reply names no SSRC
  --third-from C --third-after S
                     S seconds after PLAY, RTP of the same SSRC also comes from address C
  --bye TRACK@S      on the first session, S seconds after PLAY, an RTCP BYE for TRACK ("video" or
                     "audio"); once BYE went for every track, no media follows on that session
                     (repeatable)

Prints "PORT <n>", then per session (a connection that sent a request, numbered from 1)
"CONNECT <n> <peer>", "REQ <n> <METHOD>", "BYE <n> <track>", "CLOSE <n> sent=<bytes>"; everything
to stdout, flushed per line. The BYEs go on the first session that plays.
"""
import argparse
import ipaddress
import os
import random
import socket
import struct
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURES = os.path.join(HERE, "..", "streaming", "fixtures")
SSRC = {"video": 0x4B520001, "audio": 0x4B520002}
PT = {"video": 96, "audio": 0}
RATE = {"video": 90000, "audio": 8000}

_out = threading.Lock()


def out(line):
    with _out:
        sys.stdout.write(line + "\n")
        sys.stdout.flush()


def load_packets(name):
    with open(os.path.join(FIXTURES, name + ".rtp"), "rb") as f:
        data = f.read()
    packets, i = [], 0
    while i + 2 <= len(data):
        n = (data[i] << 8) | data[i + 1]
        packets.append(data[i + 2:i + 2 + n])
        i += 2 + n
    return packets


class Track:
    def __init__(self, kind, packets):
        self.kind = kind
        self.packets = packets
        first = struct.unpack(">I", packets[0][4:8])[0]
        last = struct.unpack(">I", packets[-1][4:8])[0]
        self.first_ts = first
        # One frame's worth after the last one, so the loop runs on at the same pace.
        step = RATE[kind] // 25 if kind == "video" else 160
        self.span = (last - first) + step
        self.channel = None        # interleaved RTP channel
        self.client_port = None    # UDP RTP port of the client
        self.ended = False


def rtp_rewrite(packet, seq, ts, ssrc, pt=None):
    b = bytearray(packet)
    if pt is not None:
        b[1] = (b[1] & 0x80) | pt
    struct.pack_into(">HII", b, 2, seq & 0xFFFF, ts & 0xFFFFFFFF, ssrc)
    return bytes(b)


def rtcp_bye(ssrc):
    return struct.pack(">BBHI", 0x81, 203, 1, ssrc)


class Session(threading.Thread):
    def __init__(self, server, conn, peer):
        super().__init__(daemon=True)
        self.server = server
        self.args = server.args
        self.conn = conn
        self.peer = peer
        self.number = 0  # given with the first request
        self.lock = threading.Lock()
        self.sent = 0
        self.closed = False
        self.tracks = {"video": Track("video", server.video)}
        if self.args.audio:
            self.tracks["audio"] = Track("audio", server.audio)
        self.udp = None
        self.third = None

    # -- sending -----------------------------------------------------------------------------
    def send(self, data):
        with self.lock:
            if self.closed:
                return False
            try:
                self.conn.sendall(data)
                self.sent += len(data)
                return True
            except OSError:
                self.closed = True
                return False

    def interleaved(self, channel, payload):
        return self.send(b"$" + bytes([channel & 0xFF]) + struct.pack(">H", len(payload)) + payload)

    def media(self, track, packet, rtcp=False):
        if track.channel is not None:
            return self.interleaved(track.channel + (1 if rtcp else 0), packet)
        if track.client_port is None or self.udp is None:
            return True
        try:
            self.udp.sendto(packet, (self.peer[0], track.client_port + (1 if rtcp else 0)))
        except OSError:
            pass
        return not self.closed

    # -- RTSP --------------------------------------------------------------------------------
    def reply(self, cseq, status="200 OK", headers=(), body=b""):
        text = "RTSP/1.0 %s\r\nCSeq: %s\r\n" % (status, cseq)
        for h in headers:
            text += h + "\r\n"
        if body:
            text += "Content-Length: %d\r\n" % len(body)
        self.send(text.encode() + b"\r\n" + body)

    def sdp(self, host):
        lines = ["v=0", "o=- 1 1 IN IP4 %s" % host, "s=scripted", "c=IN IP4 0.0.0.0", "t=0 0", "a=control:*",
                 "m=video 0 RTP/AVP 96", "a=rtpmap:96 H264/90000", "a=fmtp:96 packetization-mode=1",
                 "a=control:trackID=0"]
        if self.args.audio:
            lines += ["m=audio 0 RTP/AVP 0", "a=rtpmap:0 PCMU/8000", "a=control:trackID=1"]
        return ("\r\n".join(lines) + "\r\n").encode()

    def handle(self, head, body):
        lines = head.decode("latin-1").split("\r\n")
        method, url = (lines[0].split(" ") + ["", ""])[:2]
        headers = {}
        for l in lines[1:]:
            if ":" in l:
                k, v = l.split(":", 1)
                headers[k.strip().lower()] = v.strip()
        cseq = headers.get("cseq", "0")
        if not self.number:
            self.number = self.server.next_number()
            out("CONNECT %d %s" % (self.number, self.peer[0]))
        out("REQ %d %s" % (self.number, method))
        if self.args.mode == "huge":
            self.send(("RTSP/1.0 200 OK\r\nCSeq: %s\r\nContent-Length: 4294967296\r\n\r\n" % cseq).encode())
            chunk = b"\0" * 65536
            while self.send(chunk):
                pass
            return False
        session = ["Session: 4B52%04d;timeout=60" % self.number]
        if method == "OPTIONS":
            self.reply(cseq, headers=["Public: OPTIONS, DESCRIBE, SETUP, PLAY, TEARDOWN, GET_PARAMETER, SET_PARAMETER"])
        elif method == "DESCRIBE":
            base = url if url.endswith("/") else url + "/"
            self.reply(cseq, headers=["Content-Type: application/sdp", "Content-Base: " + base],
                       body=self.sdp(self.server.args.address))
        elif method == "SETUP":
            kind = "audio" if "trackID=1" in url else "video"
            track = self.tracks.get(kind)
            transport = headers.get("transport", "")
            if track is None:
                self.reply(cseq, "404 Not Found")
                return True
            ssrc = "" if self.args.no_ssrc else ";ssrc=%08X" % SSRC[kind]
            if "interleaved=" in transport:
                ch = int(transport.split("interleaved=")[1].split("-")[0].split(";")[0])
                track.channel = ch
                self.reply(cseq, headers=session + ["Transport: RTP/AVP/TCP;unicast;interleaved=%d-%d%s" %
                                                    (ch, ch + 1, ssrc)])
            elif "client_port=" in transport:
                port = int(transport.split("client_port=")[1].split("-")[0].split(";")[0])
                track.client_port = port
                if self.udp is None:
                    self.udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                    self.udp.bind((self.args.media_from or self.args.address, 0))
                sport = self.udp.getsockname()[1]
                self.reply(cseq, headers=session + ["Transport: RTP/AVP;unicast;client_port=%d-%d;server_port=%d-%d%s"
                                                    % (port, port + 1, sport, sport + 1, ssrc)])
            else:
                self.reply(cseq, "461 Unsupported Transport")
        elif method == "PLAY":
            self.reply(cseq, headers=session + ["Range: npt=0.000-"])
            threading.Thread(target=self.play, daemon=True).start()
        elif method in ("GET_PARAMETER", "SET_PARAMETER"):
            self.reply(cseq, headers=session)
        elif method == "TEARDOWN":
            self.reply(cseq, headers=session)
        else:
            self.reply(cseq, "405 Method Not Allowed")
        return True

    def run(self):
        buf = b""
        try:
            while not self.closed:
                data = self.conn.recv(65536)
                if not data:
                    break
                buf += data
                while True:
                    # Interleaved packets of the client (RTCP reports) are skipped.
                    if buf[:1] == b"$":
                        if len(buf) < 4:
                            break
                        n = struct.unpack(">H", buf[2:4])[0]
                        if len(buf) < 4 + n:
                            break
                        buf = buf[4 + n:]
                        continue
                    end = buf.find(b"\r\n\r\n")
                    if end < 0:
                        break
                    head, rest = buf[:end], buf[end + 4:]
                    length = 0
                    for l in head.split(b"\r\n"):
                        if l.lower().startswith(b"content-length:"):
                            length = int(l.split(b":")[1])
                    if len(rest) < length:
                        break
                    buf = rest[length:]
                    if not self.handle(head, rest[:length]):
                        raise OSError("done")
        except OSError:
            pass
        with self.lock:
            self.closed = True
        if self.number:
            out("CLOSE %d sent=%d" % (self.number, self.sent))
        try:
            self.conn.close()
        except OSError:
            pass

    # -- media -------------------------------------------------------------------------------
    def play(self):
        if self.args.mode == "garbage":
            return self.garbage()
        start = time.monotonic()
        byes = sorted(((s, k) for k, s in self.server.take_byes()), reverse=True)
        state = {k: {"i": 0, "loop": 0, "seq": random.randint(0, 65535)} for k in self.tracks}
        third_sent = False
        while not self.closed:
            now = time.monotonic() - start
            while byes and byes[-1][0] <= now:
                _, kind = byes.pop()
                track = self.tracks.get(kind)
                if track:
                    track.ended = True
                    self.media(track, rtcp_bye(SSRC[kind]), rtcp=True)
                    out("BYE %d %s" % (self.number, kind))
            if all(t.ended for t in self.tracks.values()):
                time.sleep(0.05)
                continue
            due = None
            for kind, track in self.tracks.items():
                if track.ended:
                    continue
                st = state[kind]
                packet = track.packets[st["i"]]
                ts = struct.unpack(">I", packet[4:8])[0] - track.first_ts + st["loop"] * track.span
                at = ts / RATE[kind]
                if at <= now:
                    p = rtp_rewrite(packet, st["seq"], ts + 1000, SSRC[kind], PT[kind])
                    self.media(track, p)
                    if (self.args.third_from and now >= self.args.third_after and track.client_port is not None):
                        if self.third is None:
                            self.third = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                            self.third.bind((self.args.third_from, 0))
                        try:
                            self.third.sendto(p, (self.peer[0], track.client_port))
                        except OSError:
                            pass
                        third_sent = True
                    st["seq"] += 1
                    st["i"] += 1
                    if st["i"] == len(track.packets):
                        st["i"] = 0
                        st["loop"] += 1
                    due = 0
                else:
                    due = at - now if due is None else min(due, at - now)
            if due:
                time.sleep(min(due, 0.05))
        return third_sent

    def garbage(self):
        video = self.tracks["video"]
        ch = video.channel if video.channel is not None else 0
        rnd = random.Random(self.number)
        good = self.server.video[1]
        while not self.closed:
            kind = rnd.randrange(9)
            if kind == 0:
                blob = bytes(rnd.randrange(256) for _ in range(rnd.randrange(1, 600)))
                ok = self.send(blob.replace(b"$", b"#").replace(b"R", b"r"))
            elif kind == 1:
                ok = self.send(b"$" + bytes([ch]) + b"\x00\x10" + bytes(16))  # version 0
            elif kind == 2:
                ok = self.interleaved(77, rtp_rewrite(good, rnd.randrange(65536), 0, 1))
            elif kind == 3:
                ok = self.interleaved(ch, rtp_rewrite(good, rnd.randrange(65536), 0, SSRC["video"], pt=33))
            elif kind == 4:
                ok = self.interleaved(ch, b"\x80\x60\x00")  # cut short
            elif kind == 5:
                ok = self.interleaved(ch + 1, b"\x80\xc8\x00\x40" + bytes(8))  # sender report, bad length
            elif kind == 6:
                ok = self.send(b"RTSP/1.0 200 OK\r\nCSeq: %d\r\n\r\n" % rnd.randrange(1000, 9999))
            elif kind == 7:
                ok = self.send(b"RTSP/1.0 200 OK\r\nContent-Length: x\r\n\r\n")
            else:
                ok = self.interleaved(ch, rtp_rewrite(good, rnd.randrange(65536), rnd.randrange(1 << 32),
                                                      rnd.randrange(1 << 32)))
            if not ok:
                break
            if rnd.randrange(64) == 0:
                time.sleep(0.001)


class Server:
    def __init__(self, args):
        self.args = args
        self.video = load_packets("h264_320x240")
        self.audio = load_packets("pcmu_8k")
        self.byes = []
        for b in args.bye or []:
            kind, _, at = b.partition("@")
            self.byes.append((kind, float(at)))
        self.lock = threading.Lock()
        self.sessions = 0

    def next_number(self):
        with self.lock:
            self.sessions += 1
            return self.sessions

    def take_byes(self):
        with self.lock:
            byes, self.byes = self.byes, []
            return byes

    def run(self):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind((self.args.address, self.args.port))
        s.listen(16)
        out("PORT %d" % s.getsockname()[1])
        while True:
            conn, peer = s.accept()
            Session(self, conn, peer).start()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--address", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=554)
    ap.add_argument("--mode", choices=("stream", "garbage", "huge"), default="stream")
    ap.add_argument("--audio", action="store_true")
    ap.add_argument("--media-from", default=None)
    ap.add_argument("--no-ssrc", action="store_true")
    ap.add_argument("--third-from", default=None)
    ap.add_argument("--third-after", type=float, default=0)
    ap.add_argument("--bye", action="append")
    args = ap.parse_args()
    for a in (args.address, args.media_from, args.third_from):
        if a and not ipaddress.ip_address(a).is_loopback:
            print("loopback addresses only", file=sys.stderr)
            return 2
    Server(args).run()
    return 0


if __name__ == "__main__":
    sys.exit(main())
