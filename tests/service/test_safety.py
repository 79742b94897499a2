"""Originals survive: other spellings of one file, names taken in the output folder,
links, modes and owners, long paths, failing programs, restarts and kills."""
import json
import os
import shutil
import signal
import stat
import subprocess
import tempfile
import time
import unittest

import images
from harness import KERNO_TOOLS, Service, ServiceTestCase
from test_compress import outcome_of


def read(p):
    with open(p, "rb") as f:
        return f.read()


def entries(svc):
    return {f["path"]: f for f in json.loads(svc.get("/images")[2])["files"]}


@unittest.skipUnless(os.path.exists(os.path.join(KERNO_TOOLS, "cjpeg-mod.exe")), "no real tool folder")
class OneFileOneImageTest(ServiceTestCase):
    def test_other_spellings_and_links_of_one_file_are_one_image(self):
        path = self.write("d/a.jpg", images.jpeg(64, 48))
        os.symlink(os.path.join(self.dir, "d"), os.path.join(self.dir, "linked"))
        os.link(path, os.path.join(self.dir, "hard.jpg"))
        spellings = [path, os.path.join(self.dir, "d//a.jpg"), os.path.join(self.dir, "d/../d/a.jpg"),
                     os.path.join(self.dir, "linked/a.jpg"), os.path.join(self.dir, "hard.jpg")]
        first = self.svc.post_json("/include", {"paths": [path]})["files"]
        self.assertEqual(len(first), 1)
        self.assertEqual(self.svc.post_json("/include", {"paths": spellings[1:]})["files"], [])
        self.assertEqual(list(entries(self.svc)), [path])

    def test_a_link_to_an_image_is_its_target(self):
        data = images.png(120, 90)
        target = self.write("real/p.png", data)
        os.symlink(target, os.path.join(self.dir, "link.png"))
        [img] = self.svc.post_json("/include", {"paths": [os.path.join(self.dir, "link.png")]})["files"]
        self.assertEqual(img["originalSize"], len(data))
        self.svc.post_json("/compress", {"ids": [img["id"]]})
        self.assertEqual(outcome_of(self.svc, os.path.join(self.dir, "link.png")), ">>>", self.svc.stdout())
        self.assertTrue(os.path.islink(os.path.join(self.dir, "link.png")))
        self.assertLess(os.path.getsize(target), len(data))
        self.assertEqual(self.svc.post_json("/restore", {"ids": [img["id"]]}), {"success": True})
        self.assertEqual(read(target), data)

    def test_a_name_that_leads_elsewhere_since_it_was_added_is_not_compressed(self):
        def plant_link(p, victim):
            os.remove(p)
            os.symlink(victim, p)

        def swap_folder(p, victim):
            os.rename(os.path.dirname(p), os.path.dirname(p) + ".moved")
            os.symlink(os.path.dirname(victim), os.path.dirname(p))

        cases = [
            # name, whether the added name is a link, how it comes to lead to the victim
            ("link planted at a file", False, plant_link),
            ("link repointed", True, plant_link),
            ("folder swapped for a link", False, swap_folder),
        ]
        for name, linked, change in cases:
            with self.subTest(name):
                victim_data = images.png(120, 90, seed=7)
                victim = self.write(name + "/private/a.png", victim_data)
                mine = self.write(name + "/mine/a.png", images.png(120, 90, seed=8))
                path = os.path.join(self.dir, name, "d", "a.png")
                if linked:
                    os.makedirs(os.path.dirname(path))
                    os.symlink(mine, path)
                else:
                    self.write(name + "/d/a.png", read(mine))
                [img] = self.svc.post_json("/include", {"paths": [path]})["files"]
                change(path, victim)
                self.svc.post_json("/compress", {"ids": [img["id"]]})
                self.assertEqual(outcome_of(self.svc, path), "!!!", self.svc.stdout())
                self.svc.wait_log("image changed while it was being compressed")
                self.assertEqual(read(victim), victim_data)
                backups = os.path.join(self.svc.cache, "backup")
                self.assertEqual(os.listdir(backups) if os.path.isdir(backups) else [], [])


