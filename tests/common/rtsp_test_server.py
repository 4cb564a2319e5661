#!/usr/bin/python3
"""RTSP server for the tests and benchmarks: GStreamer's RTSP server on a loopback address.

Serves either one pre-encoded QuickTime clip (--media: H.264 video, and G.711 mu-law audio when the
clip has it) at one or more mounts, or the fixed set of codec mounts (--h264 and --h265, Matroska):

    /h264pcmu   H.264 video with G.711 mu-law audio (the PCM audio of --h264 encoded)
    /h265       H.265 video
    /pcma       G.711 A-law audio (the audio of --h264)
    /l16        L16 audio (the audio of --h264)

Prints "PORT <n>" once it listens, then, flushed per line on stdout:

    REQ <client> <METHOD> auth=<0|1> session=<id|-> uri=<url> transport=<value|->
                             a request that passed the login check (every request with --log-refused)
    CHALLENGE <client>       a 401 with a login challenge
    CONNECT <client> <peer>, CLOSE <client>
    EXPIRED <n>              sessions timed out; "EXPIRED 1 <id>" for one dropped by --request-timeout
    RTCP <mount> <packet type> <sender SSRC>
                             every RTCP packet a client sends (with --rtcp-interval)

Scenario flags:
    --digest USER:PASSWORD   every mount needs a Digest login
    --tcp-only               refuse UDP transports (461)
    --session-timeout S      seconds without a request before a session expires
    --timeout-grace S        GStreamer's extra time after the session timeout (its own default unless given)
    --request-timeout S      drop a session once no RTSP request has named it for that long, as cameras do
                             that count nothing else (RTCP, data on the connection) as a sign of life
    --shared                 one pipeline for all clients of a mount
    --video-only             no audio stream even where the clip has one
    --audio-ptime MS         audio in packets of this length (default: the payloader's)
    --rtcp-interval MS       sender reports this often, and the RTCP lines

Usage: rtsp_test_server.py (--media FILE [--mount /test]... | --h264 FILE --h265 FILE)
                           [--address 127.0.0.1] [--port 0] [scenario flags]

The clips in tests/streaming/media (2 s, 160x120 at 25 frames/s, a key frame each second) for the codec
mounts were made with

    ffmpeg -f lavfi -i testsrc2=size=160x120:rate=25:duration=2 \
           -f lavfi -i sine=frequency=440:sample_rate=8000:duration=2 \
           -c:v libx264 -preset veryfast -crf 32 -g 25 -bf 0 -pix_fmt yuv420p -c:a pcm_s16le -ac 1 \
           h264_pcm_160x120.mkv
    ffmpeg -f lavfi -i testsrc2=size=160x120:rate=25:duration=2 -c:v libx265 -preset veryfast -crf 32 \
           -x265-params log-level=error:keyint=25:bframes=0 -pix_fmt yuv420p h265_160x120.mkv
"""
import argparse
import ipaddress
import struct
import sys
import time

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstRtsp", "1.0")
gi.require_version("GstRtspServer", "1.0")
gi.require_version("GstPbutils", "1.0")
from gi.repository import GLib, Gst, GstPbutils, GstRtsp, GstRtspServer  # noqa: E402

NAME = "rtsp_test_server.py"


