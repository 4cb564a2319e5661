#!/usr/bin/python3
"""Camera simulator: a network camera or video encoder on a loopback address.

Answers the camera's CGI interface over HTTP and HTTPS (Basic and Digest login) from a profile,
serves RTSP through GStreamer's RTSP server (a child process, see rtsp_server.py), sends alarm
messages to the recorder's alarm server on request, and injects faults. Every request is written
to a JSON-lines log. See README.md for the options, the control interface and the profile format.
"""
import argparse
import base64
import copy
import hashlib
import hmac
import http.server
import ipaddress
import json
import os
import re
import secrets
import select
import shutil
import signal
import socket
import socketserver
import ssl
import struct
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import alarm  # noqa: E402

PROFILE_DIR = os.path.join(HERE, "profiles")
MEDIA_DIR = os.path.join(HERE, "media")
MAX_BODY = 1 << 20
NONCE_LIFETIME = 600.0


def now():
    return time.time()


def crlf_lines(pairs, sep="="):
    return "".join("%s%s%s\r\n" % (k, sep, v) for k, v in pairs.items() if v is not None)


def setdata_lines(pairs):
    return "".join('%s,"%s"\r\n' % (k, v) for k, v in pairs.items() if v is not None)


# --------------------------------------------------------------------------------------------
# Request log
# --------------------------------------------------------------------------------------------
class RequestLog:
    def __init__(self, path):
        self.lock = threading.Lock()
        self.f = open(path, "a", buffering=1, encoding="utf-8") if path else None

    def write(self, entry):
        if self.f is None:
            return
        line = json.dumps(entry, sort_keys=True, ensure_ascii=False)
        with self.lock:
            self.f.write(line + "\n")
            self.f.flush()

    def close(self):
        with self.lock:
            if self.f:
                self.f.close()
                self.f = None


# --------------------------------------------------------------------------------------------
# Faults
# --------------------------------------------------------------------------------------------
FAULT_KINDS = ("delay", "status", "reset", "silence", "auth", "close")


def parse_fault_text(text):
    """"kind=delay,path=cgi-bin/getinfo,ms=1000,count=2" or a JSON object."""
    text = text.strip()
    if text.startswith("{"):
        return json.loads(text)
    desc = {}
    for part in text.split(","):
        if not part:
            continue
        k, _, v = part.partition("=")
        desc[k.strip()] = v.strip()
    return desc


class Faults:
    def __init__(self):
        self.lock = threading.Lock()
        self.rules = []
        self.next_id = 1

    def add(self, desc):
        desc = dict(desc)
        kind = desc.get("kind")
        if kind not in FAULT_KINDS:
            raise ValueError("fault kind must be one of %s" % ", ".join(FAULT_KINDS))
        rule = {
            "kind": kind,
            "path": str(desc.get("path", "*")).lstrip("/"),
            "query": desc.get("query"),
            "method": desc.get("method"),
            "proto": desc.get("proto"),
            "ms": int(desc.get("ms", 0)),
            "status": int(desc.get("status", 500)),
            "bytes": None if desc.get("bytes") is None else int(desc["bytes"]),
            "count": None if desc.get("count") in (None, "") else int(desc["count"]),
            "skip": int(desc.get("skip", 0)),
        }
        with self.lock:
            rule["id"] = self.next_id
            self.next_id += 1
            self.rules.append(rule)
        return rule["id"]

    def clear(self, fault_id=None):
        with self.lock:
            if fault_id is None:
                n = len(self.rules)
                self.rules = []
            else:
                before = len(self.rules)
                self.rules = [r for r in self.rules if r["id"] != int(fault_id)]
                n = before - len(self.rules)
        return n

    def list(self):
        with self.lock:
            return copy.deepcopy(self.rules)

    @staticmethod
    def _matches(rule, proto, method, path, query):
        if rule["proto"] and rule["proto"] != proto:
            return False
        if rule["method"] and rule["method"].upper() != method:
            return False
        p = rule["path"]
        if p not in ("*", "") and path != p and not path.startswith(p):
            return False
        if rule["query"] and rule["query"] not in query:
            return False
        return True

    def take(self, proto, method, path, query):
        """The rules that apply to this request; counts and skips are used up here."""
        hits = []
        with self.lock:
            for rule in list(self.rules):
                if not self._matches(rule, proto, method, path, query):
                    continue
                if rule["skip"] > 0:
                    rule["skip"] -= 1
                    continue
                hits.append(dict(rule))
                if rule["count"] is not None:
                    rule["count"] -= 1
                    if rule["count"] <= 0:
                        self.rules.remove(rule)
        return hits


# --------------------------------------------------------------------------------------------
# Logins
# --------------------------------------------------------------------------------------------
_AUTH_PARAM = re.compile(r'\s*([A-Za-z0-9_-]+)\s*=\s*(?:"((?:[^"\\]|\\.)*)"|([^\s,]*))\s*,?')


def parse_auth_params(text):
    out = {}
    pos = 0
    while pos < len(text):
        m = _AUTH_PARAM.match(text, pos)
        if not m or m.end() == pos:
            break
        value = m.group(2) if m.group(2) is not None else m.group(3)
        if m.group(2) is not None:
            value = re.sub(r"\\(.)", r"\1", value)
        out[m.group(1).lower()] = value
        pos = m.end()
    return out


def md5hex(text):
    return hashlib.md5(text.encode("utf-8")).hexdigest()


class Auth:
    """Basic and Digest (MD5, qop=auth) logins against one configurable credential pair."""

    def __init__(self, mode, user, password, realm):
        self.lock = threading.Lock()
        self.mode = mode
        self.user = user
        self.password = password
        self.realm = realm
        self.nonces = {}
        self.opaque = secrets.token_hex(8)

    def set(self, mode=None, user=None, password=None):
        with self.lock:
            if mode is not None:
                if mode not in ("none", "basic", "digest", "both"):
                    raise ValueError("auth mode must be none, basic, digest or both")
                self.mode = mode
            if user is not None:
                self.user = user
            if password is not None:
                self.password = password

    def challenges(self, stale=False):
        with self.lock:
            mode = self.mode
            nonce = secrets.token_hex(16)
            self.nonces[nonce] = {"issued": now(), "nc": 0}
            # Old nonces go, so the table stays small under load.
            if len(self.nonces) > 4096:
                cutoff = now() - NONCE_LIFETIME
                self.nonces = {k: v for k, v in self.nonces.items() if v["issued"] >= cutoff}
        out = []
        if mode in ("digest", "both"):
            out.append('Digest realm="%s", qop="auth", algorithm=MD5, nonce="%s", opaque="%s"%s'
                       % (self.realm, nonce, self.opaque, ", stale=true" if stale else ""))
        if mode in ("basic", "both"):
            out.append('Basic realm="%s"' % self.realm)
        return out

    def check(self, header, method, target):
        """Returns (ok, scheme, user, stale)."""
        with self.lock:
            mode, user, password, realm = self.mode, self.user, self.password, self.realm
        if mode == "none":
            return True, "none", None, False
        if not header:
            return False, None, None, False
        scheme, _, rest = header.strip().partition(" ")
        scheme = scheme.lower()
        if scheme == "basic" and mode in ("basic", "both"):
            try:
                given = base64.b64decode(rest.strip(), validate=True).decode("utf-8")
            except (ValueError, UnicodeDecodeError):
                return False, "basic", None, False
            u, _, p = given.partition(":")
            ok = hmac.compare_digest(u.encode(), user.encode()) and hmac.compare_digest(p.encode(), password.encode())
            return ok, "basic", u, False
        if scheme == "digest" and mode in ("digest", "both"):
            prm = parse_auth_params(rest)
            u = prm.get("username", "")
            nonce = prm.get("nonce", "")
            if prm.get("realm") != realm or prm.get("uri") != target:
                return False, "digest", u, False
            if prm.get("algorithm", "MD5").upper() != "MD5":
                return False, "digest", u, False
            with self.lock:
                entry = self.nonces.get(nonce)
                if entry is None:
                    return False, "digest", u, False
                if now() - entry["issued"] > NONCE_LIFETIME:
                    return False, "digest", u, True
            ha1 = md5hex("%s:%s:%s" % (user, realm, password))
            ha2 = md5hex("%s:%s" % (method, target))
            qop = prm.get("qop")
            if qop:
                if qop != "auth":
                    return False, "digest", u, False
                try:
                    nc = int(prm.get("nc", ""), 16)
                except ValueError:
                    return False, "digest", u, False
                want = md5hex("%s:%s:%s:%s:%s:%s" % (ha1, nonce, prm.get("nc"), prm.get("cnonce", ""), qop, ha2))
            else:
                nc = None
                want = md5hex("%s:%s:%s" % (ha1, nonce, ha2))
            ok = hmac.compare_digest(want, prm.get("response", "")) and hmac.compare_digest(u.encode(), user.encode())
            if ok and nc is not None:
                with self.lock:
                    entry = self.nonces.get(nonce)
                    if entry is None or nc <= entry["nc"]:
                        return False, "digest", u, True  # a replayed count asks for a new nonce
                    entry["nc"] = nc
            return ok, "digest", u, False
        return False, scheme, None, False


