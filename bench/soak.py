#!/usr/bin/env python3
"""Soak: one worker, many mixed requests, and what it looks like afterwards.

Sends REQUESTS requests (default 5,000) to one subject-worker, one at a time, in a
fixed pseudo-random mix: cut-outs of the setup photos, raw frame masks, and hostile
cases (broken and absurd pictures, impossible frames, bad outputs, lines that are
dropped). Prints the replies received and how many were as expected, crashes, the
bytes the worker wrote to stderr, and its resident memory and open descriptors at the
start, after every 1,000 requests and at the end.

Usage: bench/soak.py [--requests N] [--worker build/subject-worker]
A benchmark, not a test: it prints figures and exits 0 unless it cannot run at all.
"""

import argparse
import json
import os
import random
import struct
import subprocess
import sys
import tempfile
import threading
import time
import zlib

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PHOTOS = os.path.join(ROOT, "third_party", "photos")


def png_chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))


def png_header_only(width, height):
    ihdr = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + png_chunk(b"IHDR", ihdr) +
            png_chunk(b"IDAT", zlib.compress(b"\0\0\0\0")) + png_chunk(b"IEND", b""))


def read_file(path):
    with open(path, "rb") as f:
        return f.read()


def write_file(path, data):
    with open(path, "wb") as f:
        f.write(data)
    return path


def process_figures(pid):
    rss_kb = 0
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                rss_kb = int(line.split()[1])
    fds = len(os.listdir(f"/proc/{pid}/fd"))
    return rss_kb / 1024.0, fds


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--requests", type=int, default=5000)
    parser.add_argument("--worker", default=os.path.join(ROOT, "build", "subject-worker"))
    parser.add_argument("--seed", type=int, default=7)
    args = parser.parse_args()

    tmp = tempfile.mkdtemp(prefix="soak.")
    rocket = read_file(os.path.join(PHOTOS, "rocket.jpg"))
    frame_w, frame_h = 320, 240
    frame = write_file(os.path.join(tmp, "frame.bgra"),
                       bytes(random.Random(1).randrange(256) for _ in range(frame_w * frame_h * 4)))
    files = {
        "empty": write_file(os.path.join(tmp, "empty.jpg"), b""),
        "text": write_file(os.path.join(tmp, "text.jpg"), b"not a picture\n"),
        "cut_jpeg": write_file(os.path.join(tmp, "cut.jpg"), rocket[: len(rocket) // 2] + b"\xff\xd9"),
        "huge_png": write_file(os.path.join(tmp, "huge.png"), png_header_only(1000000, 1000000)),
        "short_frame": write_file(os.path.join(tmp, "short.bgra"), b"\0" * 100),
    }
    out = os.path.join(tmp, "out")

    def cut(photo):
        return {"input": os.path.join(PHOTOS, photo), "output": out + ".png"}, True

    def mask(path, w, h):
        return {"input": path, "output": out + ".mask", "mask": True, "w": w, "h": h}

    # (weight, maker) -> (request fields or raw line, expected ok or None for dropped)
    kinds = [
        (2, "cut horse", lambda: cut("horse.png")),
        (1, "cut rocket", lambda: cut("rocket.jpg")),
        (1, "cut chelsea", lambda: cut("chelsea.png")),
        (10, "frame", lambda: (mask(frame, frame_w, frame_h), True)),
        (10, "frame short", lambda: (mask(files["short_frame"], 64, 64), False)),
        (5, "frame absurd", lambda: (mask(frame, 1 << 40, 1 << 40), False)),
        (5, "frame negative", lambda: (mask(frame, -5, 8), False)),
        (10, "empty file", lambda: ({"input": files["empty"], "output": out}, False)),
        (5, "text as jpg", lambda: ({"input": files["text"], "output": out}, False)),
        (5, "cut-short jpeg", lambda: ({"input": files["cut_jpeg"], "output": out}, False)),
        (5, "huge header", lambda: ({"input": files["huge_png"], "output": out}, False)),
        (5, "missing input", lambda: ({"input": tmp + "/missing", "output": out}, False)),
        (2, "missing folder", lambda: (
            dict(mask(frame, frame_w, frame_h), output=tmp + "/no/such/out.mask"), False)),
        (5, "dropped line", lambda: ('{"id":5,"input":"x","output":"y"}', None)),
        (5, "not json", lambda: ("\xff{[not json", None)),
    ]
    rng = random.Random(args.seed)
    weights = [k[0] for k in kinds]

    worker = subprocess.Popen([args.worker], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE)
    err_bytes = [0]

    def drain_stderr():
        while True:
            chunk = worker.stderr.read1(65536)
            if not chunk:
                return
            err_bytes[0] += len(chunk)

    threading.Thread(target=drain_stderr, daemon=True).start()
    ready = worker.stdout.readline()
    if ready != b'{"ready":true}\n':
        print(f"soak: no ready line: {ready!r}", file=sys.stderr)
        return 1

    rows = []

    def sample(label):
        rss, fds = process_figures(worker.pid)
        rows.append((label, rss, fds))

    sample("start")
    replies = unexpected = sent_dropped = 0
    counts = {}
    start = time.monotonic()
    crashed = None
    for n in range(1, args.requests + 1):
        _, name, make = rng.choices(kinds, weights)[0]
        request, expect = make()
        counts[name] = counts.get(name, 0) + 1
        if expect is None:
            line = request
            sent_dropped += 1
        else:
            request = dict(request, id=str(n))
            line = json.dumps(request)
        try:
            worker.stdin.write(line.encode("utf-8", "surrogateescape") + b"\n")
            worker.stdin.flush()
        except BrokenPipeError:
            crashed = f"stdin closed at request {n}"
            break
        if expect is not None:
            reply = worker.stdout.readline()
            if not reply:
                crashed = f"stdout ended at request {n}"
                break
            replies += 1
            answer = json.loads(reply)
            if answer.get("id") != str(n) or answer.get("ok") != expect:
                unexpected += 1
        if n % 1000 == 0:
            sample(f"after {n}")
    elapsed = time.monotonic() - start
    if crashed is None:
        sample("end")
    worker.stdin.close()
    rest = worker.stdout.read()
    code = worker.wait()
    if crashed is None and code != 0:
        crashed = f"exit status {code}"

    print(f"requests sent        {args.requests} ({sent_dropped} of them lines to drop)")
    print(f"replies received     {replies} ({unexpected} not as expected)")
    print(f"extra stdout bytes   {len(rest)}")
    print(f"crashes              {0 if crashed is None else 1}" +
          ("" if crashed is None else f" ({crashed})"))
    print(f"stderr bytes         {err_bytes[0]}")
    print(f"exit status          {code}")
    print(f"time                 {elapsed:.1f} s ({elapsed / args.requests * 1000:.1f} ms a request)")
    print("mix                  " + ", ".join(f"{k} {v}" for k, v in sorted(counts.items())))
    print()
    print(f"{'when':<12} {'RSS MB':>8} {'open fds':>9}")
    for label, rss, fds in rows:
        print(f"{label:<12} {rss:8.1f} {fds:9d}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