@unittest.skipUnless(os.path.exists(os.path.join(KERNO_TOOLS, "cjpeg-mod.exe")), "no real tool folder")
class OutputFolderTest(ServiceTestCase):
    def test_names_taken_in_the_output_folder_are_never_written_over(self):
        a = self.write("cam1/IMG_0001.jpg", images.jpeg(96, 64, seed=1))
        b = self.write("cam2/IMG_0001.jpg", images.jpeg(96, 64, seed=2))
        # Copied from cards at the same moment: the same time to the nanosecond.
        for p in (a, b):
            os.utime(p, ns=(1500000000 * 10**9, 1500000000 * 10**9))
        mine = self.write("own/IMG_0002.jpg", b"my own file")
        c = self.write("cam3/IMG_0002.jpg", images.jpeg(96, 64, seed=3))
        photo = self.write("photos/IMG_0003.jpg", images.jpeg(96, 64, seed=4))
        photo_bytes = read(photo)
        out = os.path.join(self.dir, "out")
        os.makedirs(out)
        os.symlink(os.path.join(out, "..", "own", "IMG_0002.jpg"), os.path.join(out, "IMG_0002.jpg"))
        os.symlink(photo, os.path.join(out, "IMG_0003.jpg"))
        # The third camera's photo goes into "own", where the user's file has its name.
        option = {"outputDir": out}
        ids = {}
        for p in (a, b, photo):
            [img] = self.svc.post_json("/include", {"paths": [p]})["files"]
            ids[p] = img["id"]
            self.svc.post_json("/compress", {"ids": [img["id"]], "option": option})
            outcome_of(self.svc, p)
        [img] = self.svc.post_json("/include", {"paths": [c]})["files"]
        self.svc.post_json("/compress", {"ids": [img["id"]], "option": {"outputDir": os.path.dirname(mine)}})
        self.assertEqual(outcome_of(self.svc, c), "!!!")
        log = self.svc.stdout()
        self.assertIn("[task] compress >>> %s" % a, log)
        self.assertIn("[task] compress !!! %s output " % b, log)
        self.assertIn("[task] compress !!! %s output " % photo, log)
        self.assertEqual(read(mine), b"my own file")
        self.assertEqual(read(photo), photo_bytes)
        result_a = read(os.path.join(out, "IMG_0001.jpg"))
        self.assertEqual(self.svc.get("/image/%s/compressed" % ids[b])[0], 404)
        # Restoring the image that failed deletes nothing; the other's result stays.
        self.svc.post_json("/restore", {"ids": [ids[b]]})
        self.assertEqual(read(os.path.join(out, "IMG_0001.jpg")), result_a)
        self.assertEqual(sorted(n for n in os.listdir(out) if n.startswith(".")), [])


@unittest.skipUnless(os.path.exists(os.path.join(KERNO_TOOLS, "cjpeg-mod.exe")), "no real tool folder")
class ModesAndNamesTest(ServiceTestCase):
    def round_trip(self, path, option, result):
        data = read(path)
        mode = stat.S_IMODE(os.stat(path).st_mode)
        [img] = self.svc.post_json("/include", {"paths": [path]})["files"]
        self.svc.post_json("/compress", {"ids": [img["id"]], "option": option})
        self.assertEqual(outcome_of(self.svc, path), ">>>", self.svc.stdout())
        self.assertEqual(stat.S_IMODE(os.stat(result).st_mode), mode)
        self.assertEqual(self.svc.get("/image/%s/thumbnail" % img["id"])[0], 200)
        self.assertEqual(self.svc.post_json("/restore", {"ids": [img["id"]]}), {"success": True})
        self.assertEqual(read(path), data)
        self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), mode)

    def test_mode_is_kept_through_compression_and_restore(self):
        for name, make, option, suffix in [("a.png", images.png, {}, ""), ("b.jpg", images.jpeg, {}, ""),
                                           ("c.jpg", images.jpeg, {"format": "webp_lossy"}, ".webp")]:
            with self.subTest(name=name):
                path = self.write(name, make(120, 90), mode=0o600)
                self.round_trip(path, option, path + suffix)

    def test_paths_too_long_for_a_base64_name_get_a_backup_and_a_thumbnail(self):
        folder = os.path.join(self.dir, *(["f" * 60] * 3))
        path = os.path.join(folder, "p" * (250 - len(folder) - 5) + ".png")
        self.assertGreaterEqual(len(path), 245)
        os.makedirs(folder)
        with open(path, "wb") as f:
            f.write(images.png(120, 90))
        self.round_trip(path, {}, path)

    def test_cache_is_private(self):
        path = self.write("a.png", images.png(120, 90))
        [img] = self.svc.post_json("/include", {"paths": [path]})["files"]
        self.svc.post_json("/compress", {"ids": [img["id"]]})
        outcome_of(self.svc, path)
        self.svc.get("/image/%s/thumbnail" % img["id"])
        for sub in ("backup", "thumbnail"):
            folder = os.path.join(self.svc.cache, sub)
            self.assertEqual(stat.S_IMODE(os.stat(folder).st_mode), 0o700)
            for name in os.listdir(folder):
                self.assertEqual(stat.S_IMODE(os.stat(os.path.join(folder, name)).st_mode), 0o600, name)


