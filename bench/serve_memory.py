#!/usr/bin/python3
"""The memory peaks of subject-serve and its worker for one request each: a fresh
service (one worker, on loopback) per picture, one POST, then VmHWM of both processes
(the worker's peak since it started, model loaded included).

    serve_memory.py SUBJECT_SERVE SUBJECT_WORKER PICTURE[?QUERY]... [-- SERVE_ARGS...]

Each PICTURE may carry a query for /v1/cut, e.g. photo.jpg?bgc=255,0,0 (the query's
fields go to the route as they are). Prints one line per picture: the status, the
service's peak and the worker's peak in MiB.
"""
import http.client
import os
import re
import subprocess
import sys
import time


def peak_mib(pid):
    try:
        with open("/proc/%d/status" % pid) as f:
            return int(re.search(r"VmHWM:\s+(\d+) kB", f.read()).group(1)) / 1024
    except (OSError, AttributeError):
        return float("nan")


def children(pid):
    found = []
    for tid in os.listdir("/proc/%d/task" % pid):
        with open("/proc/%d/task/%s/children" % (pid, tid)) as f:
            found += [int(p) for p in f.read().split()]
    return found


def measure(serve, worker, picture, extra):
    path, _, query = picture.partition("?")
    proc = subprocess.Popen([serve, "--listen", "127.0.0.1:0", "--worker", worker,
                             "--workers", "1", "--max-body", "1G",
                             "--request-timeout", "300"] + extra,
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    try:
        port = int(re.search(r":(\d+)/", proc.stderr.readline()).group(1))
        deadline = time.monotonic() + 60
        while True:
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
            conn.request("GET", "/healthz")
            if conn.getresponse().status == 200:
                break
            if time.monotonic() > deadline:
                raise SystemExit("no worker became ready")
            time.sleep(0.1)
        (worker_pid,) = children(proc.pid)
        with open(path, "rb") as f:
            body = f.read()
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=600)
        conn.request("POST", "/v1/cut" + ("?" + query if query else ""), body)
        response = conn.getresponse()
        response.read()
        return response.status, peak_mib(proc.pid), peak_mib(worker_pid)
    finally:
        proc.kill()
        proc.wait()


def main():
    args = sys.argv[1:]
    extra = args[args.index("--") + 1:] if "--" in args else []
    args = args[:args.index("--")] if "--" in args else args
    serve, worker, pictures = args[0], args[1], args[2:]
    print("%-40s %6s %12s %12s" % ("picture", "status", "serve MiB", "worker MiB"))
    for picture in pictures:
        status, serve_peak, worker_peak = measure(serve, worker, picture, extra)
        print("%-40s %6d %12.1f %12.1f" % (os.path.basename(picture), status, serve_peak,
                                           worker_peak), flush=True)


if __name__ == "__main__":
    main()
