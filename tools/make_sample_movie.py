#!/usr/bin/env python3
"""Makes the sample disc's movie, \\MOVIE\\SAMPLE.PSS: one second of ffmpeg's test picture
(96x64, the size of the guest's picture buffer, 25 pictures at 25 fps) as MPEG-2 video
and one second of a 440 Hz tone as 48 kHz stereo, muxed by make_pss.py. The encoder runs
on one thread in its bit-exact mode and the tone is computed here, so the same sources
give the same bytes on every build.

  WORK/clip.m2v    the video elementary stream, ended by the sequence end code
  WORK/tone.raw    the tone, 16-bit little-endian stereo
  OUT              the movie

usage: make_sample_movie.py FFMPEG WORK OUT
"""
import math
import os
import struct
import subprocess
import sys

WIDTH, HEIGHT, PICTURES, RATE = 96, 64, 25, 25
SAMPLE_RATE, TONE_HZ, TONE_SECONDS = 48000, 440, 1


def tone_bytes():
    out = bytearray()
    for n in range(SAMPLE_RATE * TONE_SECONDS):
        value = int(round(16383 * math.sin(2 * math.pi * TONE_HZ * n / SAMPLE_RATE)))
        out += struct.pack("<hh", value, value)
    return bytes(out)


def main():
    if len(sys.argv) != 4:
        raise SystemExit(__doc__)
    ffmpeg, work, out = sys.argv[1:4]
    os.makedirs(work, exist_ok=True)
    clip = os.path.join(work, "clip.m2v")
    tone = os.path.join(work, "tone.raw")
    subprocess.run([ffmpeg, "-v", "error", "-y", "-threads", "1", "-f", "lavfi", "-i",
                    "testsrc=size=%dx%d:rate=%d" % (WIDTH, HEIGHT, RATE), "-frames:v", str(PICTURES),
                    "-c:v", "mpeg2video", "-bf", "0", "-g", "5", "-flags", "+bitexact", "-fflags", "+bitexact",
                    "-f", "mpeg2video", clip], check=True)
    # ffmpeg's elementary stream stops without the sequence end code, which the movie
    # library takes as the end of the movie.
    with open(clip, "ab") as f:
        f.write(b"\x00\x00\x01\xb7")
    with open(tone, "wb") as f:
        f.write(tone_bytes())
    os.makedirs(os.path.dirname(os.path.abspath(out)), exist_ok=True)
    subprocess.run([sys.executable, os.path.join(os.path.dirname(os.path.abspath(__file__)), "make_pss.py"), clip,
                    str(RATE), "1", out, tone, str(SAMPLE_RATE)], check=True)


if __name__ == "__main__":
    main()
