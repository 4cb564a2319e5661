#!/usr/bin/python3
"""RTSP side of the camera simulator: GStreamer's RTSP server serving pre-encoded clips in a loop.

Started by camsim.py as a child process, so that killing and restarting the RTSP server is a real
process death. The configuration comes as the first JSON line on stdin, commands as the lines after it;
events leave as JSON lines on stdout (camsim.py copies them into the request log). With "addresses"
in the configuration one process serves a server on each of them (the same mounts and login); its
events then carry "server", the address's position in the list, and commands act on every server.

Commands: {"cmd": "set_media", "path": P, "media": NAME, "audio": bool, "audio_codec": C, "kick": bool}
          {"cmd": "kick"}                 close every client connection
          {"cmd": "tcp_only", "value": bool}
          {"cmd": "stall", "path": P or absent for all, "value": bool}   stop/resume sending
          {"cmd": "status"}
"""
import json
import os
import sys
import threading
import time

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstRtspServer", "1.0")
gi.require_version("GstRtsp", "1.0")
gi.require_version("GstPbutils", "1.0")
from gi.repository import GLib, Gst, GstPbutils, GstRtsp, GstRtspServer  # noqa: E402

_out_lock = threading.Lock()


def emit(event, **fields):
    fields["event"] = event
    fields.setdefault("time", time.time())
    line = json.dumps(fields, sort_keys=True)
    with _out_lock:
        sys.stdout.write(line + "\n")
        sys.stdout.flush()


def mount_key(path):
    """The server drops a trailing "/" from request paths before it looks up the mount point, so
    "/MediaInput/h264/" is served by the mount "/MediaInput/h264" (and its SETUP URLs
    "/MediaInput/h264/stream=0" find it too)."""
    while len(path) > 1 and path.endswith("/"):
        path = path[:-1]
    return path if path.startswith("/") else "/" + path


class MediaInfo:
    """What a clip holds, probed once per file."""

    _cache = {}

    @classmethod
    def probe(cls, filename):
        if filename in cls._cache:
            return cls._cache[filename]
        info = {"video": None, "audio": False, "width": 0, "height": 0}
        disc = GstPbutils.Discoverer.new(5 * Gst.SECOND)
        res = disc.discover_uri(Gst.filename_to_uri(filename))
        for s in res.get_video_streams():
            caps = s.get_caps().get_structure(0).get_name()
            info["video"] = caps
            info["width"], info["height"] = s.get_width(), s.get_height()
        info["audio"] = len(res.get_audio_streams()) > 0
        cls._cache[filename] = info
        return info


# The clips carry G.711 mu-law at 8 kHz; other codecs are made from it as the stream plays.
AUDIO_CHAINS = {
    "pcmu": "rtppcmupay name=pay1 pt=0 min-ptime={ptime} max-ptime={ptime}",
    "pcma": "mulawdec ! audioconvert ! alawenc ! rtppcmapay name=pay1 pt=8 min-ptime={ptime} max-ptime={ptime}",
    "l16": ("mulawdec ! audioconvert ! audio/x-raw,format=S16BE ! rtpL16pay name=pay1 pt=97 min-ptime={ptime}"
            " max-ptime={ptime}"),
    "g726": ("mulawdec ! audioconvert ! avenc_g726 bitrate=32000 ! rtpg726pay name=pay1 pt=98 min-ptime={ptime}"
             " max-ptime={ptime}"),
    "aac": "mulawdec ! audioconvert ! avenc_aac bitrate=32000 ! aacparse ! rtpmp4gpay name=pay1 pt=99",
}


