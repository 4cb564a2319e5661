#!/usr/bin/python3
"""Alarm messages as the camera sends them to the recorder's alarm server: one binary message per
TCP connection, closed after sending.

Layout (numbers big-endian): bytes 0-3 the sender's IPv4 address, 4-5 a sequence number, 6-11 the
UTC time as BCD (yy mm dd hh mm ss, year 20yy), 12 the alarm type byte, 13 the channel, 14-19 zero,
then items of {type u16, length u16 counting its 4-byte header, body}. Item type 2 carries the MAC
address (6 bytes), item type 1 an iVMD event (body 01 MessageID 00 00 00) or, when the type byte is
0x00, an alarm text (body 00 00 00 00 followed by the text).

Usable as a module (build_message, send_message) and from the command line:
    alarm.py --to 127.0.0.1:1818 --from 127.0.0.5 motion --number 1
"""
import argparse
import ipaddress
import socket
import struct
import sys
import time

# Text alarms: prefix and the digits that follow it (the recorder wants at least four digits).
TEXT_PREFIX = {
    "video_loss": "VIDEO LOSS ",
    "video_recover": "VIDEO RECOVER ",
    "terminal_text": "TERMINAL ALARM ",
    "vmd_text": "VMD ALARM ",
}

# iVMD MessageIDs by analytic rule.
IVMD_MESSAGE = {
    "intrusion": 50, "loitering": 51, "direction": 52, "object": 53,
    "scene_change": 54, "none": 55, "line_cross": 56,
}

KINDS = ("motion", "terminal", "video_loss", "video_recover", "terminal_text", "vmd_text",
         "ivmd", "mac_only", "raw")


