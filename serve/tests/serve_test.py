#!/usr/bin/python3
"""subject-serve end to end: the real program on a loopback port, with the real worker
for what the service answers, and a stand-in worker (stand_in_worker.py) for deaths,
hangs, a full queue and SIGTERM.

    serve_test.py SUBJECT_SERVE SUBJECT_WORKER PHOTOS_DIR [unittest arguments]
"""
import http.client
import json
import os
import re
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse
import zlib

from serve_process import Serve, multipart, read_png

HERE = os.path.dirname(os.path.abspath(__file__))
STAND_IN = os.path.join(HERE, "stand_in_worker.py")
SERVE = WORKER = PHOTOS = None
MAX_BODY = 1 << 20


def photo(name):
    with open(os.path.join(PHOTOS, name), "rb") as f:
        return f.read()


def run_worker(requests):
    """The real worker's replies to `requests`, sent to it directly."""
    proc = subprocess.Popen([WORKER], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            text=True)
    assert json.loads(proc.stdout.readline()) == {"ready": True}
    replies = []
    for request in requests:
        proc.stdin.write(json.dumps(request) + "\n")
        proc.stdin.flush()
        replies.append(json.loads(proc.stdout.readline()))
    proc.stdin.close()
    proc.stdout.close()
    assert proc.wait(30) == 0
    return replies


def png_chunk(kind, data):
    return (struct.pack(">I", len(data)) + kind + data +
            struct.pack(">I", zlib.crc32(kind + data) & 0xffffffff))


def png_header_only(width, height):
    """A PNG whose header says `width` x `height` (8-bit RGB), with a few bytes of data."""
    return (b"\x89PNG\r\n\x1a\n" +
            png_chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
            png_chunk(b"IDAT", zlib.compress(b"\0" * 64)) + png_chunk(b"IEND", b""))


def png_rgba(width, height, pixels):
    """An 8-bit RGBA PNG of `pixels`, rows unfiltered."""
    stride = width * 4
    raw = b"".join(b"\0" + bytes(pixels[y * stride:(y + 1) * stride]) for y in range(height))
    return (b"\x89PNG\r\n\x1a\n" +
            png_chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)) +
            png_chunk(b"IDAT", zlib.compress(raw)) + png_chunk(b"IEND", b""))


