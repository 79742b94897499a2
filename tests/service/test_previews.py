"""Thumbnails of pictures large enough for the decoders' second thread, made
while a compression runs; the ThreadSanitizer build runs this too."""
import json
import os
import random
import shutil
import struct
import subprocess
import tempfile
import threading
import unittest

import images
from harness import ServiceTestCase

# A program that runs until it is stopped: the compression stays under way
# for as long as the test needs it.
RUNS_ON = "#!/bin/sh\nexec sleep 600\n"


def noisy_jpeg(w, h, seed=3):
    """A baseline 4:2:0 JPEG of noise: past 4 megapixels, its coded data is
    well past the size from which it is split between two threads."""
    ppm = b"P6\n%d %d\n255\n" % (w, h) + random.Random(seed).randbytes(w * h * 3)
    return subprocess.run(["cjpeg", "-quality", "75"], input=ppm, stdout=subprocess.PIPE, check=True).stdout


def png_size(data):
    assert data[:8] == b"\x89PNG\r\n\x1a\n", data[:16]
    return struct.unpack(">II", data[16:24])


class PreviewsDuringACompressionTest(ServiceTestCase):
    def setUp(self):
        self.bin_dir = tempfile.mkdtemp(prefix="kerno-bin-")
        for name in ("pngquant-mod", "advpng", "advdef", "cjpeg-mod"):
            p = os.path.join(self.bin_dir, name + ".exe")
            with open(p, "w") as f:
                f.write(RUNS_ON)
            os.chmod(p, 0o755)
        super().setUp()

    def tearDown(self):
        super().tearDown()
        shutil.rmtree(self.bin_dir, ignore_errors=True)

    def test_big_png_and_jpeg_thumbnails_while_compressing(self):
        # 300 x 240 = 72,000 pixels: the PNG is inflated and unfiltered on two
        # threads; 2400 x 1700 is past 4 megapixels for the JPEG's.
        big_png = self.write("big.png", images.png(300, 240, seed=5))
        big_jpeg = self.write("big.jpg", noisy_jpeg(2400, 1700))
        listed = {i["path"]: i["id"] for i in self.svc.post_json("/include", {"paths": [self.dir]})["files"]}
        self.assertEqual(set(listed), {big_png, big_jpeg})
        self.svc.post_json("/compress", {"ids": [listed[big_png]], "option": {}})
        self.svc.wait_log("[task] compress ... " + big_png)

        # Several requests for each at once: one decode per image, the others
        # wait for its file (so the decode has a second place to spare for
        # its other thread); the list is read meanwhile.
        answers, errors = [], []

        def fetch(path):
            try:
                status, _, body = self.svc.get("/image/%s/thumbnail" % listed[path], timeout=300)
                answers.append((path, status, body))
            except Exception as e:  # noqa: BLE001 - reported below
                errors.append(e)

        for path in (big_png, big_jpeg):
            threads = [threading.Thread(target=fetch, args=(path,)) for _ in range(3)]
            for t in threads:
                t.start()
            status, _, body = self.svc.get("/images")
            self.assertEqual(status, 200)
            self.assertEqual(len(json.loads(body)["files"]), 2)
            for t in threads:
                t.join()
        self.assertEqual(errors, [])
        self.assertEqual(len(answers), 6)
        for path, status, body in answers:
            self.assertEqual(status, 200, path)
            self.assertEqual(png_size(body), (120, 96) if path == big_png else (120, 85), path)
        for path in (big_png, big_jpeg):
            self.assertNotIn("thumbnail " + path, self.svc.stdout())  # no placeholder

        # Restoring stops the compression; the image was never touched.
        with open(big_png, "rb") as f:
            before = f.read()
        self.assertEqual(self.svc.post_json("/restore", {"ids": [listed[big_png]]}), {"success": True})
        self.svc.wait_log("[task] compress !!! " + big_png)
        with open(big_png, "rb") as f:
            self.assertEqual(f.read(), before)
        self.assertIsNone(self.svc.proc.poll(), self.svc.stderr())
        self.assertNotIn("ThreadSanitizer", self.svc.stderr())


if __name__ == "__main__":
    unittest.main()
