"""Why a compression failed, in the list: kept until the image's next compression;
the start-up report names the programs the tool folder lacks."""
import json
import os
import shutil
import tempfile
import unittest

import images
from harness import KERNO_TOOLS, Service
from test_compress import outcome_of


def listed(svc):
    return {f["path"]: f for f in json.loads(svc.get("/images")[2])["files"]}


@unittest.skipUnless(os.path.exists(os.path.join(KERNO_TOOLS, "cjpeg-mod.exe")), "no real tool folder")
class FailureReasonTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="kerno-files-")
        # A tool folder without the PNG programs.
        self.tools = os.path.join(self.dir, "tools")
        shutil.copytree(KERNO_TOOLS, self.tools, symlinks=True)
        for name in ("pngquant-mod.exe", "advpng.exe"):
            os.remove(os.path.join(self.tools, name))
        self.svc = Service(bin_dir=self.tools)

    def tearDown(self):
        self.svc.stop()
        shutil.rmtree(self.dir, ignore_errors=True)

    def put(self, name, data):
        p = os.path.join(self.dir, "img", name)
        os.makedirs(os.path.dirname(p), exist_ok=True)
        with open(p, "wb") as f:
            f.write(data)
        return p

    def test_each_failure_says_why_until_the_next_compression(self):
        # The start-up report writes the missing programs after the address, from its own thread.
        for name, what in (("pngquant-mod.exe", "PNG images cannot be compressed"),
                           ("advpng.exe", "PNG images cannot be compressed")):
            self.svc.wait_log("[tools] %s not found in the tool folder %s: %s" % (name, self.tools, what))
        self.assertNotIn("cjpeg-mod.exe not found", self.svc.stdout())

        png = self.put("a.png", images.png(120, 90))
        damaged = self.put("b.jpg", images.jpeg(120, 90)[:300])
        good = self.put("c.jpg", images.jpeg(120, 90))
        self.svc.post_json("/include", {"paths": [os.path.dirname(png)]})
        self.svc.post_json("/compress", {"ids": []})
        for p in (png, damaged, good):
            outcome_of(self.svc, p)
        files = listed(self.svc)
        self.assertEqual(files[png]["error"], "pngquant-mod.exe not found in the tool folder")
        self.assertEqual(files[damaged]["error"], "cjpeg-mod: Premature end of JPEG file")
        self.assertNotIn("error", files[good])
        # The list keeps its exact shape: the reason sits between the sizes and the ID.
        raw = self.svc.get("/images")[2].decode()
        self.assertIn('{"error":"cjpeg-mod: Premature end of JPEG file","id":', raw)

        # Mended, compressed again: the reason goes.
        self.put("b.jpg", images.jpeg(120, 90, seed=3))
        self.svc.post_json("/compress", {"ids": [files[damaged]["id"]]})
        self.svc.wait_log("[task] compress >>> %s " % damaged)
        self.assertNotIn("error", listed(self.svc)[damaged])
        self.assertIn("error", listed(self.svc)[png])


if __name__ == "__main__":
    unittest.main()