class FailingProgramTest(ServiceTestCase):
    """A WebP encoder that fails after saying "bytes" (its path holds the word)."""

    def setUp(self):
        self.bin_dir = tempfile.mkdtemp(prefix="kerno-bytes-bin-")
        with open(os.path.join(self.bin_dir, "cwebp.exe"), "w") as f:
            f.write('#!/bin/sh\nwhile [ "$1" != -o ]; do shift; done\nprintf RIFF > "$2"\n'
                    'echo "Saving file $2: wrote 4 bytes, then No space left on device" >&2\nexit 255\n')
        os.chmod(os.path.join(self.bin_dir, "cwebp.exe"), 0o755)
        super().setUp()

    def tearDown(self):
        super().tearDown()
        shutil.rmtree(self.bin_dir, ignore_errors=True)

    def test_failure_is_never_success(self):
        data = images.png(40, 30)
        path = self.write("bytes/photo.png", data)
        [img] = self.svc.post_json("/include", {"paths": [path]})["files"]
        self.svc.post_json("/compress", {"ids": [img["id"]], "option": {"format": "webp_lossy"}})
        self.assertEqual(outcome_of(self.svc, path), "!!!")
        self.assertEqual(read(path), data)
        self.assertEqual(os.listdir(os.path.dirname(path)), ["photo.png"])
        self.assertEqual(os.listdir(os.path.join(self.svc.cache, "backup")), [])


