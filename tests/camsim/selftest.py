#!/usr/bin/python3
"""Self-test of the camera simulator: starts it on loopback addresses with free ports and checks
its logins, answers, faults, request log, RTSP streams (with ffprobe) and alarm messages."""
import json
import os
import re
import shutil
import socket
import struct
import subprocess
import tempfile
import threading
import time
import unittest
import urllib.error
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
CAMSIM_DIR = os.path.normpath(os.path.join(HERE, "..", "..", "tools", "camsim"))
CAMSIM = os.path.join(CAMSIM_DIR, "camsim.py")
PYTHON = "/usr/bin/python3"
USER, PASSWORD = "operator", "s3cret-pw"

_next_host = [1]


def fresh_address():
    """A loopback address of its own for every simulator of this run."""
    _next_host[0] += 1
    return "127.83.%d.%d" % (os.getpid() % 250, _next_host[0])


class Sim:
    def __init__(self, profile="single_h264", rtsp=False, extra=()):
        self.dir = tempfile.mkdtemp(prefix="camsim-test-")
        self.address = fresh_address()
        self.log_path = os.path.join(self.dir, "requests.log")
        ready = os.path.join(self.dir, "ready.json")
        cmd = [PYTHON, CAMSIM, "--profile", profile, "--address", self.address, "--http-port", "0",
               "--https-port", "0", "--rtsp-port", "0" if rtsp else "-1", "--control-port", "0",
               "--user", USER, "--password", PASSWORD, "--log", self.log_path, "--ready-file", ready]
        cmd += list(extra)
        self.proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        deadline = time.time() + 40
        while not os.path.exists(ready):
            if self.proc.poll() is not None:
                raise RuntimeError("camsim exited: %s" % self.proc.stderr.read().decode())
            if time.time() > deadline:
                self.stop()
                raise RuntimeError("camsim did not start")
            time.sleep(0.05)
        with open(ready) as f:
            self.info = json.load(f)

    def url(self, path, scheme="http"):
        port = self.info["https_port"] if scheme == "https" else self.info["http_port"]
        return "%s://%s:%d/%s" % (scheme, self.address, port, path.lstrip("/"))

    def control(self, **msg):
        req = urllib.request.Request("http://%s:%d/control" % (self.address, self.info["control_port"]),
                                     data=json.dumps(msg).encode(), method="POST")
        with urllib.request.urlopen(req, timeout=20) as r:
            reply = json.loads(r.read())
        if not reply.get("ok"):
            raise RuntimeError(reply.get("error"))
        return reply

    def log(self):
        with open(self.log_path) as f:
            return [json.loads(line) for line in f if line.strip()]

    def http_log(self):
        return [e for e in self.log() if e.get("proto") in ("http", "https") and "method" in e]

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc.stderr.close()
        shutil.rmtree(self.dir, ignore_errors=True)


def opener(kind, sim, user=USER, password=PASSWORD):
    mgr = urllib.request.HTTPPasswordMgrWithDefaultRealm()
    mgr.add_password(None, "http://%s:%d/" % (sim.address, sim.info["http_port"]), user, password)
    handler = urllib.request.HTTPDigestAuthHandler(mgr) if kind == "digest" else urllib.request.HTTPBasicAuthHandler(mgr)
    return urllib.request.build_opener(handler)


def fetch(op, url, data=None, timeout=10):
    try:
        with op.open(url, data=data, timeout=timeout) as r:
            return r.status, r.read()
    except urllib.error.HTTPError as e:
        return e.code, e.read()


def parse_kv(text):
    out = {}
    for line in text.split("\r\n"):
        k, sep, v = line.partition("=")
        if sep and v:
            out[k] = v
    return out


def parse_setdata(text):
    out = {}
    for line in text.split("\r\n"):
        m = re.fullmatch(r'([^,]+),"(.*)"', line)
        if m:
            out[m.group(1)] = m.group(2)
    return out


def ffprobe(url, transport="tcp", timeout=20):
    cmd = ["ffprobe", "-v", "error", "-analyzeduration", "1000000", "-rtsp_transport", transport, "-show_entries",
           "stream=codec_type,codec_name,width,height,sample_rate", "-of", "json", url]
    p = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout)
    if p.returncode != 0:
        return None, p.stderr
    return json.loads(p.stdout)["streams"], p.stderr


class CgiTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sim = Sim("single_h264")

    @classmethod
    def tearDownClass(cls):
        cls.sim.stop()

    def test_logins(self):
        sim = self.sim
        for kind in ("digest", "basic"):
            status, body = fetch(opener(kind, sim), sim.url("cgi-bin/getinfo?FILE=1"))
            self.assertEqual(status, 200, kind)
            info = parse_kv(body.decode())
            self.assertEqual(info["NAME"], "KR-C2210")
            self.assertTrue(body.decode().endswith("\r\n"))
        status, _ = fetch(opener("digest", sim, password="wrong"), sim.url("cgi-bin/getinfo?FILE=1"))
        self.assertEqual(status, 401)
        status, _ = fetch(urllib.request.build_opener(), sim.url("cgi-bin/getinfo?FILE=1"))
        self.assertEqual(status, 401)
        entries = [e for e in sim.http_log() if e["path"] == "/cgi-bin/getinfo"]
        auths = {e["auth"] for e in entries if e["status"] == 200}
        self.assertEqual(auths, {"digest", "basic"})
        self.assertTrue(any(e["auth"] == "failed" and e["status"] == 401 for e in entries))
        for e in entries:
            self.assertEqual(e["query"], "FILE=1")
            self.assertLessEqual(e["start"], e["end"])
            self.assertIsInstance(e["conn"], int)

    def test_digest_with_curl_over_https(self):
        sim = self.sim
        out = subprocess.run(["curl", "-s", "--digest", "-u", "%s:%s" % (USER, PASSWORD), "--cacert", sim.info["cert"],
                              sim.url("cgi-bin/get_capability", "https")], capture_output=True, timeout=20)
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertEqual(parse_kv(out.stdout.decode())["video_server.image.format"], "jpeg,h264,h265")
        # Without the certificate the client refuses the self-signed one.
        out = subprocess.run(["curl", "-s", "--digest", "-u", "%s:%s" % (USER, PASSWORD),
                              sim.url("cgi-bin/get_capability", "https")], capture_output=True, timeout=20)
        self.assertEqual(out.returncode, 60)

    def test_setdata_write_changes_next_dump_and_post_is_recorded(self):
        sim = self.sim
        op = opener("digest", sim)
        status, body = fetch(op, sim.url("cgi-bin/setdata?eV=0"))
        self.assertEqual(status, 200)
        dump = parse_setdata(body.decode())
        self.assertEqual(dump["H264SIZE"], "640")
        status, _ = fetch(op, sim.url("cgi-bin/set_h264?nr_h264_resolution=320&encode_type=1&nr_h264_bandwidth=1024"))
        self.assertEqual(status, 200)
        dump = parse_setdata(fetch(op, sim.url("cgi-bin/setdata"))[1].decode())
        self.assertEqual(dump["H264SIZE"], "320")
        # A write through setdata itself is answered with plain KEY,VALUE lines.
        status, body = fetch(op, sim.url("cgi-bin/setdata?H264SIZE=640"))
        self.assertIn(b"\r\nH264SIZE,640\r\n", body)
        self.assertEqual(parse_setdata(fetch(op, sim.url("cgi-bin/setdata?eV=0"))[1].decode())["H264SIZE"], "640")
        body = b"pana_alm=1&pana_port=1818&pana_retry=2"
        status, answer = fetch(op, sim.url("cgi-bin/pana_alm"), data=body)
        self.assertEqual((status, answer), (200, b"OK\r\n"))
        posts = [e for e in sim.http_log() if e["method"] == "POST" and e["status"] == 200]
        self.assertEqual(posts[-1]["body"], body.decode())
        self.assertEqual(sim.control(cmd="status")["camera"]["alarm_target"]["port"], 1818)
        status, _ = fetch(op, sim.url("cgi-bin/no_such_thing"))
        self.assertEqual(status, 404)

    def test_faults(self):
        sim = self.sim
        op = opener("basic", sim)
        cases = [
            ({"kind": "status", "status": 500}, lambda r: self.assertEqual(r[0], 500)),
            ({"kind": "status", "status": 404}, lambda r: self.assertEqual(r[0], 404)),
            ({"kind": "auth"}, lambda r: self.assertEqual(r[0], 401)),
            ({"kind": "delay", "ms": 400}, lambda r: (self.assertEqual(r[0], 200), self.assertGreater(r[2], 0.35))),
            ({"kind": "reset"}, lambda r: self.assertEqual(r[0], "error")),
            ({"kind": "close"}, lambda r: self.assertEqual(r[0], "error")),
        ]
        for desc, check in cases:
            with self.subTest(desc=desc):
                sim.control(cmd="fault", path="cgi-bin/time", count=1, **desc)
                t0 = time.time()
                try:
                    result = fetch(op, sim.url("cgi-bin/time?time_adjust=1"))
                except (urllib.error.URLError, ConnectionError, OSError) as e:
                    result = ("error", str(e))
                check((result[0], result[1], time.time() - t0))
                # The fault was used up: the next request is answered normally.
                self.assertEqual(fetch(op, sim.url("cgi-bin/time?time_adjust=1"))[0], 200)
        # Silence: the connection stays open without an answer.
        sim.control(cmd="fault", kind="silence", path="cgi-bin/time", count=1)
        t0 = time.time()
        with self.assertRaises((socket.timeout, urllib.error.URLError, TimeoutError)):
            fetch(op, sim.url("cgi-bin/time"), timeout=1.0)
        self.assertGreaterEqual(time.time() - t0, 0.9)
        sim.control(cmd="clear_faults")
        self.assertEqual(sim.control(cmd="status")["faults"], [])

    def test_credentials_change_at_run_time(self):
        sim = self.sim
        sim.control(cmd="credentials", password="other")
        try:
            self.assertEqual(fetch(opener("digest", sim), sim.url("cgi-bin/getinfo?FILE=1"))[0], 401)
            self.assertEqual(fetch(opener("digest", sim, password="other"), sim.url("cgi-bin/getinfo?FILE=1"))[0], 200)
        finally:
            sim.control(cmd="credentials", password=PASSWORD)

    def test_requests_are_logged_one_line_each(self):
        sim = self.sim
        op = opener("basic", sim)
        sim.control(cmd="mark", text="sequence")
        for q in ("a=1", "b=2", "c=3"):
            self.assertEqual(fetch(op, sim.url("cgi-bin/keep_alive?" + q))[0], 200)
        log = sim.log()
        mark = max(i for i, e in enumerate(log) if e.get("proto") == "mark")
        seen = [e["query"] for e in log[mark:] if e.get("path") == "/cgi-bin/keep_alive" and e["status"] == 200]
        self.assertEqual(seen, ["a=1", "b=2", "c=3"])


