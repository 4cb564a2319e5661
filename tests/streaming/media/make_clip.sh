#!/usr/bin/env bash
# Makes the clip the RTSP client tests serve: 12 s of 160x120 H.264 (B-frames) at 10 fps with
# G.711 mu-law audio at 8 kHz, in a QuickTime file (about 165 KB).
set -euo pipefail
out="${1:-$(cd "$(dirname "$0")" && pwd)/h264_pcmu_160x120.mov}"
ffmpeg -hide_banner -loglevel error -nostdin -y \
  -f lavfi -i "testsrc2=size=160x120:rate=10" -f lavfi -i "sine=frequency=440:sample_rate=8000" -t 12 \
  -c:v libx264 -profile:v main -bf 2 -g 10 -pix_fmt yuv420p -b:v 40k -x264-params threads=1:log-level=error \
  -c:a pcm_mulaw -ac 1 -ar 8000 "$out"
