"""Writing into a folder: the route that makes an output folder, and results written with the tree
they were added with kept (sub-folders made as needed, never through a link planted there)."""
import json
import os
import shutil
import tempfile
import time
import unittest

import images
from harness import KERNO_TOOLS, Service, front_end_origin


def read(p):
    with open(p, "rb") as f:
        return f.read()


class MakeFolderTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="kerno-files-")
        self.home = os.path.join(self.dir, "home")
        os.mkdir(self.home)
        self.svc = Service(env={"HOME": self.home})

    def tearDown(self):
        self.svc.stop()
        shutil.rmtree(self.dir, ignore_errors=True)

    def test_made_found_and_refused(self):
        os.umask(old := os.umask(0o022))
        new = os.path.join(self.dir, "out", "new", "deeper")
        with open(os.path.join(self.dir, "file"), "w"):
            pass
        cases = [
            ({"path": new}, 201, {"created": True, "path": new}),
            ({"path": new + "/"}, 200, {"created": False, "path": new}),
            ({"path": "~/kerno out"}, 201, {"created": True, "path": os.path.join(self.home, "kerno out")}),
            ({"path": "~"}, 200, {"created": False, "path": self.home}),
            ({"path": os.path.join(self.dir, "file", "x")}, 409, None),
            ({"path": os.path.join(self.dir, "file")}, 409, {"error": os.path.join(self.dir, "file") + " exists and is not a folder"}),
            ({"path": "out/rel"}, 400, {"error": "path is not absolute"}),
            ({"path": "~root/x"}, 400, {"error": "path is not absolute"}),
            ({"path": self.dir + "/x/../y"}, 400, {"error": 'path holds ".."'}),
            ({"path": ""}, 400, {"error": "path is missing"}),
            ({"path": self.dir + "/a\nb"}, 400, None),
            ({"path": 7}, 400, None),
        ]
        for body, want_status, want in cases:
            with self.subTest(body=body):
                status, headers, data = self.svc.post("/folders", body)
                self.assertEqual(status, want_status, data)
                self.assertEqual(headers["content-type"], "application/json; charset=utf-8")
                answer = json.loads(data)
                if want is not None:
                    self.assertEqual(answer, want)
                else:
                    self.assertTrue(answer["error"])
        self.assertEqual(os.stat(new).st_mode & 0o777, 0o777 & ~old)
        self.assertTrue(os.path.isdir(os.path.join(self.home, "kerno out")))
        self.assertFalse(os.path.exists(os.path.join(self.dir, "out", "rel")))
        # The listing expands ~ too and says what it listed.
        status, _, data = self.svc.get("/folders?path=~")
        self.assertEqual((status, json.loads(data)), (200, {"folders": ["kerno out"], "path": self.home}))
        # Behind the same checks as every route that changes files.
        gone = os.path.join(self.dir, "foreign")
        status, _, data = self.svc.post("/folders", {"path": gone}, headers={"Origin": "https://evil.example"})
        self.assertEqual((status, data), (403, b""))
        status, _, _ = self.svc.post("/folders", {"path": gone}, headers={"Origin": front_end_origin()})
        self.assertEqual(status, 201)