class MultiCameraTest(unittest.TestCase):
    def test_consecutive_addresses_with_their_own_state(self):
        sim = Sim("encoder4", extra=["--count", "3"])
        try:
            cams = sim.info["cameras"]
            self.assertEqual(len(cams), 3)
            base = sim.address.rsplit(".", 1)
            for i, cam in enumerate(cams):
                self.assertEqual(cam["address"], "%s.%d" % (base[0], int(base[1]) + i))
            self.assertEqual([c["mac"] for c in cams], ["02-4B-52-00-00-04", "02-4B-52-00-00-05", "02-4B-52-00-00-06"])
            sim.control(cmd="fault", camera=1, kind="status", status=503)
            for i, cam in enumerate(cams):
                mgr = urllib.request.HTTPPasswordMgrWithDefaultRealm()
                root = "http://%s:%d/" % (cam["address"], cam["http_port"])
                mgr.add_password(None, root, USER, PASSWORD)
                op = urllib.request.build_opener(urllib.request.HTTPDigestAuthHandler(mgr))
                status, body = fetch(op, root + "cgi-bin/getinfo?FILE=1")
                if i == 1:
                    self.assertEqual(status, 503)
                else:
                    self.assertEqual((status, parse_kv(body.decode())["MAC"]), (200, cam["mac"]))
            cameras = {e["camera"] for e in sim.http_log()}
            self.assertEqual(cameras, {0, 1, 2})
        finally:
            sim.stop()

    def test_shared_rtsp_process_sending_from_each_cameras_address(self):
        sim = Sim("single_h264", rtsp=True, extra=["--count", "2", "--rtsp-shared", "--rtp-own-address"])
        try:
            cams = sim.info["cameras"]
            self.assertEqual(cams[0]["rtsp_pid"], cams[1]["rtsp_pid"])
            for cam in cams:
                counts, sources = rtsp_count_frames(cam["address"], cam["rtsp_port"], "/MediaInput/h264/", 2, udp=True)
                self.assertGreater(sum(counts), 10, cam)
                self.assertEqual(sources, {cam["address"]})
            self.assertEqual({e["camera"] for e in sim.log() if e.get("event") == "rtsp_connect"}, {0, 1})
        finally:
            sim.stop()


