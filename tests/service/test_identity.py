"""A user's file is replaced or deleted only while it is the very file kerno recorded:
new photos under old names, links planted before a restore, another folder after a
restart, a user's own file in the output folder, named pipes, unreadable folders and
the temporary files a killed program leaves."""
import glob
import json
import os
import shutil
import signal
import tempfile
import time
import unittest

import images
from harness import KERNO_TOOLS, Service, ServiceTestCase
from test_compress import outcome_of

HAVE_TOOLS = os.path.exists(os.path.join(KERNO_TOOLS, "cjpeg-mod.exe"))


def read(p):
    with open(p, "rb") as f:
        return f.read()


def write(p, data):
    os.makedirs(os.path.dirname(p), exist_ok=True)
    with open(p, "wb") as f:
        f.write(data)
    return p


def entries(svc):
    return {f["path"]: f for f in json.loads(svc.get("/images")[2])["files"]}


def compress(svc, path, option=None):
    [img] = svc.post_json("/include", {"paths": [path]})["files"]
    svc.post_json("/compress", {"ids": [img["id"]], "option": option or {}})
    assert outcome_of(svc, path) == ">>>", svc.stdout()
    return img["id"]


@unittest.skipUnless(HAVE_TOOLS, "no real tool folder")
class RestoreOnlyOverOurResultTest(ServiceTestCase):
    """What stands at a compressed image's name when it is restored."""

    def test_restore_never_writes_over_a_file_that_is_not_the_result(self):
        victim_data = b"someone else's file"
        cases = [
            # name, what happens to the compressed image's name before /restore
            ("new photo", lambda p: write(p, images.jpeg(80, 60, seed=9))),
            ("planted link", lambda p: (os.remove(p), os.symlink(self.victim, p))),
            ("deleted", os.remove),
        ]
        for name, change in cases:
            with self.subTest(name):
                self.victim = write(os.path.join(self.dir, "victim", name, "secret.txt"), victim_data)
                path = write(os.path.join(self.dir, name, "a.jpg"), images.jpeg(120, 90))
                original = read(path)
                image_id = compress(self.svc, path)
                change(path)
                now = read(path) if os.path.lexists(path) and not os.path.islink(path) else None
                answer = self.svc.post_json("/restore", {"ids": [image_id]})
                self.assertEqual(answer, {"failed": [image_id], "success": False})
                self.svc.wait_log("a.jpg changed since it was compressed; the original is kept in the cache")
                self.assertEqual(read(self.victim), victim_data)
                if now is not None:
                    self.assertEqual(read(path), now)
                self.assertEqual(self.svc.get("/image/%s/original" % image_id)[2], original)
                # The user still wants the original: whatever holds the name is kept aside.
                answer = self.svc.post_json("/restore", {"ids": [image_id], "keepChanged": True})
                self.assertEqual(answer, {"success": True})
                self.assertEqual(read(path), original)
                self.assertFalse(os.path.islink(path))
                self.assertEqual(read(self.victim), victim_data)
                kept = glob.glob(path + ".kept-*")
                if name == "deleted":
                    self.assertEqual(kept, [])
                elif name == "planted link":
                    self.assertEqual([os.readlink(k) for k in kept], [self.victim])
                else:
                    self.assertEqual([read(k) for k in kept], [now])

    def test_a_webp_conversion_restores_beside_a_new_file_only_when_asked(self):
        path = write(os.path.join(self.dir, "w.png"), images.png(120, 90))
        original = read(path)
        image_id = compress(self.svc, path, {"format": "webp_lossy"})
        self.assertFalse(os.path.exists(path))
        mine = write(path, b"the user's new picture")
        self.assertEqual(self.svc.post_json("/restore", {"ids": [image_id]})["success"], False)
        self.assertEqual(read(mine), b"the user's new picture")
        self.assertTrue(os.path.exists(path + ".webp"))
        self.assertEqual(self.svc.post_json("/restore", {"ids": [image_id], "keepChanged": True}), {"success": True})
        self.assertEqual(read(path), original)
        self.assertEqual([read(k) for k in glob.glob(path + ".kept-*")], [b"the user's new picture"])
        self.assertFalse(os.path.exists(path + ".webp"))

    def test_a_folder_swapped_for_a_link_is_never_written_through(self):
        # The image's folder moved away and a link to another folder put in
        # its place, which holds a file of the same name that was never added.
        for option in ({}, {"format": "webp_lossy"}):
            with self.subTest(option=option):
                base = tempfile.mkdtemp(dir=self.dir)
                path = write(os.path.join(base, "pics", "a.png"), images.png(120, 90))
                original = read(path)
                image_id = compress(self.svc, path, option)
                os.rename(os.path.join(base, "pics"), os.path.join(base, "pics.moved"))
                other = write(os.path.join(base, "other", "a.png"), b"never added")
                os.symlink(os.path.join(base, "other"), os.path.join(base, "pics"))
                for keep in (False, True):
                    answer = self.svc.post_json("/restore", {"ids": [image_id], "keepChanged": keep})
                    self.assertEqual(answer, {"failed": [image_id], "success": False})
                self.assertEqual(os.listdir(os.path.join(base, "other")), ["a.png"])
                self.assertEqual(read(other), b"never added")
                self.assertEqual(self.svc.get("/image/%s/original" % image_id)[2], original)


