#!/usr/bin/python3
"""The module's main job on loopback: five simulated cameras (an H.264 box camera, a four-channel
encoder, an H.265 camera, a camera streaming JPEG pictures over HTTP and a camera pushing H.264
over RTP) serve their CGI interface and their streams; the stand-in host loads
the module, hands it a configuration for them and runs it for a while; then every input's frames
are counted, their rate and picture size reported, and the files the host wrote are checked with
ffprobe."""

import argparse
import json
import os
import re
import secrets
import signal
import subprocess
import sys
import time
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
CAMERAS = [
    {"profile": "single_h264", "address": "127.0.200.1"},
    {"profile": "encoder4", "address": "127.0.200.2"},
    {"profile": "single_h265", "address": "127.0.200.3"},
    # A camera whose input streams JPEG pictures over HTTP (no RTSP).
    {"profile": "single_h264", "address": "127.0.200.4", "rtsp_port": "-1"},
    # A camera without RTSP in its settings: the module asks it for a UID and it pushes H.264 over RTP.
    {"profile": "single_h264", "address": "127.0.200.5", "rtsp_port": "-1",
     "settings": {"RTSPPORT": None, "RTSPMODE": None, "H264RTSPMODE": None}},
]


def start_camera(index, camera, password, out):
    ready = os.path.join(out, "camera%d-ready.json" % (index + 1))
    if os.path.exists(ready):
        os.unlink(ready)
    log = open(os.path.join(out, "camera%d.out" % (index + 1)), "w")
    proc = subprocess.Popen(
        ["/usr/bin/python3", os.path.join(ROOT, "tools/camsim/camsim.py"), "--profile", camera["profile"],
         "--address", camera["address"], "--http-port", "0", "--https-port", "-1", "--rtsp-port", camera.get("rtsp_port", "554"),
         "--password", password, "--log", os.path.join(out, "camera%d.log" % (index + 1)), "--ready-file", ready],
        stdout=log, stderr=subprocess.STDOUT, start_new_session=True)
    deadline = time.time() + 60
    while time.time() < deadline:
        if os.path.exists(ready):
            with open(ready) as f:
                info = json.load(f)
            if "settings" in camera and not set_settings(info, camera["settings"]):
                break
            return proc, info
        if proc.poll() is not None:
            break
        time.sleep(0.1)
    stop(proc)
    raise SystemExit("demo: camera simulator %d did not start (see %s)" % (index + 1, log.name))


def set_settings(info, settings):
    """Changes the simulator's camera settings through its control port; True when it took them."""
    body = json.dumps({"cmd": "set", "setdata": settings}).encode()
    request = urllib.request.Request("http://%s:%d/control" % (info["address"], info["control_port"]), data=body,
                                     headers={"Content-Type": "application/json"})
    try:
        with urllib.request.urlopen(request, timeout=10) as reply:
            return json.load(reply).get("ok") is True
    except (OSError, ValueError):
        return False


def stop(proc):
    if proc.poll() is not None:
        return
    proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(10)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def probe(path):
    """codec, width, height and decoded frames of a written stream, or None."""
    fmt = {".h264": "h264", ".h265": "hevc", ".m4v": "m4v", ".mjpeg": "mjpeg"}.get(os.path.splitext(path)[1])
    if fmt is None:
        return None
    res = subprocess.run(
        ["ffprobe", "-v", "error", "-f", fmt, "-count_frames", "-select_streams", "v:0", "-show_entries",
         "stream=codec_name,width,height,nb_read_frames", "-of", "csv=p=0", path],
        capture_output=True, text=True)
    fields = res.stdout.strip().split(",")
    if res.returncode != 0 or len(fields) < 4:
        return None
    return fields[0], int(fields[1]), int(fields[2]), int(fields[3] or 0)