def over(colour, alpha, background):
    """`colour` over `background` by `alpha` (0-255), as the service composes."""
    return [(c * alpha * 255 + b * (255 - alpha) * 255 + 255 * 255 // 2) // (255 * 255)
            for c, b in zip(colour, background)]


def webp_lossless_header_only(width, height):
    """A lossless WebP whose header says `width` x `height`, and nothing decodable."""
    bits = (width - 1) | (height - 1) << 14
    vp8l = b"\x2f" + struct.pack("<I", bits) + b"\0" * 27
    return (b"RIFF" + struct.pack("<I", 4 + 8 + len(vp8l)) + b"WEBP" + b"VP8L" +
            struct.pack("<I", len(vp8l)) + vp8l)


def jpeg_resized(data, width, height):
    """`data` (a baseline JPEG) with its frame header saying `width` x `height`."""
    at = data.index(b"\xff\xc0")
    return data[:at + 5] + struct.pack(">HH", height, width) + data[at + 9:]


def raw_exchange(port, data, read_timeout=10):
    """Sends `data` on a new connection and returns what comes back until it closes."""
    with socket.create_connection(("127.0.0.1", port), timeout=read_timeout) as s:
        s.sendall(data)
        chunks = []
        while True:
            chunk = s.recv(65536)
            if not chunk:
                return b"".join(chunks)
            chunks.append(chunk)


def status_of(response):
    match = re.match(rb"HTTP/1\.[01] (\d{3})", response)
    return int(match.group(1)) if match else None


def trickle_until_closed(port, head, byte, interval=0.05, limit=30):
    """Sends `head`, then `byte` every `interval` seconds until the server closes the
    connection. Returns how many bytes of the trickle went out, or fails after `limit`
    seconds of trickling."""
    with socket.create_connection(("127.0.0.1", port), timeout=limit) as s:
        s.sendall(head)
        s.settimeout(interval)
        sent, deadline = 0, time.monotonic() + limit
        while time.monotonic() < deadline:
            try:
                s.sendall(byte)
                sent += 1
                if s.recv(65536) == b"":
                    return sent
            except socket.timeout:
                continue
            except (BrokenPipeError, ConnectionResetError):
                return sent
        raise AssertionError("the server kept a trickling connection for %d s" % limit)


class RealWorkerTest(unittest.TestCase):
    """The routes, statuses, messages and limits, with the real worker."""

    @classmethod
    def setUpClass(cls):
        cls.serve = Serve(SERVE, ["--worker", WORKER, "--workers", "1", "--queue", "4",
                                  "--max-body", str(MAX_BODY), "--max-header-bytes", "16K",
                                  "--max-headers", "64", "--header-timeout", "1",
                                  "--body-timeout", "1"])
        cls.cat = photo("chelsea.png")
        width, height, channels, rgb = read_png(cls.cat)
        assert channels == 3
        cls.size = (width, height)
        cls.frame = bytearray(width * height * 4)
        cls.frame[0::4], cls.frame[1::4], cls.frame[2::4] = rgb[2::3], rgb[1::3], rgb[0::3]
        cls.frame[3::4] = b"\xff" * (width * height)
        cls.work = tempfile.mkdtemp(prefix="serve-test-ref-")
        frame_path = os.path.join(cls.work, "frame.bgra")
        with open(frame_path, "wb") as f:
            f.write(cls.frame)
        replies = run_worker([
            {"id": "1", "input": os.path.join(PHOTOS, "chelsea.png"),
             "output": os.path.join(cls.work, "cut.png")},
            {"id": "2", "input": frame_path, "output": os.path.join(cls.work, "frame.mask"),
             "mask": True, "w": width, "h": height}])
        assert all(r["ok"] for r in replies), replies
        with open(os.path.join(cls.work, "cut.png"), "rb") as f:
            cls.cutout = f.read()
        with open(os.path.join(cls.work, "frame.mask"), "rb") as f:
            cls.mask = f.read()
        cls.cut_pixels = read_png(cls.cutout)[3]
        cls.alpha = cls.cut_pixels[3::4]

    @classmethod
    def tearDownClass(cls):
        try:
            assert cls.serve.stop() == 0, cls.serve.log()
            assert os.listdir(cls.serve.temp_parent) == [], "the private folder was left"
        finally:
            cls.serve.close()
            for name in os.listdir(cls.work):
                os.unlink(os.path.join(cls.work, name))
            os.rmdir(cls.work)

    def tearDown(self):
        self.serve.wait_private_folder_empty()

    def test_cut_outs_are_the_workers_own(self):
        form, form_type = multipart({}, {"file": ("cat.png", self.cat)})
        extra, extra_type = multipart({"model": "u2net", "a": "true", "af": "240",
                                       "ab": "10", "ae": "10"},
                                      {"file": ("cat.png", self.cat)})
        cases = [
            ("raw body", "/v1/cut", self.cat, {}),
            ("multipart", "/v1/cut", form, {"Content-Type": form_type}),
            ("format=png", "/v1/cut?format=png", self.cat, {}),
            ("/api/remove", "/api/remove", form, {"Content-Type": form_type}),
            ("/api/remove with fields of no effect", "/api/remove", extra,
             {"Content-Type": extra_type}),
            ("another model's name in the query", "/api/remove?model=isnet_general_use",
             self.cat, {}),
        ]
        for name, path, body, headers in cases:
            status, got, data = self.serve.request("POST", path, body, headers)
            self.assertEqual(status, 200, name + ": " + data[:200].decode(errors="replace"))
            self.assertEqual(got["content-type"], "image/png", name)
            self.assertEqual(got["x-model"], "u2netp", name)
            self.assertEqual(data, self.cutout, name)

    def test_model_names_are_served_or_refused_with_the_list(self):
        # A bad bgc is refused after the model is judged, without a worker: a name it
        # takes gets the bgc message, any other the list of names.
        status, _, data = self.serve.request("GET", "/openapi.json")
        self.assertEqual(status, 200)
        form = json.loads(data)["components"]["schemas"]["RemoveForm"]["properties"]
        names = form["model"]["enum"]
        self.assertEqual(names[0], "u2netp")
        listed = ("model may be " + ", ".join(names) +
                  " (all are served by u2netp), or left out.")
        bgc = "bgc is a colour as R,G,B or R,G,B,A (0-255 each)."
        cases = [(name, bgc) for name in names] + [
            ("isnet_anime", bgc),
            ("birefnet_general_lite", bgc),
            ("u2net-human-seg", bgc),
            ("U2NET", 'Unknown model "U2NET": ' + listed),
            ("u2net ", 'Unknown model "u2net ": ' + listed),
            ("birefnet-general-pro", 'Unknown model "birefnet-general-pro": ' + listed),
            ("x" * 100, 'Unknown model "' + "x" * 64 + '": ' + listed),
        ]
        for name, message in cases:
            for where in ("form", "query"):
                fields = {"bgc": "red"}
                path = "/api/remove"
                if where == "form":
                    fields["model"] = name
                else:
                    path += "?model=" + urllib.parse.quote(name)
                body, content_type = multipart(fields, {"file": ("cat.png", self.cat)})
                status, got, data = self.serve.request("POST", path, body,
                                                       {"Content-Type": content_type})
                self.assertEqual((status, json.loads(data)), (400, {"error": message}),
                                 (name, where))
                self.assertNotIn("x-model", got, name)

    def test_the_api_describes_itself(self):
        status, got, page = self.serve.request("GET", "/api")
        self.assertEqual((status, got["content-type"]), (200, "text/html; charset=utf-8"))
        self.assertIn(b'href="/openapi.json"', page)
        status, got, data = self.serve.request("GET", "/openapi.json")
        self.assertEqual((status, got["content-type"]), (200, "application/json"))
        api = json.loads(data)
        self.assertTrue(api["openapi"].startswith("3."))
        for path, method in [("/v1/cut", "post"), ("/api/remove", "post"),
                             ("/v1/mask", "post"), ("/healthz", "get"), ("/metrics", "get")]:
            self.assertIn(method, api["paths"][path], path)
            # every route it names is served here (a GET of a POST route gets 405)
            status, _, _ = self.serve.request("GET", path)
            self.assertNotEqual(status, 404, path)
        for field in ("file", "model", "om", "bgc", "a", "af", "ab", "ae"):
            self.assertIn(field, api["components"]["schemas"]["RemoveForm"]["properties"])
            self.assertRegex(page, b"<code>" + field.encode() + b"[=<]", field)
        for name in api["components"]["schemas"]["RemoveForm"]["properties"]["model"]["enum"]:
            self.assertRegex(page, rb"[ (]" + name.encode() + rb"[,)]", name)

    def test_the_python_client_in_the_docs(self):
        with open(os.path.join(HERE, "..", "..", "docs", "serve.md")) as f:
            client = re.search(r"```python\n(.*?)```", f.read(), re.S).group(1)
        with socket.socket() as s:  # a port where nothing listens
            s.bind(("127.0.0.1", 0))
            free = s.getsockname()[1]
        script = client + "\nsys.stdout.buffer.write(cut(sys.argv[1], sys.argv[2]))\n"
        text = os.path.join(self.work, "not-a-picture.txt")
        with open(text, "wb") as f:
            f.write(b"hello\n")
        cat = os.path.join(PHOTOS, "chelsea.png")
        base = "http://127.0.0.1:%d" % self.serve.port
        nowhere = "http://127.0.0.1:%d/v1/cut" % free
        cases = [
            ("a cut-out", cat, base + "/v1/cut", 0, None),
            ("nothing listens", cat, nowhere, 1,
             "%s: nothing answers at %s ([Errno 111] Connection refused): is subject-serve "
             "running there?\n" % (cat, nowhere)),
            ("the service's message", text, base + "/v1/cut", 1,
             "%s: This is not a picture this service opens (JPEG, PNG, WebP, GIF, TIFF, "
             "HEIC or AVIF).\n" % text),
            ("no such route", cat, base + "/v2/cut", 1,
             "%s: There is nothing at /v2/cut.\n" % cat),
        ]
        try:
            for name, path, url, code, stderr in cases:
                proc = subprocess.run([sys.executable, "-c", script, path, url],
                                      capture_output=True, timeout=120)
                self.assertEqual(proc.returncode, code, name + ": " + proc.stderr.decode())
                if stderr is None:
                    self.assertEqual(proc.stdout, self.cutout, name)
                else:
                    self.assertEqual(proc.stderr.decode(), stderr, name)
        finally:
            os.unlink(text)

    def test_mask_pngs_hold_the_cutouts_alpha(self):
        om, om_type = multipart({"om": "true"}, {"file": ("cat.png", self.cat)})
        for name, path, body, headers in [
                ("format=mask", "/v1/cut?format=mask", self.cat, {}),
                ("om=true", "/api/remove", om, {"Content-Type": om_type}),
                ("om in the query", "/api/remove?om=1", self.cat, {})]:
            status, got, data = self.serve.request("POST", path, body, headers)
            self.assertEqual((status, got["content-type"]), (200, "image/png"), name)
            width, height, channels, grey = read_png(data)
            self.assertEqual((width, height, channels), self.size + (1,), name)
            self.assertEqual(grey, self.alpha, name)

    def test_bgc_fills_the_background(self):
        body, content_type = multipart({"bgc": "255,0,0"}, {"file": ("cat.png", self.cat)})
        status, _, data = self.serve.request("POST", "/api/remove", body,
                                             {"Content-Type": content_type})
        self.assertEqual(status, 200)
        width, height, channels, filled = read_png(data)
        self.assertEqual((width, height, channels), self.size + (4,))
        cut = self.cut_pixels
        clear = opaque = 0
        for i in range(0, len(cut), 4):
            a = cut[i + 3]
            if a == 0:
                self.assertEqual(filled[i:i + 4], b"\xff\x00\x00\xff", i // 4)
                clear += 1
            elif a == 255:
                self.assertEqual(filled[i:i + 4], cut[i:i + 4], i // 4)
                opaque += 1
            else:
                # The edge's colour is the subject's own, estimated (its arithmetic is
                # picture/'s, tested there and below): some colour over red by alpha.
                self.assertEqual(filled[i + 3], 255, i // 4)
                low, high = over((0, 0, 0), a, (255, 0, 0)), over((255,) * 3, a, (255, 0, 0))
                for c in range(3):
                    self.assertTrue(low[c] <= filled[i + c] <= high[c], (i // 4, c))
        self.assertGreater(clear, 1000)
        self.assertGreater(opaque, 1000)

    def test_mask_route_is_the_workers_mask(self):
        width, height = self.size
        status, got, data = self.serve.request("POST", "/v1/mask?w=%d&h=%d" % (width, height),
                                               bytes(self.frame))
        self.assertEqual((status, got["content-type"]), (200, "application/octet-stream"))
        self.assertEqual(got["x-model"], "u2netp")
        self.assertEqual(data, self.mask)

    def test_errors_are_json_with_their_status(self):
        nofile, nofile_type = multipart({"om": "true"}, {})
        cat_form, cat_form_type = multipart({}, {"file": ("cat.png", self.cat)})
        unended = cat_form[:cat_form.rindex(b"--serve-test-boundary")]
        badbgc, badbgc_type = multipart({"bgc": "red"}, {"file": ("cat.png", self.cat)})
        width, height = self.size
        cases = [
            ("no subject", "POST", "/v1/cut", photo("grass.png"), {}, 422,
             "No subject found in this photo."),
            ("cut short", "POST", "/v1/cut", photo("truncated.jpg"), {}, 422,
             "Could not open this image."),
            ("a PNG signature and nothing else", "POST", "/api/remove",
             b"\x89PNG\r\n\x1a\n" + b"\0" * 64, {}, 422, "Could not open this image."),
            ("text", "POST", "/v1/cut", b"hello, world\n", {"Content-Type": "image/png"},
             415, "This is not a picture this service opens (JPEG, PNG, WebP, GIF, TIFF, "
             "HEIC or AVIF)."),
            ("empty", "POST", "/v1/cut", b"", {}, 400, "The request has no picture in it."),
            ("no file field", "POST", "/api/remove", nofile, {"Content-Type": nofile_type},
             400, "The form has no field named \"file\"."),
            ("bad bgc", "POST", "/api/remove", badbgc, {"Content-Type": badbgc_type}, 400,
             "bgc is a colour as R,G,B or R,G,B,A (0-255 each)."),
            ("a form with no closing boundary", "POST", "/v1/cut", unended,
             {"Content-Type": cat_form_type}, 400,
             "The multipart form ends before its closing boundary."),
            ("unknown format", "POST", "/v1/cut?format=jpeg", self.cat, {}, 400,
             "Unknown format: use format=png or format=mask."),
            ("mask without a size", "POST", "/v1/mask?w=10", b"\0" * 40, {}, 400,
             "Give the frame's size as ?w=WIDTH&h=HEIGHT (whole numbers from 1)."),
            ("mask of size 0", "POST", "/v1/mask?w=0&h=4", b"", {}, 400,
             "Give the frame's size as ?w=WIDTH&h=HEIGHT (whole numbers from 1)."),
            ("frame short by a byte", "POST", "/v1/mask?w=%d&h=%d" % (width, height),
             bytes(self.frame[:-1]), {}, 400,
             "The frame has %d bytes; %d x %d BGRA needs %d." %
             (len(self.frame) - 1, width, height, len(self.frame))),
            ("frame over the body limit", "POST", "/v1/mask?w=1024&h=1024", b"", {}, 413,
             "The upload is larger than this service takes (%d bytes)." % MAX_BODY),
            ("fetch by URL", "GET", "/api/remove?url=http%3A%2F%2F127.0.0.1%2Fa.png", None,
             {}, 400, "This service does not fetch URLs: send the picture with POST, as "
             "the form field \"file\"."),
            ("nothing there", "GET", "/v2/cut", None, {}, 404, "There is nothing at /v2/cut."),
            ("cut by GET", "GET", "/v1/cut", None, {}, 405,
             "GET is not allowed here; use POST."),
            ("page by POST", "POST", "/", b"x", {}, 405,
             "POST is not allowed here; use GET, HEAD."),
        ]
        for name, method, path, body, headers, status, message in cases:
            got_status, got, data = self.serve.request(method, path, body, headers)
            self.assertEqual(got_status, status, name + ": " + data.decode(errors="replace"))
            self.assertEqual(got["content-type"], "application/json", name)
            self.assertEqual(json.loads(data), {"error": message}, name)
            if status == 405:
                self.assertIn(got["allow"], message, name)

    def test_pictures_over_the_memory_budget_are_refused_from_their_header(self):
        """Small files whose pictures would take gigabytes to decode: refused before a
        worker sees them, with the size and the budget in the message."""
        budget = re.escape("more than the 1024 MiB this service gives a request.")
        cases = [
            ("PNG of 16000 x 16000", png_header_only(16000, 16000),
             r"^The picture is 16000 x 16000: it would take about \d+ MiB, " + budget),
            ("lossless WebP of 16383 x 16383", webp_lossless_header_only(16383, 16383),
             r"^The picture is 16383 x 16383: it would take about \d+ MiB, " + budget),
            ("JPEG cut short, its header saying 16000 x 16000",
             jpeg_resized(photo("rocket.jpg"), 16000, 16000)[:2000],
             r"^The picture is 16000 x 16000: it would take about \d+ MiB, " + budget),
        ]
        for name, body, message in cases:
            status, got, data = self.serve.request("POST", "/v1/cut", body)
            self.assertEqual(status, 413, name + ": " + data.decode(errors="replace"))
            self.assertRegex(json.loads(data)["error"], message, name)
        self.assertEqual(self.serve.metric("subject_serve_workers_busy"), 0)

    def test_body_limit_is_exact(self):
        status, _, data = self.serve.request("POST", "/v1/cut", b"x" * MAX_BODY)
        self.assertEqual(status, 415, "a body at the limit is read")
        # Over it, without waiting for "100 Continue" as browsers do: read and dropped
        # up to 16 MiB past the limit (here 15.5 MiB over), then 413 and the connection
        # closed.
        for over in ((31 << 19), 1):
            status, got, data = self.serve.request("POST", "/v1/cut", b"x" * (MAX_BODY + over))
            self.assertEqual((status, json.loads(data)),
                             (413, {"error": "The upload is larger than this service takes "
                                             "(%d bytes)." % MAX_BODY}), over)
            self.assertEqual(got.get("connection"), "close", over)
        # Without a length announced: refused once the bytes pass the limit.
        def chunks():
            for _ in range(MAX_BODY // 65536 + 1):
                yield b"\x89PNG\r\n\x1a\n" + b"y" * (65536 - 8)
        status, _, data = self.serve.request("POST", "/v1/cut", chunks())
        self.assertEqual(status, 413)

    def test_header_floods_get_431(self):
        big = b"".join(b"X-Flood-%d: %s\r\n" % (i, b"f" * 100) for i in range(300))
        many = b"".join(b"X-%d: 1\r\n" % i for i in range(100))
        for name, headers, message in [("bytes", big, None),
                                       ("count", many, b"Too many header fields")]:
            response = raw_exchange(self.serve.port, b"GET /healthz HTTP/1.1\r\nHost: a\r\n" +
                                    headers + b"Connection: close\r\n\r\n")
            self.assertEqual(status_of(response), 431, name + ": " + repr(response[:300]))
            if message:
                self.assertIn(message, response, name)
        self.assertEqual(self.serve.request("GET", "/healthz")[0], 200)

    def test_requests_read_two_ways_are_refused_and_closed(self):
        """A body that could be read in two ways gets one answer, and the connection is
        closed: what was sent behind it is never taken for another request."""
        behind = b"GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
        head = b"POST /v1/cut HTTP/1.1\r\nHost: 127.0.0.1\r\n"
        cases = [
            ("two different lengths", b"Content-Length: 8\r\nContent-Length: 60\r\n\r\n"
             b"\x89PNG\r\n\x1a\n", 400,
             "The request has two different Content-Length headers."),
            ("length and chunked", b"Content-Length: 13\r\nTransfer-Encoding: chunked\r\n"
             b"\r\n8\r\n\x89PNG\r\n\x1a\n\r\n0\r\n\r\n", 400,
             "The request has both Content-Length and Transfer-Encoding."),
            ("chunked in upper case and a length", b"Transfer-Encoding: CHUNKED\r\n"
             b"Content-Length: 5\r\n\r\n0\r\n\r\n", 400,
             "The request has both Content-Length and Transfer-Encoding."),
            ("unknown coding", b"Transfer-Encoding: gzip\r\n\r\n", 501,
             "Only the chunked transfer coding is understood here."),
            ("a coding before chunked", b"Transfer-Encoding: gzip, chunked\r\n\r\n"
             b"0\r\n\r\n", 501, "Only the chunked transfer coding is understood here."),
            ("two codings", b"Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n"
             b"\r\n0\r\n\r\n", 501, "Only the chunked transfer coding is understood here."),
        ]
        for name, rest, status, message in cases:
            response = raw_exchange(self.serve.port, head + rest + behind, read_timeout=5)
            self.assertEqual(status_of(response), status, name + ": " + repr(response[:300]))
            self.assertEqual(response.count(b"HTTP/1.1 "), 1, name + ": " + repr(response))
            self.assertEqual(json.loads(response.split(b"\r\n\r\n", 1)[1]),
                             {"error": message}, name)

    def test_only_its_own_names_and_pages_may_use_it(self):
        here = "127.0.0.1:%d" % self.serve.port
        cases = [
            ("a rebound name", "GET", "/healthz", {"Host": "evil.example:%d" % self.serve.port},
             421, "This service does not answer to the name evil.example:%d (see "
             "--allow-host)." % self.serve.port),
            ("a name under localhost", "GET", "/metrics", {"Host": "a.localhost.evil.example"},
             421, None),
            ("localhost", "GET", "/healthz", {"Host": "LocalHost:%d" % self.serve.port}, 200,
             None),
            ("IPv6 loopback", "GET", "/healthz", {"Host": "[::1]:%d" % self.serve.port}, 200,
             None),
            ("another site's page", "POST", "/v1/cut",
             {"Origin": "http://evil.example", "Sec-Fetch-Site": "cross-site"}, 403,
             "Requests from other sites' pages are refused."),
            ("another port of the same host", "POST", "/v1/cut",
             {"Origin": "http://127.0.0.1:1", "Sec-Fetch-Site": "same-site"}, 403, None),
            ("an older browser: Origin only", "POST", "/api/remove",
             {"Origin": "http://evil.example"}, 403, None),
            ("a sandboxed page", "POST", "/v1/cut", {"Origin": "null"}, 403, None),
            ("its own page", "POST", "/v1/cut",
             {"Origin": "http://" + here, "Sec-Fetch-Site": "same-origin"}, 415, None),
            ("its own page, Origin only", "POST", "/v1/cut", {"Origin": "http://" + here},
             415, None),
            ("reading from another site", "GET", "/healthz", {"Sec-Fetch-Site": "cross-site"},
             200, None),
        ]
        for name, method, path, headers, status, message in cases:
            got_status, _, data = self.serve.request(
                method, path, b"not a picture" if method == "POST" else None, headers)
            self.assertEqual(got_status, status, name + ": " + data.decode(errors="replace"))
            if message:
                self.assertEqual(json.loads(data), {"error": message}, name)

    def test_slow_clients_are_cut_off_without_holding_a_worker(self):
        results = {}

        def trickle(name, head):
            results[name] = trickle_until_closed(self.serve.port, head, b"a")

        threads = [
            threading.Thread(target=trickle, args=("headers", b"GET /healthz HTTP/1.1\r\nX: ")),
            threading.Thread(target=trickle, args=(
                "body", b"POST /v1/cut HTTP/1.1\r\nHost: a\r\nContent-Length: 100000\r\n\r\n"
                        b"\x89PNG\r\n\x1a\n")),
        ]
        for t in threads:
            t.start()
        # While they trickle, others are served and no worker is taken.
        status, _, data = self.serve.request("POST", "/v1/cut", self.cat)
        self.assertEqual((status, data), (200, self.cutout))
        self.assertEqual(self.serve.metric("subject_serve_workers_busy"), 0)
        for t in threads:
            t.join(60)
        self.assertEqual(sorted(results), ["body", "headers"])

    def test_page_and_its_files_come_from_here(self):
        status, got, page = self.serve.request("GET", "/")
        self.assertEqual((status, got["content-type"]), (200, "text/html; charset=utf-8"))
        self.assertIn("default-src 'self'", got["content-security-policy"])
        assets = re.findall(rb'(?:src|href)="([^"]+)"', page)
        self.assertIn(b"/page.js", assets)
        self.assertIn(b"/page.css", assets)
        types = {b".js": "text/javascript; charset=utf-8", b".css": "text/css; charset=utf-8"}
        for asset in assets:
            status, got, data = self.serve.request("GET", asset.decode())
            self.assertEqual((status, got["content-type"]),
                             (200, types[os.path.splitext(asset)[1]]), asset)
            self.assertNotRegex(data, rb"(https?:)?//[a-z0-9]", asset)
        self.assertNotRegex(page, rb"(https?:)?//[a-z0-9]")

    def test_metrics_count_what_was_served(self):
        def requests(status):
            return self.serve.metric(
                'subject_serve_requests_total{route="/v1/cut",status="%d"}' % status)
        before = {s: requests(s) for s in (200, 415)}
        buckets_before = self.serve.metric(
            'subject_serve_request_duration_seconds_count{route="/v1/cut"}')
        self.serve.request("POST", "/v1/cut", self.cat)
        self.serve.request("POST", "/v1/cut", b"text")
        self.serve.request("POST", "/v1/cut", b"text")
        # A request is counted once its answer has gone out, just after the client has it.
        self.serve.wait_until(lambda: requests(415) == before[415] + 2, "the count of 415s")
        self.assertEqual(requests(200), before[200] + 1)
        self.assertEqual(self.serve.metric(
            'subject_serve_request_duration_seconds_count{route="/v1/cut"}'),
            buckets_before + 3)
        self.assertEqual(self.serve.metric("subject_serve_workers"), 1)
        self.assertEqual(self.serve.metric("subject_serve_queue_limit"), 4)
        self.assertEqual(self.serve.metric("subject_serve_workers_ready"), 1)

    def test_health_and_access_log(self):
        start = len(self.serve.lines)
        status, _, data = self.serve.request("GET", "/healthz")
        self.assertEqual((status, json.loads(data)),
                         (200, {"status": "ready", "workers": 1, "workers_ready": 1}))
        marker = b"\x89PNG\r\n\x1a\n" + b"SECRET-PICTURE-BYTES"
        self.serve.request("POST", "/v1/cut?format=png", marker)
        line = self.serve.wait_for_line(r'"POST /v1/cut\?format=png" 422 in=28 out=\d+ ',
                                        start=start)
        self.assertRegex(line, r"^\d{4}-\d\d-\d\dT[\d:.]+Z 127\.0\.0\.1 ")
        self.serve.wait_for_line(r'"GET /healthz" 200 in=0 ', start=start)
        self.assertNotIn("SECRET", self.serve.log())


class StandInWorkerTest(unittest.TestCase):
    """Deaths, hangs, a full queue and the token, with the stand-in worker."""
    TOKEN = "s3cret-token-0123456789"

    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="serve-test-stand-in-")
        cls.gate = os.path.join(cls.work, "gate")
        token_file = os.path.join(cls.work, "token")
        with open(token_file, "w") as f:
            f.write(cls.TOKEN + "\n")
        os.chmod(token_file, 0o600)
        env = dict(os.environ, SERVE_TEST_GATE=cls.gate)
        cls.serve = Serve(SERVE, ["--worker", STAND_IN, "--workers", "1", "--queue", "1",
                                  "--request-timeout", "5", "--token-file", token_file,
                                  "--allow-host", "cut.example,.cuts.example",
                                  "--max-connections", "12",
                                  "--max-client-connections", "6",
                                  "--memory-budget", "256M"],
                          env=env)
        cls.auth = {"Authorization": "Bearer " + cls.TOKEN}

    @classmethod
    def tearDownClass(cls):
        try:
            assert cls.serve.stop() == 0, cls.serve.log()
            assert cls.TOKEN not in cls.serve.log()
        finally:
            cls.serve.close()
            for name in os.listdir(cls.work):
                os.unlink(os.path.join(cls.work, name))
            os.rmdir(cls.work)

    def tearDown(self):
        if os.path.exists(self.gate):
            os.unlink(self.gate)
        self.serve.wait_private_folder_empty()

    def cut(self, body):
        return self.serve.request("POST", "/v1/cut", b"\x89PNG\r\n\x1a\n" + body, self.auth)

    def test_token(self):
        cases = [
            ("none", "GET", "/metrics", {}, 401),
            ("wrong", "GET", "/metrics", {"Authorization": "Bearer s3cret-token-012345678"}, 401),
            ("longer", "GET", "/metrics", {"Authorization": "Bearer " + self.TOKEN + "0"}, 401),
            ("not bearer", "GET", "/metrics", {"Authorization": "Basic " + self.TOKEN}, 401),
            ("bearer in lower case", "GET", "/metrics",
             {"Authorization": "bearer " + self.TOKEN}, 200),
            ("BEARER", "GET", "/metrics", {"Authorization": "BEARER " + self.TOKEN}, 200),
            ("cut without", "POST", "/v1/cut", {}, 401),
            ("right", "GET", "/metrics", self.auth, 200),
            ("health needs none", "GET", "/healthz", {}, 200),
            ("a name it was told", "GET", "/healthz", {"Host": "Cut.Example:7000"}, 200),
            ("a name under a domain it was told", "GET", "/healthz",
             {"Host": "a.b.cuts.example"}, 200),
            ("a name it was not told", "GET", "/healthz", {"Host": "cut.example.org"}, 421),
            ("page needs none", "GET", "/", {}, 200),
            ("the API's page needs none", "GET", "/api", {}, 200),
            ("the API's description needs none", "GET", "/openapi.json", {}, 200),
        ]
        for name, method, path, headers, status in cases:
            got_status, got, data = self.serve.request(
                method, path, b"\x89PNG\r\n\x1a\n" if method == "POST" else None, headers)
            self.assertEqual(got_status, status, name)
            if status == 401:
                self.assertEqual(got["www-authenticate"], "Bearer", name)
                self.assertIn("token", json.loads(data)["error"], name)

    def test_listening_elsewhere_needs_a_token(self):
        proc = subprocess.run([SERVE, "--listen", "0.0.0.0:0", "--worker", STAND_IN],
                              capture_output=True, text=True, timeout=30)
        self.assertEqual(proc.returncode, 2)
        self.assertIn("needs --token-file", proc.stderr)

    def test_token_files_others_may_read_are_refused(self):
        token_file = os.path.join(self.work, "token-%o")
        for mode, refused in [(0o644, True), (0o606, True), (0o602, True), (0o640, False),
                              (0o400, False)]:
            path = token_file % mode
            with open(path, "w") as f:
                f.write(self.TOKEN + "\n")
            os.chmod(path, mode)
            with tempfile.TemporaryDirectory() as temp:
                proc = subprocess.Popen([SERVE, "--listen", "127.0.0.1:0", "--worker",
                                         STAND_IN, "--token-file", path, "--temp-dir", temp],
                                        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.PIPE, text=True)
                try:
                    first = proc.stderr.readline()
                finally:
                    if "listening on" in first or not first:
                        proc.terminate()
                    rc = proc.wait(30)
                    proc.stderr.close()
            if refused:
                self.assertEqual(rc, 1, oct(mode))
                self.assertEqual(first, "subject-serve: the token file %s may be read or "
                                 "written by others (mode %04o); make it private (chmod "
                                 "o-rw)\n" % (path, mode), oct(mode))
            else:
                self.assertIn("listening on", first, oct(mode))

    def test_no_auth_elsewhere_warns(self):
        with tempfile.TemporaryDirectory() as temp:
            proc = subprocess.Popen([SERVE, "--listen", "0.0.0.0:0", "--no-auth", "--worker",
                                     STAND_IN, "--temp-dir", temp],
                                    stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                    stderr=subprocess.PIPE, text=True)
            try:
                first = proc.stderr.readline()
            finally:
                proc.terminate()
                proc.wait(30)
                proc.stderr.close()
        self.assertEqual(first, "subject-serve: warning: serving 0.0.0.0 without a token "
                         "(--no-auth): anyone who reaches it can use it\n")

    def test_a_killed_worker_is_replaced_and_its_request_answered(self):
        restarts = self.serve.metric("subject_serve_worker_restarts_total", self.auth)
        status, _, data = self.cut(b"DIE")
        self.assertEqual((status, json.loads(data)), (500, {
            "error": "The worker stopped during this request; it is started again. "
                     "Try again."}))
        self.assertEqual(self.cut(b"after")[::2], (200, b"\x89PNG\r\n\x1a\nafter"))
        self.assertEqual(self.serve.metric("subject_serve_worker_restarts_total", self.auth),
                         restarts + 1)

    def test_a_hung_worker_times_out_with_504(self):
        status, _, data = self.cut(b"HANG")
        self.assertEqual((status, json.loads(data)), (504, {
            "error": "The request took too long; its worker was stopped."}))
        self.assertEqual(self.cut(b"after")[0], 200)

    def test_bgc_edge_takes_the_subjects_colour_not_the_old_background(self):
        # The worker's cut-out (the stand-in returns what it gets): an orange subject
        # whose edge fades to nothing over 12 pixels, with the old blue background
        # mixed into the edge's colour as in a photo.
        width, height, edge = 96, 48, 40
        subject, old, new = (230, 120, 20), (20, 60, 200), (255, 255, 255)
        cutout = bytearray()
        for y in range(height):
            for x in range(width):
                a = max(0, min(255, round(255 * (edge + 12 - x) / 12)))
                cutout += bytes((over(subject, a, old) if a else [0, 0, 0]) + [a])
        status, _, data = self.serve.request("POST", "/v1/cut?bgc=255,255,255",
                                             png_rgba(width, height, cutout), self.auth)
        self.assertEqual(status, 200, data)
        self.assertEqual(read_png(data)[:3], (width, height, 4))
        filled = read_png(data)[3]
        translucent, today, now = 0, 0, 0
        for i in range(0, len(cutout), 4):
            a = cutout[i + 3]
            if a in (0, 255):
                # Opaque and clear pixels: the same bytes as the plain compose.
                self.assertEqual(filled[i:i + 4],
                                 bytes(over(cutout[i:i + 3], a, new) + [255]), i // 4)
                continue
            truth = over(subject, a, new)
            translucent += 1
            today += sum(abs(p - t) for p, t in zip(over(cutout[i:i + 3], a, new), truth))
            now += sum(abs(p - t) for p, t in zip(filled[i:i + 3], truth))
            self.assertEqual(filled[i + 3], 255)
        self.assertGreater(translucent, 400)
        today, now = today / (3 * translucent), now / (3 * translucent)
        self.assertGreater(today, 25)  # the fringe that the plain compose leaves
        self.assertLess(now, today / 5, (today, now))

    def test_bad_frame_is_400(self):
        status, _, data = self.serve.request("POST", "/v1/mask?w=1&h=1", b"\0\0\0\0", self.auth)
        self.assertEqual((status, json.loads(data)), (400, {"error": "Bad video frame."}))

    def test_frames_over_the_memory_budget_are_refused_before_their_body(self):
        status, _, data = self.serve.request("POST", "/v1/mask?w=4000&h=3000", None,
                                             dict(self.auth, **{"Expect": "100-continue",
                                                                "Content-Length": "48000000"}))
        self.assertEqual(status, 413)
        self.assertRegex(json.loads(data)["error"],
                         r"^The picture is 4000 x 3000: it would take about \d+ MiB, more "
                         r"than the 256 MiB this service gives a request\.$")

    def test_a_client_that_leaves_frees_its_worker(self):
        def send_and_leave(body):
            s = socket.create_connection(("127.0.0.1", self.serve.port), timeout=10)
            s.sendall(b"POST /v1/cut HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: "
                      b"Bearer %s\r\nContent-Length: %d\r\n\r\n%s" %
                      (self.TOKEN.encode(), len(body), body))
            return s

        def gauge(name):
            return self.serve.metric(name, self.auth)

        running = send_and_leave(b"\x89PNG\r\n\x1a\nHANG")
        self.serve.wait_until(lambda: gauge("subject_serve_workers_busy") == 1,
                              "the first request to reach the worker")
        queued = send_and_leave(b"\x89PNG\r\n\x1a\nHANG")
        self.serve.wait_until(lambda: gauge("subject_serve_queue_length") == 1,
                              "the second request to wait in the queue")
        running.close()
        queued.close()
        # Well before --request-timeout (5 s) would have stopped the worker.
        self.serve.wait_until(lambda: gauge("subject_serve_workers_busy") == 0 and
                              gauge("subject_serve_queue_length") == 0,
                              "the worker to be freed", timeout=2.5)
        self.assertEqual(self.cut(b"after")[::2], (200, b"\x89PNG\r\n\x1a\nafter"))

    def test_one_client_cannot_take_every_connection(self):
        def from_elsewhere(path, headers=None):
            conn = http.client.HTTPConnection("127.0.0.1", self.serve.port, timeout=3,
                                              source_address=("127.0.0.2", 0))
            try:
                conn.request("GET", path, headers=headers or {})
                response = conn.getresponse()
                return response.status, response.read()
            finally:
                conn.close()

        def connect_from(address):
            s = socket.socket()
            s.bind((address, 0))
            s.settimeout(10)
            s.connect(("127.0.0.1", self.serve.port))
            return s

        idle = [connect_from("127.0.0.1") for _ in range(12)]
        try:
            # Another address is served at once, the health check included.
            self.assertEqual(from_elsewhere("/healthz")[0], 200)
            # Idle connections from several addresses fill the server: the one idle the
            # longest makes room for a new client.
            idle += [connect_from("127.0.0.3") for _ in range(6)]
            self.assertEqual(from_elsewhere("/healthz")[0], 200)
        finally:
            for s in idle:
                s.close()
            # Until the server has seen them closed, this address has no room left.
            self.serve.wait_until(
                lambda: re.search(rb"\nsubject_serve_connections 1\n",
                                  from_elsewhere("/metrics", self.auth)[1]),
                "the idle connections to close")

    def test_a_full_queue_gets_503_and_loses_nothing(self):
        results = []

        def send():
            results.append(self.cut(b"WAIT"))

        first = threading.Thread(target=send)
        first.start()
        self.serve.wait_until(
            lambda: self.serve.metric("subject_serve_workers_busy", self.auth) == 1,
            "the first request to reach the worker")
        second = threading.Thread(target=send)
        second.start()
        self.serve.wait_until(
            lambda: self.serve.metric("subject_serve_queue_length", self.auth) == 1,
            "the second request to wait in the queue")
        status, got, data = self.cut(b"third")
        self.assertEqual((status, json.loads(data)),
                         (503, {"error": "The service is busy; try again shortly."}))
        self.assertGreaterEqual(int(got["retry-after"]), 1)
        open(self.gate, "w").close()
        first.join(30)
        second.join(30)
        self.assertEqual([r[0] for r in results], [200, 200])


class ShutdownTest(unittest.TestCase):
    def test_sigterm_answers_the_requests_in_flight(self):
        work = tempfile.mkdtemp(prefix="serve-test-term-")
        gate = os.path.join(work, "gate")
        serve = Serve(SERVE, ["--worker", STAND_IN, "--workers", "1", "--queue", "2"],
                      env=dict(os.environ, SERVE_TEST_GATE=gate))
        try:
            results = []

            def send():
                results.append(serve.request("POST", "/v1/cut", b"\x89PNG\r\n\x1a\nWAIT"))

            threads = [threading.Thread(target=send) for _ in range(3)]
            for t in threads:
                t.start()
            serve.wait_until(lambda: serve.metric("subject_serve_workers_busy") == 1 and
                             serve.metric("subject_serve_queue_length") == 2,
                             "three requests in flight")
            serve.proc.send_signal(15)
            serve.wait_for_line("SIGTERM: finishing the requests in flight")

            def refused():
                try:
                    socket.create_connection(("127.0.0.1", serve.port), timeout=5).close()
                    return False
                except (ConnectionRefusedError, ConnectionResetError):
                    # Reset: it reached the backlog as the listener was closed.
                    return True
            serve.wait_until(refused, "new connections to be refused")
            self.assertIsNone(serve.proc.poll())
            open(gate, "w").close()
            for t in threads:
                t.join(30)
            self.assertEqual([r[0] for r in results], [200, 200, 200])
            self.assertEqual(serve.stop(), 0)
            self.assertEqual(os.listdir(serve.temp_parent), [])
        finally:
            serve.close()
            if os.path.exists(gate):
                os.unlink(gate)
            os.rmdir(work)


if __name__ == "__main__":
    SERVE, WORKER, PHOTOS = sys.argv[1:4]
    unittest.main(argv=[sys.argv[0]] + sys.argv[4:], verbosity=2)
