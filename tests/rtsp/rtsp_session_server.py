#!/usr/bin/python3
"""RTSP server for the session tests and the session benchmark: GStreamer's RTSP server on a
loopback address, serving a pre-encoded QuickTime clip (H.264 video, and G.711 mu-law audio in
20 ms packets when the clip has it) at one or more mounts.

Prints "PORT <n>" once it listens, then one line per request that passed the login check:

    REQ <client> <METHOD> session=<id|-> transport=<value|->

"CONNECT <client>", "CLOSE <client>" for connections and "EXPIRED <n>" when sessions time out.
With --request-timeout a session is dropped once no RTSP request has named it for that long, as
cameras do that count nothing else (RTCP, data on the connection) as a sign of life.
Everything goes to stdout, flushed per line.

Usage: rtsp_session_server.py --media FILE [--address 127.0.0.1] [--port 0] [--mount /test]...
                              [--digest USER:PASSWORD] [--tcp-only] [--session-timeout S]
                              [--request-timeout S] [--shared] [--video-only]
"""
import argparse
import ipaddress
import sys
import time

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstRtsp", "1.0")
gi.require_version("GstRtspServer", "1.0")
gi.require_version("GstPbutils", "1.0")
from gi.repository import GLib, Gst, GstPbutils, GstRtsp, GstRtspServer  # noqa: E402

PTIME = "min-ptime=20000000 max-ptime=20000000"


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


class LoggingAuth(GstRtspServer.RTSPAuth):
    clients = {}
    last_request = {}  # session id -> monotonic time of the last request naming it

    def do_check(self, ctx, check):
        ok = GstRtspServer.RTSPAuth.do_check(self, ctx, check)
        if ok and check == GstRtspServer.RTSP_AUTH_CHECK_URL and ctx.request is not None:
            _res, method, _uri, _version = ctx.request.parse_request()
            session = header(ctx.request, GstRtsp.RTSPHeaderField.SESSION)
            if session:
                LoggingAuth.last_request[session.split(";")[0]] = time.monotonic()
            out("REQ %d %s session=%s transport=%s" % (
                LoggingAuth.clients.get(hash(ctx.client), 0), GstRtsp.rtsp_method_as_text(method),
                session.split(";")[0] if session else "-",
                header(ctx.request, GstRtsp.RTSPHeaderField.TRANSPORT) or "-"))
        return ok


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--media", required=True)
    ap.add_argument("--address", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--mount", action="append")
    ap.add_argument("--digest", help="USER:PASSWORD; every mount then needs a Digest login")
    ap.add_argument("--tcp-only", action="store_true", help="refuse UDP transports (461)")
    ap.add_argument("--session-timeout", type=int, default=0,
                    help="seconds without a request before a session expires (no extra grace)")
    ap.add_argument("--request-timeout", type=int, default=0,
                    help="drop a session after this many seconds without an RTSP request naming it")
    ap.add_argument("--shared", action="store_true", help="one pipeline for all clients of a mount")
    ap.add_argument("--video-only", action="store_true")
    args = ap.parse_args()

    # Loopback only: a test server must never listen anywhere else.
    if not ipaddress.ip_address(args.address).is_loopback:
        sys.exit("rtsp_session_server.py: %s is not a loopback address" % args.address)

    Gst.init(None)
    has_video, has_audio = probe(args.media)
    if not has_video:
        sys.exit("rtsp_session_server.py: no video in %s" % args.media)
    launch = ('( filesrc location="%s" ! qtdemux name=d d.video_0 ! queue ! h264parse ! '
              'rtph264pay name=pay0 pt=96 config-interval=-1' % args.media)
    if has_audio and not args.video_only:
        launch += " d.audio_0 ! queue ! rtppcmupay name=pay1 pt=0 %s" % PTIME
    launch += " )"

    server = GstRtspServer.RTSPServer()
    server.set_address(args.address)
    server.set_service(str(args.port))
    # Many sessions connect at once in the lifecycle test and the benchmark.
    server.set_backlog(512)

    auth = LoggingAuth()
    token = GstRtspServer.RTSPToken()
    token.set_string("media.factory.role", "viewer")
    permissions = GstRtspServer.RTSPPermissions()
    permissions.add_permission_for_role("viewer", "media.factory.access", True)
    permissions.add_permission_for_role("viewer", "media.factory.construct", True)
    if args.digest:
        user, _, password = args.digest.partition(":")
        auth.set_supported_methods(GstRtsp.RTSPAuthMethod.DIGEST)
        auth.set_realm("sessiontest")
        auth.add_digest(user, password, token)
    else:
        auth.set_default_token(token)
    server.set_auth(auth)

    mounts = server.get_mount_points()
    for path in args.mount or ["/test"]:
        factory = GstRtspServer.RTSPMediaFactory()
        factory.set_launch(launch)
        factory.set_shared(args.shared)
        factory.set_permissions(permissions)
        if args.tcp_only:
            factory.set_protocols(GstRtsp.RTSPLowerTrans.TCP)
        mounts.add_factory(path, factory)

    next_id = [1]

    def on_new_session(_client, session):
        if args.session_timeout > 0:
            session.set_timeout(args.session_timeout)
            session.set_property("extra-timeout", 0)

    def on_connected(_srv, client):
        cid = next_id[0]
        next_id[0] += 1
        out("CONNECT %d" % cid)
        LoggingAuth.clients[hash(client)] = cid
        client.connect("new-session", on_new_session)
        client.connect("closed", lambda c: (out("CLOSE %d" % cid), LoggingAuth.clients.pop(hash(c), None)))

    server.connect("client-connected", on_connected)
    if server.attach(None) == 0:
        sys.exit("rtsp_session_server.py: cannot listen on %s:%d" % (args.address, args.port))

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