SUMMARY = re.compile(r"^\s+0x([0-9a-f]{8}) device (\d+) input (\d+) stream (\d+) (audio|video) type 0x([0-9a-f]+): "
                     r"(\d+) frames, (\d+) bytes, (\d+) key, first ([\d.]+) last ([\d.]+)(.*)$")


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--host", required=True)
    parser.add_argument("--module", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--seconds", type=int, default=10)
    args = parser.parse_args()
    out = os.path.abspath(args.out)
    frames_dir = os.path.join(out, "frames")
    os.makedirs(frames_dir, exist_ok=True)
    for name in os.listdir(frames_dir):
        if name.startswith("0x"):
            os.unlink(os.path.join(frames_dir, name))

    # A login for this run only, shared by the simulators and the configuration.
    password = secrets.token_hex(8)
    procs, ready = [], []
    try:
        for i, camera in enumerate(CAMERAS):
            proc, info = start_camera(i, camera, password, out)
            procs.append(proc)
            ready.append(info)
            print("demo: camera %d (%s, %s) at %s, CGI port %s, RTSP port %s" %
                  (i + 1, info.get("model"), camera["profile"], info["address"], info["http_port"], info.get("rtsp_port", "none")))

        with open(os.path.join(ROOT, "tools/demo/config.xml")) as f:
            config = f.read()
        for i, info in enumerate(ready):
            config = config.replace("@CAMERA%d_ADDRESS@" % (i + 1), info["address"])
            config = config.replace("@CAMERA%d_HTTP_PORT@" % (i + 1), str(info["http_port"]))
        config = config.replace("@CAMERA_PASSWORD@", password)
        config_path = os.path.join(out, "config.xml")
        fd = os.open(config_path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        with os.fdopen(fd, "w") as f:
            f.write(config)

        print("demo: running the host with the module for %d s ..." % args.seconds)
        host_log = os.path.join(out, "host.log")
        with open(host_log, "w") as log:
            # The module keeps its configuration file in the host's working directory.
            res = subprocess.run([os.path.abspath(args.host), "--module", os.path.abspath(args.module), "--config",
                                  config_path, "--out", frames_dir, "--seconds", str(args.seconds)],
                                 stdout=log, stderr=subprocess.STDOUT, cwd=out)
    finally:
        for proc in procs:
            stop(proc)

    lines = open(host_log).read().splitlines()
    rows = []
    for line in lines:
        m = SUMMARY.match(line)
        if not m:
            continue
        first, last = float(m.group(10)), float(m.group(11))
        files = [p.strip() for p in m.group(12).split("->") if p.strip()]
        rows.append({"address": m.group(1), "device": int(m.group(2)), "input": int(m.group(3)),
                     "stream": int(m.group(4)), "kind": m.group(5), "frames": int(m.group(7)),
                     "bytes": int(m.group(8)), "keys": int(m.group(9)), "span": last - first, "files": files})
    errors = [l for l in lines if l.startswith("[log 75]") or l.startswith("[log 100]")]

    print("demo: %d input stream(s) received (host log: %s)" % (len(rows), host_log))
    print("  %-10s %-6s %-5s %-6s %-5s %7s %10s %8s %-14s %s" %
          ("address", "device", "input", "stream", "kind", "frames", "bytes", "rate/s", "decoded", "file"))
    failures = 0
    for r in sorted(rows, key=lambda r: (r["device"], r["kind"], r["stream"], r["input"])):
        rate = (r["frames"] - 1) / r["span"] if r["span"] > 0 and r["frames"] > 1 else 0.0
        decoded = ""
        for path in r["files"]:
            if r["kind"] != "video":
                continue
            p = probe(path)
            if p is None:
                decoded = "NOT DECODED"
                failures += 1
            else:
                decoded = "%s %dx%d" % (p[0], p[1], p[2])
        print("  0x%s %-6d %-5d %-6d %-5s %7d %10d %8.1f %-14s %s" %
              (r["address"], r["device"], r["input"], r["stream"], r["kind"], r["frames"], r["bytes"], rate, decoded,
               os.path.relpath(r["files"][-1], out) if r["files"] else ""))
    if errors:
        print("demo: %d error line(s) from the module, first: %s" % (len(errors), errors[0]))
    videos = [r for r in rows if r["kind"] == "video" and r["frames"] > 0]
    if res.returncode != 0:
        print("demo: the host reported problems (exit %d), see %s" % (res.returncode, host_log))
    if not videos:
        print("demo: no video arrived")
    ok = res.returncode == 0 and videos and failures == 0
    print("demo: %s" % ("every received stream decodes" if ok else "FAILED"))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
