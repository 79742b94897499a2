"""Compression end to end through HTTP, with the real tool folder and with slow fake tools."""
import base64
import json
import os
import signal
import stat
import time
import unittest

import images
from harness import KERNO_TOOLS, Service, ServiceTestCase


def outcome_of(svc, path, timeout=60):
    """Waits for the worker's last log line about `path` and returns '>>>' or '!!!'."""
    deadline = time.time() + timeout
    while time.time() < deadline:
        log = svc.stdout()
        for mark in (">>>", "!!!"):
            if "[task] compress %s %s " % (mark, path) in log:
                return mark
        time.sleep(0.05)
    raise AssertionError("no outcome for %s\n%s" % (path, svc.stdout()))


@unittest.skipUnless(os.path.exists(os.path.join(KERNO_TOOLS, "cjpeg-mod.exe")), "no real tool folder")
class RealToolsTest(ServiceTestCase):
    def entry(self, image_id):
        files = self.svc.get("/images")
        return {f["id"]: f for f in json.loads(files[2])["files"]}[image_id]

    def larger(self, name, data, option, result_name):
        """A result that is not smaller: the image stays as it was and no result is left in place."""
        path = self.write(name, data)
        [img] = self.svc.post_json("/include", {"paths": [path]})["files"]
        self.svc.post_json("/compress", {"ids": [img["id"]], "option": option})
        self.assertEqual(outcome_of(self.svc, path), "!!!")
        self.assertIn("[task] compress !!! %s COMPRESS_LARGER" % path, self.svc.stdout())
        with open(path, "rb") as f:
            self.assertEqual(f.read(), data)
        self.assertNotIn("compressedSize", self.entry(img["id"]))
        self.assertFalse(os.path.exists(result_name))

    def round_trip(self, name, data, option, result_name):
        path = self.write(name, data)
        os.utime(path, (1500000000, 1500000000))
        [img] = self.svc.post_json("/include", {"paths": [path]})["files"]
        self.assertEqual(self.svc.post_json("/compress", {"ids": [img["id"]], "option": option}), {"ack": True})
        self.assertEqual(outcome_of(self.svc, path), ">>>", self.svc.stdout())
        entry = self.entry(img["id"])
        self.assertEqual(os.path.getsize(result_name), entry["compressedSize"])
        self.assertLess(entry["compressedSize"], len(data))
        self.assertEqual(int(os.path.getmtime(result_name)), 1500000000)
        status, headers, body = self.svc.get("/image/%s/compressed" % img["id"])
        self.assertEqual(status, 200)
        self.assertEqual(len(body), entry["compressedSize"])
        status, _, body = self.svc.get("/image/%s/original" % img["id"])
        self.assertEqual((status, body), (200, data))
        self.assertEqual(self.svc.post_json("/restore", {"ids": [img["id"]]}), {"success": True})
        self.assertNotIn("compressedSize", self.entry(img["id"]))
        with open(path, "rb") as f:
            self.assertEqual(f.read(), data)
        self.assertEqual(int(os.path.getmtime(path)), 1500000000)
        if result_name != path:
            self.assertFalse(os.path.exists(result_name))
        self.assertEqual(self.svc.get("/image/%s/compressed" % img["id"])[0], 404)

    def test_round_trips(self):
        samples = {"png": images.png(160, 120), "jpg": images.jpeg(160, 120), "gif": images.gif(120, 90)}
        out = os.path.join(self.dir, "out")
        os.makedirs(out)
        for ext, data in samples.items():
            for label, option, result in [
                ("in place", {}, "{p}"),
                ("elsewhere", {"outputDir": out}, os.path.join(out, "{n}")),
                ("webp lossy", {"format": "webp_lossy"}, "{p}.webp"),
                ("webp lossless", {"format": "webp_lossless"}, "{p}.webp"),
            ]:
                with self.subTest(format=ext, option=label):
                    name = "%s-%s.%s" % (ext, label.replace(" ", "-"), ext)
                    p = os.path.join(self.dir, name)
                    # A lossless WebP of a photo is bigger than the JPEG.
                    check = self.larger if (ext, label) == ("jpg", "webp lossless") else self.round_trip
                    check(name, data, option, result.format(p=p, n=name))

    def test_webp_in_place_leaves_only_the_webp_until_restored(self):
        data = images.jpeg(160, 120)
        path = self.write("a.jpg", data)
        [img] = self.svc.post_json("/include", {"paths": [path]})["files"]
        self.svc.post_json("/compress", {"ids": [img["id"]], "option": {"format": "webp_lossy"}})
        self.assertEqual(outcome_of(self.svc, path), ">>>")
        self.assertEqual(sorted(os.listdir(self.dir)), ["a.jpg.webp"])
        self.svc.post_json("/restore", {"ids": [path]})
        self.assertEqual(sorted(os.listdir(self.dir)), ["a.jpg"])


class KilledMidCompressionTest(unittest.TestCase):
    """SIGKILL while a tool is writing over the image: the original survives in the backup."""

    def test_original_survives(self):
        import tempfile
        import shutil
        work = tempfile.mkdtemp(prefix="kerno-kill-")
        try:
            bin_dir = os.path.join(work, "bin")
            os.makedirs(bin_dir)
            tool = os.path.join(bin_dir, "pngquant-mod.exe")
            with open(tool, "w") as f:
                # Truncates the image in place, then takes its time.
                f.write('#!/bin/sh\nout=${2#--output=}\n: > "$out"\necho started > "%s/started"\nsleep 30\n' % work)
            os.chmod(tool, 0o755)
            data = images.png(64, 64)
            path = os.path.join(work, "photo.png")
            with open(path, "wb") as f:
                f.write(data)
            svc = Service(bin_dir=bin_dir)
            try:
                [img] = svc.post_json("/include", {"paths": [path]})["files"]
                svc.post_json("/compress", {"ids": [img["id"]]})
                deadline = time.time() + 20
                while not os.path.exists(os.path.join(work, "started")) and time.time() < deadline:
                    time.sleep(0.05)
                self.assertTrue(os.path.exists(os.path.join(work, "started")))
                svc.proc.send_signal(signal.SIGKILL)
                svc.proc.wait()
                backup = os.path.join(svc.cache, "backup", base64.urlsafe_b64encode(path.encode()).decode())
                with open(path, "rb") as f:
                    at_path = f.read()
                with open(backup, "rb") as f:
                    in_backup = f.read()
                self.assertTrue(at_path == data or in_backup == data)
                self.assertEqual(in_backup, data)
            finally:
                svc.stop()
        finally:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    unittest.main()
