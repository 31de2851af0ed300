#!/usr/bin/env python3
"""The peak memory of a command and every process it starts (subject-cut and its
workers), and its time. Polls /proc every 20 ms: the peak of the summed resident sizes
over the samples (what the tree held at once, give or take a sample), and the sum of
each process's own peak (VmHWM, an upper bound: the processes need not peak together).

    bench/tree_memory.py [--runs 3] -- build/subject-cut clip.mp4 -o matte.mkv -f

Prints one line a run and the medians. Exits non-zero if a run of the command fails.
"""
import argparse
import os
import statistics
import subprocess
import sys
import time


def status(pid):
    """VmRSS and VmHWM of `pid` in KiB, its parent and its name; None once it is gone."""
    try:
        with open(f"/proc/{pid}/status") as f:
            fields = dict(line.split(":", 1) for line in f if ":" in line)
    except OSError:
        return None
    kib = lambda key: int(fields.get(key, "0 kB").split()[0])
    return kib("VmRSS"), kib("VmHWM"), int(fields["PPid"]), fields["Name"].strip()


def tree(root):
    """The pids of `root` and its descendants, with their status."""
    found, parents = {}, {}
    for name in os.listdir("/proc"):
        if name.isdigit():
            s = status(int(name))
            if s:
                parents[int(name)] = s
    wanted = {root}
    changed = True
    while changed:
        changed = False
        for pid, s in parents.items():
            if pid not in wanted and s[2] in wanted:
                wanted.add(pid)
                changed = True
    for pid in wanted:
        if pid in parents:
            found[pid] = parents[pid]
    return found


def run(command):
    start = time.monotonic()
    child = subprocess.Popen(command, stdout=subprocess.DEVNULL)
    peak_sum, hwm, names = 0, {}, {}
    while child.poll() is None:
        now = tree(child.pid)
        peak_sum = max(peak_sum, sum(s[0] for s in now.values()))
        for pid, s in now.items():
            hwm[pid] = max(hwm.get(pid, 0), s[1])
            names[pid] = s[3]
        time.sleep(0.02)
    seconds = time.monotonic() - start
    each = ", ".join(f"{names[p]} {hwm[p] / 1024:.0f}" for p in sorted(hwm))
    return child.returncode, peak_sum / 1024, sum(hwm.values()) / 1024, each, seconds


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("command", nargs="+")
    args = parser.parse_args()
    rows = []
    for i in range(args.runs):
        code, peak, hwm, each, seconds = run(args.command)
        print(f"run {i + 1}: tree peak {peak:.0f} MiB, sum of peaks {hwm:.0f} MiB "
              f"({each}), {seconds:.1f} s, exit {code}", flush=True)
        if code != 0:
            return 1
        rows.append((peak, hwm, seconds))
    print("median: tree peak %.0f MiB, sum of peaks %.0f MiB, %.1f s" %
          tuple(statistics.median(r[k] for r in rows) for k in range(3)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