@unittest.skipUnless(os.path.exists(os.path.join(KERNO_TOOLS, "cjpeg-mod.exe")), "no real tool folder")
class KeepTreeTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="kerno-files-")
        self.svc = Service()
        self.photos = os.path.join(self.dir, "photos")
        self.out = os.path.join(self.dir, "out")
        os.mkdir(self.out)

    def tearDown(self):
        self.svc.stop()
        shutil.rmtree(self.dir, ignore_errors=True)

    def put(self, rel, data):
        p = os.path.join(self.photos, rel)
        os.makedirs(os.path.dirname(p), exist_ok=True)
        with open(p, "wb") as f:
            f.write(data)
        return p

    def run_all(self, paths, option):
        """Compresses every listed image; the outcome logged for each of `paths` by this run."""
        start = len(self.svc.stdout())
        self.svc.post_json("/compress", {"ids": [], "option": option})
        deadline = time.time() + 60
        while time.time() < deadline:
            log = self.svc.stdout()[start:]
            marks = {p: m for p in paths for m in (">>>", "!!!") if "[task] compress %s %s " % (m, p) in log}
            if len(marks) == len(paths):
                if os.environ.get("DEBUG_LOG"):
                    print(log)
                return marks
            time.sleep(0.05)
        self.fail("no outcome for every image\n" + self.svc.stdout())

    def restore_all(self):
        return self.svc.post_json("/restore", {"ids": [f["id"] for f in self.listed().values()]})

    def listed(self):
        return {f["path"]: f for f in json.loads(self.svc.get("/images")[2])["files"]}

    def test_repeated_names_in_sub_folders(self):
        a = self.put("2021/dup/same.png", images.png(120, 90, seed=1))
        b = self.put("2022/same.png", images.png(120, 90, seed=2))
        top = self.put("top.jpg", images.jpeg(120, 90))
        originals = {p: read(p) for p in (a, b, top)}
        self.svc.post_json("/include", {"paths": [self.photos]})

        # Flat, as the contract has it: the second same.png collides with the first.
        flat = os.path.join(self.dir, "flat")
        os.mkdir(flat)
        results = self.run_all([a, b, top], {"outputDir": flat})
        self.assertEqual(sorted([results[a], results[b]]), ["!!!", ">>>"])
        failed = a if results[a] == "!!!" else b
        self.assertIn("is not this image's result", self.listed()[failed]["error"])

        # With the tree kept, each result lands at its own path below the output folder.
        want = {a: "2021/dup/same.png", b: "2022/same.png", top: "top.jpg"}
        for fmt, suffix in (("", ""), ("webp_lossy", ".webp")):
            with self.subTest(format=fmt):
                self.restore_all()
                self.assertEqual(self.run_all(want, {"outputDir": self.out, "keepTree": True, "format": fmt}),
                                 {p: ">>>" for p in want})
                files = self.listed()
                for p, rel in want.items():
                    result = os.path.join(self.out, rel + suffix)
                    self.assertEqual(os.path.getsize(result), files[p]["compressedSize"])
                    self.assertEqual(files[p]["output"], result)
                    self.assertEqual(read(p), originals[p])
        # Restore takes the results away and leaves the originals as they were.
        self.assertEqual(self.restore_all(), {"success": True})
        self.assertFalse(os.path.exists(os.path.join(self.out, "2022", "same.png.webp")))
        for p in want:
            self.assertEqual(read(p), originals[p])

    def test_links_toward_the_images_own_folder(self):
        """A link planted below the output folder, or "link/.." in it, that leads back to the images'
        own folder must not turn the run into one over the originals."""
        a = self.put("2021/a.jpg", images.jpeg(120, 90))
        original = read(a)
        elsewhere = os.path.join(self.dir, "elsewhere", "deep")
        os.makedirs(elsewhere)
        os.symlink(os.path.join(self.photos, "2021"), os.path.join(self.out, "2021"))
        os.symlink(elsewhere, os.path.join(self.photos, "2021", "lk"))
        self.svc.post_json("/include", {"paths": [self.photos]})
        cases = [
            ({"outputDir": self.out, "keepTree": True}, "!!!", None),
            ({"outputDir": self.out, "keepTree": True, "format": "webp_lossy"}, "!!!", None),
            # Read by the system, PHOTOS/2021/lk/.. is ELSEWHERE: the result goes there.
            ({"outputDir": os.path.join(self.photos, "2021", "lk", "..")}, ">>>",
             os.path.join(self.dir, "elsewhere", "a.jpg")),
        ]
        for option, want, result in cases:
            with self.subTest(option=option):
                self.assertEqual(self.run_all([a], option), {a: want})
                self.assertEqual(read(a), original)
                if result:
                    self.assertEqual(self.listed()[a]["output"], result)
                    self.assertTrue(os.path.exists(result))
                else:
                    self.assertEqual(self.listed()[a]["error"], os.path.join(self.out, "2021") + " is a link, not a folder")
        self.assertEqual(os.listdir(os.path.join(self.photos, "2021")), ["a.jpg", "lk"])

    def test_output_folder_swapped_while_images_wait(self):
        """The output folder is the one found when the run was asked for: swapped meanwhile for a link
        (to the images' own folder, or elsewhere), the waiting images fail and nothing is written."""
        slow = os.path.join(self.dir, "slowtools")
        os.mkdir(slow)
        for name in os.listdir(KERNO_TOOLS):
            # Each program half a second late: the run's images wait in the queue while the folder is swapped.
            with open(os.path.join(slow, name), "w") as f:
                f.write("#!/bin/sh\nsleep 0.5\nexec '%s' \"$@\"\n" % os.path.join(KERNO_TOOLS, name))
            os.chmod(os.path.join(slow, name), 0o755)
        self.svc.stop()
        self.svc = Service(bin_dir=slow)
        names = ["a%d.png" % i for i in range(6)]
        paths = [self.put(n, images.png(160, 120, seed=i)) for i, n in enumerate(names)]
        before = {p: read(p) for p in paths}
        elsewhere = os.path.join(self.dir, "elsewhere")
        os.mkdir(elsewhere)
        self.svc.post_json("/include", {"paths": [self.photos]})
        for fmt, lead in (("", self.photos), ("webp_lossy", elsewhere)):
            with self.subTest(format=fmt, link_to=lead):
                start = len(self.svc.stdout())
                self.svc.post_json("/compress", {"ids": [], "option": {"outputDir": self.out, "format": fmt}})
                time.sleep(0.2)
                os.rename(self.out, self.out + ".was")
                os.symlink(lead, self.out)
                deadline = time.time() + 60
                while self.svc.stdout()[start:].count("[task] compress !!! ") + \
                        self.svc.stdout()[start:].count("[task] compress >>> ") < len(paths):
                    self.assertLess(time.time(), deadline, self.svc.stdout())
                    time.sleep(0.05)
                self.assertEqual({p: read(p) for p in paths}, before)
                self.assertEqual(sorted(os.listdir(self.photos)), names)
                self.assertEqual(os.listdir(elsewhere), [])
                self.assertIn("output folder %s was moved or replaced since the run was asked for" % self.out,
                              self.svc.stdout()[start:])
                self.restore_all()
                os.remove(self.out)
                shutil.rmtree(self.out + ".was")
                os.mkdir(self.out)

    def test_output_folder_swapped_for_another_folder_while_its_program_runs(self):
        """A real folder put at the output folder's name while the program runs (as another user may
        do in a shared folder) gets nothing: the image fails, flat or with the tree kept, and the
        stale temporary files of a dead run in the swapped-in folder stay."""
        gated = os.path.join(self.dir, "gatedtools")
        os.mkdir(gated)
        started, go = os.path.join(self.dir, "started"), os.path.join(self.dir, "go")
        for name in os.listdir(KERNO_TOOLS):
            with open(os.path.join(gated, name), "w") as f:
                f.write("#!/bin/sh\ntouch '%s'\nwhile [ ! -e '%s' ]; do sleep 0.05; done\nexec '%s' \"$@\"\n"
                        % (started, go, os.path.join(KERNO_TOOLS, name)))
            os.chmod(os.path.join(gated, name), 0o755)
        self.svc.stop()
        self.svc = Service(bin_dir=gated)
        a = self.put("2021/a.png", images.png(160, 120))
        before = read(a)
        self.svc.post_json("/include", {"paths": [self.photos]})
        # A dead run's temporary file, by name: the sweep of the output folder must not reach it there.
        litter = ".a.png.kerno-999999-1-1.tmp"
        for keep_tree in (False, True):
            with self.subTest(keepTree=keep_tree):
                for f in (started, go):
                    if os.path.exists(f):
                        os.remove(f)
                planted = os.path.join(self.dir, "planted")
                os.makedirs(os.path.join(planted, "2021"))
                for d in (planted, os.path.join(planted, "2021")):
                    open(os.path.join(d, litter), "w").close()
                start = len(self.svc.stdout())
                self.svc.post_json("/compress", {"ids": [], "option": {"outputDir": self.out, "keepTree": keep_tree}})
                deadline = time.time() + 30
                while not os.path.exists(started):
                    self.assertLess(time.time(), deadline, self.svc.stdout()[start:])
                    time.sleep(0.02)
                os.rename(self.out, self.out + ".was")
                os.rename(planted, self.out)
                open(go, "w").close()
                while "[task] compress !!! %s " % a not in self.svc.stdout()[start:]:
                    self.assertNotIn("[task] compress >>> %s " % a, self.svc.stdout()[start:])
                    self.assertLess(time.time(), deadline, self.svc.stdout()[start:])
                    time.sleep(0.05)
                self.assertEqual(self.listed()[a]["error"],
                                 "output folder %s was moved or replaced since the run was asked for" % self.out)
                self.assertEqual(read(a), before)
                self.assertEqual(sorted(os.listdir(self.out)), sorted(["2021", litter]))
                self.assertEqual(os.listdir(os.path.join(self.out, "2021")), [litter])
                # Only the sub-folder made for the result before the program ran.
                self.assertEqual([files for _, _, files in os.walk(self.out + ".was") if files], [])
                shutil.rmtree(self.out)
                os.rename(self.out + ".was", self.out)

    def test_only_the_result_kerno_wrote_is_served(self):
        """Whoever may write in the output folder can put a link to any file of the user's at a result's
        name, or another file there: /image/ID/compressed then answers 404, not that file."""
        a = self.put("2021/a.png", images.png(160, 120))
        self.svc.post_json("/include", {"paths": [self.photos]})
        self.assertEqual(self.run_all([a], {"outputDir": self.out, "keepTree": True}), {a: ">>>"})
        image_id = self.listed()[a]["id"]
        result = os.path.join(self.out, "2021", "a.png")
        status, _, body = self.svc.get("/image/%s/compressed" % image_id)[:3]
        self.assertEqual((status, body), (200, read(result)))
        private = os.path.join(self.dir, "private.txt")
        with open(private, "wb") as f:
            f.write(b"PRIVATE")
        other = os.path.join(self.dir, "other.png")
        shutil.copy(result, other)
        for label, plant in (("a link at the name", lambda: os.symlink(private, result)),
                             ("another file at the name", lambda: os.rename(other, result))):
            with self.subTest(label):
                os.rename(result, result + ".kept")
                plant()
                self.assertEqual(self.svc.get("/image/%s/compressed" % image_id)[0], 404)
                os.remove(result)
                os.rename(result + ".kept", result)
        self.assertEqual(self.svc.get("/image/%s/compressed" % image_id)[0], 200)

    def test_sub_folder_that_is_a_link_is_not_written_through(self):
        a = self.put("2021/a.png", images.png(120, 90))
        lone = os.path.join(self.dir, "lone.png")
        with open(lone, "wb") as f:
            f.write(images.png(120, 90, seed=5))
        victim = os.path.join(self.dir, "victim")
        os.mkdir(victim)
        os.symlink(victim, os.path.join(self.out, "2021"))
        self.svc.post_json("/include", {"paths": [self.photos, lone]})
        results = self.run_all([a, lone], {"outputDir": self.out, "keepTree": True})
        self.assertEqual(results, {a: "!!!", lone: ">>>"})
        self.assertEqual(self.listed()[a]["error"], os.path.join(self.out, "2021") + " is a link, not a folder")
        self.assertEqual(os.listdir(victim), [])
        # An image added by its own name has no tree: it goes straight into the folder.
        self.assertTrue(os.path.exists(os.path.join(self.out, "lone.png")))
        # Into a folder that is not there: said in words, before any program runs.
        gone = os.path.join(self.dir, "gone")
        self.svc.post_json("/restore", {"ids": [self.listed()[lone]["id"]]})
        self.assertEqual(self.run_all([lone], {"outputDir": gone}), {lone: "!!!"})
        self.assertEqual(self.listed()[lone]["error"], "output folder %s does not exist" % gone)


if __name__ == "__main__":
    unittest.main()