# --------------------------------------------------------------------------------------------
# Camera state and answers
# --------------------------------------------------------------------------------------------
class Camera:
    """The camera's mutable state, built from a profile."""

    def __init__(self, profile_path, mac=None, model=None, mounts=None):
        with open(profile_path, encoding="utf-8") as f:
            prof = json.load(f)
        self.profile_path = profile_path
        self.profile_dir = os.path.dirname(os.path.abspath(profile_path))
        self.name = prof.get("name", os.path.splitext(os.path.basename(profile_path))[0])
        self.lock = threading.RLock()
        self.getinfo = dict(prof.get("getinfo", {}))
        self.capability = dict(prof.get("capability", {}))
        self.setdata = dict(prof.get("setdata", {}))
        self.get_preposi = prof.get("get_preposi")
        self.absget = prof.get("absget")
        self.ptz = bool(prof.get("ptz", False))
        self.max_presets = int(prof.get("max_presets", 64 if self.ptz else 0))
        self.pages = {}
        for path, filename in prof.get("pages", {}).items():
            with open(os.path.join(self.profile_dir, filename), encoding="utf-8") as f:
                self.pages[path.lstrip("/")] = f.read()
        self.answers = {k.lstrip("/"): v for k, v in prof.get("answers", {}).items()}
        self.rtsp_mounts = dict(prof.get("rtsp", {}).get("mounts", {}))
        self.jpeg = dict(prof.get("jpeg", {}))
        self.uid_next = int(prof.get("uid_first", 1001))
        self.uid_image_format = prof.get("uid_image_format", "JPEG")
        self.vmd_uid_next = int(prof.get("vmd_uid_first", 4001))
        self.vmd_uid = 0
        self.options = {"echo_refresh": False, "vmd_busy": False, "uid_refuse": False, "follow_encoder": False}
        # With follow_encoder, called as (mount path, codec, width) when an encoder request changes a
        # stream's resolution, so that new RTSP sessions get a clip of that size.
        self.media_follow = None
        # Called as (action, codec word, port, UID, peer address) by the start and stop requests of
        # a pushed RTP stream ("connect=start&my_port=P&protocol=rtp&UID=U" on h264, h265, mpeg4).
        self.rtp_push = None
        self.request_peer = None
        self.stopped_uids = set()
        # How the multipart JPEG streams go out (the jpeg_stream command): the picture width in
        # force (None: the one each stream asked for), how parts are cut into writes, and faults
        # for the next parts.
        self.jpeg_stream = {"width": None, "chunking": "whole", "faults": []}
        self.writes = []
        self.alarm_target = {"host": None, "port": None}
        self.ptz_state = {"pan": 0, "tilt": 0, "zoom": 1, "preset": 0}
        if mac:
            self.getinfo["MAC"] = mac
        if model:
            self.getinfo["NAME"] = model
        for path, media in (mounts or {}).items():
            self.rtsp_mounts[path] = media
        if self.ptz and "PREPOSI" not in self.setdata and self.max_presets:
            self.setdata["PREPOSI"] = "0" * self.max_presets

    @property
    def mac(self):
        return self.getinfo.get("MAC", "")

    @property
    def model(self):
        return self.getinfo.get("NAME", "")

    def snapshot(self):
        with self.lock:
            return {
                "name": self.name, "model": self.model, "mac": self.mac,
                "setdata": dict(self.setdata), "getinfo": dict(self.getinfo),
                "options": dict(self.options), "alarm_target": dict(self.alarm_target),
                "ptz": dict(self.ptz_state), "vmd_uid": self.vmd_uid,
                "presets": self.presets(), "rtsp_mounts": copy.deepcopy(self.rtsp_mounts),
            }

    def presets(self):
        s = self.setdata.get("PREPOSI", "")
        return [i + 1 for i, c in enumerate(s) if c == "1"]

    def set_fields(self, msg):
        with self.lock:
            for table_name in ("getinfo", "capability", "setdata"):
                changes = msg.get(table_name)
                if changes:
                    table = getattr(self, table_name)
                    for k, v in changes.items():
                        if v is None:
                            table.pop(k, None)
                        else:
                            table[k] = str(v)
            for k in ("echo_refresh", "vmd_busy", "uid_refuse", "follow_encoder"):
                if k in msg:
                    self.options[k] = bool(msg[k])
            if "absget" in msg:
                self.absget = msg["absget"]
            if "page" in msg and isinstance(msg["page"], dict):
                self.pages[msg["page"]["path"].lstrip("/")] = msg["page"]["body"]

    # -- helpers -------------------------------------------------------------------------------
    def _set_preset(self, n, on, channel=1):
        key = "PREPOSI" if channel <= 1 else "PREPOSI_CH%d" % channel
        cur = list(self.setdata.get(key, "0" * self.max_presets))
        if 1 <= n <= max(len(cur), self.max_presets):
            while len(cur) < n:
                cur.append("0")
            cur[n - 1] = "1" if on else "0"
            self.setdata[key] = "".join(cur)

    def _apply_known(self, params, mapping, suffix=""):
        for p, key in mapping.items():
            if p in params:
                self.setdata[key + suffix] = params[p]

    # -- answers -------------------------------------------------------------------------------
    def answer(self, method, path, query, body, request_line, peer=None):
        """Returns (status, content type, body bytes) or ("stream", generator factory)."""
        params = dict(urllib.parse.parse_qsl(query, keep_blank_values=True))
        if method == "POST" and body:
            params.update(dict(urllib.parse.parse_qsl(body, keep_blank_values=True)))
        with self.lock:
            self.request_peer = peer
            fixed = self.answers.get(path + "?" + query) if query else None
            if fixed is None:
                fixed = self.answers.get(path)
            if fixed is not None:
                text = fixed.get("body", "")
                if isinstance(text, list):
                    text = "\r\n".join(text) + "\r\n"
                return (int(fixed.get("status", 200)), fixed.get("content_type", "text/plain"),
                        text.encode("utf-8"))
            handler = getattr(self, "cgi_" + path[len("cgi-bin/"):], None) if path.startswith("cgi-bin/") else None
            if handler is None and path.startswith("cgi-bin/set_"):
                handler = self.cgi_set_any
            if handler is None:
                if path in self.pages:
                    return 200, "text/html", self.pages[path].encode("utf-8")
                return 404, "text/plain", b"404 Not Found\r\n"
            return handler(method, params, query, body, request_line, path)

    @staticmethod
    def ok():
        return 200, "text/plain", b"OK\r\n"

    def cgi_getinfo(self, method, params, query, body, line, path):
        # A lone surrogate \udcXX in a value goes out as the raw byte XX: cameras that send broken UTF-8.
        return 200, "text/plain", crlf_lines(self.getinfo).encode("utf-8", "surrogateescape")

    def cgi_get_capability(self, method, params, query, body, line, path):
        return 200, "text/plain", crlf_lines(self.capability).encode()

    def cgi_setdata(self, method, params, query, body, line, path):
        # Settings named in the query are written first, so the answer shows them. A write is
        # answered with the settings as plain KEY,VALUE lines (the recorder reads numbers from
        # them); a read gets the quoted dump.
        wrote = False
        for k, v in params.items():
            if k != "eV" and k.upper() in self.setdata:
                self.setdata[k.upper()] = v
                self.writes = self.writes[-999:] + [{"key": k.upper(), "value": v}]
                wrote = True
        if wrote:
            return 200, "text/plain", "".join("%s,%s\r\n" % kv for kv in self.setdata.items()).encode()
        text = setdata_lines(self.setdata)
        if self.options["echo_refresh"] and params.get("eV") == "0":
            text = line + "\r\n" + text
        return 200, "text/plain", text.encode()

    def cgi_get_preposi(self, method, params, query, body, line, path):
        if self.get_preposi is None:
            return 404, "text/plain", b"404 Not Found\r\n"
        return 200, "text/plain", crlf_lines(self.get_preposi).encode()

    def cgi_get_vmdarea(self, method, params, query, body, line, path):
        if self.options["vmd_busy"]:
            script = "var giBusy = 1;"
        else:
            self.vmd_uid = self.vmd_uid_next
            self.vmd_uid_next += 1
            script = "var giUid = %d;" % self.vmd_uid
        page = ("<html><head><script type=\"text/javascript\">\r\n%s\r\n"
                "function InitThisPage()\r\n{\r\n}\r\n</script></head><body></body></html>\r\n" % script)
        return 200, "text/html", page.encode()

    VMD_KEYS = {"ulx": "VMDULX", "uly": "VMDULY", "brx": "VMDBRX", "bry": "VMDBRY", "state": "VMDSTATUS"}

    def cgi_set_vmdarea(self, method, params, query, body, line, path):
        ch = int(params.get("ch", "1") or 1)
        if self.model == "WJ-GXE500":
            suffix = "" if ch <= 1 else "CH%d" % ch
        else:
            suffix = "" if ch <= 1 else "_CH%d" % ch
        for k, v in params.items():
            m = re.fullmatch(r"area(\d+)_(ulx|uly|brx|bry|state|sens|th)", k)
            if m:
                n, what = int(m.group(1)), m.group(2)
                if what == "sens":
                    key = "VMDSENSE" if n == 1 else "VMDSENSE%d" % n
                elif what == "th":
                    key = "VMDAREA" if n == 1 else "VMDAREA%d" % n
                else:
                    key = "%s%d" % (self.VMD_KEYS[what], n)
                self.setdata[key + suffix] = v
            elif k == "area_sens":
                self.setdata["VMDSENSE" + suffix] = v
        return self.ok()

    def cgi_vmd_report(self, method, params, query, body, line, path):
        if params.get("connect") == "stop":
            self.vmd_uid = 0
        return self.ok()

    def cgi_pana_alm(self, method, params, query, body, line, path):
        port = params.get("pana_port")
        if port and port.isdigit():
            self.alarm_target["port"] = int(port)
        self.alarm_target["enabled"] = params.get("pana_alm") == "1"
        return self.ok()

    def cgi_reg_addr(self, method, params, query, body, line, path):
        if params.get("notice1_addr"):
            self.alarm_target["host"] = params["notice1_addr"]
        return self.ok()

    def cgi_time(self, method, params, query, body, line, path):
        return self.ok()

    def cgi_absget(self, method, params, query, body, line, path):
        if self.absget is None:
            return 404, "text/plain", b"404 Not Found\r\n"
        values = dict(self.absget)
        values.update({"PAN": self.ptz_state["pan"], "TILT": self.ptz_state["tilt"], "ZOOM": self.ptz_state["zoom"]})
        return 200, "text/plain", crlf_lines(values).encode()

    def cgi_get_camdetail(self, method, params, query, body, line, path):
        if not self.ptz:
            return 404, "text/plain", b"404 Not Found\r\n"
        posi = self.setdata.get("PREPOSI", "")
        page = ("<html><head><script type=\"text/javascript\">\r\n"
                "function SetPrisetPosi()\r\n{\r\n  var sPosi = \"%s\";\r\n"
                "  document.form.posi.value = sPosi;\r\n}\r\n"
                "</script></head><body onload=\"SetPrisetPosi()\"><form name=\"form\">"
                "<input type=\"hidden\" name=\"posi\" value=\"\"></form></body></html>\r\n" % posi)
        return 200, "text/html", page.encode()

    def cgi_camposiset(self, method, params, query, body, line, path):
        ch = int(params.get("ch", "1") or 1)
        for key, on in (("presetset", True), ("presetdel", False)):
            v = params.get(key)
            if v is not None and v.isdigit():
                self._set_preset(int(v), on, ch)
        return self.ok()

    def cgi_camctrl(self, method, params, query, body, line, path):
        if params.get("preset", "").isdigit():
            self.ptz_state["preset"] = int(params["preset"])
        return self.ok()

    def cgi_directctrl(self, method, params, query, body, line, path):
        for k in ("pan", "tilt", "zoom"):
            v = params.get(k)
            if v is not None:
                try:
                    self.ptz_state[k] = int(v)
                except ValueError:
                    pass
        self.ptz_state["preset"] = 0
        return self.ok()

    def cgi_jpeg_alarm(self, method, params, query, body, line, path):
        page = self.pages.get("cgi-bin/jpeg_alarm")
        if page is None:
            return self.ok()
        return 200, "text/html", page.encode()

    IMAGE_KEYS = {"brightness": "BRIGHTNESS", "pedestal": "PEDESTAL", "sharpness": "SHARPNESS",
                  "aperture": "APERTURE", "chroma": "CHROMA", "bvol": "BVOL", "sd": "SDTHREE"}

    def cgi_image_adjust(self, method, params, query, body, line, path):
        self._apply_known(params, self.IMAGE_KEYS)
        return self.ok()

    ENCODER_KEYS = {
        "nr_h264_resolution": "H264SIZE", "nr_framerate": "H264NRFRAMERATE", "f_priority": "H264FPRIORITY",
    }

    def cgi_set_any(self, method, params, query, body, line, path):
        name = path[len("cgi-bin/set_"):]
        m = re.fullmatch(r"(h264|mpeg)(?:_(\d))?", name)
        if m:
            suffix = "" if not m.group(2) or m.group(2) == "1" else "_" + m.group(2)
            prefix = "H264" if m.group(1) == "h264" else "MPEG"
            if "nr_%s_resolution" % m.group(1) in params:
                width = params["nr_%s_resolution" % m.group(1)]
                changed = self.setdata.get(prefix + "SIZE" + suffix) != width
                self.setdata[prefix + "SIZE" + suffix] = width
                if changed and self.options["follow_encoder"] and self.media_follow:
                    self._follow(m.group(1), int(m.group(2) or 1), params, width)
            if "nr_framerate" in params:
                self.setdata[prefix + "NRFRAMERATE" + suffix] = params["nr_framerate"]
            if "f_priority" in params:
                self.setdata[("H264FPRIORITY" if prefix == "H264" else "FPRIORITY") + suffix] = params["f_priority"]
        elif name == "jpeg":
            if params.get("jpeg_resolution"):
                self.setdata["SIZE"] = params["jpeg_resolution"]
        elif name == "basic" or name == "camfunc":
            if "upsidedown" in params:
                self.setdata["UPSIDEDOWN"] = params["upsidedown"]
        return self.ok()

    def _follow(self, word, stream, params, width):
        """The RTSP mount that the encoder request's stream is served at, and its new width."""
        if word == "h264" and params.get("encode_type") == "2":
            codec, path = "h265", "/MediaInput/stream_%d" % stream
        elif word == "h264":
            codec = "h264"
            channel = params.get("ch_h264")
            if channel:
                path = "/MediaInput/h264/stream_%d/ch_%s" % (stream, channel)
            else:
                path = "/MediaInput/h264/" if stream == 1 else "/MediaInput/h264/stream_%d" % stream
        else:
            codec, path = "mpeg4", "/MediaInput/mpeg4/"
        if path in self.rtsp_mounts and width.isdigit():
            self.media_follow(path, codec, int(width))

    def cgi_pioctrl(self, *a):
        return self.ok()

    def cgi_back_focus(self, *a):
        return self.ok()

    def cgi_keep_alive(self, *a):
        return self.ok()

    def cgi_jpeg_interval(self, *a):
        return self.ok()

    def cgi_get_prevmdarea(self, *a):
        return self.ok()

    def cgi_getuid(self, method, params, query, body, line, path):
        if self.options["uid_refuse"]:
            return 200, "text/plain", b"Reached the concurrent access limit\r\n"
        uid = self.uid_next
        self.uid_next += 1
        vcodec = params.get("vcodec", "jpeg")
        fmt = {"jpeg": "JPEG", "h264": "H.264", "h265": "H.265", "mpeg-4": "MPEG-4"}.get(vcodec, self.uid_image_format)
        return 200, "text/plain", ("ImageFormat=%s\r\nUID=%d\r\n" % (fmt, uid)).encode()

    def _rtp_push(self, method, params, query, body, line, path):
        # The camera pushes its stream to the port the start request names, at the address the
        # request came from, until a stop request names the port (H.264 only; the others are
        # answered and send nothing).
        action = params.get("connect")
        if self.rtp_push is not None and params.get("protocol") == "rtp" and action in ("start", "stop"):
            try:
                port = int(params.get("my_port", ""))
            except ValueError:
                return 200, "text/plain", b"Error: my_port\r\n"
            self.rtp_push(action, path[len("cgi-bin/"):], port, params.get("UID"), self.request_peer)
        return self.ok()

    cgi_h264 = cgi_h265 = cgi_mpeg4 = _rtp_push

    def jpeg_dir(self, width):
        choices = {}
        for w, name in self.jpeg.items():
            choices[int(w)] = name
        if not choices:
            choices = {640: "jpeg_640x360", 320: "jpeg_320x240"}
        if width in choices:
            return choices[width]
        return choices[min(choices, key=lambda w: abs(w - width))]

    def cgi_jpeg(self, method, params, query, body, line, path):
        if params.get("connect") == "stop":
            uid = params.get("UID")
            if uid:
                self.stopped_uids.add(uid)
            return self.ok()
        try:
            width = int(params.get("resolution", self.setdata.get("SIZE", "640")) or 640)
        except ValueError:
            width = 640
        frames_dir = os.path.join(MEDIA_DIR, self.jpeg_dir(width))
        frames = sorted(os.path.join(frames_dir, f) for f in os.listdir(frames_dir) if f.endswith(".jpg"))
        if params.get("connect") == "start":
            try:
                rate = max(1, min(30, int(params.get("framerate", "5") or 5)))
            except ValueError:
                rate = 5
            return "stream", {"frames": frames, "rate": rate, "uid": params.get("UID"), "width": width}
        with open(frames[0], "rb") as f:
            return 200, "image/jpeg", f.read()