@unittest.skipUnless(HAVE_TOOLS, "no real tool folder")
class OutputFolderRecordTest(ServiceTestCase):
    def test_only_a_result_kerno_recorded_is_replaced(self):
        src = write(os.path.join(self.dir, "src", "a.png"), images.png(160, 120))
        out = os.path.join(self.dir, "out")
        # The user's own smaller, complete picture, with the same time (cp -p, rsync -t).
        mine = write(os.path.join(out, "a.png"), images.png(16, 12, seed=3))
        st = os.stat(src)
        os.utime(mine, ns=(st.st_atime_ns, st.st_mtime_ns))
        mine_data = read(mine)
        [img] = self.svc.post_json("/include", {"paths": [src]})["files"]
        self.svc.post_json("/compress", {"ids": [img["id"]], "option": {"outputDir": out}})
        self.assertEqual(outcome_of(self.svc, src), "!!!")
        self.assertEqual(read(mine), mine_data)
        self.svc.post_json("/restore", {"ids": [img["id"]]})
        self.assertEqual(read(mine), mine_data)
        # A result kerno wrote is its own to replace, across a restart too.
        os.remove(mine)
        self.svc.post_json("/compress", {"ids": [img["id"]], "option": {"outputDir": out}})
        self.svc.wait_log("[task] compress >>> %s" % src)
        first = os.stat(mine)
        self.svc.post_json("/remove", {"ids": [img["id"]]})
        cache = self.svc.cache
        self.svc.stop(keep_tmp=True)
        svc = Service(cache=cache)
        try:
            [img] = svc.post_json("/include", {"paths": [src]})["files"]
            svc.post_json("/compress", {"ids": [img["id"]], "option": {"outputDir": out}})
            self.assertEqual(outcome_of(svc, src), ">>>", svc.stdout())
            self.assertNotEqual(os.stat(mine).st_ino, first.st_ino)
            self.assertEqual(svc.post_json("/restore", {"ids": [img["id"]]}), {"success": True})
            self.assertFalse(os.path.exists(mine))
        finally:
            svc.stop()


@unittest.skipUnless(HAVE_TOOLS, "no real tool folder")
class TakeBackTest(unittest.TestCase):
    """After a restart an image is taken back as compressed only when its own name
    still leads to the recorded result."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="kerno-files-")
        self.cache = tempfile.mkdtemp(prefix="kerno-cache-")

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)
        shutil.rmtree(self.cache, ignore_errors=True)

    def restart(self, cwd=None):
        self.svc.proc.send_signal(signal.SIGKILL)
        self.svc.proc.wait(timeout=20)
        self.svc.stop()
        self.svc = Service(cache=self.cache, cwd=cwd)

    def test_another_file_under_the_same_name_is_not_taken_back(self):
        one, two = os.path.join(self.dir, "one"), os.path.join(self.dir, "two")
        a1 = write(os.path.join(one, "photos", "a.png"), images.png(120, 90, seed=1))
        a2 = write(os.path.join(two, "photos", "a.png"), images.png(120, 90, seed=2))
        target = write(os.path.join(self.dir, "real", "b.png"), images.png(120, 90, seed=3))
        link = os.path.join(one, "b.png")
        os.symlink(target, link)
        originals = {a1: read(a1), a2: read(a2)}
        self.svc = Service(cache=self.cache, cwd=one)
        try:
            # The same relative text, given in two folders.
            compress(self.svc, "photos/a.png")
            compress(self.svc, link)
            self.restart(cwd=two)
            self.svc.post_json("/include", {"paths": ["photos/a.png"]})
            [entry] = entries(self.svc).values()
            self.assertNotIn("compressedSize", entry)
            self.assertEqual(self.svc.post_json("/restore", {"ids": [entry["id"]]}), {"success": True})
            self.assertEqual(read(a2), originals[a2])
            # The link's name now holds a new photo of the user's.
            os.remove(link)
            new_photo = write(link, images.png(120, 90, seed=4))
            new_data = read(new_photo)
            [img] = self.svc.post_json("/include", {"paths": [link]})["files"]
            self.assertNotIn("compressedSize", img)
            self.svc.post_json("/restore", {"ids": [img["id"]]})
            self.assertEqual(read(link), new_data)
            # Back in the first folder the first image is still recoverable.
            self.restart(cwd=one)
            self.svc.post_json("/include", {"paths": ["photos/a.png"]})
            [entry] = entries(self.svc).values()
            self.assertIn("compressedSize", entry)
            self.assertEqual(self.svc.post_json("/restore", {"ids": [entry["id"]]}), {"success": True})
            self.assertEqual(read(a1), originals[a1])
        finally:
            self.svc.stop()


class SwapDuringRunTest(ServiceTestCase):
    """A racing user swaps a link in at the image's name while the program runs."""

    def setUp(self):
        self.bin_dir = tempfile.mkdtemp(prefix="kerno-swap-bin-")
        super().setUp()
        self.secret = self.write("victim/secret.txt", b"not an image, and private", mode=0o600)
        self.image = self.write("shared/a.gif", images.gif(120, 90))
        self.args = os.path.join(self.dir, "args.txt")
        # The program notes what it was given, swaps the link in, and writes a
        # small complete GIF.
        with open(os.path.join(self.bin_dir, "gifsicle.exe"), "w") as f:
            f.write('#!/bin/sh\nprintf "%%s\\n" "$@" > %s\nrm -f %s && ln -s %s %s\n'
                    'while [ "$1" != -o ]; do shift; done\nprintf "GIF89a0123456789;" > "$2"\n'
                    % (self.args, self.image, self.secret, self.image))
        os.chmod(os.path.join(self.bin_dir, "gifsicle.exe"), 0o755)

    def tearDown(self):
        super().tearDown()
        shutil.rmtree(self.bin_dir, ignore_errors=True)

    def test_programs_work_only_in_the_private_cache_and_a_swap_is_never_committed(self):
        original = read(self.image)
        [img] = self.svc.post_json("/include", {"paths": [self.image]})["files"]
        self.svc.post_json("/compress", {"ids": [img["id"]]})
        self.assertEqual(outcome_of(self.svc, self.image), "!!!")
        with open(self.args) as f:
            given = [a for a in f.read().splitlines() if a.startswith("/")]
        self.assertTrue(given)
        for a in given:
            self.assertTrue(a.startswith(os.path.realpath(self.svc.cache)), a)
        self.assertEqual(read(self.secret), b"not an image, and private")
        self.assertEqual(os.readlink(self.image), self.secret)
        self.assertEqual(os.listdir(os.path.join(self.dir, "shared")), ["a.gif"])
        # The original is gone from its name (the racing user deleted it), so
        # kerno's copy of it stays in the cache.
        self.svc.wait_log("[task] compress keeps backup ")
        backups = os.listdir(os.path.join(self.svc.cache, "backup"))
        self.assertEqual([read(os.path.join(self.svc.cache, "backup", b)) for b in backups], [original])


