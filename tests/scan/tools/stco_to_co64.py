#!/usr/bin/env python3
# stco_to_co64.py IN OUT: rewrites an ISO media file whose index (moov) lies
# after its media data so that every chunk offset table is a 64-bit one
# (co64), as writers do for files past 4 GiB. The media data does not move.
import struct
import sys

CONTAINERS = {b"moov", b"trak", b"mdia", b"minf", b"stbl", b"edts", b"dinf", b"udta"}


def boxes(data):
    p = 0
    while p + 8 <= len(data):
        size, kind = struct.unpack(">I4s", data[p:p + 8])
        if size < 8:
            sys.exit("unsupported box size")
        yield kind, data[p + 8:p + size]
        p += size


def rebuild(kind, body):
    if kind in CONTAINERS:
        body = b"".join(rebuild(k, b) for k, b in boxes(body))
    elif kind == b"stco":
        count = struct.unpack(">I", body[4:8])[0]
        offsets = struct.unpack(f">{count}I", body[8:8 + 4 * count])
        kind, body = b"co64", body[:8] + struct.pack(f">{count}Q", *offsets)
    return struct.pack(">I4s", 8 + len(body), kind) + body


data = open(sys.argv[1], "rb").read()
out = b""
seen_mdat = False
for kind, body in boxes(data):
    if kind == b"mdat":
        seen_mdat = True
    if kind == b"moov" and not seen_mdat:
        sys.exit("the index must follow the media data")
    out += rebuild(kind, body)
open(sys.argv[2], "wb").write(out)
