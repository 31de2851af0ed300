"""subject-serve as a child process on a free loopback port, for the tests."""
import http.client
import os
import re
import shutil
import signal
import struct
import subprocess
import tempfile
import threading
import time
import zlib


class Serve:
    """Starts subject-serve with `args` on 127.0.0.1, port 0, and a temporary folder of
    its own; reads the port from its first line on stderr and keeps every log line."""

    def __init__(self, binary, args, env=None, ready_timeout=60):
        self.temp_parent = tempfile.mkdtemp(prefix="serve-test-")
        self.lines = []
        self._cond = threading.Condition()
        self.proc = subprocess.Popen(
            [binary, "--listen", "127.0.0.1:0", "--temp-dir", self.temp_parent] + args,
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
            text=True, env=env)
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        line = self.wait_for_line(r"listening on http://127\.0\.0\.1:(\d+)/", ready_timeout)
        self.port = int(re.search(r":(\d+)/", line).group(1))

    def _read(self):
        for line in self.proc.stderr:
            with self._cond:
                self.lines.append(line.rstrip("\n"))
                self._cond.notify_all()
        with self._cond:
            self.lines.append(None)  # the end of the stream
            self._cond.notify_all()

    def wait_for_line(self, pattern, timeout=30, start=0):
        """The first log line from index `start` on that matches `pattern`."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                for line in self.lines[start:]:
                    if line is None:
                        raise AssertionError("subject-serve ended; log:\n" + self.log())
                    if re.search(pattern, line):
                        return line
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError("no log line matching %r; log:\n%s" % (pattern, self.log()))
                self._cond.wait(left)

    def log(self):
        with self._cond:
            return "\n".join(l for l in self.lines if l is not None)

    def connection(self, timeout=60):
        return http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)

    def request(self, method, path, body=None, headers=None, timeout=60):
        """(status, headers as a dict with lower-case names, body bytes)."""
        conn = self.connection(timeout)
        try:
            conn.request(method, path, body=body, headers=headers or {})
            response = conn.getresponse()
            data = response.read()
            return response.status, {k.lower(): v for k, v in response.getheaders()}, data
        finally:
            conn.close()

    def metric(self, name, headers=None):
        """The value of one sample of /metrics, e.g. 'subject_serve_queue_length'."""
        status, _, body = self.request("GET", "/metrics", headers=headers)
        assert status == 200, status
        for line in body.decode().splitlines():
            if line.startswith(name + " "):
                return float(line.split()[-1])
        return 0.0

    def wait_until(self, predicate, what, timeout=30):
        deadline = time.monotonic() + timeout
        while not predicate():
            if time.monotonic() > deadline:
                raise AssertionError("timed out waiting for " + what)
            time.sleep(0.02)

    def private_folder(self):
        entries = os.listdir(self.temp_parent)
        assert len(entries) == 1, entries
        return os.path.join(self.temp_parent, entries[0])

    def wait_private_folder_empty(self, timeout=10):
        folder = self.private_folder()
        self.wait_until(lambda: os.listdir(folder) == [], "the private folder to empty",
                        timeout)

    def stop(self, timeout=60):
        """SIGTERM, then the exit status."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        try:
            return self.proc.wait(timeout)
        finally:
            self._reader.join(5)

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self._reader.join(5)
        self.proc.stderr.close()
        shutil.rmtree(self.temp_parent, ignore_errors=True)


def multipart(fields, files):
    """A multipart/form-data body: (body, content type)."""
    boundary = "----serve-test-boundary-7d1f0c"
    parts = []
    for name, value in fields.items():
        parts.append(("--%s\r\nContent-Disposition: form-data; name=\"%s\"\r\n\r\n%s\r\n"
                      % (boundary, name, value)).encode())
    for name, (filename, data) in files.items():
        parts.append(("--%s\r\nContent-Disposition: form-data; name=\"%s\"; filename=\"%s\"\r\n"
                      "Content-Type: application/octet-stream\r\n\r\n"
                      % (boundary, name, filename)).encode() + data + b"\r\n")
    parts.append(("--%s--\r\n" % boundary).encode())
    return b"".join(parts), "multipart/form-data; boundary=" + boundary


def read_png(data):
    """(width, height, channels, pixel bytes) of an 8-bit, non-interlaced PNG of grey,
    RGB or RGBA."""
    assert data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG"
    pos, idat, header = 8, b"", None
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        chunk = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", chunk)
        elif kind == b"IDAT":
            idat += chunk
        pos += 12 + length
    width, height, depth, colour, _, _, interlace = header
    assert depth == 8 and interlace == 0, header
    channels = {0: 1, 2: 3, 6: 4}[colour]
    raw = zlib.decompress(idat)
    stride = width * channels
    out = bytearray(stride * height)
    prev = bytearray(stride)
    for y in range(height):
        kind = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - channels] if i >= channels else 0
            b = prev[i]
            c = prev[i - channels] if i >= channels else 0
            if kind == 1:
                line[i] = (line[i] + a) & 255
            elif kind == 2:
                line[i] = (line[i] + b) & 255
            elif kind == 3:
                line[i] = (line[i] + (a + b) // 2) & 255
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                pred = a if pa <= pb and pa <= pc else (b if pb <= pc else c)
                line[i] = (line[i] + pred) & 255
        out[y * stride:(y + 1) * stride] = line
        prev = line
    return width, height, channels, bytes(out)
