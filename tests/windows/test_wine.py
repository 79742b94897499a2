"""kerno.exe under wine, black-box: Windows paths with either separator and a
drive letter, compression in place with its WebSocket events, a thumbnail, a
restore that gives the originals back byte for byte, a program that hangs
being stopped at the time limit, one service per cache folder, links swapped
in meanwhile (made on the Linux side: wine makes none itself) never followed,
and backup names that a file system ignoring case keeps apart.

Environment: KERNO_EXE (kerno.exe), KERNO_WINE (the wine loader), KERNO_TOOLS
(a folder holding cjpeg-mod.exe), KERNO_FAKE_TOOL (the fake program, a Windows
one). Wine shows the build machine's root as Z:.
"""
import http.client
import json
import os
import shutil
import socket
import subprocess
import tempfile
import threading
import time
import unittest

from events import Events

EXE = os.environ["KERNO_EXE"]
WINE = os.environ["KERNO_WINE"]
TOOLS = os.environ["KERNO_TOOLS"]
FAKE_TOOL = os.environ["KERNO_FAKE_TOOL"]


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


def read(path):
    with open(path, "rb") as f:
        return f.read()


class WineService(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="kerno-wine-")
        self.images = os.path.join(self.tmp, "photos")
        os.mkdir(self.images)
        self.a = os.path.join(self.images, "a.jpg")
        self.b = os.path.join(self.images, "\u00fc b.jpg")
        jpeg(self.a, 1)
        jpeg(self.b, 2)
        self.tools = os.path.join(self.tmp, "tools")
        os.mkdir(self.tools)
        self.proc = None

    def start(self, *args):
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            self.port = s.getsockname()[1]
        self.log = open(os.path.join(self.tmp, "kerno.log"), "wb")
        self.proc = subprocess.Popen(
            [WINE, EXE, "-port", str(self.port), "-cacheDir", win(os.path.join(self.tmp, "cache")),
             "-binDir", win(self.tools)] + list(args),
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
        if self.proc:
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

    def fake_tools(self, sleep):
        """The fake program as cjpeg-mod.exe and cwebp.exe, taking `sleep` seconds."""
        for name in ("cjpeg-mod.exe", "cwebp.exe"):
            shutil.copy(FAKE_TOOL, os.path.join(self.tools, name))
        with open(os.path.join(self.tools, "settings"), "w") as f:
            f.write("SLEEP=%s\nRESULT_SIZE=20\n" % sleep)

    def include(self, *paths):
        status, body = self.call("POST", "/include", {"paths": [win(p) for p in paths]})
        self.assertEqual(status, 200, body)
        return json.loads(body)["files"]

    def compress(self, events, image, **option):
        """Compresses one image and gives the kind of its last event."""
        self.call("POST", "/compress", {"ids": [image["id"]], "option": option})
        while True:
            e = events.next()
            if e["kind"] != "COMPRESS_START" and e["payload"]["id"] == image["id"]:
                return e["kind"]

    def restore(self, image, **extra):
        status, body = self.call("POST", "/restore", dict({"ids": [image["id"]]}, **extra))
        self.assertEqual(status, 200, body)
        return json.loads(body)

    def test_compress_in_place_and_restore(self):
        shutil.copy(os.path.join(TOOLS, "cjpeg-mod.exe"), self.tools)
        self.start()
        with open(self.a, "rb") as f:
            original_a = f.read()
        with open(self.b, "rb") as f:
            original_b = f.read()
        status, body = self.call("POST", "/include", {"paths": [win(self.images), win(self.a, "/")]})
        self.assertEqual(status, 200, body)
        files = json.loads(body)["files"]
        # The folder's a.jpg and the same file spelled with slashes are one image.
        self.assertEqual(sorted(f["path"].replace("/", "\\") for f in files), sorted([win(self.a), win(self.b)]))

        events = Events(self.port)
        self.addCleanup(events.close)
        self.assertEqual(self.call("POST", "/compress", {"ids": []})[0], 200)
        got = [events.next() for _ in range(4)]
        ids = sorted(f["id"] for f in files)
        self.assertEqual(sorted(e["payload"]["id"] for e in got if e["kind"] == "COMPRESS_START"), ids, got)
        done = {e["payload"]["id"]: e["payload"]["compressed_size"] for e in got if e["kind"] == "COMPRESS_SUCCESS"}
        self.assertEqual(sorted(done), ids, got)
        listed = json.loads(self.call("GET", "/images")[1])["files"]
        self.assertEqual({f["id"]: f["compressedSize"] for f in listed}, done)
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

    def test_a_program_that_hangs_is_stopped_at_the_time_limit(self):
        # The fake program as cjpeg-mod.exe, told to take an hour.
        shutil.copy(FAKE_TOOL, os.path.join(self.tools, "cjpeg-mod.exe"))
        with open(os.path.join(self.tools, "settings"), "w") as f:
            f.write("SLEEP=3600\n")
        self.start("-toolTimeout", "1")
        with open(self.a, "rb") as f:
            original = f.read()
        status, body = self.call("POST", "/include", {"paths": [win(self.a)]})
        [image] = json.loads(body)["files"]
        events = Events(self.port)
        self.addCleanup(events.close)
        self.call("POST", "/compress", {"ids": [image["id"]]})
        self.assertEqual(events.next(), {"kind": "COMPRESS_START", "payload": {"id": image["id"]}})
        self.assertEqual(events.next(), {"kind": "COMPRESS_FAILED",
                                         "payload": {"error": "COMPRESS_FAILED", "id": image["id"]}})
        self.assertIn("killed: time limit exceeded", self.output())
        with open(self.a, "rb") as f:
            self.assertEqual(f.read(), original)
        self.assertEqual(sorted(os.listdir(self.images)), ["a.jpg", "\u00fc b.jpg"])

    def test_one_service_per_cache(self):
        self.start()
        # Wine names no owner for this (Linux) client's connection: the service says so once and lets it in.
        self.assertEqual(self.call("GET", "/info")[0], 200)
        self.assertIn("the owner of a connection cannot be found here (wine", self.output())
        cache = win(os.path.join(self.tmp, "cache"))
        with open(os.path.join(self.tmp, "cache", "LOCK")) as f:
            holder = int(f.read())
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        second = subprocess.run([WINE, EXE, "-port", str(port), "-cacheDir", cache, "-binDir", win(self.tools)],
                                capture_output=True, stdin=subprocess.DEVNULL, timeout=120)
        self.assertEqual(second.returncode, 2)
        self.assertIn("kerno: cache folder %s is in use by process %d; give another -cacheDir or stop that one"
                      % (cache, holder), second.stderr.decode(errors="replace"))
        self.assertEqual(self.call("GET", "/info")[0], 200)

    # While a program runs, a folder on the result's way or the image's own
    # name is swapped for a link to another folder: nothing there is written
    # or deleted, and the photo moved there stays whole.
    def test_links_swapped_in_meanwhile_are_not_followed(self):
        self.fake_tools(2)
        self.start()
        events = Events(self.port)
        self.addCleanup(events.close)
        out, other = os.path.join(self.tmp, "out"), os.path.join(self.tmp, "other")
        tree = os.path.join(self.tmp, "tree")
        os.makedirs(os.path.join(tree, "2021"))
        os.mkdir(out)
        running = os.path.join(self.tools, "running")
        cases = [("a folder made for keepTree", tree, "2021/k.jpg", {"outputDir": win(out), "keepTree": True}),
                 ("the image's name, in place", self.images, "p.jpg", {}),
                 ("the image's name, to WebP", self.images, "w.jpg", {"format": "webp_lossy"})]
        for what, root, name, option in cases:
            with self.subTest(what):
                shutil.rmtree(other, ignore_errors=True)
                os.mkdir(other)
                image_path = os.path.join(root, name)
                jpeg(image_path, 3)
                original = read(image_path)
                [image] = [i for i in self.include(root) if i["path"].replace("/", "\\") == win(image_path)]
                name = os.path.basename(name)

                def swap():
                    deadline = time.time() + 60
                    while not (os.path.isdir(running) and os.listdir(running)):
                        self.assertLess(time.time(), deadline, "no program ran")
                        time.sleep(0.02)
                    if option.get("keepTree"):
                        os.rmdir(os.path.join(out, "2021"))
                        os.symlink(other, os.path.join(out, "2021"))
                    else:
                        os.rename(image_path, os.path.join(other, name))
                        os.symlink(os.path.join(other, name), image_path)

                swapper = threading.Thread(target=swap)
                swapper.start()
                kind = self.compress(events, image, **option)
                swapper.join()
                if option.get("keepTree"):
                    self.assertEqual(kind, "COMPRESS_FAILED")
                    self.assertEqual(os.listdir(other), [])
                else:
                    # A WebP conversion stands (its original lives on in the backup);
                    # the link is left as it is.
                    self.assertEqual(kind, "COMPRESS_SUCCESS" if option else "COMPRESS_FAILED", self.output())
                    self.assertEqual(os.listdir(other), [name])
                    self.assertEqual(read(os.path.join(other, name)), original)
                    self.assertTrue(os.path.islink(image_path))

    # A restore after the folder was swapped for a link fails and writes
    # nothing through it; keepChanged renames nothing through a link at the
    # name; a read-only original converted to WebP goes, and comes back.
    def test_restores_follow_no_link_and_read_only_originals_go(self):
        self.fake_tools(0)
        self.start()
        events = Events(self.port)
        self.addCleanup(events.close)
        other = os.path.join(self.tmp, "other")
        os.mkdir(other)

        swapped = os.path.join(self.tmp, "swapped")
        os.mkdir(swapped)
        jpeg(os.path.join(swapped, "s.jpg"), 4)
        [image] = self.include(os.path.join(swapped, "s.jpg"))
        self.assertEqual(self.compress(events, image, format="webp_lossy"), "COMPRESS_SUCCESS")
        os.rename(swapped, swapped + "-real")
        shutil.copy2(os.path.join(swapped + "-real", "s.jpg.webp"), other)
        os.symlink(other, swapped)
        self.assertEqual(self.restore(image), {"success": False, "failed": [image["id"]]})
        self.assertEqual(os.listdir(other), ["s.jpg.webp"])
        self.assertEqual(os.listdir(swapped + "-real"), ["s.jpg.webp"])

        mine = os.path.join(other, "mine.jpg")
        jpeg(mine, 5)
        [image] = self.include(self.a)
        self.assertEqual(self.compress(events, image), "COMPRESS_SUCCESS")
        os.remove(self.a)
        os.symlink(mine, self.a)
        self.restore(image, keepChanged=True)
        self.assertEqual(sorted(os.listdir(other)), ["mine.jpg", "s.jpg.webp"])
        self.assertTrue(os.path.islink(self.a))

        os.chmod(self.b, 0o444)
        original = read(self.b)
        [image] = self.include(self.b)
        self.assertEqual(self.compress(events, image, format="webp_lossy"), "COMPRESS_SUCCESS")
        self.assertFalse(os.path.exists(self.b), self.output())
        self.assertEqual(self.restore(image), {"success": True})
        self.assertEqual(read(self.b), original)
        self.assertEqual(os.stat(self.b).st_mode & 0o222, 0)
        self.assertFalse(os.path.exists(self.b + ".webp"))

    # "aaa.jpg" and "aaG.jpg" in a folder whose path fills whole base64 groups
    # have base64 names that differ only in case, which wine (as Windows)
    # finds to be one name: both are compressed, found again after a restart,
    # and restored.
    def test_backup_names_differing_only_in_case_are_two(self):
        folder = os.path.join(self.tmp, "p")
        while len(win(folder) + "\\") % 3:
            folder += "p"
        os.mkdir(folder)
        names = [os.path.join(folder, n) for n in ("aaa.jpg", "aaG.jpg")]
        for seed, p in enumerate(names):
            jpeg(p, seed)
        originals = [read(p) for p in names]
        shutil.copy(os.path.join(TOOLS, "cjpeg-mod.exe"), self.tools)
        self.start()
        events = Events(self.port)
        for image in self.include(folder):
            self.assertEqual(self.compress(events, image), "COMPRESS_SUCCESS", self.output())
        events.close()
        self.proc.kill()
        self.proc.wait()
        self.log.close()
        self.start()
        images = self.include(folder)
        self.assertTrue(all("compressedSize" in i for i in images), images)
        status, body = self.call("POST", "/restore", {"ids": [i["id"] for i in images]})
        self.assertEqual(json.loads(body), {"success": True}, self.output())
        self.assertEqual([read(p) for p in names], originals)
        self.assertEqual(os.listdir(os.path.join(self.tmp, "cache", "backup")), [])


if __name__ == "__main__":
    unittest.main()
