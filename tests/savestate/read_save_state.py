#!/usr/bin/env python3
"""An independent reader of save-state files, written from the file layout alone.

Usage: read_save_state.py FILE OUTDIR

Checks the header (magic, version, CRC-32 with zlib), the sizes, decompresses an LZ4
payload with liblz4 through ctypes, checks the FNV-1a-64 payload hash and every chunk
CRC, then writes a summary to OUTDIR/summary.txt and each chunk's data to
OUTDIR/<index>.bin. Exits with 1 and a message on the first problem.
"""
import ctypes
import os
import struct
import sys
import zlib

HEADER = struct.Struct("<8sII64sII64sQQQQII")
RECORD = struct.Struct("<IIII")
LIMIT = 0x10000000


def fail(message):
    print("read_save_state: " + message, file=sys.stderr)
    sys.exit(1)


def fnv1a64(data):
    h = 0xCBF29CE484222325
    for b in data:
        h = ((h ^ b) * 0x100000001B3) & 0xFFFFFFFFFFFFFFFF
    return h


def lz4_decompress(block, size):
    lib = ctypes.CDLL("liblz4.so.1")
    lib.LZ4_decompress_safe.restype = ctypes.c_int
    lib.LZ4_decompress_safe.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_int, ctypes.c_int]
    out = ctypes.create_string_buffer(size)
    got = lib.LZ4_decompress_safe(block, out, len(block), size)
    if got != size:
        fail("liblz4 decoded %d bytes, expected %d" % (got, size))
    return out.raw


def text(field):
    return field.split(b"\0", 1)[0].decode("latin-1")


def main():
    if len(sys.argv) != 3:
        fail("usage: read_save_state.py FILE OUTDIR")
    with open(sys.argv[1], "rb") as f:
        data = f.read()
    if len(data) < 192:
        fail("shorter than the header")
    (magic, version, flags, key, entry, reserved, overlay, created, raw_size, stored_size,
     payload_hash, count, header_crc) = HEADER.unpack_from(data, 0)
    if magic != b"BRSNSTAT":
        fail("bad magic")
    if version != 1:
        fail("bad version")
    if zlib.crc32(data[:188]) != header_crc:
        fail("header CRC")
    if key[63] != 0 or overlay[63] != 0:
        fail("text fields not terminated")
    if raw_size > LIMIT or stored_size > LIMIT or count > 1024:
        fail("limits")
    if len(data) != 192 + stored_size:
        fail("file size %d, header says %d" % (len(data), 192 + stored_size))
    stored = data[192:]
    if flags & 1:
        raw = lz4_decompress(stored, raw_size)
        if len(stored) >= raw_size:
            fail("compressed payload is not smaller")
    else:
        if stored_size != raw_size:
            fail("raw size")
        raw = stored
    if fnv1a64(raw) != payload_hash:
        fail("payload hash")
    pos = 0
    chunks = []
    for i in range(count):
        if pos + 16 > len(raw):
            fail("record %d head" % i)
        cid, cversion, size, crc = RECORD.unpack_from(raw, pos)
        pos += 16
        if pos + size > len(raw):
            fail("record %d data" % i)
        body = raw[pos:pos + size]
        pos += size
        if (zlib.crc32(body) if size else 0) != crc:
            fail("record %d CRC" % i)
        chunks.append((struct.pack("<I", cid).decode("latin-1"), cversion, body))
    if pos != len(raw):
        fail("trailing bytes")
    has_thumb = any(c[0] == "THMB" for c in chunks)
    if bool(flags & 2) != has_thumb or (has_thumb and chunks[0][0] != "THMB"):
        fail("thumbnail flag or position")
    if has_thumb:
        w, h = struct.unpack_from("<II", chunks[0][2], 0)
        if not (1 <= w <= 512 and 1 <= h <= 512 and len(chunks[0][2]) == 8 + w * h * 4):
            fail("thumbnail size")

    os.makedirs(sys.argv[2], exist_ok=True)
    with open(os.path.join(sys.argv[2], "summary.txt"), "w") as s:
        s.write("flags %d\nkey %s\noverlay %s\nentry %08x\nreserved %08x\ncreated %d\nraw %d\nchunks %d\n" %
                (flags, text(key), text(overlay), entry, reserved, created, raw_size, count))
        for i, (cid, cversion, body) in enumerate(chunks):
            s.write("chunk %d %s %d %d\n" % (i, cid, cversion, len(body)))
            with open(os.path.join(sys.argv[2], "%d.bin" % i), "wb") as b:
                b.write(body)


main()
