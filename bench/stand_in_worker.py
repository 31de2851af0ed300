#!/usr/bin/env python3
"""A stand-in for subject-worker that answers at once, for figures of the host side
alone (bench/host_soak.py --stand-in): a cut-out is a 2 x 2 transparent PNG, a mask
all zeros of the frame's size; an input that is not a regular file is refused."""
import json
import os
import struct
import sys
import zlib


def png(width, height):
    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data +
                struct.pack(">I", zlib.crc32(kind + data) & 0xffffffff))
    rows = b"".join(b"\0" + b"\0\0\0\0" * width for _ in range(height))
    return (b"\x89PNG\r\n\x1a\n" +
            chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


CUTOUT = png(2, 2)
print(json.dumps({"ready": True}), flush=True)
for line in sys.stdin:
    request = json.loads(line)
    reply = {"id": request.get("id")}
    try:
        if not os.path.isfile(request["input"]):
            raise OSError("Could not open this image.")
        with open(request["output"], "wb") as out:
            if request.get("mask"):
                out.write(bytes(request["w"] * request["h"]))
            else:
                out.write(CUTOUT)
        reply.update(ok=True, width=2, height=2)
    except OSError as e:
        reply.update(ok=False, error=str(e))
    print(json.dumps(reply), flush=True)
