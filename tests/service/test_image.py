"""The image file route: original, compressed and thumbnail forms, the placeholder and file answers."""
import base64
import os
import shutil
import struct
import tempfile
import time
import unittest
import urllib.parse

import images
from harness import Service, ServiceTestCase

PLACEHOLDER = os.path.join(os.path.dirname(__file__), "..", "..", "assets", "no-thumbnail.png")


def png_size(data):
    assert data[:8] == b"\x89PNG\r\n\x1a\n", data[:16]
    return struct.unpack(">II", data[16:24])


def fake_tools(folder):
    """Tools whose 'compression' keeps the signature and an end chunk: a complete file, but no picture."""
    os.makedirs(folder)
    for name in ("pngquant-mod", "advpng", "advdef"):
        with open(os.path.join(folder, name + ".exe"), "w") as f:
            if name == "pngquant-mod":
                f.write('#!/bin/sh\nout=${2#--output=}\n'
                        '{ head -c 8 "$1"; printf \'\\000\\000\\000\\000IEND\\256B`\\202\'; } > "$out.t" && mv "$out.t" "$out"\n')
            else:
                f.write("#!/bin/sh\nexit 0\n")
        os.chmod(os.path.join(folder, name + ".exe"), 0o755)


class ImageRouteTest(ServiceTestCase):
    def setUp(self):
        self.tools = tempfile.mkdtemp(prefix="kerno-tools-")
        shutil.rmtree(self.tools)
        fake_tools(self.tools)
        self.bin_dir = self.tools
        super().setUp()

    def tearDown(self):
        super().tearDown()
        shutil.rmtree(self.tools, ignore_errors=True)

    def include(self, *paths):
        return self.svc.post_json("/include", {"paths": list(paths)})["files"]

    def test_thumbnail_is_made_once_and_cached(self):
        path = self.write("a.png", images.png(300, 200))
        [img] = self.include(path)
        status, headers, body = self.svc.get("/image/%s/thumbnail" % img["id"])
        self.assertEqual(status, 200)
        self.assertEqual(headers["content-type"], "image/png")
        self.assertEqual(png_size(body), (120, 80))
        cached = os.path.join(self.svc.cache, "thumbnail", base64.urlsafe_b64encode(path.encode()).decode())
        with open(cached, "rb") as f:
            self.assertEqual(f.read(), body)
        before = os.stat(cached)
        time.sleep(0.05)
        status, _, again = self.svc.get("/image/%s/thumbnail" % img["id"])
        self.assertEqual((status, again), (200, body))
        self.assertEqual(os.stat(cached).st_mtime_ns, before.st_mtime_ns)
        # Removing the image deletes its thumbnail.
        self.svc.post_json("/remove", {"ids": [img["id"]]})
        self.assertFalse(os.path.exists(cached))

    def test_placeholder_when_no_thumbnail_can_be_made(self):
        path = self.write("bmp.png", b"BM" + b"\x00" * 200)
        [img] = self.include(path)
        with open(PLACEHOLDER, "rb") as f:
            placeholder = f.read()
        for _ in range(2):
            status, headers, body = self.svc.get("/image/%s/thumbnail" % img["id"])
            self.assertEqual((status, headers["content-type"], body), (200, "image/png", placeholder))
        self.assertEqual(png_size(body), (205, 205))
        self.assertEqual(self.svc.stdout().count("thumbnail %s image: unknown format" % path), 2)

    def test_thumbnail_of_an_image_compressed_in_place_comes_from_the_backup(self):
        path = self.write("a.png", images.png(300, 200))
        [img] = self.include(path)
        self.svc.post_json("/compress", {"ids": [img["id"]]})
        self.svc.wait_log("[task] compress >>> %s 20" % path)
        status, _, body = self.svc.get("/image/%s/thumbnail" % img["id"])
        self.assertEqual((status, png_size(body)), (200, (120, 80)))
        status, _, body = self.svc.get("/image/%s/original" % img["id"])
        self.assertEqual(len(body), os.path.getsize(os.path.join(self.svc.cache, "backup",
                                                                  base64.urlsafe_b64encode(path.encode()).decode())))

    def test_errors_of_the_route(self):
        path = self.write("a.png", images.png(50, 40))
        [img] = self.include(path)
        cases = [
            ("/image/999/original", "image not found"),
            ("/image/999/nonsense", "image not found"),
            ("/image/%s/compressed" % img["id"], "image not compressed"),
            ("/image/%s/Original" % img["id"], "unknown image type"),
        ]
        for url, error in cases:
            with self.subTest(url=url):
                status, headers, body = self.svc.get(url)
                self.assertEqual((status, body), (404, b""))
                self.assertNotIn("content-type", headers)
                # The request's line is written once the answer has gone out.
                self.svc.wait_log('"%s"\nError #01: %s\n' % (url, error))
        parts = url.split("/")
        self.assertIn("image: %s %s" % (parts[3], parts[2]), self.svc.stdout())

    def test_file_answers(self):
        data = images.png(50, 40)
        path = self.write("a.png", data)
        [img] = self.include(path)
        url = "/image/%s/original" % img["id"]
        status, headers, body = self.svc.get(url)
        self.assertEqual((status, body, headers["content-type"]), (200, data, "image/png"))
        self.assertEqual(headers["cache-control"], "no-cache")
        status, _, _ = self.svc.get(url, headers={"If-Modified-Since": headers["last-modified"]})
        self.assertEqual(status, 304)
        status, h, _ = self.svc.get(url, headers={"If-None-Match": headers["etag"]})
        self.assertEqual(status, 304)
        self.assertNotIn("content-length", h)  # a 304 says nothing of the length
        status, h, body = self.svc.get(url, headers={"Range": "bytes=0-7"})
        self.assertEqual((status, body, h["content-range"]), (206, data[:8], "bytes 0-7/%d" % len(data)))
        status, h, _ = self.svc.get(url, headers={"Range": "bytes=%d-" % (len(data) + 10)})
        self.assertEqual((status, h["content-range"]), (416, "bytes */%d" % len(data)))
        # The image file gone: the file answer's own 404 text.
        os.remove(path)
        status, h, body = self.svc.get(url)
        self.assertEqual((status, body, h["x-content-type-options"]), (404, b"404 page not found\n", "nosniff"))
        self.assertEqual(h["content-type"], "text/plain; charset=utf-8")

    def test_validator_changes_with_the_content_even_with_the_same_date(self):
        path = self.write("a.png", images.png(60, 60))
        os.utime(path, (1500000000, 1500000000))
        [img] = self.include(path)
        _, before, _ = self.svc.get("/image/%s/original" % img["id"])
        self.svc.post_json("/compress", {"ids": [img["id"]]})
        self.svc.wait_log("[task] compress >>> %s" % path)
        _, after, body = self.svc.get("/image/%s/compressed" % img["id"])
        self.assertEqual(len(body), 20)
        self.assertEqual(after["last-modified"], before["last-modified"])
        self.assertNotEqual(after["etag"], before["etag"])
        status, _, _ = self.svc.get("/image/%s/compressed" % img["id"], headers={"If-None-Match": before["etag"]})
        self.assertEqual(status, 200)


