#!/usr/bin/env bash
# Makes the small pre-encoded clips the camera simulator serves: H.264 with B-frames and G.711
# mu-law audio, H.265, MPEG-4, Motion JPEG with audio and JPEG pictures, a few seconds each at
# the sizes the profiles advertise. Idempotent: existing files are kept unless --force is given.
# Further clips are made on request by name, CODEC_WIDTHxHEIGHT (codec h264, h265 or mpeg4), for
# example h264_1920x1080; those are not kept in the repository.
# Usage: make_media.sh [--force] [output directory [clip name...]]
set -euo pipefail

force=0
if [ "${1:-}" = "--force" ]; then force=1; shift; fi
out="${1:-$(cd "$(dirname "$0")" && pwd)}"
[ $# -gt 0 ] && shift
mkdir -p "$out"
# Simulators started side by side make the same missing clips: one at a time, the others then
# find them made.
exec 9>"$out/.make_media.lock"
flock 9
command -v ffmpeg >/dev/null || { echo "make_media.sh: ffmpeg is not installed" >&2; exit 1; }

secs=4
rate=15
ff() { ffmpeg -hide_banner -loglevel error -nostdin -y "$@"; }

# Output goes to a temporary name first, so an interrupted run never leaves a truncated clip.
want() { [ "$force" = 1 ] || [ ! -s "$out/$1" ]; }
keep() { mv -f "$out/.$1.tmp.${1##*.}" "$out/$1"; }
tmp() { echo "$out/.$1.tmp.${1##*.}"; }

video() { echo "testsrc2=size=$1:rate=$rate"; }
tone="sine=frequency=440:sample_rate=8000"
x264="-c:v libx264 -profile:v main -bf 2 -g $rate -pix_fmt yuv420p -x264-params threads=1:log-level=error"
x265="-c:v libx265 -g $rate -pix_fmt yuv420p -tag:v hvc1 -x265-params log-level=error:pools=1:frame-threads=1:bframes=2"
ulaw="-c:a pcm_mulaw -ac 1 -ar 8000"

for size in 640x360 320x240; do
  f="h264_$size.mov"
  if want "$f"; then
    # shellcheck disable=SC2086
    ff -f lavfi -i "$(video $size)" -f lavfi -i "$tone" -t $secs $x264 -b:v 120k $ulaw "$(tmp "$f")"
    keep "$f"
  fi
done

f="h264_160x120.mov"
if want "$f"; then
  # shellcheck disable=SC2086
  ff -f lavfi -i "$(video 160x120)" -t $secs $x264 -b:v 40k "$(tmp "$f")"
  keep "$f"
fi

for size in 640x360 320x240; do
  f="h265_$size.mov"
  if want "$f"; then
    # shellcheck disable=SC2086
    ff -f lavfi -i "$(video $size)" -t $secs $x265 -b:v 80k "$(tmp "$f")"
    keep "$f"
  fi
done

f="mpeg4_320x240.mov"
if want "$f"; then
  ff -f lavfi -i "$(video 320x240)" -t $secs -c:v mpeg4 -g $rate -bf 0 -b:v 60k "$(tmp "$f")"
  keep "$f"
fi

# H.264 as a byte stream with access unit delimiters and no B-frames (x264 writes the delimiter's
# picture type: I or P), for the RTP stream the simulator pushes. Not kept in the repository.
f="h264_320x240.264"
if want "$f"; then
  ff -f lavfi -i "$(video 320x240)" -t $secs -c:v libx264 -profile:v main -bf 0 -g $rate -pix_fmt yuv420p \
     -x264-params threads=1:log-level=error:aud=1 -b:v 120k -f h264 "$(tmp "$f")"
  keep "$f"
fi

# Motion JPEG for RTSP (rtpjpegpay): the standard Huffman tables, since RTP/JPEG cannot carry
# others, and 4:2:0. Not kept in the repository; made when missing.
f="mjpeg_320x240.mov"
if want "$f"; then
  # shellcheck disable=SC2086
  ff -f lavfi -i "testsrc2=size=320x240:rate=10" -f lavfi -i "$tone" -t $secs -c:v mjpeg -huffman 0 \
     -pix_fmt yuvj420p -q:v 8 $ulaw "$(tmp "$f")"
  keep "$f"
fi

# Clips asked for by name.
for name in "$@"; do
  if ! [[ "$name" =~ ^(h264|h265|mpeg4)_([0-9]+)x([0-9]+)$ ]]; then
    echo "make_media.sh: clip names are CODEC_WIDTHxHEIGHT, not $name" >&2
    exit 2
  fi
  codec="${BASH_REMATCH[1]}"; w="${BASH_REMATCH[2]}"; h="${BASH_REMATCH[3]}"
  f="$name.mov"
  want "$f" || continue
  # Bit rate roughly in proportion to the picture area, about 2 Mbit/s at 1920x1080.
  kbps=$(( w * h / 1000 + 40 ))
  case "$codec" in
    # shellcheck disable=SC2086
    h264) ff -f lavfi -i "$(video ${w}x$h)" -f lavfi -i "$tone" -t $secs $x264 -b:v ${kbps}k $ulaw "$(tmp "$f")" ;;
    # shellcheck disable=SC2086
    h265) ff -f lavfi -i "$(video ${w}x$h)" -t $secs $x265 -b:v ${kbps}k "$(tmp "$f")" ;;
    mpeg4) ff -f lavfi -i "$(video ${w}x$h)" -t $secs -c:v mpeg4 -g $rate -bf 0 -b:v ${kbps}k "$(tmp "$f")" ;;
  esac
  keep "$f"
done

# One second of JPEG pictures per size, served as single pictures and as multipart streams.
for size in 640x360 320x240; do
  dir="$out/jpeg_$size"
  if [ "$force" = 1 ] || [ ! -s "$dir/frame_15.jpg" ]; then
    rm -rf "$dir.tmp"
    mkdir -p "$dir.tmp"
    ff -f lavfi -i "$(video $size)" -frames:v $rate -q:v 8 "$dir.tmp/frame_%02d.jpg"
    rm -rf "$dir"
    mv "$dir.tmp" "$dir"
  fi
done
echo "make_media.sh: clips in $out"
