#!/usr/bin/env python3
"""Several worker executables side by side, in one run, on the same pictures.

Each worker (two builds of the code, or one build per model) serves 1280x720 and
1920x1080 frame masks and 12 MP cut-outs from a JPEG and a PNG, through its pipes as a
host would send them. The workers take turns within every round, in an order that
rotates from round to round, so the machine's drift reaches all of them alike. In its
turn a worker gets the job --burst times in a row (default 3), as a video's frames
come, and the time of the turn is the mean of all but the first of them (the first
comes after a pause of the worker's; with --burst 1, that one alone). With
--after-cutout, one more job: a 1280x720 frame mask right after a 12 MP JPEG cut-out
(untimed) in the same turn, as a host that mixes photos and video frames sends them.
Prints, for each job, the median time of each worker and the median of its per-round
ratio to the first worker, the same for its CPU time (all its threads, from /proc; on
a loaded machine steadier than the time, though a virtual machine's stolen time can
count in it); then the resident memory of each at ready, and its peak over one job of
each kind, in a fresh process per kind (for the frame after a cut-out, over both).

With --4k, also 3840x2160 frame masks.

Usage: bench/side_by_side.py [--rounds N] [--burst N] [--photo FILE] [--only TEXT]
                             [--after-cutout] [--4k] LABEL=WORKER LABEL=WORKER...
A benchmark, not a test: it prints figures and exits 0 unless it cannot run at all.
Run it on an otherwise idle machine.
"""

import argparse
import glob
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def vips(*args):
    subprocess.run(["vips", *args], check=True, stdout=subprocess.DEVNULL)


def make_inputs(photo, folder, frames):
    """The four jobs' requests (without id and output), made once from `photo`."""
    big = os.path.join(folder, "big.v")
    # 4000 x 3000, bicubic from the photo: smooth like a camera's, not flat blocks.
    width = int(subprocess.run(["vipsheader", "-f", "width", photo], check=True,
                               capture_output=True, text=True).stdout)
    height = int(subprocess.run(["vipsheader", "-f", "height", photo], check=True,
                                capture_output=True, text=True).stdout)
    vips("resize", photo, big, str(4000 / width), "--vscale", str(3000 / height),
         "--kernel", "cubic")
    jpeg = os.path.join(folder, "12mp.jpg")
    png = os.path.join(folder, "12mp.png")
    vips("jpegsave", big, jpeg, "--Q", "90")
    vips("pngsave", big, png)
    jobs = {}
    for w, h in frames:
        rgb = os.path.join(folder, f"{w}.v")
        vips("resize", photo, rgb, str(w / width), "--vscale", str(h / height))
        # BGRA: the blue, green and red bands, then an opaque alpha.
        bgr = os.path.join(folder, f"{w}-bgr.v")
        raw = os.path.join(folder, f"{w}x{h}.bgra")
        blue = os.path.join(folder, "b.v")
        green = os.path.join(folder, "g.v")
        red = os.path.join(folder, "r.v")
        vips("extract_band", rgb, blue, "2")
        vips("extract_band", rgb, green, "1")
        vips("extract_band", rgb, red, "0")
        vips("bandjoin", f"{blue} {green} {red}", bgr)
        bgra = os.path.join(folder, f"{w}-bgra.v")
        vips("bandjoin_const", bgr, bgra, "255")
        vips("rawsave", bgra, raw)
        jobs[f"{w}x{h} mask"] = {"input": raw, "mask": True, "w": w, "h": h}
    jobs["12 MP JPEG cut-out"] = {"input": jpeg}
    jobs["12 MP PNG cut-out"] = {"input": png}
    return jobs


def cpu_ms(pid):
    """The CPU time of all the process's threads so far, from the scheduler."""
    total = 0
    for path in glob.glob(f"/proc/{pid}/task/*/schedstat"):
        try:
            with open(path) as f:
                total += int(f.read().split()[0])
        except OSError:
            pass  # a thread that just ended
    return total / 1e6


def status_mb(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) / 1024.0
    return 0.0


