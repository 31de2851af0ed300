#!/usr/bin/python3
# A stand-in for subject-worker that speaks its protocol and misbehaves on request, as
# the real one should not: the picture's bytes say what it does.
#   b"DIE"   it kills itself with SIGKILL in the middle of the request
#   b"WAIT"  it waits until the file named by SERVE_TEST_GATE exists, then answers
#   b"HANG"  it never answers
#   else     it copies the input to the output and answers ok
# A mask request is refused with the real worker's message for a short frame.
import json
import os
import signal
import sys
import time

print(json.dumps({"ready": True}), flush=True)
for line in sys.stdin:
    request = json.loads(line)
    reply = {"id": request["id"]}
    if request.get("mask"):
        reply.update(ok=False, error="Bad video frame.")
    else:
        with open(request["input"], "rb") as f:
            data = f.read()
        if b"DIE" in data:
            os.kill(os.getpid(), signal.SIGKILL)
        if b"HANG" in data:
            time.sleep(3600)
        if b"WAIT" in data:
            while not os.path.exists(os.environ["SERVE_TEST_GATE"]):
                time.sleep(0.02)
        with open(request["output"], "wb") as f:
            f.write(data)
        reply.update(ok=True, width=1, height=1)
    print(json.dumps(reply), flush=True)
