#!/usr/bin/env python3
"""Builds a PSS movie (an MPEG-2 program stream) from an MPEG-2 video elementary stream
and, optionally, raw 16-bit stereo PCM.

Every video PES packet carries exactly one whole picture (with the headers in front of
it) and both time stamps, so a demultiplexer that keeps packets as they are and a
reader that re-splits the video with a parser see the same packets. The audio track is
private stream 1: its first packet starts the "SShd" header chunk and the "SSbd" body
chunk, whose body is blocks of `interleave` bytes of left samples, then right samples.
Each audio payload begins with a 4-byte sub-stream prefix.

usage: make_pss.py VIDEO.m2v FPS_NUM FPS_DEN OUT.pss [PCM.raw RATE]
"""
import struct
import sys

AUDIO_PREFIX = b"\xa0\x00\x00\x00"
INTERLEAVE = 512
AUDIO_PAYLOAD = 2016


def start_codes(data):
    i = data.find(b"\x00\x00\x01")
    while i >= 0 and i + 3 < len(data):
        yield i, data[i + 3]
        i = data.find(b"\x00\x00\x01", i + 3)


def split_pictures(data):
    """Cut the elementary stream in front of the headers that lead each picture."""
    codes = list(start_codes(data))
    cuts = []
    for k, (pos, sid) in enumerate(codes):
        if sid != 0x00:
            continue
        first = k
        while first > 0 and codes[first - 1][1] in (0xB3, 0xB5, 0xB8, 0xB2):
            first -= 1
        cuts.append(codes[first][0])
    cuts[0] = 0
    cuts.append(len(data))
    return [data[cuts[i]:cuts[i + 1]] for i in range(len(cuts) - 1)]


def timestamp(prefix, value):
    return bytes([
        (prefix << 4) | (((value >> 30) & 7) << 1) | 1,
        (value >> 22) & 0xFF,
        (((value >> 15) & 0x7F) << 1) | 1,
        (value >> 7) & 0xFF,
        ((value & 0x7F) << 1) | 1,
    ])


def pack_header(scr):
    ext = 0
    mux_rate = 25200
    return b"\x00\x00\x01\xba" + bytes([
        0x44 | (((scr >> 30) & 7) << 3) | ((scr >> 28) & 3),
        (scr >> 20) & 0xFF,
        (((scr >> 15) & 0x1F) << 3) | 4 | ((scr >> 13) & 3),
        (scr >> 5) & 0xFF,
        ((scr & 0x1F) << 3) | 4 | ((ext >> 7) & 3),
        ((ext & 0x7F) << 1) | 1,
        (mux_rate >> 14) & 0xFF,
        (mux_rate >> 6) & 0xFF,
        ((mux_rate & 0x3F) << 2) | 3,
        0xF8,
    ])


def pes(stream_id, payload, pts, dts=None):
    if dts is None:
        header = bytes([0x81, 0x80, 5]) + timestamp(2, pts)
    else:
        header = bytes([0x81, 0xC0, 10]) + timestamp(3, pts) + timestamp(1, dts)
    length = len(header) + len(payload)
    if length > 0xFFFF:
        raise SystemExit("a picture does not fit one PES packet")
    return b"\x00\x00\x01" + bytes([stream_id]) + struct.pack(">H", length) + header + payload


def audio_track(pcm, rate):
    frames = len(pcm) // 4
    left = b"".join(pcm[4 * i:4 * i + 2] for i in range(frames))
    right = b"".join(pcm[4 * i + 2:4 * i + 4] for i in range(frames))
    block = INTERLEAVE
    usable = (len(left) // block) * block
    body = b"".join(left[i:i + block] + right[i:i + block] for i in range(0, usable, block))
    head = b"SShd" + struct.pack("<IIIII", 24, 1, rate, 2, INTERLEAVE) + bytes(8)
    return head + b"SSbd" + struct.pack("<I", len(body)) + body


def main(argv):
    if len(argv) not in (5, 7):
        raise SystemExit(__doc__)
    video = open(argv[1], "rb").read()
    num, den = int(argv[2]), int(argv[3])
    pictures = split_pictures(video)
    audio = b""
    if len(argv) == 7:
        audio = audio_track(open(argv[5], "rb").read(), int(argv[6]))
    chunks = [audio[i:i + AUDIO_PAYLOAD] for i in range(0, len(audio), AUDIO_PAYLOAD)]
    base = 3600
    out = bytearray()
    per_picture = -(-len(chunks) // max(len(pictures), 1)) if chunks else 0
    for i, picture in enumerate(pictures):
        dts = base + (i * 90000 * den) // num
        pts = base + ((i + 1) * 90000 * den) // num
        out += pack_header(dts)
        out += pes(0xE0, picture, pts, dts)
        for chunk in chunks[i * per_picture:(i + 1) * per_picture]:
            out += pes(0xBD, AUDIO_PREFIX + chunk, pts)
    out += b"\x00\x00\x01\xb9"
    open(argv[4], "wb").write(out)


if __name__ == "__main__":
    main(sys.argv)