class PathInPlaceOfIdTest(unittest.TestCase):
    def test_percent_encoded_path(self):
        work = tempfile.mkdtemp(prefix="kerno-cwd-")
        svc = Service(cwd=work)
        try:
            data = images.png(30, 20)
            with open(os.path.join(work, "my photo.png"), "wb") as f:
                f.write(data)
            svc.post_json("/include", {"paths": ["my photo.png"]})
            status, _, body = svc.get("/image/%s/original" % urllib.parse.quote("my photo.png"))
            self.assertEqual((status, body), (200, data))
            # An escaped slash stays inside its segment, so an absolute path works too.
            other = images.png(20, 30)
            absolute = os.path.join(work, "sub", "b.png")
            os.makedirs(os.path.dirname(absolute))
            with open(absolute, "wb") as f:
                f.write(other)
            svc.post_json("/include", {"paths": [absolute]})
            status, _, body = svc.get("/image/%s/original" % urllib.parse.quote(absolute, safe=""))
            self.assertEqual((status, body), (200, other))
            # An unescaped slash splits the segment: no route matches.
            status, _, body = svc.get("/image/%s/original" % urllib.parse.quote(absolute))
            self.assertEqual((status, body), (404, b"404 page not found"))
        finally:
            svc.stop()
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    unittest.main()
