"""kerno.exe under wine, black-box: Windows paths with either separator and a
drive letter, compression in place, a thumbnail and a restore that gives the
originals back byte for byte.

Environment: KERNO_EXE (kerno.exe), KERNO_WINE (the wine loader), KERNO_TOOLS
(a folder holding cjpeg-mod.exe). Wine shows the build machine's root as Z:.
"""
import http.client
import json
import os
import shutil
import socket
import subprocess
import tempfile
import time
import unittest

EXE = os.environ["KERNO_EXE"]
WINE = os.environ["KERNO_WINE"]
TOOLS = os.environ["KERNO_TOOLS"]


def win(path, sep="\\"):
    return "Z:" + path.replace("/", sep)


def jpeg(path, seed):
    """A photo-like 160x120 JPEG at quality 95, which cjpeg-mod makes smaller."""
    w, h = 160, 120
    px = bytearray()
    for y in range(h):
        for x in range(w):
            px += bytes(((x * 3 + seed) % 256, (y * 5) % 256, ((x * y) // 7 + seed) % 256))
    ppm = path + ".ppm"
    with open(ppm, "wb") as f:
        f.write(b"P6 %d %d 255\n" % (w, h) + px)
    with open(path, "wb") as out:
        subprocess.run(["cjpeg", "-quality", "95", ppm], stdout=out, check=True)
    os.remove(ppm)


class WineService(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="kerno-wine-")
        self.images = os.path.join(self.tmp, "photos")
        os.mkdir(self.images)
        self.a = os.path.join(self.images, "a.jpg")
        self.b = os.path.join(self.images, "\u00fc b.jpg")
        jpeg(self.a, 1)
        jpeg(self.b, 2)
        tools = os.path.join(self.tmp, "tools")
        os.mkdir(tools)
        shutil.copy(os.path.join(TOOLS, "cjpeg-mod.exe"), tools)
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            self.port = s.getsockname()[1]
        self.log = open(os.path.join(self.tmp, "kerno.log"), "wb")
        self.proc = subprocess.Popen(
            [WINE, EXE, "-port", str(self.port), "-cacheDir", win(os.path.join(self.tmp, "cache")), "-binDir", win(tools)],
            stdout=self.log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        deadline = time.time() + 60
        while True:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=0.5).close()
                break
            except OSError:
                if self.proc.poll() is not None or time.time() > deadline:
                    self.fail("kerno.exe did not start: " + self.output())
                time.sleep(0.2)

    def tearDown(self):
        self.proc.kill()
        self.proc.wait()
        self.log.close()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def output(self):
        with open(os.path.join(self.tmp, "kerno.log"), "rb") as f:
            return f.read().decode("utf-8", "replace")

    def call(self, method, path, body=None):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=60)
        conn.request(method, path, body=json.dumps(body) if body is not None else None)
        r = conn.getresponse()
        data = r.read()
        conn.close()
        return r.status, data

    def test_compress_in_place_and_restore(self):
        with open(self.a, "rb") as f:
            original_a = f.read()
        with open(self.b, "rb") as f:
            original_b = f.read()
        status, body = self.call("POST", "/include", {"paths": [win(self.images), win(self.a, "/")]})
        self.assertEqual(status, 200, body)
        files = json.loads(body)["files"]
        # The folder's a.jpg and the same file spelled with slashes are one image.
        self.assertEqual(sorted(f["path"].replace("/", "\\") for f in files), sorted([win(self.a), win(self.b)]))

        # The events are not awaited: handing the connection to the WebSocket
        # stream needs FileReplaceCompletionInformation, which wine 8 lacks
        # (Windows has it since 8.1). The list tells when both are done.
        self.assertEqual(self.call("POST", "/compress", {"ids": []})[0], 200)
        deadline = time.time() + 120
        while True:
            listed = json.loads(self.call("GET", "/images")[1])["files"]
            if all("compressedSize" in f for f in listed):
                break
            self.assertLess(time.time(), deadline, self.output())
            time.sleep(0.3)
        self.assertLess(os.path.getsize(self.a), len(original_a))
        self.assertLess(os.path.getsize(self.b), len(original_b))
        self.assertEqual(sorted(os.listdir(self.images)), ["a.jpg", "\u00fc b.jpg"])

        status, thumb = self.call("GET", "/image/1/thumbnail")
        self.assertEqual(status, 200)
        self.assertEqual(thumb[:8], b"\x89PNG\r\n\x1a\n")

        status, body = self.call("POST", "/restore", {"ids": [f["id"] for f in files]})
        self.assertEqual((status, json.loads(body)), (200, {"success": True}), self.output())
        with open(self.a, "rb") as f:
            self.assertEqual(f.read(), original_a)
        with open(self.b, "rb") as f:
            self.assertEqual(f.read(), original_b)


if __name__ == "__main__":
    unittest.main()