class ProfileTest(unittest.TestCase):
    """Every profile's answers hang together: what the settings switch on is advertised by the
    capabilities and served at the RTSP path the recorder builds, at the advertised size."""

    PROFILES = sorted(f[:-5] for f in os.listdir(os.path.join(CAMSIM_DIR, "profiles")) if f.endswith(".json"))

    def test_profiles(self):
        self.assertGreaterEqual(set(self.PROFILES), {"single_h264", "ptz_presets", "encoder4"})
        for name in self.PROFILES:
            with self.subTest(profile=name):
                sim = Sim(name)
                try:
                    self.check_profile(sim, name)
                finally:
                    sim.stop()

    def check_profile(self, sim, name):
        op = opener("digest", sim)
        info = parse_kv(fetch(op, sim.url("cgi-bin/getinfo?FILE=1"))[1].decode())
        for key in ("MAC", "VERSION", "NAME", "StreamMode", "ratio", "Rotation"):
            self.assertIn(key, info)
        cap = parse_kv(fetch(op, sim.url("cgi-bin/get_capability"))[1].decode())
        status, body = fetch(op, sim.url("cgi-bin/setdata"))
        self.assertEqual(status, 200)
        sd = parse_setdata(body.decode())
        self.assertEqual(len(sd), body.decode().count("\r\n"), "every dump line is KEY,\"VALUE\"")
        with open(os.path.join(CAMSIM_DIR, "profiles", name + ".json")) as f:
            mounts = {p.rstrip("/"): (v if isinstance(v, str) else v["media"])
                      for p, v in json.load(f).get("rtsp", {}).get("mounts", {}).items()}
        channels = int(cap.get("video_server.image.sensor.number", "0") or 0) or (
            4 if all("USECH%d" % c in sd for c in range(1, 5)) else 1)
        slots = [("h264", 5, 0), ("h264-2", 5, 1), ("h264-3", 5, 2), ("h264-4", 5, 3),
                 ("h265", 6, 0), ("h265-2", 6, 1), ("mpeg4", 4, 0)]
        checked = 0
        for slot, codec, n in slots:
            res_key = "video_server.image.%s.resolution" % slot
            per_mode = [k for k in cap if k.startswith("video_server.image.%s.resolution_each_mode." % slot)]
            if res_key not in cap and not per_mode:
                continue
            suffix = "" if n == 0 else "_%d" % (n + 1)
            prefix = "MPEG" if codec == 4 else "H264"
            if sd.get(prefix + suffix) != "1":
                continue
            lists = [cap[k] for k in per_mode] or [cap[res_key]]
            sizes = {}
            for lst in lists:
                for piece in lst.split(","):
                    w, _, h = piece.partition("x")
                    sizes[int(w)] = int(h)
            width = int(sd.get(prefix + "SIZE" + suffix, max(sizes)))
            self.assertIn(width, sizes, "%s: current size advertised" % slot)
            word = {5: "h264/", 6: "", 4: "mpeg4/"}[codec]
            for ch in range(1, channels + 1):
                if channels > 1:
                    path = "/MediaInput/%sstream_%d/ch_%d" % (word, n + 1, ch)
                elif n > 0 or codec == 6:
                    path = "/MediaInput/%sstream_%d" % (word, n + 1)
                else:
                    path = "/MediaInput/" + word
                self.assertIn(path.rstrip("/"), mounts, "%s: RTSP path %s served" % (slot, path))
                media = mounts[path.rstrip("/")]
                m = re.fullmatch(r"(h264|h265|mpeg4)_(\d+)x(\d+)", media)
                self.assertTrue(m, media)
                self.assertEqual({"h264": 5, "h265": 6, "mpeg4": 4}[m.group(1)], codec, path)
                self.assertEqual((int(m.group(2)), int(m.group(3))), (width, sizes[width]), path)
                # Clips beyond the checked-in set are made on first use.
                self.assertTrue(os.path.isfile(os.path.join(CAMSIM_DIR, "media", media + ".mov")) or
                                re.fullmatch(r"(h264|h265|mpeg4)_\d+x\d+", media), media)
                checked += 1
        if name != "legacy_mpeg4":
            self.assertGreater(checked, 0, "profile has streams")
        # Pages the recorder scrapes have the script functions it looks for.
        for path, marker in (("admin/vmd_ctrl.html", "function InitThisPage()"),
                             ("cgi-bin/jpeg_alarm", "function InitThisPage()")):
            status, body = fetch(op, sim.url(path))
            if status == 200 and body.startswith(b"<"):
                self.assertIn(marker.encode(), body, path)


class PtzTest(unittest.TestCase):
    def test_presets_follow_store_and_delete(self):
        sim = Sim("ptz_presets")
        try:
            op = opener("digest", sim)
            sd = parse_setdata(fetch(op, sim.url("cgi-bin/setdata"))[1].decode())
            self.assertEqual(sd["PREPOSI"][:4], "1110")
            self.assertEqual(fetch(op, sim.url("cgi-bin/camposiset?presetset=5"))[0], 200)
            self.assertEqual(fetch(op, sim.url("cgi-bin/camposiset?presetdel=2"))[0], 200)
            sd = parse_setdata(fetch(op, sim.url("cgi-bin/setdata?eV=0"))[1].decode())
            self.assertEqual(sd["PREPOSI"][:6], "101010")
            page = fetch(op, sim.url("cgi-bin/get_camdetail?picture=preset&presetno=1"))[1].decode()
            m = re.search(r'function SetPrisetPosi\(\).*?var sPosi = "([01]+)".*?\}', page, re.S)
            self.assertTrue(m)
            self.assertEqual(m.group(1), sd["PREPOSI"])
            pos = parse_kv(fetch(op, sim.url("cgi-bin/absget"))[1].decode())
            self.assertTrue({"PAN", "TILT", "ZOOM"} <= set(pos))
            uid1 = fetch(op, sim.url("cgi-bin/get_vmdarea"))[1].decode()
            uid2 = fetch(op, sim.url("cgi-bin/get_vmdarea"))[1].decode()
            n1 = int(re.search(r"var giUid = (\d+);", uid1).group(1))
            n2 = int(re.search(r"var giUid = (\d+);", uid2).group(1))
            self.assertEqual(n2, n1 + 1)
            sim.control(cmd="set", vmd_busy=True)
            self.assertNotIn(b"giUid", fetch(op, sim.url("cgi-bin/get_vmdarea"))[1])
        finally:
            sim.stop()


