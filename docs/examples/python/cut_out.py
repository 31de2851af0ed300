#!/usr/bin/env python3
"""cut_out.py WORKER PHOTO...: writes PHOTO.png beside each photo, the subject cut out."""
import json, os, subprocess, sys

worker = subprocess.Popen([sys.argv[1]], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                          encoding="utf-8")
assert json.loads(worker.stdout.readline()) == {"ready": True}
failed = 0
for n, photo in enumerate(sys.argv[2:]):
    path = os.path.abspath(photo)  # the worker resolves paths in its own folder
    print(json.dumps({"id": str(n), "input": path, "output": path + ".png"}),
          file=worker.stdin, flush=True)
    reply = json.loads(worker.stdout.readline())
    if reply["ok"]:
        print(f"{photo}.png: {reply['width']} x {reply['height']}")
    else:
        print(f"{photo}: {reply['error']}", file=sys.stderr)
        failed += 1
worker.stdin.close()  # the worker exits when its input ends
sys.exit(worker.wait() or (1 if failed else 0))
