#!/usr/bin/python3
"""Media test server for the streaming layer: GStreamer's RTSP server on a loopback address.

Serves pre-encoded clips, each at its own mount:

    /h264pcmu   H.264 video with G.711 mu-law audio (from --h264, a Matroska file with PCM audio)
    /h265       H.265 video (from --h265)
    /pcma       G.711 A-law audio (the audio of --h264)
    /l16        L16 audio (the audio of --h264)

Audio goes out in 20 ms packets. Sender reports go out every --rtcp-interval milliseconds.
Prints "PORT <n>" once it listens, then for every RTCP packet a client sends:

    RTCP <mount> <packet type> <sender SSRC>

and "PLAY <mount>" for each PLAY. Everything goes to stdout, flushed per line.

Usage: media_server.py --h264 FILE --h265 FILE [--address 127.0.0.1] [--port 0] [--rtcp-interval MS]

The clips in tests/streaming/media (2 s, 160x120 at 25 frames/s, a key frame each second) were made with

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

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstRtsp", "1.0")
gi.require_version("GstRtspServer", "1.0")
from gi.repository import GLib, Gst, GstRtsp, GstRtspServer  # noqa: E402

PTIME = "min-ptime=20000000 max-ptime=20000000"


def out(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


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


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--h264", required=True)
    ap.add_argument("--h265", required=True)
    ap.add_argument("--address", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--rtcp-interval", type=int, default=500)
    args = ap.parse_args()

    # Loopback only: a test server must never listen anywhere else.
    if not ipaddress.ip_address(args.address).is_loopback:
        sys.exit("media_server.py: %s is not a loopback address" % args.address)

    Gst.init(None)
    audio = '( filesrc location="%s" ! matroskademux name=d d.audio_0 ! queue ! audioconvert ! audioresample ! ' % args.h264
    mounts = {
        "/h264pcmu": '( filesrc location="%s" ! matroskademux name=d '
                     'd.video_0 ! queue ! h264parse ! rtph264pay name=pay0 pt=96 config-interval=-1 '
                     'd.audio_0 ! queue ! audioconvert ! audioresample ! audio/x-raw,rate=8000,channels=1 ! '
                     'mulawenc ! rtppcmupay name=pay1 pt=0 %s )' % (args.h264, PTIME),
        "/h265": '( filesrc location="%s" ! matroskademux name=d '
                 'd.video_0 ! queue ! h265parse ! rtph265pay name=pay0 pt=96 config-interval=-1 )' % args.h265,
        "/pcma": audio + 'audio/x-raw,rate=8000,channels=1 ! alawenc ! rtppcmapay name=pay0 pt=8 %s )' % PTIME,
        "/l16": audio + 'audio/x-raw,format=S16BE,rate=8000,channels=1 ! rtpL16pay name=pay0 pt=97 %s )' % PTIME,
    }

    server = GstRtspServer.RTSPServer()
    server.set_address(args.address)
    server.set_service(str(args.port))
    interval_ns = max(args.rtcp_interval, 100) * 1000000

    def watch_media(path):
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

    points = server.get_mount_points()
    for path, launch in mounts.items():
        factory = GstRtspServer.RTSPMediaFactory()
        factory.set_launch(launch)
        factory.set_shared(False)
        factory.connect("media-configure", watch_media(path))
        points.add_factory(path, factory)

    def on_connected(_srv, client):
        def on_play(_client, ctx):
            out("PLAY %s" % (ctx.uri.abspath if ctx.uri is not None else "?"))

        client.connect("play-request", on_play)

    server.connect("client-connected", on_connected)
    if server.attach(None) == 0:
        sys.exit("media_server.py: cannot listen on %s:%d" % (args.address, args.port))
    out("PORT %d" % server.get_bound_port())
    GLib.MainLoop().run()


if __name__ == "__main__":
    main()