def decode_alarm(data):
    """An independent reading of the message, as the recorder's alarm server reads it."""
    assert len(data) >= 20
    bcd = lambda b: (b >> 4) * 10 + (b & 15)
    seq = struct.unpack(">H", data[4:6])[0]
    when = tuple(bcd(b) for b in data[6:12])
    out = {"seq": seq, "when": when, "type": data[12], "channel": data[13], "mac": None, "ivmd": [], "text": None}
    pos = 20
    while pos + 4 < len(data):
        itype, ilen = struct.unpack(">HH", data[pos:pos + 4])
        if ilen == 0 or pos + ilen > len(data):
            break
        body = data[pos:pos + ilen]
        if itype == 2 and ilen >= 10:
            out["mac"] = "-".join("%02X" % b for b in body[4:10])
        elif itype == 1 and ilen >= 9:
            if out["type"] == 0 or out["type"] >= 0xE0:
                out["text"] = body[8:].decode()
            elif body[4] == 1:
                out["ivmd"].append(body[5])
        pos += ilen
    return out


class AlarmTest(unittest.TestCase):
    def test_alarm_messages_reach_a_listener(self):
        sim = Sim("encoder4")
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(8)
        port = listener.getsockname()[1]
        got = []

        def accept_all():
            listener.settimeout(10)
            try:
                while True:
                    c, peer = listener.accept()
                    data = b""
                    while True:
                        chunk = c.recv(4096)
                        if not chunk:
                            break
                        data += chunk
                    c.close()
                    got.append((peer[0], data))
            except (socket.timeout, OSError):
                pass

        t = threading.Thread(target=accept_all, daemon=True)
        t.start()
        try:
            cases = [
                (dict(kind="motion", channel=2), lambda d: (self.assertEqual(d["type"] & 0xE0, 0x40), self.assertEqual(d["channel"], 2))),
                (dict(kind="terminal", number=3), lambda d: self.assertEqual(d["type"], 0x23)),
                (dict(kind="video_loss", number=2), lambda d: self.assertEqual(d["text"], "VIDEO LOSS 0002")),
                (dict(kind="video_recover", number=2), lambda d: self.assertEqual(d["text"], "VIDEO RECOVER 0002")),
                (dict(kind="terminal_text", number=1), lambda d: self.assertEqual(d["text"], "TERMINAL ALARM 0001")),
                (dict(kind="vmd_text", number=4), lambda d: self.assertEqual(d["text"], "VMD ALARM 0004")),
                (dict(kind="ivmd", message_ids=[50, 56]), lambda d: (self.assertEqual(d["type"], 0x43), self.assertEqual(d["ivmd"], [50, 56]))),
            ]
            for msg, _ in cases:
                sim.control(cmd="alarm", host="127.0.0.1", port=port, **msg)
            deadline = time.time() + 10
            while len(got) < len(cases) and time.time() < deadline:
                time.sleep(0.05)
            self.assertEqual(len(got), len(cases))
            for (msg, check), (peer, data) in zip(cases, got):
                with self.subTest(kind=msg["kind"]):
                    self.assertEqual(peer, sim.address, "sent from the camera's own address")
                    d = decode_alarm(data)
                    self.assertEqual(d["mac"], "02-4B-52-00-00-04")
                    y, mo, day, h, mi, s = d["when"]
                    self.assertTrue(1 <= mo <= 12 and 1 <= day <= 31 and h < 24 and mi < 60 and s < 60)
                    check(d)
            seqs = [decode_alarm(data)["seq"] for _, data in got]
            self.assertEqual(seqs, sorted(seqs))
            sent = [e for e in sim.log() if e.get("proto") == "alarm"]
            self.assertEqual(len(sent), len(cases))
            self.assertTrue(all(e["ok"] for e in sent))
            # No listener: the command reports the failure.
            unused = socket.socket()
            unused.bind(("127.0.0.1", 0))
            free_port = unused.getsockname()[1]
            unused.close()
            with self.assertRaises(RuntimeError):
                sim.control(cmd="alarm", host="127.0.0.1", port=free_port, kind="motion")
        finally:
            listener.close()
            sim.stop()