# --------------------------------------------------------------------------------------------
# HTTP(S) server
# --------------------------------------------------------------------------------------------
class Abort(Exception):
    """The connection was ended on purpose (reset, close, silence)."""


class CgiHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "camsim/1.0"
    sys_version = ""

    # Headers and body leave in one write: split writes meet the peer's delayed ACK.
    wbufsize = 1 << 16
    # An idle keep-alive connection is dropped after this many seconds.
    timeout = 600

    def setup(self):
        super().setup()
        try:
            self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        except OSError:
            pass
        self.conn_id = self.server.sim.next_conn_id()

    def log_message(self, fmt, *args):  # our own JSON log replaces the stderr lines
        pass

    def handle_expect_100(self):
        # The interim answer must leave now, not with the buffered final one.
        self.send_response_only(100)
        self.end_headers()
        self.wfile.flush()
        return True

    def handle(self):
        try:
            super().handle()
        except (Abort, ConnectionError, socket.timeout, ssl.SSLError, OSError):
            self.close_connection = True

    def finish(self):
        try:
            super().finish()
        except (OSError, ValueError):
            pass

    def do_GET(self):
        self.serve("GET")

    def do_POST(self):
        self.serve("POST")

    def do_HEAD(self):
        self.serve("HEAD")

    def do_PUT(self):
        self.serve("PUT")

    def _hard_reset(self):
        try:
            self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        except OSError:
            pass
        try:
            self.connection.close()
        except OSError:
            pass
        raise Abort()

    def _wait_silent(self, ms):
        """Keeps the connection open without answering until the peer leaves, the time is up
        (ms > 0) or the simulator stops."""
        sim = self.server.sim
        deadline = now() + ms / 1000.0 if ms > 0 else None
        sock = self.connection
        while not sim.stopping.is_set():
            if deadline is not None and now() >= deadline:
                break
            r, _, _ = select.select([sock], [], [], 0.2)
            if r:
                # Whatever else arrives is never answered, so it may be read away.
                try:
                    if not sock.recv(4096):
                        break
                except ssl.SSLWantReadError:
                    continue
                except (OSError, ssl.SSLError, ValueError):
                    break

    def send_simple(self, status, ctype, body, extra=None, head=False):
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", "no-cache")
        for k, v in (extra or []):
            self.send_header(k, v)
        self.end_headers()
        if not head:
            self.wfile.write(body)

    def serve(self, method):
        sim = self.server.sim
        site = self.server.site
        start = now()
        target = self.path
        parts = urllib.parse.urlsplit(target)
        path = urllib.parse.unquote(parts.path).lstrip("/")
        query = parts.query
        body = b""
        length = self.headers.get("Content-Length")
        entry = {"proto": self.server.proto, "camera": site.index, "conn": self.conn_id,
                 "peer": "%s:%d" % self.client_address[:2],
                 "method": method, "target": target, "path": "/" + path, "query": query, "start": start}
        if self.is_tunnel(method):
            self.tunnel(site, entry)
            return
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            entry.update(status=411, end=now(), body="", auth=None)
            sim.log.write(entry)
            self.close_connection = True
            self.send_simple(411, "text/plain", b"411 Length Required\r\n", [("Connection", "close")])
            self.wfile.flush()
            return
        if length:
            try:
                n = int(length)
            except ValueError:
                n = -1
            if n < 0 or n > MAX_BODY:
                entry.update(status=413, end=now(), body="", auth=None)
                sim.log.write(entry)
                self.close_connection = True
                self.send_simple(413, "text/plain", b"413 Payload Too Large\r\n", [("Connection", "close")])
                self.wfile.flush()
                return
            body = self.rfile.read(n)
        text_body = body.decode("utf-8", "replace")
        entry["body"] = text_body
        status = None
        faults = []
        entry["fault"] = None
        try:
            ok, scheme, user, stale = site.auth.check(self.headers.get("Authorization"), method, target)
            entry["auth"] = scheme if ok else ("failed" if self.headers.get("Authorization") else None)
            entry["user"] = user
            if ok:
                # Faults count only requests that passed the login, so a 401 round trip of the
                # client's login does not use them up.
                faults = site.faults.take(self.server.proto, method, path, query)
                entry["fault"] = [f["kind"] for f in faults] or None
                for f in faults:
                    if f["kind"] == "delay" and f["ms"] > 0:
                        time.sleep(f["ms"] / 1000.0)
                if any(f["kind"] == "auth" for f in faults):
                    ok = False
                    entry["auth"] = "refused"
            if not ok:
                status = 401
                extra = [("WWW-Authenticate", c) for c in site.auth.challenges(stale)]
                self.send_simple(401, "text/html", b"<html><body>401 Unauthorized</body></html>\r\n", extra,
                                 head=(method == "HEAD"))
                return
            for f in faults:
                kind = f["kind"]
                if kind == "silence":
                    status = "silence"
                    self._wait_silent(f["ms"])
                    self.close_connection = True
                    raise Abort()
                if kind == "close":
                    status = "close"
                    self.close_connection = True
                    raise Abort()
            forced = next((f for f in faults if f["kind"] == "status"), None)
            if forced is not None:
                # An error answer leaves the camera's state alone.
                status, ctype, payload = forced["status"], "text/plain", ("%d Error\r\n" % forced["status"]).encode()
            else:
                request_line = "%s %s %s" % (method, target, "HTTP/1.0")
                try:
                    result = site.camera.answer(method if method != "HEAD" else "GET", path, query, text_body,
                                                request_line, peer=self.client_address[0])
                except Exception as e:  # a broken answer is the simulator's fault: say so, keep serving
                    entry["error"] = "%s: %s" % (type(e).__name__, e)
                    result = (500, "text/plain", b"500 Internal Error\r\n")
                if result[0] == "stream":
                    status = 200
                    self.stream_jpeg(result[1], entry)
                    return
                status, ctype, payload = result
            reset = next((f for f in faults if f["kind"] == "reset"), None)
            if reset is not None:
                status = "reset"
                cut = reset["bytes"] if reset["bytes"] is not None else len(payload) // 2
                self.send_response(200)
                self.send_header("Content-Type", ctype)
                self.send_header("Content-Length", str(len(payload)))
                self.end_headers()
                self.wfile.write(payload[:max(0, cut)])
                self.wfile.flush()
                time.sleep(0.05)
                self._hard_reset()
            entry["bytes"] = len(payload)
            self.send_simple(status, ctype, payload, head=(method == "HEAD"))
        finally:
            # The log line is written before the answer leaves, so whoever sees the answer finds
            # its line in the log.
            entry["status"] = status
            entry["end"] = now()
            sim.log.write(entry)
            try:
                self.wfile.flush()
            except (OSError, ValueError):
                pass

    def is_tunnel(self, method):
        h = self.headers
        if method == "GET":
            return "x-sessioncookie" in h or "application/x-rtsp-tunnelled" in h.get("Accept", "")
        if method == "POST":
            return "application/x-rtsp-tunnelled" in h.get("Content-Type", "")
        return False

    def tunnel(self, site, entry):
        """RTSP over HTTP(S): the GET and POST halves of a tunnel are passed on to the camera's RTSP
        server, which pairs them by their session cookie and does its own login."""
        sim = self.server.sim
        self.close_connection = True
        entry.update(event="tunnel", cookie=self.headers.get("x-sessioncookie"), body="")
        if site.rtsp is None or not site.rtsp.alive():
            entry.update(status=503, end=now())
            sim.log.write(entry)
            self.send_simple(503, "text/plain", b"503 Service Unavailable\r\n", [("Connection", "close")])
            self.wfile.flush()
            return
        try:
            upstream = socket.create_connection((site.address, site.rtsp.port_of(site)), timeout=10)
        except OSError as e:
            entry.update(status=502, end=now(), error=str(e))
            sim.log.write(entry)
            self.send_simple(502, "text/plain", b"502 Bad Gateway\r\n", [("Connection", "close")])
            self.wfile.flush()
            return
        upstream.settimeout(None)
        upstream.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        head = self.raw_requestline + b"".join(("%s: %s\r\n" % (k, v)).encode("latin-1")
                                               for k, v in self.headers.items()) + b"\r\n"
        counts = {"up": 0, "down": 0}
        sim.log.write(dict(entry, status="open", end=now()))

        def down():
            try:
                while not sim.stopping.is_set():
                    data = upstream.recv(65536)
                    if not data:
                        break
                    self.wfile.write(data)
                    self.wfile.flush()
                    counts["down"] += len(data)
            except (OSError, ValueError):
                pass
            for sock in (self.connection, upstream):
                try:
                    sock.shutdown(socket.SHUT_RDWR)
                except (OSError, ValueError):
                    pass

        t = threading.Thread(target=down, daemon=True)
        try:
            upstream.sendall(head)
            t.start()
            while not sim.stopping.is_set():
                data = self.rfile.read1(65536)
                if not data:
                    break
                upstream.sendall(data)
                counts["up"] += len(data)
        except (OSError, ValueError):
            pass
        finally:
            try:
                upstream.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            if t.is_alive():
                t.join(5)
            upstream.close()
            entry.update(status="closed", end=now(), bytes_up=counts["up"], bytes_down=counts["down"])
            sim.log.write(entry)

    # The Content-length the length faults write in place of the picture's own.
    JPEG_LENGTHS = {"zero_length": "0", "huge_length": "99999999999999999999", "over_buffer": "2000000"}

    def stream_jpeg(self, desc, entry):
        sim = self.server.sim
        boundary = "camsimframe"
        self.close_connection = True
        self.send_response(200)
        self.send_header("Content-Type", "multipart/x-mixed-replace; boundary=%s" % boundary)
        self.send_header("Connection", "close")
        self.send_header("Cache-Control", "no-cache")
        self.end_headers()
        cam = self.server.site.camera

        def load(width):
            folder = os.path.join(MEDIA_DIR, cam.jpeg_dir(width))
            out = []
            for name in sorted(f for f in os.listdir(folder) if f.endswith(".jpg")):
                with open(os.path.join(folder, name), "rb") as f:
                    out.append(f.read())
            return out

        def part(data):
            with cam.lock:
                fault = cam.jpeg_stream["faults"].pop(0) if cam.jpeg_stream["faults"] else None
            kind = fault["kind"] if fault else None
            if kind == "truncated":
                data = data[:fault["truncate"]]
            length = self.JPEG_LENGTHS.get(kind, str(len(data)))
            head = "--%s\r\nContent-Type: image/jpeg\r\n" % boundary
            if kind != "no_length":
                head += "Content-length: %s\r\n" % length
            if kind:
                faults.append(kind)
            return (head + "\r\n").encode() + data + b"\r\n"

        def write(data, pieces=1):
            step = max(1, (len(data) + pieces - 1) // pieces)
            for at in range(0, len(data), step):
                self.wfile.write(data[at:at + step])
                self.wfile.flush()
                if pieces > 1:
                    time.sleep(0.02)

        width = desc.get("width")
        frames = []
        for name in desc["frames"]:
            with open(name, "rb") as f:
                frames.append(f.read())
        interval = 1.0 / desc["rate"]
        i = 0
        sent = 0
        faults = []
        next_t = now()
        try:
            while not sim.stopping.is_set():
                if desc["uid"] and desc["uid"] in cam.stopped_uids:
                    break
                with cam.lock:
                    forced = cam.jpeg_stream["width"]
                    chunking = cam.jpeg_stream["chunking"]
                if forced and forced != width:
                    # A resolution switch on request: the running stream goes on at the new size.
                    width = forced
                    frames = load(width)
                    i = 0
                if chunking == "pairs":
                    data = part(frames[i % len(frames)]) + part(frames[(i + 1) % len(frames)])
                    write(data)
                    sent += 2
                    i += 2
                else:
                    write(part(frames[i % len(frames)]), 3 if chunking == "split" else 1)
                    sent += 1
                    i += 1
                next_t += interval * (2 if chunking == "pairs" else 1)
                delay = next_t - now()
                if delay > 0:
                    time.sleep(delay)
        except (OSError, ssl.SSLError):
            pass
        entry["frames"] = sent
        if faults:
            entry["jpeg_faults"] = faults


class CgiServer(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    # Clients may keep connections open for ever; stopping must not wait for them.
    block_on_close = False
    allow_reuse_address = True
    request_queue_size = 64

    def __init__(self, site, address, port, proto, tls_context=None):
        self.site = site
        self.sim = site.sim
        self.proto = proto
        self.tls_context = tls_context
        super().__init__((address, port), CgiHandler)

    def server_bind(self):
        # HTTPServer.server_bind looks the name up; the address is all we need.
        socketserver.TCPServer.server_bind(self)
        self.server_name = self.server_address[0]
        self.server_port = self.server_address[1]

    def finish_request(self, request, client_address):
        if self.tls_context is not None:
            # The handshake runs in the connection's own thread, so a client that never finishes
            # it cannot hold up the others.
            request.settimeout(10)
            try:
                request = self.tls_context.wrap_socket(request, server_side=True)
            except (ssl.SSLError, OSError) as e:
                self.sim.log.write({"proto": self.proto, "camera": self.site.index, "event": "tls_error",
                                    "peer": "%s:%d" % client_address[:2],
                                    "error": str(e), "start": now(), "end": now()})
                try:
                    request.close()
                except OSError:
                    pass
                return
            request.settimeout(None)
        super().finish_request(request, client_address)


# --------------------------------------------------------------------------------------------
# RTSP child process
# --------------------------------------------------------------------------------------------
class RtspSupervisor:
    def __init__(self, site, address, port, mounts, auth, tcp_only, media_dir, rtp_own_address=False, group=None):
        self.site = site
        self.sim = site.sim
        self.address = address
        # With --rtsp-shared: the sites whose servers this one process holds, from this site on.
        self.group = group or [site]
        self.port = port
        self.ports = [port] * len(self.group)
        self.mounts = dict(mounts)
        self.auth = auth
        self.tcp_only = tcp_only
        self.rtp_own_address = rtp_own_address
        self.media_dir = media_dir
        self.proc = None
        self.stalled = {}
        self.lock = threading.RLock()
        self.replies = {}
        self.reply_cv = threading.Condition()
        self.next_cmd = 1
        self.ready = None

    def config(self):
        cfg = {"address": self.address, "port": self.port, "media_dir": self.media_dir, "mounts": self.mounts,
               "tcp_only": self.tcp_only}
        if self.rtp_own_address:
            cfg["rtp_own_address"] = True
        if len(self.group) > 1:
            cfg["addresses"] = [s.address for s in self.group]
        if self.auth:
            cfg["auth"] = self.auth
        return cfg

    def start(self):
        with self.lock:
            if self.proc is not None and self.proc.poll() is None:
                return self.port
            ensure_media(self.media_dir, [m if isinstance(m, str) else m.get("media", "") for m in self.mounts.values()])
            child = os.path.join(HERE, "rtsp_server.py")
            self.ready = threading.Event()
            self.ready_info = None
            self.proc = subprocess.Popen(["/usr/bin/python3", child], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                         stderr=None, text=True, bufsize=1)
            self.proc.stdin.write(json.dumps(self.config()) + "\n")
            self.proc.stdin.flush()
            threading.Thread(target=self._read, args=(self.proc,), daemon=True).start()
            if not self.ready.wait(30) or self.ready_info is None:
                self.kill()
                raise RuntimeError("RTSP server did not start")
            if "error" in self.ready_info:
                self.kill()
                raise RuntimeError("RTSP server: %s" % self.ready_info["error"])
            self.port = self.ready_info["port"]
            self.ports = self.ready_info.get("ports") or [self.port]
            for path, value in self.stalled.items():
                self.command({"cmd": "stall", "path": path, "value": value})
            self.sim.log.write({"proto": "rtsp", "camera": self.site.index, "event": "server_start", "port": self.port,
                                "pid": self.proc.pid,
                                "start": now(), "end": now()})
            return self.port

    def _read(self, proc):
        for line in proc.stdout:
            try:
                ev = json.loads(line)
            except ValueError:
                continue
            kind = ev.pop("event", None)
            if kind in ("ready", "error"):
                if kind == "error":
                    ev["error"] = ev.get("error", "failed")
                self.ready_info = ev
                self.ready.set()
            elif kind == "reply":
                with self.reply_cv:
                    self.replies[ev.get("id")] = ev
                    self.reply_cv.notify_all()
            elif kind in ("rtsp", "rtsp_connect", "rtsp_close"):
                t = ev.pop("time", now())
                camera = self.site.index + int(ev.pop("server", 0))
                ev.update({"proto": "rtsp", "camera": camera, "event": kind, "start": t, "end": t})
                self.sim.log.write(ev)
        if not self.ready.is_set():
            self.ready.set()

    def alive(self):
        return self.proc is not None and self.proc.poll() is None

    def port_of(self, site):
        """The RTSP port of one of the sites this process serves."""
        i = site.index - self.site.index
        return self.ports[i] if 0 <= i < len(self.ports) else self.port

    def kill(self):
        with self.lock:
            proc, self.proc = self.proc, None
            if proc is None:
                return False
            if proc.poll() is None:
                os.kill(proc.pid, signal.SIGKILL)
            proc.wait(10)
            try:
                proc.stdin.close()
            except OSError:
                pass
            self.sim.log.write({"proto": "rtsp", "camera": self.site.index, "event": "server_kill", "pid": proc.pid,
                                "start": now(), "end": now()})
            return True

    def command(self, msg, timeout=10):
        with self.lock:
            if not self.alive():
                raise RuntimeError("RTSP server is not running")
            cid = self.next_cmd
            self.next_cmd += 1
            msg = dict(msg, id=cid)
            self.proc.stdin.write(json.dumps(msg) + "\n")
            self.proc.stdin.flush()
        deadline = now() + timeout
        with self.reply_cv:
            while cid not in self.replies:
                left = deadline - now()
                if left <= 0:
                    raise RuntimeError("RTSP server did not answer")
                self.reply_cv.wait(left)
            reply = self.replies.pop(cid)
        if not reply.get("ok"):
            raise RuntimeError(reply.get("error", "RTSP command failed"))
        return reply

    def set_media(self, path, media, audio=True, kick=False):
        self.mounts[path] = {"media": media, "audio": bool(audio)}
        if self.alive():
            return self.command({"cmd": "set_media", "path": path, "media": media, "audio": bool(audio), "kick": kick})
        return {}

    def stall(self, path, value):
        if path is None:
            self.stalled = {None: bool(value)}
        else:
            self.stalled[path] = bool(value)
        if self.alive():
            self.command({"cmd": "stall", "path": path, "value": bool(value)})

    def set_tcp_only(self, value):
        self.tcp_only = bool(value)
        if self.alive():
            self.command({"cmd": "tcp_only", "value": self.tcp_only})


_media_lock = threading.Lock()


def ensure_media(media_dir, clips=()):
    """Makes the standard clips and the named ones when any is missing."""
    needed = ["h264_640x360.mov", "h264_320x240.mov", "h264_160x120.mov", "h264_320x240.264", "h265_640x360.mov",
              "h265_320x240.mov", "mpeg4_320x240.mov", "mjpeg_320x240.mov", "jpeg_640x360/frame_15.jpg",
              "jpeg_320x240/frame_15.jpg"]
    extra = sorted({c for c in clips if re.fullmatch(r"(h264|h265|mpeg4)_\d+x\d+", c)})
    with _media_lock:
        if all(os.path.isfile(os.path.join(media_dir, n)) for n in needed + [c + ".mov" for c in extra]):
            return
        script = os.path.join(HERE, "media", "make_media.sh")
        subprocess.run(["bash", script, media_dir] + extra, check=True, stdout=subprocess.DEVNULL)


# --------------------------------------------------------------------------------------------
# The simulator
# --------------------------------------------------------------------------------------------
def make_certificate(addresses, directory):
    """A self-signed certificate naming every simulated camera's address."""
    cert = os.path.join(directory, "cert.pem")
    key = os.path.join(directory, "key.pem")
    names = []
    for address in addresses:
        try:
            ipaddress.ip_address(address)
            names.append("IP:%s" % address)
        except ValueError:
            names.append("DNS:%s" % address)
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                    "-keyout", key, "-out", cert, "-days", "7", "-subj", "/CN=%s" % addresses[0],
                    "-addext", "subjectAltName=%s" % ",".join(names)],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.chmod(key, 0o600)
    return cert, key


def mac_plus(mac, n):
    """The MAC address n further on, written in the same style."""
    digits = "".join(c for c in mac if c in "0123456789abcdefABCDEF")
    if len(digits) != 12 or n == 0:
        return mac
    value = (int(digits, 16) + n) % (1 << 48)
    text = "%012X" % value
    sep = ":" if ":" in mac else ("-" if "-" in mac else "")
    return sep.join(text[i:i + 2] for i in range(0, 12, 2))


# --------------------------------------------------------------------------------------------
# Pushed RTP
# --------------------------------------------------------------------------------------------
def h264_access_units(path):
    """The access units of an H.264 byte stream, each a list of NAL units (without start codes);
    a unit begins at each access unit delimiter."""
    with open(path, "rb") as f:
        data = f.read()
    starts = [m.end() for m in re.finditer(b"\x00\x00\x01", data)]
    nals = []
    for i, start in enumerate(starts):
        end = starts[i + 1] - 3 if i + 1 < len(starts) else len(data)
        nal = data[start:end]
        while nal.endswith(b"\x00"):  # the zero byte of the next four-byte start code
            nal = nal[:-1]
        if nal:
            nals.append(nal)
    units = []
    for nal in nals:
        if nal[0] & 0x1F == 9 or not units:
            units.append([])
        units[-1].append(nal)
    return units


def rtp_payloads(nal, mtu):
    """One NAL unit as RTP payloads: whole when it fits, else FU-A fragments."""
    if len(nal) <= mtu:
        return [nal]
    indicator = (nal[0] & 0xE0) | 28
    kind = nal[0] & 0x1F
    body = nal[1:]
    step = mtu - 2
    out = []
    for at in range(0, len(body), step):
        start = 0x80 if at == 0 else 0
        end = 0x40 if at + step >= len(body) else 0
        out.append(bytes([indicator, start | end | kind]) + body[at:at + step])
    return out


class RtpPusher:
    """A camera's pushed RTP stream: H.264 access units from a clip (delimiter first), single NAL
    units or FU-A fragments, the marker on a unit's last datagram, 90 kHz timestamps, from the
    camera's own address to the recorder's port, looping until stopped."""

    MTU = 1400
    RATE = 15

    def __init__(self, site, target, uid, clip):
        self.site = site
        self.target = target
        self.uid = uid
        self.clip = clip
        self.units = h264_access_units(clip)
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind((site.address, 0))
        self.done = threading.Event()
        self.lock = threading.Lock()
        self.strangers = []  # [socket, datagrams left to copy]
        self.datagrams = 0
        self.frames = 0
        self.thread = threading.Thread(target=self.run, name="rtp-%s:%d" % target, daemon=True)

    def start(self):
        self.thread.start()

    def stop(self):
        self.done.set()
        if self.thread.is_alive() and threading.current_thread() is not self.thread:
            self.thread.join(5)
        try:
            self.sock.close()
        except OSError:
            pass
        with self.lock:
            for s, _ in self.strangers:
                s.close()
            self.strangers = []

    def add_stranger(self, address, count):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind((address, 0))
        with self.lock:
            self.strangers.append([s, count])

    def _send(self, packet):
        with self.lock:
            for entry in self.strangers:
                if entry[1] > 0:
                    entry[1] -= 1
                    entry[0].sendto(packet, self.target)
            for s, _ in [e for e in self.strangers if e[1] <= 0]:
                s.close()
            self.strangers = [e for e in self.strangers if e[1] > 0]
        self.sock.sendto(packet, self.target)
        self.datagrams += 1

    def run(self):
        sim = self.site.sim
        seq = secrets.randbelow(1 << 16)
        ts = secrets.randbelow(1 << 32)
        ssrc = secrets.randbelow(1 << 32)
        interval = 1.0 / self.RATE
        next_t = now()
        i = 0
        try:
            while not self.done.is_set() and not sim.stopping.is_set():
                payloads = [p for nal in self.units[i % len(self.units)] for p in rtp_payloads(nal, self.MTU)]
                for k, payload in enumerate(payloads):
                    marker = 0x80 if k + 1 == len(payloads) else 0
                    self._send(struct.pack(">BBHII", 0x80, marker | 96, seq, ts, ssrc) + payload)
                    seq = (seq + 1) & 0xFFFF
                self.frames += 1
                ts = (ts + 90000 // self.RATE) & 0xFFFFFFFF
                i += 1
                next_t += interval
                delay = next_t - now()
                if delay > 0:
                    self.done.wait(delay)
        except OSError as e:
            sim.log.write({"proto": "rtp", "camera": self.site.index, "event": "push_error", "error": str(e),
                           "target": "%s:%d" % self.target, "start": now(), "end": now()})


class Site:
    """One simulated camera: its address, state, login, faults and servers."""

    def __init__(self, sim, index, address, args):
        self.sim = sim
        self.index = index
        self.address = address
        mounts = {}
        for text in args.mount or []:
            # PATH=CLIP, or PATH=CLIP,audio=CODEC for a stream whose audio is not G.711 mu-law.
            path, _, media = text.partition("=")
            clip, _, options = media.partition(",")
            if options.startswith("audio="):
                mounts[path] = {"media": clip, "audio_codec": options[len("audio="):]}
            else:
                mounts[path] = media
        self.camera = Camera(resolve_profile(args.profile), mac=None, model=args.model, mounts=mounts)
        self.camera.getinfo["MAC"] = mac_plus(args.mac or self.camera.mac, index)
        self.faults = Faults()
        for text in args.fault or []:
            self.faults.add(parse_fault_text(text))
        self.auth = Auth(args.auth, args.user, args.password, args.realm)
        self.rtsp = None
        self.alarm_seq = 0
        self.info = {"index": index, "address": address, "mac": self.camera.mac}
        self.media_dir = args.media_dir
        self.pushers = {}  # (address, port) -> RtpPusher
        self.push_lock = threading.Lock()
        self.camera.rtp_push = self.rtp_push

    def rtp_push(self, action, codec, port, uid, peer):
        """Starts or stops the RTP stream to peer:port (H.264 only)."""
        if not peer or not 0 < port < 65536:
            return
        key = (peer, port)
        with self.push_lock:
            old = self.pushers.pop(key, None)
        if old is not None:
            old.stop()
            self.sim.log.write({"proto": "rtp", "camera": self.index, "event": "push_stop", "target": "%s:%d" % key,
                                "uid": old.uid, "datagrams": old.datagrams, "frames": old.frames,
                                "start": now(), "end": now()})
        if action != "start" or codec != "h264":
            return
        clip = os.path.join(self.media_dir, "h264_320x240.264")
        pusher = RtpPusher(self, key, uid, clip)
        with self.push_lock:
            self.pushers[key] = pusher
        pusher.start()
        self.sim.log.write({"proto": "rtp", "camera": self.index, "event": "push_start", "target": "%s:%d" % key,
                            "uid": uid, "clip": os.path.basename(clip), "start": now(), "end": now()})

    def stop_pushers(self):
        with self.push_lock:
            pushers, self.pushers = list(self.pushers.values()), {}
        for p in pushers:
            p.stop()

    def follow_media(self, path, codec, width):
        """New sessions of the mount get the clip of that codec and width, when there is one."""
        rtsp = self.rtsp
        if rtsp is None:
            return
        prefix = "%s_%dx" % (codec, width)
        clips = sorted(f[:-len(".mov")] for f in os.listdir(rtsp.media_dir)
                       if f.startswith(prefix) and f.endswith(".mov"))
        if not clips:
            return
        current = self.camera.rtsp_mounts.get(path)
        audio = current.get("audio", True) if isinstance(current, dict) else True
        rtsp.set_media(path, clips[0], audio, False)
        self.camera.rtsp_mounts[path] = {"media": clips[0], "audio": audio}
        self.sim.log.write({"proto": "rtsp", "camera": self.index, "event": "media_follow", "path": path,
                            "media": clips[0], "start": now(), "end": now()})


class Simulator:
    def __init__(self, args):
        self.args = args
        self.stopping = threading.Event()
        self.log = RequestLog(args.log)
        self._conn_lock = threading.Lock()
        self._conn = 0
        self.servers = []
        self.tmpdir = None
        self.cert = None
        base = ipaddress.ip_address(args.address)
        self.sites = []
        for i in range(args.count):
            addr = str(base + i)
            if not ipaddress.ip_address(addr).is_loopback:
                raise ValueError("address %s is not a loopback address" % addr)
            self.sites.append(Site(self, i, addr, args))
        self.info = {}

    def next_conn_id(self):
        with self._conn_lock:
            self._conn += 1
            return self._conn

    def _serve(self, server, name):
        t = threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.5}, name=name, daemon=True)
        t.start()
        self.servers.append(server)

    def start(self):
        a = self.args
        ensure_media(a.media_dir)
        first = self.sites[0].camera
        self.info = {"event": "ready", "pid": os.getpid(), "address": a.address, "profile": first.name,
                     "model": first.model, "mac": first.mac, "log": a.log, "count": len(self.sites)}
        ctx = None
        if a.https_port >= 0:
            if a.cert and a.key:
                self.cert, key = a.cert, a.key
            else:
                self.tmpdir = tempfile.mkdtemp(prefix="camsim-")
                self.cert, key = make_certificate([s.address for s in self.sites], self.tmpdir)
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            ctx.load_cert_chain(self.cert, key)
            self.info["cert"] = self.cert
        for site in self.sites:
            if a.http_port >= 0:
                srv = CgiServer(site, site.address, a.http_port, "http")
                site.info["http_port"] = srv.server_address[1]
                self._serve(srv, "http-%d" % site.index)
            if ctx is not None:
                srv = CgiServer(site, site.address, a.https_port, "https", ctx)
                site.info["https_port"] = srv.server_address[1]
                self._serve(srv, "https-%d" % site.index)
            if a.rtsp_port >= 0 and site.camera.rtsp_mounts:
                auth = None
                if a.rtsp_auth != "none":
                    auth = {"user": a.user, "password": a.password, "realm": a.realm, "basic": a.rtsp_auth == "both"}
                if a.rtsp_shared and site.index > 0:
                    site.rtsp = self.sites[0].rtsp  # started with the first camera's
                else:
                    group = self.sites if a.rtsp_shared else None
                    site.rtsp = RtspSupervisor(site, site.address, a.rtsp_port, site.camera.rtsp_mounts, auth,
                                               a.rtsp_tcp_only, a.media_dir, a.rtp_own_address, group)
                    site.rtsp.start()
                site.info["rtsp_port"] = site.rtsp.port_of(site)
                site.info["rtsp_pid"] = site.rtsp.proc.pid
                site.camera.media_follow = site.follow_media
        if a.control_port >= 0:
            srv = ControlServer(self, a.address, a.control_port)
            self.info["control_port"] = srv.server_address[1]
            self._serve(srv, "control")
        for k in ("http_port", "https_port", "rtsp_port", "rtsp_pid"):
            if k in self.sites[0].info:
                self.info[k] = self.sites[0].info[k]
        if len(self.sites) > 1:
            self.info["cameras"] = [s.info for s in self.sites]
        line = json.dumps(self.info, sort_keys=True)
        print(line, flush=True)
        if a.ready_file:
            tmp = a.ready_file + ".tmp"
            with open(tmp, "w") as f:
                f.write(line + "\n")
            os.replace(tmp, a.ready_file)

    def stop(self):
        if self.stopping.is_set():
            return
        self.stopping.set()
        # Each serve loop takes up to its poll interval to notice; stop them all at once.
        stoppers = [threading.Thread(target=srv.shutdown, daemon=True) for srv in self.servers]
        for t in stoppers:
            t.start()
        for t in stoppers:
            t.join(5)
        for srv in self.servers:
            srv.server_close()
        for site in self.sites:
            site.stop_pushers()
            if site.rtsp and site.rtsp.site is site:
                site.rtsp.kill()
        if self.tmpdir:
            shutil.rmtree(self.tmpdir, ignore_errors=True)
        self.log.close()

    # -- alarms --------------------------------------------------------------------------------
    def send_alarm(self, site, msg):
        cam = site.camera
        target = cam.alarm_target
        host = msg.get("host") or self.args.alarm_host or target.get("host") or "127.0.0.1"
        port = int(msg.get("port") or self.args.alarm_port or target.get("port") or 1818)
        kind = msg.get("kind", "motion")
        with cam.lock:
            site.alarm_seq = (site.alarm_seq + 1) & 0xFFFF
            seq = int(msg.get("sequence", site.alarm_seq))
        mac = msg.get("mac", True)
        if mac is True:
            mac = cam.mac or None
        elif mac is False:
            mac = None
        when = msg.get("time")
        if when is not None and not isinstance(when, (list, tuple)):
            when = time.gmtime(int(when))
        data = alarm.build_message(kind, sender=msg.get("sender", site.address), sequence=seq, when=when,
                                   channel=int(msg.get("channel", 0)), number=int(msg.get("number", 1)), mac=mac,
                                   message_ids=msg.get("message_ids"), rule=msg.get("rule"), text=msg.get("text"),
                                   type_byte=msg.get("type_byte"), raw=msg.get("raw"))
        if msg.get("pad"):
            data += b"\0" * int(msg["pad"])
        if msg.get("truncate") is not None:
            data = data[:int(msg["truncate"])]
        start = now()
        entry = {"proto": "alarm", "camera": site.index, "event": "send", "kind": kind, "host": host, "port": port,
                 "bytes": len(data), "hex": data.hex(), "sequence": seq, "start": start}
        try:
            sent = alarm.send_message(data, host, port, source=msg.get("source", site.address),
                                      chunks=msg.get("chunks"), chunk_delay=float(msg.get("chunk_delay_ms", 50)) / 1000,
                                      hold=float(msg.get("hold_ms", 0)) / 1000)
            entry.update(ok=True, sent=sent)
        except (OSError, ValueError) as e:
            entry.update(ok=False, error=str(e))
        entry["end"] = now()
        self.log.write(entry)
        if not entry["ok"]:
            raise RuntimeError(entry["error"])
        return {"bytes": len(data), "hex": data.hex(), "host": host, "port": port, "sequence": seq}

    # -- control commands ----------------------------------------------------------------------
    def targets(self, msg):
        which = msg.get("camera", 0)
        if which == "all":
            return list(self.sites)
        try:
            return [self.sites[int(which)]]
        except (ValueError, IndexError):
            raise ValueError("no camera %r (have 0..%d)" % (which, len(self.sites) - 1))

    def site_status(self, site):
        out = {"info": site.info, "faults": site.faults.list(), "camera": site.camera.snapshot(),
               "auth": {"mode": site.auth.mode, "user": site.auth.user}}
        with site.push_lock:
            out["rtp_push"] = [{"target": "%s:%d" % k, "uid": p.uid, "datagrams": p.datagrams, "frames": p.frames}
                               for k, p in site.pushers.items()]
        if site.rtsp:
            out["rtsp"] = {"alive": site.rtsp.alive(), "port": site.rtsp.port_of(site), "mounts": site.rtsp.mounts,
                           "tcp_only": site.rtsp.tcp_only}
        return out

    def control(self, msg):
        cmd = msg.get("cmd")
        if cmd == "status":
            out = {"info": self.info}
            if msg.get("camera") is None and len(self.sites) > 1:
                out["cameras"] = [self.site_status(s) for s in self.sites]
            else:
                out.update(self.site_status(self.targets(msg)[0]))
            return out
        if cmd == "mark":
            self.log.write({"proto": "mark", "text": msg.get("text", ""), "start": now(), "end": now()})
            return {}
        if cmd == "quit":
            threading.Thread(target=lambda: (time.sleep(0.1), os.kill(os.getpid(), signal.SIGTERM)), daemon=True).start()
            return {}
        results = [self.site_control(site, cmd, msg) for site in self.targets(msg)]
        return results[0] if len(results) == 1 else {"results": results}

    def site_control(self, site, cmd, msg):
        cam = site.camera
        if cmd == "fault":
            desc = {k: v for k, v in msg.items() if k not in ("cmd", "camera")}
            return {"id": site.faults.add(desc)}
        if cmd == "clear_faults":
            return {"removed": site.faults.clear(msg.get("id"))}
        if cmd == "credentials":
            site.auth.set(user=msg.get("user"), password=msg.get("password"))
            return {}
        if cmd == "auth_mode":
            site.auth.set(mode=msg.get("mode"))
            return {}
        if cmd == "set":
            cam.set_fields(msg)
            return {}
        if cmd == "answer":
            path = msg["path"].lstrip("/")
            with cam.lock:
                if msg.get("clear"):
                    cam.answers.pop(path, None)
                else:
                    cam.answers[path] = {k: msg[k] for k in ("status", "content_type", "body") if k in msg}
            return {}
        if cmd == "alarm":
            return self.send_alarm(site, msg)
        if cmd == "jpeg_stream":
            return self.set_jpeg_stream(cam, msg)
        if cmd == "rtp_stranger":
            # The next datagrams of every pushed stream also go out from another (loopback) address.
            address = msg.get("address", "")
            if not ipaddress.ip_address(address).is_loopback:
                raise ValueError("address %s is not a loopback address" % address)
            count = int(msg.get("count", 5))
            with site.push_lock:
                pushers = list(site.pushers.values())
            for p in pushers:
                p.add_stranger(address, count)
            self.log.write({"proto": "rtp", "camera": site.index, "event": "stranger", "address": address,
                            "count": count, "streams": len(pushers), "start": now(), "end": now()})
            return {"streams": len(pushers)}
        if cmd in ("rtsp_kill", "rtsp_start", "rtsp_restart", "rtsp_media", "rtsp_kick", "rtsp_tcp_only",
                   "rtsp_stall"):
            rtsp = site.rtsp
            if rtsp is None:
                raise RuntimeError("camera %d serves no RTSP" % site.index)
            if cmd == "rtsp_kill":
                return {"killed": rtsp.kill()}
            if cmd == "rtsp_start":
                rtsp.start()
                return {"port": rtsp.port_of(site), "pid": rtsp.proc.pid}
            if cmd == "rtsp_restart":
                rtsp.kill()
                rtsp.start()
                return {"port": rtsp.port_of(site), "pid": rtsp.proc.pid}
            if cmd == "rtsp_media":
                rtsp.set_media(msg["path"], msg["media"], msg.get("audio", True), msg.get("kick", False))
                cam.rtsp_mounts[msg["path"]] = {"media": msg["media"], "audio": msg.get("audio", True)}
                return {}
            if cmd == "rtsp_kick":
                rtsp.command({"cmd": "kick"})
                return {}
            if cmd == "rtsp_stall":
                rtsp.stall(msg.get("path"), msg.get("value", True))
                return {}
            rtsp.set_tcp_only(msg.get("value", True))
            return {}
        raise ValueError("unknown command %r" % cmd)

    JPEG_FAULTS = ("zero_length", "huge_length", "over_buffer", "no_length", "truncated")

    def set_jpeg_stream(self, cam, msg):
        with cam.lock:
            state = cam.jpeg_stream
            if "width" in msg:
                state["width"] = int(msg["width"]) if msg["width"] else None
            if "chunking" in msg:
                if msg["chunking"] not in ("whole", "split", "pairs"):
                    raise ValueError("chunking is whole, split or pairs")
                state["chunking"] = msg["chunking"]
            if "fault" in msg:
                if msg["fault"] not in self.JPEG_FAULTS:
                    raise ValueError("fault is one of %s" % ", ".join(self.JPEG_FAULTS))
                for _ in range(int(msg.get("count", 1))):
                    state["faults"].append({"kind": msg["fault"], "truncate": int(msg.get("truncate", 25))})
            return {"jpeg_stream": {"width": state["width"], "chunking": state["chunking"],
                                    "faults": len(state["faults"])}}

    def control_reply(self, msg):
        try:
            result = self.control(msg)
            return dict(result, ok=True)
        except Exception as e:  # any failure goes back to the caller as text
            return {"ok": False, "error": "%s: %s" % (type(e).__name__, e)}


class ControlHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def _reply(self, obj, status=200):
        data = (json.dumps(obj, sort_keys=True) + "\n").encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        parts = urllib.parse.urlsplit(self.path)
        msg = dict(urllib.parse.parse_qsl(parts.query))
        if parts.path.strip("/") in ("status", ""):
            msg.setdefault("cmd", "status")
        elif parts.path.strip("/") != "control":
            return self._reply({"ok": False, "error": "not found"}, 404)
        self._reply(self.server.sim.control_reply(msg))

    def do_POST(self):
        n = int(self.headers.get("Content-Length") or 0)
        if n > MAX_BODY:
            return self._reply({"ok": False, "error": "too large"}, 413)
        try:
            msg = json.loads(self.rfile.read(n) or b"{}")
            if not isinstance(msg, dict):
                raise ValueError("a JSON object is needed")
        except ValueError as e:
            return self._reply({"ok": False, "error": str(e)}, 400)
        self._reply(self.server.sim.control_reply(msg))


class ControlServer(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    block_on_close = False
    allow_reuse_address = True

    def __init__(self, sim, address, port):
        self.sim = sim
        super().__init__((address, port), ControlHandler)

    def server_bind(self):
        socketserver.TCPServer.server_bind(self)
        self.server_name = self.server_address[0]
        self.server_port = self.server_address[1]


def resolve_profile(name):
    if os.path.isfile(name):
        return name
    path = os.path.join(PROFILE_DIR, name + ".json")
    if os.path.isfile(path):
        return path
    raise SystemExit("camsim: no profile %r (have: %s)" % (
        name, ", ".join(sorted(f[:-5] for f in os.listdir(PROFILE_DIR) if f.endswith(".json")))))


def parse_args(argv):
    ap = argparse.ArgumentParser(description="Camera simulator on a loopback address.")
    ap.add_argument("--profile", default="single_h264", help="profile name in profiles/ or a JSON file")
    ap.add_argument("--address", default="127.0.0.1", help="loopback address to bind (127.x.y.z)")
    ap.add_argument("--http-port", type=int, default=80, help="0 picks a free port, -1 disables")
    ap.add_argument("--https-port", type=int, default=443, help="0 picks a free port, -1 disables")
    ap.add_argument("--rtsp-port", type=int, default=554, help="0 picks a free port, -1 disables")
    ap.add_argument("--control-port", type=int, default=0, help="0 picks a free port, -1 disables")
    ap.add_argument("--user", default="admin")
    ap.add_argument("--password", default="90807")
    ap.add_argument("--realm", default="camsim")
    ap.add_argument("--auth", choices=("both", "digest", "basic", "none"), default="both",
                    help="logins the CGI interface offers")
    ap.add_argument("--rtsp-auth", choices=("digest", "both", "none"), default="digest")
    ap.add_argument("--rtsp-tcp-only", action="store_true", help="refuse UDP transports (461)")
    ap.add_argument("--rtsp-shared", action="store_true",
                    help="with --count, one RTSP server process serves every camera, each on its own address")
    ap.add_argument("--rtp-own-address", action="store_true",
                    help="send UDP media from the camera's own address (default: the address the system picks)")
    ap.add_argument("--count", type=int, default=1,
                    help="simulate N cameras on consecutive addresses from --address (MACs counted up)")
    ap.add_argument("--mount", action="append",
                    help="PATH=CLIP[,audio=pcmu|pcma|l16|g726|aac]: serve another clip at an RTSP path (repeatable)")
    ap.add_argument("--mac", help="MAC address answered by getinfo")
    ap.add_argument("--model", help="model name answered by getinfo")
    ap.add_argument("--fault", action="append", help="fault rule, e.g. kind=delay,path=*,ms=1000 (repeatable)")
    ap.add_argument("--log", help="request log (JSON lines)")
    ap.add_argument("--ready-file", help="write the ready line (JSON) to this file")
    ap.add_argument("--cert", help="TLS certificate (default: a new self-signed one)")
    ap.add_argument("--key", help="TLS key for --cert")
    ap.add_argument("--alarm-host", help="alarm server address (default: the one the recorder registered)")
    ap.add_argument("--alarm-port", type=int, help="alarm server port (default: registered, else 1818)")
    ap.add_argument("--media-dir", default=MEDIA_DIR)
    ap.add_argument("--stdin-control", action="store_true",
                    help="also read control commands as JSON lines on stdin; end of input stops the simulator")
    ap.add_argument("--selftest", action="store_true", help="run the self-test and exit")
    args = ap.parse_args(argv)
    try:
        if not ipaddress.ip_address(args.address).is_loopback:
            ap.error("--address must be a loopback address")
    except ValueError:
        ap.error("--address must be an IP address")
    if not 1 <= args.count <= 1024:
        ap.error("--count must be 1 to 1024")
    return args


def main(argv=None):
    args = parse_args(sys.argv[1:] if argv is None else argv)
    if args.selftest:
        test = os.path.join(HERE, "..", "..", "tests", "camsim", "selftest.py")
        os.execv("/usr/bin/python3", ["/usr/bin/python3", os.path.abspath(test)])
    try:
        sim = Simulator(args)
    except (ValueError, OSError) as e:
        print(json.dumps({"event": "error", "error": str(e)}), flush=True)
        return 1
    done = threading.Event()

    def on_signal(signum, frame):
        done.set()

    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGINT, on_signal)
    try:
        sim.start()
    except Exception as e:
        sim.stop()
        print(json.dumps({"event": "error", "error": str(e)}), flush=True)
        return 1
    if args.stdin_control:
        def read_stdin():
            for line in sys.stdin:
                line = line.strip()
                if not line:
                    continue
                try:
                    msg = json.loads(line)
                except ValueError as e:
                    print(json.dumps({"ok": False, "error": str(e)}), flush=True)
                    continue
                print(json.dumps(sim.control_reply(msg), sort_keys=True), flush=True)
            done.set()  # whoever drives us through stdin has gone
        threading.Thread(target=read_stdin, daemon=True).start()
    while not done.wait(0.5):
        pass
    sim.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