def out(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


def probe(filename):
    disc = GstPbutils.Discoverer.new(10 * Gst.SECOND)
    info = disc.discover_uri(Gst.filename_to_uri(filename))
    return len(info.get_video_streams()) > 0, len(info.get_audio_streams()) > 0


def header(msg, field):
    res, value = msg.get_header(field, 0)
    return value if res == GstRtsp.RTSPResult.OK else None


def rtcp_packets(data):
    """(packet type, sender SSRC) of every packet of an RTCP compound."""
    pos = 0
    while pos + 8 <= len(data):
        first, ptype, words = struct.unpack_from("!BBH", data, pos)
        if first >> 6 != 2:
            return
        (ssrc,) = struct.unpack_from("!I", data, pos + 4)
        yield ptype, ssrc
        pos += 4 * (words + 1)


class LoggingAuth(GstRtspServer.RTSPAuth):
    """Every request passes the URL check of the auth object, which logs it; without a login the
    default token lets everyone in."""

    clients = {}
    last_request = {}  # session id -> monotonic time of the last request naming it
    log_refused = False

    def do_check(self, ctx, check):
        ok = GstRtspServer.RTSPAuth.do_check(self, ctx, check)
        if check == GstRtspServer.RTSP_AUTH_CHECK_URL and ctx.request is not None and (ok or self.log_refused):
            _res, method, uri, _version = ctx.request.parse_request()
            session = header(ctx.request, GstRtsp.RTSPHeaderField.SESSION)
            if ok and session:
                LoggingAuth.last_request[session.split(";")[0]] = time.monotonic()
            out("REQ %d %s auth=%d session=%s uri=%s transport=%s" % (
                LoggingAuth.clients.get(hash(ctx.client), 0), GstRtsp.rtsp_method_as_text(method),
                1 if header(ctx.request, GstRtsp.RTSPHeaderField.AUTHORIZATION) else 0,
                session.split(";")[0] if session else "-", uri,
                header(ctx.request, GstRtsp.RTSPHeaderField.TRANSPORT) or "-"))
        return ok

    def do_generate_authenticate_header(self, ctx):
        out("CHALLENGE %d" % LoggingAuth.clients.get(hash(ctx.client), 0))
        GstRtspServer.RTSPAuth.do_generate_authenticate_header(self, ctx)


def clip_launches(args):
    """Mount path -> launch line for --media."""
    has_video, has_audio = probe(args.media)
    if not has_video:
        sys.exit("%s: no video in %s" % (NAME, args.media))
    ptime = " min-ptime=%d max-ptime=%d" % ((args.audio_ptime * 1000000,) * 2) if args.audio_ptime > 0 else ""
    launch = ('( filesrc location="%s" ! qtdemux name=d d.video_0 ! queue ! h264parse ! '
              'rtph264pay name=pay0 pt=96 config-interval=-1' % args.media)
    if has_audio and not args.video_only:
        launch += " d.audio_0 ! queue ! rtppcmupay name=pay1 pt=0%s" % ptime
    launch += " )"
    return {path: launch for path in args.mount or ["/test"]}


def codec_launches(args):
    """Mount path -> launch line for --h264 and --h265."""
    # Audio in 20 ms packets unless told otherwise.
    ptime = "min-ptime=%d max-ptime=%d" % (((args.audio_ptime or 20) * 1000000,) * 2)
    audio = ('( filesrc location="%s" ! matroskademux name=d d.audio_0 ! queue ! audioconvert ! audioresample ! '
             % args.h264)
    return {
        "/h264pcmu": '( filesrc location="%s" ! matroskademux name=d '
                     'd.video_0 ! queue ! h264parse ! rtph264pay name=pay0 pt=96 config-interval=-1 '
                     'd.audio_0 ! queue ! audioconvert ! audioresample ! audio/x-raw,rate=8000,channels=1 ! '
                     'mulawenc ! rtppcmupay name=pay1 pt=0 %s )' % (args.h264, ptime),
        "/h265": '( filesrc location="%s" ! matroskademux name=d '
                 'd.video_0 ! queue ! h265parse ! rtph265pay name=pay0 pt=96 config-interval=-1 )' % args.h265,
        "/pcma": audio + 'audio/x-raw,rate=8000,channels=1 ! alawenc ! rtppcmapay name=pay0 pt=8 %s )' % ptime,
        "/l16": audio + 'audio/x-raw,format=S16BE,rate=8000,channels=1 ! rtpL16pay name=pay0 pt=97 %s )' % ptime,
    }


def watch_rtcp(path, interval_ns):
    """A media-configure handler that sets the sender report interval and logs received RTCP."""
    def on_prepared(media):
        for i in range(media.n_streams()):
            session = media.get_stream(i).get_rtpsession()
            if session is None:
                continue
            session.set_property("rtcp-min-interval", interval_ns)

            def on_rtcp(_session, buf):
                ok, info = buf.map(Gst.MapFlags.READ)
                if not ok:
                    return
                try:
                    for ptype, ssrc in rtcp_packets(bytes(info.data)):
                        out("RTCP %s %d %d" % (path, ptype, ssrc))
                finally:
                    buf.unmap(info)

            session.connect("on-receiving-rtcp", on_rtcp)

    def on_configure(_factory, media):
        media.connect("prepared", on_prepared)

    return on_configure


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--media")
    ap.add_argument("--h264")
    ap.add_argument("--h265")
    ap.add_argument("--address", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--mount", action="append")
    ap.add_argument("--digest")
    ap.add_argument("--tcp-only", action="store_true")
    ap.add_argument("--session-timeout", type=int, default=0)
    ap.add_argument("--timeout-grace", type=int, default=-1)
    ap.add_argument("--request-timeout", type=int, default=0)
    ap.add_argument("--shared", action="store_true")
    ap.add_argument("--video-only", action="store_true")
    ap.add_argument("--audio-ptime", type=int, default=0)
    ap.add_argument("--rtcp-interval", type=int, default=0)
    ap.add_argument("--log-refused", action="store_true")
    args = ap.parse_args()
    if bool(args.media) == bool(args.h264 or args.h265) or bool(args.h264) != bool(args.h265):
        sys.exit("%s: give --media, or --h264 and --h265" % NAME)

    # Loopback only: a test server must never listen anywhere else.
    if not ipaddress.ip_address(args.address).is_loopback:
        sys.exit("%s: %s is not a loopback address" % (NAME, args.address))

    Gst.init(None)
    launches = clip_launches(args) if args.media else codec_launches(args)

    server = GstRtspServer.RTSPServer()
    server.set_address(args.address)
    server.set_service(str(args.port))
    # Tests and the benchmark open many sessions at once: the default backlog of 5 would leave
    # some unanswered.
    server.set_backlog(512)

    auth = LoggingAuth()
    LoggingAuth.log_refused = args.log_refused
    token = GstRtspServer.RTSPToken()
    token.set_string("media.factory.role", "viewer")
    permissions = GstRtspServer.RTSPPermissions()
    permissions.add_permission_for_role("viewer", "media.factory.access", True)
    permissions.add_permission_for_role("viewer", "media.factory.construct", True)
    if args.digest:
        user, _, password = args.digest.partition(":")
        auth.set_supported_methods(GstRtsp.RTSPAuthMethod.DIGEST)
        auth.set_realm("rtsptest")
        auth.add_digest(user, password, token)
    else:
        auth.set_default_token(token)
    server.set_auth(auth)

    mounts = server.get_mount_points()
    for path, launch in launches.items():
        factory = GstRtspServer.RTSPMediaFactory()
        factory.set_launch(launch)
        factory.set_shared(args.shared)
        factory.set_permissions(permissions)
        if args.tcp_only:
            factory.set_protocols(GstRtsp.RTSPLowerTrans.TCP)
        if args.rtcp_interval > 0:
            factory.connect("media-configure", watch_rtcp(path, max(args.rtcp_interval, 100) * 1000000))
        mounts.add_factory(path, factory)

    next_id = [1]

    def on_new_session(_client, session):
        if args.session_timeout > 0:
            session.set_timeout(args.session_timeout)
            if args.timeout_grace >= 0:
                session.set_property("extra-timeout", args.timeout_grace)

    def on_connected(_srv, client):
        cid = next_id[0]
        next_id[0] += 1
        conn = client.get_connection()
        out("CONNECT %d %s" % (cid, conn.get_ip() if conn is not None else "?"))
        LoggingAuth.clients[hash(client)] = cid
        client.connect("new-session", on_new_session)
        client.connect("closed", lambda c: (out("CLOSE %d" % cid), LoggingAuth.clients.pop(hash(c), None)))

    server.connect("client-connected", on_connected)
    if server.attach(None) == 0:
        sys.exit("%s: cannot listen on %s:%d" % (NAME, args.address, args.port))

    # Sessions only expire when the pool is swept.
    pool = server.get_session_pool()

    def sweep():
        removed = pool.cleanup()
        if removed:
            out("EXPIRED %d" % removed)
        if args.request_timeout > 0:
            now = time.monotonic()
            for session in pool.filter(None):
                sid = session.get_sessionid()
                seen = LoggingAuth.last_request.setdefault(sid, now)
                if now - seen > args.request_timeout:
                    pool.remove(session)
                    LoggingAuth.last_request.pop(sid, None)
                    out("EXPIRED 1 %s" % sid)
        return True

    GLib.timeout_add(200, sweep)
    out("PORT %d" % server.get_bound_port())
    GLib.MainLoop().run()


if __name__ == "__main__":
    main()
