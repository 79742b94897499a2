"""POST /cancel: waiting images leave the queue, running compressions stop, the
image files stay as they were, and clients hear of each image once."""
import json
import os
import shutil
import tempfile
import time
import unittest

import images
from harness import Service
from test_stuck import HANG, alive
from test_ws import RawClient

START = '{"kind":"COMPRESS_START","payload":{"id":"%s"}}'
FAILED = '{"kind":"COMPRESS_FAILED","payload":{"error":"COMPRESS_FAILED","id":"%s"}}'


class CancelTest(unittest.TestCase):
    def setUp(self):
        # Programs that never end: whatever has not been cancelled is still
        # running or waiting when the test looks.
        self.bin = tempfile.mkdtemp(prefix="kerno-cancel-bin-")
        for name in ("pngquant-mod", "advpng", "advdef"):
            p = os.path.join(self.bin, name + ".exe")
            with open(p, "w") as f:
                f.write(HANG)
            os.chmod(p, 0o755)
        self.dir = tempfile.mkdtemp(prefix="kerno-files-")
        self.svc = Service(bin_dir=self.bin)
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.addCleanup(shutil.rmtree, self.bin, True)
        self.addCleanup(self.svc.stop)

    def pids(self):
        try:
            with open(os.path.join(self.bin, "pids")) as f:
                return [int(x) for x in f.read().split()]
        except OSError:
            return []

    def events_until(self, client, events, done):
        """Reads events into `events` (id -> list of texts) until done(events)."""
        while not done(events):
            fin, _, data = client.recv_frame(timeout=30)
            self.assertTrue(fin)
            text = data.decode()
            events.setdefault(json.loads(text)["payload"]["id"], []).append(text)

    def test_cancel_takes_waiting_images_off_the_queue_and_stops_running_ones(self):
        # More images than may run at once (the processors less one, plus one
        # handed out ahead), so that the last ones wait.
        count = (os.cpu_count() or 1) + 4
        originals = {}
        for i in range(count):
            data = images.png(40, 30, seed=i + 1)
            path = os.path.join(self.dir, "img-%02d.png" % i)
            with open(path, "wb") as f:
                f.write(data)
            originals[path] = data
        listed = self.svc.post_json("/include", {"paths": [self.dir]})["files"]
        ids = [f["id"] for f in listed]  # in path order, the order they are queued in
        client = RawClient(self.svc.port)
        self.addCleanup(client.close)
        self.svc.wait_log("[ws] +++ ")
        self.svc.post_json("/compress", {"ids": []})
        events = {}
        self.events_until(client, events, lambda ev: ev)
        running, waiting = next(iter(events)), ids[-1]

        # One running and one waiting image by name; the others go on.
        self.assertEqual(self.svc.post_json("/cancel", {"ids": [running, waiting, running]}), {"ack": True})
        ended = lambda ev: all(FAILED % i in ev.get(i, ()) for i in (running, waiting))
        self.events_until(client, events, ended)
        self.assertEqual(events[waiting], [START % waiting, FAILED % waiting])
        still = [i for i in ids if i not in (running, waiting)]
        self.assertFalse([i for i in still if FAILED % i in events.get(i, ())], "an image not named was stopped")

        # Then every image: each one is heard of as a start and a failure, once.
        self.assertEqual(self.svc.post_json("/cancel", {"ids": []}), {"ack": True})
        self.events_until(client, events, lambda ev: all(FAILED % i in ev.get(i, ()) for i in ids))
        self.assertEqual(events, {i: [START % i, FAILED % i] for i in ids})

        # Killed before the answer; the kernel may take a moment to end them.
        deadline = time.time() + 10
        while any(alive(p) for p in self.pids()) and time.time() < deadline:
            time.sleep(0.05)
        self.assertEqual([p for p in self.pids() if alive(p)], [], "a program outlived the cancel")
        for path, data in originals.items():
            with open(path, "rb") as f:
                self.assertEqual(f.read(), data, path)
        self.assertEqual(sorted(os.listdir(self.dir)), sorted(os.path.basename(p) for p in originals))
        # (No backup folder at all when every image was stopped before its copy was made.)
        backups = os.path.join(self.svc.cache, "backup")
        self.assertEqual(os.listdir(backups) if os.path.exists(backups) else [], [])
        # A stopped image is not a failed one: nothing to show as its reason.
        after = json.loads(self.svc.get("/images")[2])["files"]
        self.assertEqual(after, listed)

    def test_refusals(self):
        cases = [
            ({}, '{"ids":"1"}', 400),
            ({}, "[]", 400),
            ({}, '{"ids":["1\\u0000"]}', 400),
            ({"Origin": "https://evil.example"}, '{"ids":[]}', 403),
        ]
        for headers, body, want in cases:
            with self.subTest(headers=headers, body=body):
                status, _, data = self.svc.post("/cancel", body, headers=headers)
                self.assertEqual((status, data), (want, b""))


if __name__ == "__main__":
    unittest.main()
