#!/usr/bin/env python3
"""The host side over a long run: photos, masks and short clips through subject-cut -j 2
(and so through the client library and the video library), with the memory, open
descriptors and temporary files of subject-cut and of its workers sampled at the
start, every 500 files and at the end. Bounded: --items files in all (default 2000),
and each run has a time limit. Prints a table; fails only when something cannot run.

  bench/host_soak.py [--items N] [--build DIR] [--stand-in]
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def status_kib(pid, key):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def children(pid):
    found = []
    try:
        for task in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{task}/children") as f:
                found += [int(p) for p in f.read().split()]
    except OSError:
        pass
    return found


def descriptors(pid):
    try:
        return len(os.listdir(f"/proc/{pid}/fd"))
    except OSError:
        return 0


def temp_entries(tmp):
    return sum(len(dirs) + len(files) for _, dirs, files in os.walk(tmp))


def sample(label, done, pid, tmp):
    workers = children(pid)
    rss = [status_kib(w, "VmRSS") // 1024 for w in workers]
    return (f"{label:<10} {done:>6} {status_kib(pid, 'VmRSS') // 1024:>8} "
            f"{status_kib(pid, 'VmHWM') // 1024:>8} {descriptors(pid):>5} "
            f"{len(workers):>3} {'/'.join(map(str, rss)) or '-':>11} "
            f"{'/'.join(str(descriptors(w)) for w in workers) or '-':>7} "
            f"{temp_entries(tmp):>5}")


HEADER = (f"{'run':<10} {'files':>6} {'RSS MB':>8} {'peak MB':>8} {'fds':>5} "
          f"{'wkr':>3} {'worker MB':>11} {'w. fds':>7} {'tmp':>5}")


def folder_run(cut, worker, args, count, tmp, label, limit):
    """One subject-cut over a folder; samples at the start, every 500 and at the end."""
    env = dict(os.environ, TMPDIR=tmp)
    proc = subprocess.Popen([cut, "--worker", worker, "-j", "2"] + args,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            env=env, text=True)
    start = time.monotonic()
    rows = []
    done = 0
    last = ""
    for line in proc.stdout:
        # One line a file: done, no subject, or a failure on stderr.
        if " -> " in line or "no subject found" in line or line.startswith("subject-cut: "):
            done += 1
            # After the first file (the workers are up), every 500, and at the last
            # file, while the workers still run.
            if done == 1 or done % 500 == 0 or done == count:
                rows.append(sample(label, done, proc.pid, tmp))
        if not line.startswith(("  ", "Failed:")):
            last = line.strip()
        if time.monotonic() - start > limit:
            proc.terminate()
            break
    proc.wait()
    rows.append(f"{label:<10} {done:>6} exit {proc.returncode}, tmp entries after: "
                f"{temp_entries(tmp)}")
    return rows, last, time.monotonic() - start


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--items", type=int, default=2000)
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    parser.add_argument("--limit", type=float, default=1800, help="seconds per run")
    parser.add_argument("--stand-in", action="store_true",
                        help="bench/stand_in_worker.py instead of the real worker")
    a = parser.parse_args()
    cut = os.path.join(a.build, "subject-cut")
    worker = (os.path.join(ROOT, "bench", "stand_in_worker.py") if a.stand_in
              else os.path.join(a.build, "subject-worker"))
    clip_tool = os.path.join(a.build, "video_clip")
    photos = os.path.join(ROOT, "third_party", "photos")
    for path in (cut, worker, clip_tool):
        if not os.access(path, os.X_OK):
            sys.exit(f"missing {path}: build subject-cut, subject-worker, video_clip")
    # truncated.jpg fails with the real worker, as it should.
    names = sorted(n for n in os.listdir(photos)
                   if n.lower().endswith((".png", ".jpg", ".jpeg")))

    work = tempfile.mkdtemp(prefix="host-soak-")
    tmp = os.path.join(work, "tmp")
    os.mkdir(tmp)
    try:
        photo_count = a.items * 7 // 10
        mask_count = a.items * 2 // 10
        clip_count = a.items - photo_count - mask_count
        for folder, count in (("photos", photo_count), ("masks-in", mask_count)):
            os.mkdir(os.path.join(work, folder))
            for i in range(count):
                name = names[i % len(names)]
                os.symlink(os.path.join(photos, name),
                           os.path.join(work, folder, f"{i:05d}-{name}"))
        print(HEADER)
        rows, last, secs = folder_run(
            cut, worker, [os.path.join(work, "photos"), "-o", os.path.join(work, "out")],
            photo_count, tmp, "photos", a.limit)
        print("\n".join(rows))
        print(f"  {last} ({secs:.0f} s)")
        rows, last, secs = folder_run(
            cut, worker, ["--mask", os.path.join(work, "masks-in"), "-o",
                          os.path.join(work, "masks")], mask_count, tmp, "masks", a.limit)
        print("\n".join(rows))
        print(f"  {last} ({secs:.0f} s)")
        # Short clips, one run each (a video is cut on its own).
        clip = os.path.join(work, "clip.mp4")
        subprocess.run([clip_tool, "make", clip, "5"], check=True)
        failures = 0
        peak = 0
        start = time.monotonic()
        env = dict(os.environ, TMPDIR=tmp)
        for i in range(clip_count):
            out = os.path.join(work, "clip-out.mkv")
            proc = subprocess.Popen([cut, "--worker", worker, "-j", "2", "-f", clip, "-o", out],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                    env=env)
            while proc.poll() is None:
                peak = max(peak, status_kib(proc.pid, "VmHWM"))
                time.sleep(0.05)
            failures += proc.returncode != 0
            if (i + 1) % 50 == 0 or i + 1 == clip_count:
                print(f"{'clips':<10} {i + 1:>6} host peak {peak // 1024} MB, "
                      f"{failures} failed, tmp entries {temp_entries(tmp)}, "
                      f"{time.monotonic() - start:.0f} s")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