def bcd(n):
    n = int(n)
    return ((n // 10) % 10) << 4 | (n % 10)


def parse_mac(text):
    digits = "".join(c for c in str(text) if c in "0123456789abcdefABCDEF")
    if len(digits) != 12:
        raise ValueError("MAC address needs 12 hex digits: %r" % text)
    return bytes.fromhex(digits)


def mac_item(mac):
    return struct.pack(">HH", 2, 10) + parse_mac(mac)


def ivmd_item(message_id):
    return struct.pack(">HH", 1, 9) + bytes([1, int(message_id) & 0xFF, 0, 0, 0])


def text_item(text):
    body = b"\0\0\0\0" + text.encode("ascii")
    return struct.pack(">HH", 1, 4 + len(body)) + body


def header(sender, sequence, when, type_byte, channel):
    """when: a time.struct_time (UTC) or a 6-tuple (year, month, day, hour, minute, second), taken
    as written so that impossible dates can be sent on purpose."""
    if isinstance(when, time.struct_time):
        fields = (when.tm_year, when.tm_mon, when.tm_mday, when.tm_hour, when.tm_min, when.tm_sec)
    else:
        fields = tuple(when)
    year, month, day, hour, minute, second = fields
    addr = ipaddress.IPv4Address(sender).packed
    return (addr + struct.pack(">H", int(sequence) & 0xFFFF) +
            bytes([bcd(year % 100), bcd(month), bcd(day), bcd(hour), bcd(minute), bcd(second),
                   int(type_byte) & 0xFF, int(channel) & 0xFF]) + b"\0" * 6)


def build_message(kind, sender="127.0.0.1", sequence=1, when=None, channel=0, number=1, mac=None,
                  message_ids=None, rule=None, text=None, type_byte=None, raw=None):
    """Returns the bytes of one alarm message.

    kind: motion (type 0x40 | number), terminal (0x20 | number), video_loss, video_recover,
    terminal_text, vmd_text (text alarms, type 0x00, the number written with four digits), ivmd
    (type "C" with one item per MessageID; rule names one of IVMD_MESSAGE), mac_only (type 0x80 and
    only the MAC item), raw (hex text or bytes, sent as given).
    mac: the sender's MAC address; put first among the items when given.
    """
    if kind == "raw":
        if isinstance(raw, (bytes, bytearray)):
            return bytes(raw)
        return bytes.fromhex("".join(str(raw or "").split()))
    if kind not in KINDS:
        raise ValueError("unknown alarm kind %r" % kind)
    if when is None:
        when = time.gmtime()
    items = []
    if mac:
        items.append(mac_item(mac))
    number = int(number)
    if kind == "motion":
        tb = 0x40 | (number & 0x1F)
    elif kind == "terminal":
        tb = 0x20 | (number & 0x1F)
    elif kind in TEXT_PREFIX:
        tb = 0x00
        items.append(text_item(text if text is not None else "%s%04d" % (TEXT_PREFIX[kind], number)))
    elif kind == "ivmd":
        tb = 0x43
        ids = list(message_ids or [])
        if rule is not None:
            ids.append(IVMD_MESSAGE[rule])
        if not ids:
            ids = [IVMD_MESSAGE["intrusion"]]
        for mid in ids:
            items.append(ivmd_item(mid))
    else:  # mac_only
        tb = 0x80
        if not mac:
            raise ValueError("mac_only needs a MAC address")
    if type_byte is not None:
        tb = int(type_byte)
    msg = header(sender, sequence, when, tb, channel) + b"".join(items)
    return msg


def check_loopback(host):
    try:
        infos = socket.getaddrinfo(host, None, socket.AF_INET, socket.SOCK_STREAM)
    except socket.gaierror as e:
        raise ValueError("cannot resolve %s: %s" % (host, e))
    for info in infos:
        if not ipaddress.ip_address(info[4][0]).is_loopback:
            raise ValueError("alarm target %s is not a loopback address" % host)


def send_message(data, host, port, source=None, chunks=None, chunk_delay=0.05, hold=0.0, timeout=5.0):
    """Connects (from source, the camera's own address), sends data, optionally in chunks of the
    given sizes with a pause between them, waits hold seconds and closes. Returns the byte count."""
    check_loopback(host)
    src = (source, 0) if source else None
    with socket.create_connection((host, int(port)), timeout=timeout, source_address=src) as s:
        sent = 0
        pieces = []
        if chunks:
            pos = 0
            for n in chunks:
                pieces.append(data[pos:pos + int(n)])
                pos += int(n)
            if pos < len(data):
                pieces.append(data[pos:])
        else:
            pieces = [data]
        for i, piece in enumerate(pieces):
            if i and chunk_delay:
                time.sleep(chunk_delay)
            s.sendall(piece)
            sent += len(piece)
        if hold:
            time.sleep(hold)
        try:
            s.shutdown(socket.SHUT_WR)
        except OSError:
            pass
    return sent


def main(argv=None):
    ap = argparse.ArgumentParser(description="Send one camera alarm message.")
    ap.add_argument("kind", choices=KINDS)
    ap.add_argument("--to", default="127.0.0.1:1818", help="alarm server host:port")
    ap.add_argument("--from", dest="source", default=None, help="source address (the camera's)")
    ap.add_argument("--sequence", type=int, default=1)
    ap.add_argument("--channel", type=int, default=0)
    ap.add_argument("--number", type=int, default=1)
    ap.add_argument("--mac", default=None)
    ap.add_argument("--rule", choices=sorted(IVMD_MESSAGE), default=None)
    ap.add_argument("--message-id", type=int, action="append", default=None)
    ap.add_argument("--text", default=None)
    ap.add_argument("--raw", default=None, help="hex bytes for kind raw")
    args = ap.parse_args(argv)
    host, _, port = args.to.rpartition(":")
    data = build_message(args.kind, sender=args.source or "127.0.0.1", sequence=args.sequence,
                         channel=args.channel, number=args.number, mac=args.mac,
                         message_ids=args.message_id, rule=args.rule, text=args.text, raw=args.raw)
    n = send_message(data, host, int(port), source=args.source)
    print("sent %d bytes: %s" % (n, data.hex()))
    return 0


if __name__ == "__main__":
    sys.exit(main())