class Looper:
    """Plays a clip forever inside one media pipeline: the end of the file is hidden from the
    payloaders, the demuxer is sent back to the start and the pads are shifted by the clip's length,
    so RTP timestamps and pacing run on without a jump."""

    def __init__(self, media, looper_set):
        self.media = media
        self.looper_set = looper_set
        self.bin = media.get_element()
        self.demux = self.bin.get_by_name("d")
        self.lock = threading.Lock()
        self.pads = []
        self.segments = {}
        self.ends = {}
        self.eos = set()
        self.offset = 0
        self.looping = False
        i = 0
        while True:
            q = self.bin.get_by_name("q%d" % i)
            if q is None:
                break
            pad = q.get_static_pad("sink")
            pad.add_probe(Gst.PadProbeType.EVENT_DOWNSTREAM | Gst.PadProbeType.EVENT_FLUSH |
                          Gst.PadProbeType.BUFFER, self._probe, i)
            self.pads.append(pad)
            i += 1
        media.connect("unprepared", self._gone)

    def _gone(self, media):
        self.looper_set.discard(self)

    def _probe(self, pad, info, idx):
        if info.type & Gst.PadProbeType.BUFFER:
            buf = info.get_buffer()
            ts = buf.pts if buf.pts != Gst.CLOCK_TIME_NONE else buf.dts
            seg = self.segments.get(idx)
            if ts != Gst.CLOCK_TIME_NONE and seg is not None:
                rt = seg.to_running_time(Gst.Format.TIME, ts)
                if rt != Gst.CLOCK_TIME_NONE and rt >= 0:
                    dur = buf.duration if buf.duration != Gst.CLOCK_TIME_NONE else 0
                    with self.lock:
                        self.ends[idx] = max(self.ends.get(idx, 0), rt + dur)
            return Gst.PadProbeReturn.OK
        ev = info.get_event()
        if ev.type in (Gst.EventType.FLUSH_START, Gst.EventType.FLUSH_STOP):
            # Our own rewind must not reset the running time downstream.
            return Gst.PadProbeReturn.DROP if self.looping else Gst.PadProbeReturn.OK
        if ev.type == Gst.EventType.SEGMENT:
            self.segments[idx] = ev.parse_segment()
            return Gst.PadProbeReturn.OK
        if ev.type == Gst.EventType.EOS:
            with self.lock:
                self.eos.add(idx)
                done = len(self.eos) == len(self.pads)
            if done:
                GLib.idle_add(self._rewind)
            return Gst.PadProbeReturn.DROP
        return Gst.PadProbeReturn.OK

    def _rewind(self):
        if self not in self.looper_set:
            return False
        with self.lock:
            # The ends are running times with the pads' offset already in them: the next pass
            # starts where this one ended, not that far beyond it (which would stall the stream
            # for longer after every pass).
            end = max(self.ends.values()) if self.ends else self.offset + Gst.SECOND
            self.ends = {}
            self.offset = max(end, self.offset + Gst.SECOND // 10)
            self.looping = True
            for p in self.pads:
                p.set_offset(self.offset)
        self.demux.seek_simple(Gst.Format.TIME, Gst.SeekFlags.FLUSH, 0)
        with self.lock:
            self.eos = set()
        return False


class RtspSide:
    def __init__(self, cfg, index=None):
        self.cfg = cfg
        self.index = index  # the position among the process's servers (None when it has one)
        self.media_dir = cfg["media_dir"]
        self.tcp_only = bool(cfg.get("tcp_only"))
        self.audio_samples = int(cfg.get("audio_samples", 320))
        self.loopers = set()
        self.stalled = set()
        self.factories = {}
        self.mounts_cfg = {}
        self.client_ids = {}
        self.next_client = 1
        self.server = GstRtspServer.RTSPServer()
        self.server.set_address(cfg.get("address", "127.0.0.1"))
        self.server.set_service(str(int(cfg.get("port", 0))))
        auth_cfg = cfg.get("auth")
        self.permissions = None
        if auth_cfg:
            auth = GstRtspServer.RTSPAuth()
            methods = GstRtsp.RTSPAuthMethod.DIGEST
            if auth_cfg.get("basic"):
                methods |= GstRtsp.RTSPAuthMethod.BASIC
            auth.set_supported_methods(methods)
            auth.set_realm(auth_cfg.get("realm", "camsim"))
            token = GstRtspServer.RTSPToken()
            token.set_string("media.factory.role", "viewer")
            auth.add_digest(auth_cfg["user"], auth_cfg["password"], token)
            if auth_cfg.get("basic"):
                auth.add_basic(GstRtspServer.RTSPAuth.make_basic(auth_cfg["user"], auth_cfg["password"]),
                               token)
            self.server.set_auth(auth)
            self.permissions = GstRtspServer.RTSPPermissions()
            self.permissions.add_permission_for_role("viewer", "media.factory.access", True)
            self.permissions.add_permission_for_role("viewer", "media.factory.construct", True)
        for path, desc in cfg.get("mounts", {}).items():
            self.set_media(path, desc)
        self.server.connect("client-connected", self._client_connected)

    # -- media ---------------------------------------------------------------------------------
    def launch_for(self, desc):
        name = desc["media"]
        filename = os.path.join(self.media_dir, name + ".mov")
        if not os.path.isfile(filename):
            raise ValueError("no media file %s" % filename)
        info = MediaInfo.probe(filename)
        video = info["video"] or ""
        if video == "video/x-h264":
            chain = "h264parse ! rtph264pay name=pay0 pt=96 config-interval=-1"
        elif video == "video/x-h265":
            chain = "h265parse ! rtph265pay name=pay0 pt=96 config-interval=-1"
        elif video == "video/mpeg":
            chain = "mpeg4videoparse config-interval=-1 ! rtpmp4vpay name=pay0 pt=96 config-interval=-1"
        elif video == "image/jpeg":
            chain = "jpegparse ! rtpjpegpay name=pay0 pt=26"
        else:
            raise ValueError("unsupported video in %s: %s" % (filename, video))
        # The valves let a stalled camera stop sending while its sessions stay up; the clocks ahead of
        # them keep the file at the pace of the clock while nothing reaches the sinks.
        launch = ("( filesrc location=\"%s\" ! qtdemux name=d d.video_0 ! queue name=q0 ! clocksync ! valve name=v0 ! %s"
                  % (filename, chain))
        with_audio = info["audio"] and desc.get("audio", True)
        if with_audio:
            ptime = self.audio_samples * Gst.SECOND // 8000
            codec = desc.get("audio_codec", "pcmu")
            if codec not in AUDIO_CHAINS:
                raise ValueError("unsupported audio codec %s" % codec)
            launch += (" d.audio_0 ! queue name=q1 ! clocksync ! valve name=v1 ! "
                       + AUDIO_CHAINS[codec].format(ptime=ptime))
        launch += " )"
        return launch, info, with_audio

    def set_media(self, path, desc):
        if isinstance(desc, str):
            desc = {"media": desc}
        key = mount_key(path)
        launch, info, with_audio = self.launch_for(desc)
        factory = GstRtspServer.RTSPMediaFactory()
        factory.set_launch(launch)
        factory.set_shared(False)
        factory.set_eos_shutdown(False)
        if self.tcp_only:
            factory.set_protocols(GstRtsp.RTSPLowerTrans.TCP)
        if self.permissions is not None:
            factory.set_permissions(self.permissions)
        if self.cfg.get("rtp_own_address"):
            # UDP media leaves from the camera's own address, as a real camera's does; without a
            # pool the server binds the wildcard address and the system picks 127.0.0.1. The ports
            # stay below the ephemeral range, clear of the client sockets on the same machine.
            pool = GstRtspServer.RTSPAddressPool()
            address = self.cfg.get("address", "127.0.0.1")
            pool.add_range(address, address, 20000, 32000, 0)
            factory.set_address_pool(pool)
        factory.connect("media-configure", self._media_configure, key)
        mounts = self.server.get_mount_points()
        if key in self.factories:
            mounts.remove_factory(key)
        mounts.add_factory(key, factory)
        self.factories[key] = factory
        self.mounts_cfg[key] = {"path": path, "media": desc["media"], "audio": with_audio,
                                "audio_codec": desc.get("audio_codec", "pcmu") if with_audio else None,
                                "width": info["width"], "height": info["height"], "video": info["video"]}

    def _media_configure(self, factory, media, key):
        looper = Looper(media, self.loopers)
        looper.key = key
        self.loopers.add(looper)
        if key in self.stalled:
            # A stalled camera still describes its stream, which needs the first buffers: the
            # valves close once the media is prepared, so nothing after them is sent.
            media.connect("prepared", lambda m: self._set_valves(looper, looper.key in self.stalled))
        else:
            self._set_valves(looper, False)

    @staticmethod
    def _set_valves(looper, drop):
        for i in range(len(looper.pads)):
            valve = looper.bin.get_by_name("v%d" % i)
            if valve is not None:
                valve.set_property("drop", bool(drop))

    def stall(self, path, value):
        keys = [mount_key(path)] if path else list(self.factories)
        for key in keys:
            if value:
                self.stalled.add(key)
            else:
                self.stalled.discard(key)
        for looper in list(self.loopers):
            if looper.key in keys:
                self._set_valves(looper, value)

    def set_tcp_only(self, value):
        self.tcp_only = bool(value)
        for f in self.factories.values():
            f.set_protocols(GstRtsp.RTSPLowerTrans.TCP if self.tcp_only else
                            GstRtsp.RTSPLowerTrans.TCP | GstRtsp.RTSPLowerTrans.UDP |
                            GstRtsp.RTSPLowerTrans.UDP_MCAST)

    def kick(self):
        def drop(server, client, *unused):
            return GstRtspServer.RTSPFilterResult.REMOVE
        self.server.client_filter(drop, None)

    # -- logging -------------------------------------------------------------------------------
    def emit(self, event, **fields):
        if self.index is not None:
            fields["server"] = self.index
        emit(event, **fields)

    def _client_connected(self, server, client):
        cid = self.next_client
        self.next_client += 1
        conn = client.get_connection()
        peer = "%s" % (conn.get_ip() if conn is not None else "")
        self.emit("rtsp_connect", client=cid, peer=peer)
        for method in ("options", "describe", "setup", "play", "pause", "teardown",
                       "get-parameter", "set-parameter", "announce", "record"):
            client.connect(method + "-request", self._request, cid, method)
        client.connect("closed", lambda c: self.emit("rtsp_close", client=cid))

    def _request(self, client, ctx, cid, method):
        uri = ""
        path = ""
        try:
            # The request line as the client wrote it: the server's parsed URL has lost a
            # trailing "/".
            res, _, raw, _ = ctx.request.parse_request()
            if res == GstRtsp.RTSPResult.OK:
                uri = raw
            if ctx.uri is not None:
                path = ctx.uri.abspath
                if not uri:
                    uri = ctx.uri.get_request_uri()
        except Exception:  # a request without a usable URL is still logged
            pass
        transport = None
        if method == "setup":
            res, value = ctx.request.get_header(GstRtsp.RTSPHeaderField.TRANSPORT, 0)
            if res == GstRtsp.RTSPResult.OK:
                transport = value
        self.emit("rtsp", client=cid, method=method.upper().replace("-", "_"), uri=uri, path=path, transport=transport)

    # -- commands ------------------------------------------------------------------------------
    def apply(self, msg):
        cmd = msg.get("cmd")
        if cmd == "set_media":
            self.set_media(msg["path"], {"media": msg["media"], "audio": msg.get("audio", True),
                                         "audio_codec": msg.get("audio_codec", "pcmu")})
            if msg.get("kick"):
                self.kick()
        elif cmd == "kick":
            self.kick()
        elif cmd == "tcp_only":
            self.set_tcp_only(msg.get("value", True))
        elif cmd == "stall":
            self.stall(msg.get("path"), msg.get("value", True))
        elif cmd == "status":
            pass
        else:
            raise ValueError("unknown command %r" % cmd)


def command(sides, msg):
    cmd = msg.get("cmd")
    try:
        for side in sides:
            side.apply(msg)
        first = sides[0]
        emit("reply", ok=True, cmd=cmd, id=msg.get("id"), mounts=list(first.mounts_cfg.values()),
             tcp_only=first.tcp_only, stalled=sorted(first.stalled))
    except Exception as e:  # a bad command must not stop the server
        emit("reply", ok=False, cmd=cmd, id=msg.get("id"), error=str(e))
    return False


def main():
    # The configuration is the first line on stdin, so the login never shows in the process list.
    cfg = json.loads(sys.stdin.readline())
    Gst.init(None)
    addresses = cfg.get("addresses")
    sides = []
    for i, address in enumerate(addresses or [cfg.get("address", "127.0.0.1")]):
        one = dict(cfg, address=address)
        one.pop("addresses", None)
        side = RtspSide(one, i if addresses else None)
        if side.server.attach(None) == 0:
            emit("error", error="cannot listen on %s:%s" % (address, cfg.get("port")))
            sys.exit(2)
        sides.append(side)
    ports = [s.server.get_bound_port() for s in sides]
    emit("ready", port=ports[0], ports=ports, mounts=list(sides[0].mounts_cfg.values()))
    loop = GLib.MainLoop()

    def read_commands():
        for line in sys.stdin:
            line = line.strip()
            if not line:
                continue
            try:
                msg = json.loads(line)
            except ValueError:
                emit("reply", ok=False, error="bad json")
                continue
            GLib.idle_add(command, sides, msg)
        GLib.idle_add(loop.quit)  # parent gone: stop

    threading.Thread(target=read_commands, daemon=True).start()
    loop.run()


if __name__ == "__main__":
    main()
