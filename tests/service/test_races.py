"""A photo saved under an image's name at the very moment kerno replaces or deletes
that name is kept. The moment is stretched by strace, which holds each rename of
kerno's for a second."""
import os
import shutil
import tempfile
import time
import unittest

import images
from harness import KERNO_TOOLS, Service
from test_compress import outcome_of

HAVE = shutil.which("strace") and os.path.exists(os.path.join(KERNO_TOOLS, "cjpeg-mod.exe"))


def read(p):
    with open(p, "rb") as f:
        return f.read()


def held_service(folder, call, stop):
    """A service under strace that holds each `call` of its a second (`stop`: delay_enter or
    delay_exit), and the trace file, in `folder`."""
    trace = os.path.join(folder, "strace.log")
    # LeakSanitizer stops the world with ptrace at exit, which fails under
    # strace: a sanitized program would then end in error after a clean run.
    asan = ":".join(o for o in (os.environ.get("ASAN_OPTIONS", ""), "detect_leaks=0") if o)
    svc = Service(wrap=["strace", "-f", "-qq", "-o", trace, "-e", "trace=" + call,
                        "-e", "inject=%s:%s=1000000" % (call, stop)], env={"ASAN_OPTIONS": asan})
    return svc, trace


def trace_size(trace):
    return os.path.getsize(trace) if os.path.exists(trace) else 0


def wait_trace(test, trace, since, needle, what):
    """Waits until the trace, from byte `since`, holds `needle`; fails with `what` after a minute."""
    deadline = time.time() + 60
    while time.time() < deadline:
        with open(trace, "rb") as f:
            f.seek(since)
            if needle.encode() in f.read():
                return
        time.sleep(0.01)
    test.fail(what)


@unittest.skipUnless(HAVE, "needs strace and a real tool folder")
class SavedMeanwhileTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="kerno-files-")
        self.svc, self.trace = held_service(self.dir, "renameat2", "delay_enter")

    def tearDown(self):
        self.svc.stop()
        shutil.rmtree(self.dir, ignore_errors=True)

    def wait_trace(self, needle, since):
        wait_trace(self, self.trace, since, needle, "kerno never made the call " + needle)

    def test_a_photo_saved_during_the_change_stays(self):
        cases = [
            # option, the call during which the user saves (as strace prints it)
            ({}, "RENAME_EXCHANGE"),              # the result taking the image's name
            ({"format": "webp_lossy"}, ".kerno-deleting-"),  # the converted original going
        ]
        for option, call in cases:
            with self.subTest(option=option):
                folder = tempfile.mkdtemp(dir=self.dir)
                path = os.path.join(folder, "a.png")
                with open(path, "wb") as f:
                    f.write(images.png(300, 200, seed=1))
                new = images.png(320, 200, seed=2)
                [img] = self.svc.post_json("/include", {"paths": [path]})["files"]
                since = trace_size(self.trace)
                self.svc.post_json("/compress", {"ids": [img["id"]], "option": option})
                self.wait_trace(call, since)
                # An editor saves: a new file renamed over the name.
                with open(path + ".new", "wb") as f:
                    f.write(new)
                os.rename(path + ".new", path)
                outcome_of(self.svc, path)
                self.svc.wait_log("[task] compress ", timeout=5)
                time.sleep(1.5)  # the held calls that follow
                self.assertEqual(read(path), new)
                leftovers = [n for n in os.listdir(folder) if n not in ("a.png", "a.png.webp")]
                self.assertEqual(leftovers, [])


@unittest.skipUnless(HAVE, "needs strace and a real tool folder")
class OutputFolderLinkedMeanwhileTest(unittest.TestCase):
    """The output folder swapped for a link while kerno makes a sub-folder in it (each mkdirat held
    for a second): nothing reached through the link is deleted or written, not even the stale
    temporary files of a dead run that kerno clears from the folders it writes into."""

    def folder(self):
        base = tempfile.mkdtemp(prefix="kerno-files-")
        self.addCleanup(shutil.rmtree, base, True)
        return base

    def test_nothing_done_through_the_link(self):
        base = self.folder()
        svc, trace = held_service(base, "mkdirat", "delay_enter")
        self.addCleanup(svc.stop)
        photos, out, elsewhere = (os.path.join(base, n) for n in ("photos", "out", "elsewhere"))
        os.makedirs(os.path.join(photos, "sub"))
        os.mkdir(out)
        os.makedirs(os.path.join(elsewhere, "sub"))
        path = os.path.join(photos, "sub", "a.png")
        with open(path, "wb") as f:
            f.write(images.png(200, 150))
        litter = os.path.join(elsewhere, "sub", ".a.png.kerno-999999-1-1.tmp")
        open(litter, "w").close()
        svc.post_json("/include", {"paths": [photos]})
        since = trace_size(trace)
        svc.post_json("/compress", {"ids": [], "option": {"outputDir": out, "keepTree": True}})
        wait_trace(self, trace, since, "mkdirat(", "kerno never made the sub-folder")
        os.rename(out, out + ".was")
        os.symlink(elsewhere, out)
        self.assertEqual(outcome_of(svc, path), "!!!")
        self.assertTrue(os.path.exists(litter))
        self.assertEqual(sorted(os.listdir(os.path.join(elsewhere, "sub"))), [os.path.basename(litter)])

    def test_the_result_written_is_the_one_reported(self):
        """Its folder renamed just after the result took its name (each rename held a second on its
        way back), with a link to another file of that name put in its place or nothing: the
        compression happened, and it is reported with the size of the file written."""
        base = self.folder()
        svc, trace = held_service(base, "renameat2", "delay_exit")
        self.addCleanup(svc.stop)
        elsewhere = os.path.join(base, "elsewhere")
        os.makedirs(elsewhere)
        with open(os.path.join(elsewhere, "a.png"), "wb") as f:
            f.write(b"x" * 24000)
        for case in ("a link to another a.png", "nothing"):
            with self.subTest(case):
                photos, out = (os.path.join(base, case, n) for n in ("photos", "out"))
                os.makedirs(os.path.join(photos, "sub"))
                os.makedirs(os.path.join(out, "sub"))
                path = os.path.join(photos, "sub", "a.png")
                with open(path, "wb") as f:
                    f.write(images.png(200, 150))
                [img] = svc.post_json("/include", {"paths": [photos]})["files"]
                since = trace_size(trace)
                svc.post_json("/compress", {"ids": [img["id"]], "option": {"outputDir": out, "keepTree": True}})
                wait_trace(self, trace, since, '"a.png", RENAME_NOREPLACE', "kerno never gave the result its name")
                written = os.path.getsize(os.path.join(out, "sub", "a.png"))
                os.rename(os.path.join(out, "sub"), os.path.join(out, "sub.was"))
                if case != "nothing":
                    os.symlink(elsewhere, os.path.join(out, "sub"))
                self.assertEqual(outcome_of(svc, path), ">>>")
                self.assertIn("[task] compress >>> %s %d\n" % (path, written), svc.stdout())


if __name__ == "__main__":
    unittest.main()