class OddFilesTest(ServiceTestCase):
    def test_a_named_pipe_never_blocks_the_service(self):
        path = self.write("p/a.png", images.png(40, 30))
        [img] = self.svc.post_json("/include", {"paths": [path]})["files"]
        os.remove(path)
        os.mkfifo(path)
        self.svc.post_json("/compress", {"ids": [img["id"]]})
        status, _, _ = self.svc.get("/image/%s/thumbnail" % img["id"], timeout=10)
        self.assertEqual(status, 200)  # the placeholder
        self.assertEqual(outcome_of(self.svc, path), "!!!")
        self.assertEqual(self.svc.get("/image/%s/original" % img["id"], timeout=10)[0] // 100, 4)
        self.assertEqual(self.svc.get("/images", timeout=10)[0], 200)

    def test_the_walk_passes_over_what_it_cannot_read(self):
        first = self.write("tree/a.png", images.png(8, 8))
        last = self.write("tree/z.png", images.png(8, 8))
        # A folder nested past the longest path a system call takes, in the middle.
        fd = os.open(os.path.join(self.dir, "tree"), os.O_RDONLY)
        try:
            for _ in range(40):
                os.mkdir("m" * 120, dir_fd=fd)
                nxt = os.open("m" * 120, os.O_RDONLY, dir_fd=fd)
                os.close(fd)
                fd = nxt
            with open(os.open("deep.png", os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=fd), "wb") as f:
                f.write(images.png(8, 8))
        finally:
            os.close(fd)
        paths = [f["path"] for f in self.svc.post_json("/include", {"paths": [os.path.join(self.dir, "tree")]})["files"]]
        self.assertEqual(paths, [first, last])
        self.assertIn("[include] skipped open ", self.svc.stdout())
        shutil.rmtree(os.path.join(self.dir, "tree"), ignore_errors=True)

    def test_temporary_files_of_a_killed_program_are_swept(self):
        folder = os.path.join(self.dir, "litter")
        self.write("litter/a.png", images.png(8, 8))
        dead = 2 ** 22 + 12345  # above any pid this machine hands out
        left = [".a.png.kerno-%d-1-2.tmp" % dead, ".a.png.kerno-%d-1-2.tmp.tmp1797445330" % dead]
        for name in left:
            self.write(os.path.join("litter", name), b"x")
        kept = self.write("litter/.a.png.kerno-notes.txt", b"mine")
        self.svc.post_json("/include", {"paths": [folder]})
        self.assertEqual(sorted(os.listdir(folder)), sorted(["a.png", os.path.basename(kept)]))


if __name__ == "__main__":
    unittest.main()