class Worker:
    def __init__(self, path, folder):
        self.folder = folder
        self.process = subprocess.Popen([path], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        ready = self.process.stdout.readline()
        if ready != b'{"ready":true}\n':
            sys.exit(f"side_by_side: {path}: no ready line: {ready!r}")
        self.count = 0
        self.cpu = 0.0  # the CPU time of the last run() in ms

    def run(self, job):
        self.count += 1
        request = dict(job, id=str(self.count))
        request.pop("before", None)
        request["output"] = os.path.join(self.folder, "out.mask" if job.get("mask")
                                         else "out.png")
        cpu = cpu_ms(self.process.pid)
        start = time.perf_counter()
        self.process.stdin.write(json.dumps(request).encode() + b"\n")
        self.process.stdin.flush()
        reply = json.loads(self.process.stdout.readline())
        seconds = time.perf_counter() - start
        self.cpu = cpu_ms(self.process.pid) - cpu
        if not reply.get("ok"):
            sys.exit(f"side_by_side: {request}: {reply}")
        return seconds * 1000

    def close(self):
        self.process.stdin.close()
        self.process.wait()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--photo", default=os.path.join(ROOT, "third_party", "photos",
                                                        "astronaut.png"))
    parser.add_argument("--burst", type=int, default=3)
    parser.add_argument("--only", default="",
                        help="only the jobs whose name holds this text, e.g. mask")
    parser.add_argument("--after-cutout", action="store_true",
                        help="also a 720p frame right after a 12 MP cut-out")
    parser.add_argument("--4k", dest="uhd", action="store_true",
                        help="also 3840x2160 frame masks")
    parser.add_argument("workers", nargs="+", metavar="LABEL=WORKER")
    args = parser.parse_args()
    workers = []
    for item in args.workers:
        label, _, path = item.partition("=")
        if not path:
            sys.exit(f"side_by_side: {item}: give LABEL=WORKER")
        workers.append((label, os.path.abspath(path)))

    folder = tempfile.mkdtemp(prefix="side-by-side.")
    try:
        frames = [(1280, 720), (1920, 1080)] + ([(3840, 2160)] if args.uhd else [])
        made = make_inputs(args.photo, folder, frames)
        if args.after_cutout:
            made["1280x720 mask after a 12 MP cut-out"] = dict(
                made["1280x720 mask"], before=made["12 MP JPEG cut-out"])
        jobs = {name: job for name, job in made.items() if args.only in name}
        running = [Worker(path, folder) for _, path in workers]
        for worker in running:  # one of each job first, untimed
            for job in jobs.values():
                worker.run(job)
        times = {name: [[] for _ in workers] for name in jobs}
        cpus = {name: [[] for _ in workers] for name in jobs}
        for r in range(args.rounds):
            order = [(r + k) % len(workers) for k in range(len(workers))]
            for name, job in jobs.items():
                for k in order:
                    if "before" in job:
                        running[k].run(job["before"])
                        times[name][k].append(running[k].run(job))
                        cpus[name][k].append(running[k].cpu)
                        continue
                    turn, cpu = [], []
                    for _ in range(max(1, args.burst)):
                        turn.append(running[k].run(job))
                        cpu.append(running[k].cpu)
                    following = turn[1:] or turn
                    times[name][k].append(sum(following) / len(following))
                    following = cpu[1:] or cpu
                    cpus[name][k].append(sum(following) / len(following))
        for worker in running:
            worker.close()

        print(f"{args.rounds} rounds; medians in ms; ratio: the median of each round's "
              f"time over {workers[0][0]}'s; cpu: the worker's CPU time (all its threads), "
              f"median and ratio alike (on a loaded machine steadier than the time)")
        width = max(len(label) for label, _ in workers)
        for name in jobs:
            print(name)
            first = times[name][0]
            for k, (label, _) in enumerate(workers):
                ratio = statistics.median(t / f for t, f in zip(times[name][k], first))
                runs = ", ".join(f"{t:.0f}" for t in times[name][k])
                cpu = cpus[name][k]
                cpu_ratio = statistics.median(c / f for c, f in zip(cpu, cpus[name][0]))
                print(f"  {label:<{width}}  {statistics.median(times[name][k]):8.1f}"
                      f"  x{ratio:.3f}   cpu {statistics.median(cpu):7.1f} x{cpu_ratio:.3f}"
                      f"   ({runs})")

        print("resident memory, MB: at ready / peak over one job of the kind, in a fresh "
              "worker per kind")
        for label, path in workers:
            cells = []
            ready = None
            for name, job in jobs.items():
                worker = Worker(path, folder)
                if ready is None:
                    ready = status_mb(worker.process.pid, "VmRSS")
                if "before" in job:  # the peak over both, as they come
                    worker.run(job["before"])
                worker.run(job)
                cells.append(f"{name} {status_mb(worker.process.pid, 'VmHWM'):.1f}")
                worker.close()
            print(f"  {label:<{width}}  ready {ready:.1f}; " + "; ".join(cells))
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