@unittest.skipUnless(os.path.exists(os.path.join(KERNO_TOOLS, "cjpeg-mod.exe")), "no real tool folder")
class RestartTest(unittest.TestCase):
    """Compress in place, stop the service (TERM or KILL), start it on the same cache:
    the images come back as compressed and restore gives the originals byte for byte."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="kerno-files-")
        self.cache = tempfile.mkdtemp(prefix="kerno-cache-")

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)
        shutil.rmtree(self.cache, ignore_errors=True)

    def test_originals_survive_a_restart(self):
        originals = {}
        for name, make in [("a.png", images.png), ("b.jpg", images.jpeg), ("c.gif", images.gif)]:
            p = os.path.join(self.dir, name)
            with open(p, "wb") as f:
                f.write(make(120, 90))
            originals[p] = read(p)
        webp = os.path.join(self.dir, "w.jpg")
        with open(webp, "wb") as f:
            f.write(images.jpeg(120, 90, seed=5))
        originals[webp] = read(webp)
        for sig in (signal.SIGTERM, signal.SIGKILL):
            with self.subTest(signal=sig):
                svc = Service(cache=self.cache)
                try:
                    svc.post_json("/include", {"paths": [self.dir]})
                    svc.post_json("/compress", {"ids": [p for p in originals if p != webp]})
                    svc.post_json("/compress", {"ids": [webp], "option": {"format": "webp_lossy"}})
                    for p in originals:
                        self.assertEqual(outcome_of(svc, p), ">>>", svc.stdout())
                    before = entries(svc)
                    svc.proc.send_signal(sig)
                    svc.proc.wait(timeout=20)
                finally:
                    svc.stop()
                self.assertFalse(os.path.exists(webp))
                svc = Service(cache=self.cache)
                try:
                    svc.post_json("/include", {"paths": [self.dir]})
                    after = entries(svc)
                    for p in originals:
                        self.assertEqual(after[p]["compressedSize"], before[p]["compressedSize"], p)
                        self.assertEqual(after[p]["originalSize"], len(originals[p]), p)
                        svc.wait_log("[task] taken back as compressed: " + p)
                    # A second compression is refused and leaves the backups alone.
                    backups = {n: read(os.path.join(self.cache, "backup", n))
                               for n in os.listdir(os.path.join(self.cache, "backup"))}
                    svc.post_json("/compress", {"ids": []})
                    for p in originals:
                        outcome_of(svc, p)
                        self.assertIn("[task] compress !!! %s already comporessed" % p, svc.stdout())
                    for n, data in backups.items():
                        self.assertEqual(read(os.path.join(self.cache, "backup", n)), data)
                    self.assertEqual(svc.post_json("/restore", {"ids": list(originals)}), {"success": True})
                    for p, data in originals.items():
                        self.assertEqual(read(p), data, p)
                    self.assertFalse(os.path.exists(webp + ".webp"))
                finally:
                    svc.stop()


if __name__ == "__main__":
    unittest.main()


def second_outcome(svc, path, timeout=60):
    """The outcome of the second compression of `path` in the log."""
    deadline = time.time() + timeout
    while time.time() < deadline:
        marks = [line.split("[task] compress ")[1][:3] for line in svc.stdout().splitlines()
                 if "[task] compress >>> %s " % path in line or "[task] compress !!! %s " % path in line]
        if len(marks) >= 2:
            return marks[1]
        time.sleep(0.05)
    raise AssertionError("no second outcome for %s\n%s" % (path, svc.stdout()))


def mount_small_volume(size_kb):
    """A size-limited tmpfs of our own, or None where mounting is not allowed."""
    folder = tempfile.mkdtemp(prefix="kerno-small-")
    if os.geteuid() != 0 or subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%dk" % size_kb, "tmpfs", folder],
                                           capture_output=True).returncode != 0:
        os.rmdir(folder)
        return None
    return folder


@unittest.skipUnless(os.path.exists(os.path.join(KERNO_TOOLS, "cjpeg-mod.exe")), "no real tool folder")
class FullDiskTest(ServiceTestCase):
    def setUp(self):
        super().setUp()
        self.volume = mount_small_volume(1024)
        if self.volume is None:
            self.skipTest("cannot mount a small volume here")

    def tearDown(self):
        subprocess.run(["umount", self.volume])
        os.rmdir(self.volume)
        super().tearDown()

    def fill(self):
        """Takes all the free space but `keep` bytes."""
        st = os.statvfs(self.volume)
        with open(os.path.join(self.volume, "filler"), "wb") as f:
            try:
                f.write(b"\0" * (st.f_bavail * st.f_frsize))
            except OSError:
                pass

    def test_compress_and_restore_on_a_full_disk_keep_the_original(self):
        data = images.png(300, 200)
        path = os.path.join(self.volume, "photo.png")
        with open(path, "wb") as f:
            f.write(data)
        [img] = self.svc.post_json("/include", {"paths": [path]})["files"]
        # No room for the result: the compression fails and nothing changes.
        self.fill()
        self.svc.post_json("/compress", {"ids": [img["id"]]})
        self.assertEqual(outcome_of(self.svc, path), "!!!")
        self.assertEqual(read(path), data)
        os.remove(os.path.join(self.volume, "filler"))
        self.svc.post_json("/compress", {"ids": [img["id"]]})
        self.assertEqual(second_outcome(self.svc, path), ">>>", self.svc.stdout())
        compressed = read(path)
        # No room to put the original back: the restore says so and changes nothing.
        self.fill()
        answer = self.svc.post_json("/restore", {"ids": [img["id"]]})
        self.assertEqual(answer, {"failed": [img["id"]], "success": False})
        self.svc.wait_log("restore %s %s: " % (img["id"], path))  # the request line follows the answer
        self.assertEqual(read(path), compressed)
        self.assertIn("compressedSize", entries(self.svc)[path])
        status, _, body = self.svc.get("/image/%s/original" % img["id"])
        self.assertEqual((status, body), (200, data))
        # Removing the image from the list keeps the only original.
        self.svc.post_json("/remove", {"ids": [img["id"]]})
        self.assertIn("[task] remove keeps backup ", self.svc.stdout())
        backups = [n for n in os.listdir(os.path.join(self.svc.cache, "backup")) if not n.endswith(".meta")]
        self.assertEqual([read(os.path.join(self.svc.cache, "backup", n)) for n in backups], [data])