@unittest.skipUnless(subprocess.run(["which", "ffprobe"], capture_output=True).returncode == 0, "ffprobe missing")
class RtpPushTest(unittest.TestCase):
    def test_push_to_the_named_port_from_the_cameras_address_until_stopped(self):
        sim = Sim("single_h264")
        rx = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        try:
            rx.bind(("127.0.0.1", 0))
            port = rx.getsockname()[1]
            op = opener("digest", sim)
            status, _ = fetch(op, sim.url("cgi-bin/h264?connect=start&my_port=%d&protocol=rtp&UID=5" % port))
            self.assertEqual(status, 200)
            got = []
            rx.settimeout(3)
            deadline = time.time() + 1.5
            while time.time() < deadline:
                got.append(rx.recvfrom(65536))
            self.assertEqual(sim.control(cmd="rtp_stranger", address="127.83.250.1", count=2)["streams"], 1)
            strangers = []
            deadline = time.time() + 0.5
            while time.time() < deadline:
                data, src = rx.recvfrom(65536)
                if src[0] != sim.address:
                    strangers.append(data)
            fetch(op, sim.url("cgi-bin/h264?connect=stop&my_port=%d&protocol=rtp&UID=5" % port))
            rx.settimeout(0.3)
            try:
                while True:
                    rx.recvfrom(65536)
            except socket.timeout:
                pass
            rx.settimeout(0.5)
            with self.assertRaises(socket.timeout, msg="nothing after the stop"):
                rx.recvfrom(65536)
        finally:
            rx.close()
            sim.stop()
        self.assertEqual({src[0] for _, src in got}, {sim.address})
        self.assertEqual(len(strangers), 2)
        seqs = [struct.unpack(">H", d[2:4])[0] for d, _ in got]
        self.assertTrue(all((b - a) & 0xFFFF == 1 for a, b in zip(seqs, seqs[1:])))
        # The payloads rebuilt into a byte stream decode, one picture per marker, each unit led by
        # its delimiter (I 0x10, P 0x30).
        stream = b""
        first = True
        for d, _ in got:
            payload = d[12:]
            if first and payload[:1] != b"\x09":
                continue
            first = False
            if payload[0] & 0x1F == 28:
                if payload[1] & 0x80:
                    stream += b"\x00\x00\x00\x01" + bytes([(payload[0] & 0xE0) | (payload[1] & 0x1F)])
                stream += payload[2:]
            else:
                stream += b"\x00\x00\x00\x01" + payload
        markers = sum(1 for d, _ in got if d[1] & 0x80)
        self.assertGreater(markers, 15)
        self.assertTrue(any(d[12] & 0x1F == 28 for d, _ in got), "FU-A fragments")
        self.assertTrue({d[13] for d, _ in got if d[12] == 0x09} <= {0x10, 0x30})
        with tempfile.NamedTemporaryFile(suffix=".h264") as f:
            f.write(stream)
            f.flush()
            out = subprocess.run(["ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                                  "stream=nb_read_frames,width", "-of", "csv=p=0", f.name],
                                 capture_output=True, text=True, timeout=30)
        width, frames = out.stdout.strip().split(",")
        self.assertEqual(width, "320")
        self.assertGreaterEqual(int(frames), markers - 2)


def rtsp_count_frames(host, port, path, seconds, user=USER, password=PASSWORD, udp=False):
    """A bare RTSP client over interleaved TCP (or UDP) with a Digest login, as a recorder builds
    it: the SETUP URL is the Content-Base followed by the control attribute. Returns RTP packets of
    channel 0 per whole second (over UDP: and the addresses they came from)."""
    import hashlib
    sock = socket.create_connection((host, port), timeout=10)
    f = sock.makefile("rb")
    state = {"cseq": 0, "auth": None}

    def request(method, url, extra=""):
        state["cseq"] += 1
        head = "%s %s RTSP/1.0\r\nCSeq: %d\r\n%s" % (method, url, state["cseq"], extra)
        if state["auth"]:
            realm, nonce = state["auth"]
            ha1 = hashlib.md5(("%s:%s:%s" % (user, realm, password)).encode()).hexdigest()
            ha2 = hashlib.md5(("%s:%s" % (method, url)).encode()).hexdigest()
            resp = hashlib.md5(("%s:%s:%s" % (ha1, nonce, ha2)).encode()).hexdigest()
            head += ('Authorization: Digest username="%s", realm="%s", nonce="%s", uri="%s", response="%s"\r\n'
                     % (user, realm, nonce, url, resp))
        sock.sendall((head + "\r\n").encode())
        status = f.readline().decode()
        headers = {}
        while True:
            line = f.readline().decode().strip()
            if not line:
                break
            k, _, v = line.partition(":")
            headers[k.lower()] = v.strip()
        body = f.read(int(headers.get("content-length", 0)))
        if " 401 " in status and not state["auth"]:
            m = re.search(r'realm="([^"]*)", nonce="([^"]*)"', headers["www-authenticate"])
            state["auth"] = (m.group(1), m.group(2))
            return request(method, url, extra)
        if " 200 " not in status:
            raise RuntimeError("%s %s: %s" % (method, url, status.strip()))
        return headers, body

    url = "rtsp://%s:%d%s" % (host, port, path)
    headers, sdp = request("DESCRIBE", url, "Accept: application/sdp\r\n")
    base = headers.get("content-base", url)
    control = re.search(rb"a=control:(stream=0)", sdp).group(1).decode()
    rtp = None
    if udp:
        rtp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        rtp.bind(("127.0.0.1", 0))
        rtp.settimeout(0.2)
        client = rtp.getsockname()[1]
        transport = "RTP/AVP;unicast;client_port=%d-%d" % (client, client + 1)
    else:
        transport = "RTP/AVP/TCP;unicast;interleaved=0-1"
    headers, _ = request("SETUP", base + control, "Transport: %s\r\n" % transport)
    session = headers["session"].split(";")[0]
    request("PLAY", url, "Session: %s\r\nRange: npt=0.000-\r\n" % session)
    t0 = time.time()
    per_second = [0] * int(seconds)
    if udp:
        sources = set()
        while time.time() - t0 < seconds:
            try:
                _, (source, _) = rtp.recvfrom(65536)
            except socket.timeout:
                continue
            sources.add(source)
            sec = int(time.time() - t0)
            if sec < len(per_second):
                per_second[sec] += 1
        rtp.close()
        sock.close()
        return per_second, sources
    while time.time() - t0 < seconds:
        if f.read(1) != b"$":
            continue
        channel = f.read(1)[0]
        n = int.from_bytes(f.read(2), "big")
        f.read(n)
        sec = int(time.time() - t0)
        if channel == 0 and sec < len(per_second):
            per_second[sec] += 1
    sock.close()
    return per_second


class RtspTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sim = Sim("single_h264", rtsp=True)

    @classmethod
    def tearDownClass(cls):
        cls.sim.stop()

    def rtsp(self, path, user=USER, password=PASSWORD):
        return "rtsp://%s:%s@%s:%d%s" % (user, password, self.sim.address, self.sim.info["rtsp_port"], path)

    def test_streams_at_the_recorder_paths(self):
        cases = [("/MediaInput/h264/", "h264", 640, 360, True),
                 ("/MediaInput/h264/stream_2", "h264", 320, 240, True),
                 ("/MediaInput/stream_1", "hevc", 640, 360, False)]
        for path, codec, w, h, audio in cases:
            with self.subTest(path=path):
                streams, err = ffprobe(self.rtsp(path))
                self.assertIsNotNone(streams, err)
                video = [s for s in streams if s["codec_type"] == "video"][0]
                self.assertEqual((video["codec_name"], video["width"], video["height"]), (codec, w, h))
                self.assertEqual(any(s.get("codec_name") == "pcm_mulaw" for s in streams), audio)
        streams, err = ffprobe(self.rtsp("/MediaInput/h264/stream_3"))
        self.assertIsNone(streams)
        self.assertIn("404", err)
        streams, err = ffprobe(self.rtsp("/MediaInput/h264/", password="wrong"))
        self.assertIsNone(streams)
        self.assertIn("401", err)
        methods = [e["method"] for e in self.sim.log() if e.get("event") == "rtsp"]
        for m in ("OPTIONS", "DESCRIBE", "SETUP", "PLAY", "TEARDOWN"):
            self.assertIn(m, methods)

    def test_follow_encoder(self):
        """With follow_encoder an encoder request that changes a stream's resolution gives its mount
        the clip of that width; without it the clip stays."""
        sim = self.sim
        op = opener("digest", sim)

        def width(path):
            streams, err = ffprobe(self.rtsp(path))
            self.assertIsNotNone(streams, err)
            return [s for s in streams if s["codec_type"] == "video"][0]["width"]

        sim.control(cmd="set", follow_encoder=True)
        try:
            for query, path, expected in (("nr_h264_resolution=320&encode_type=1", "/MediaInput/h264/", 320),
                                          ("h264_unimulti=uni&nr_h264_resolution=640", "/MediaInput/h264/", 640),
                                          ("nr_h264_resolution=160", "/MediaInput/h264/stream_2", 160)):
                target = "cgi-bin/set_h264_2" if "stream_2" in path else "cgi-bin/set_h264"
                self.assertEqual(fetch(op, sim.url(target + "?" + query))[0], 200)
                self.assertEqual(width(path), expected, query)
            followed = [e for e in sim.log() if e.get("event") == "media_follow"]
            self.assertEqual([e["media"] for e in followed], ["h264_320x240", "h264_640x360", "h264_160x120"])
            sim.control(cmd="set", follow_encoder=False)
            self.assertEqual(fetch(op, sim.url("cgi-bin/set_h264?nr_h264_resolution=320"))[0], 200)
            self.assertEqual(width("/MediaInput/h264/"), 640)
        finally:
            sim.control(cmd="set", follow_encoder=False)
            sim.control(cmd="rtsp_media", path="/MediaInput/h264/stream_2", media="h264_320x240")
            fetch(op, sim.url("cgi-bin/set_h264?nr_h264_resolution=640"))
            fetch(op, sim.url("cgi-bin/set_h264_2?nr_h264_resolution=320"))

    def test_kill_restart_codec_switch_and_tcp_only(self):
        sim = self.sim
        sim.control(cmd="rtsp_kill")
        streams, err = ffprobe(self.rtsp("/MediaInput/h264/"))
        self.assertIsNone(streams)
        self.assertIn("refused", err.lower())
        port = sim.info["rtsp_port"]
        self.assertEqual(sim.control(cmd="rtsp_start")["port"], port)
        sim.control(cmd="rtsp_media", path="/MediaInput/h264/", media="h265_640x360", kick=True)
        streams, err = ffprobe(self.rtsp("/MediaInput/h264/"))
        self.assertEqual(streams[0]["codec_name"], "hevc", err)
        sim.control(cmd="rtsp_media", path="/MediaInput/h264/", media="h264_640x360")
        streams, err = ffprobe(self.rtsp("/MediaInput/h264/"), transport="udp")
        self.assertIsNotNone(streams, err)
        sim.control(cmd="rtsp_tcp_only", value=True)
        streams, err = ffprobe(self.rtsp("/MediaInput/h264/"), transport="udp")
        self.assertIsNone(streams)
        self.assertIn("461", err)
        sim.control(cmd="rtsp_restart")  # the setting outlives a restart
        streams, err = ffprobe(self.rtsp("/MediaInput/h264/"), transport="udp")
        self.assertIsNone(streams)
        streams, err = ffprobe(self.rtsp("/MediaInput/h264/"))
        self.assertEqual(streams[0]["codec_name"], "h264", err)
        sim.control(cmd="rtsp_tcp_only", value=False)

    def test_tunnel_through_the_cgi_ports(self):
        sim = self.sim
        for scheme, port, extra in (("http", sim.info["http_port"], []),
                                    ("https", sim.info["https_port"], ["-ca_file", sim.info["cert"], "-tls_verify", "1"])):
            with self.subTest(scheme=scheme):
                url = "rtsp://%s:%s@%s:%d/MediaInput/h264/" % (USER, PASSWORD, sim.address, port)
                cmd = ["ffprobe", "-v", "error", "-analyzeduration", "1000000", "-rtsp_transport", scheme] + extra + [
                    "-show_entries", "stream=codec_name,width,height", "-of", "json", url]
                p = subprocess.run(cmd, capture_output=True, text=True, timeout=30)
                self.assertEqual(p.returncode, 0, p.stderr)
                video = json.loads(p.stdout)["streams"][0]
                self.assertEqual((video["codec_name"], video["width"]), ("h264", 640))
        halves = [e for e in sim.log() if e.get("event") == "tunnel" and e.get("status") == "closed"]
        self.assertEqual({(e["proto"], e["method"]) for e in halves},
                         {("http", "GET"), ("http", "POST"), ("https", "GET"), ("https", "POST")})

    def test_stall_and_loop(self):
        """Run side by side to save time: a stalled mount keeps its session and resumes, while
        another mount plays on across the clip's loop point without a timestamp jump."""
        sim = self.sim
        result = {}
        # The clips are four seconds long; reading nine seconds crosses the loop point twice (each
        # pass must start where the last one ended).
        loop_cmd = ["ffprobe", "-v", "error", "-rtsp_transport", "tcp", "-select_streams", "v",
                    "-show_entries", "packet=pts_time", "-of", "csv=p=0", "-read_intervals", "%+9",
                    self.rtsp("/MediaInput/h264/stream_2")]
        loop = subprocess.Popen(loop_cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        t = threading.Thread(target=lambda: result.update(
            counts=rtsp_count_frames(sim.address, sim.info["rtsp_port"], "/MediaInput/h264/", 6)))
        t.start()
        time.sleep(1.5)
        sim.control(cmd="rtsp_stall", path="/MediaInput/h264/", value=True)
        time.sleep(1.5)
        sim.control(cmd="rtsp_stall", path="/MediaInput/h264/", value=False)
        t.join(20)
        out, err = loop.communicate(timeout=30)
        counts = result["counts"]
        self.assertGreater(counts[0], 5, counts)
        self.assertEqual(counts[2], 0, counts)
        self.assertGreater(counts[4] + counts[5], 5, counts)
        self.assertEqual(loop.returncode, 0, err)
        pts = sorted(float(x.strip(",")) for x in out.split() if re.fullmatch(r"[0-9.]+,?", x))
        self.assertGreater(pts[-1] - pts[0], 8.5)
        gaps = [b - a for a, b in zip(pts, pts[1:])]
        self.assertLess(max(gaps), 0.2, "no jump at the loop point, no stall on the other mount")


if __name__ == "__main__":
    unittest.main(verbosity=2)
