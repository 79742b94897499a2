"""Nothing stuck: a program that never ends, a stop signal during a compression,
connections past the cap and idle connections."""
import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest

import images
from harness import Service
from test_compress import outcome_of

HANG = """#!/bin/sh
# Starts a helper of its own, then never ends.
sleep 1000 &
echo $! >> "$(dirname "$0")/pids"
echo $$ >> "$(dirname "$0")/pids"
sleep 1000
"""


def alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    # A zombie is gone for our purposes.
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().split(") ")[1][0] != "Z"
    except OSError:
        return False


class HangingProgramTest(unittest.TestCase):
    def setUp(self):
        self.bin = tempfile.mkdtemp(prefix="kerno-hang-bin-")
        for name in ("pngquant-mod", "advpng", "advdef"):
            p = os.path.join(self.bin, name + ".exe")
            with open(p, "w") as f:
                f.write(HANG)
            os.chmod(p, 0o755)
        self.dir = tempfile.mkdtemp(prefix="kerno-files-")
        self.data = images.png(60, 40)

    def tearDown(self):
        for pid in self.pids():
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        shutil.rmtree(self.bin, ignore_errors=True)
        shutil.rmtree(self.dir, ignore_errors=True)

    def pids(self):
        try:
            with open(os.path.join(self.bin, "pids")) as f:
                return [int(x) for x in f.read().split()]
        except OSError:
            return []

    def wait_pids(self, n):
        deadline = time.time() + 20
        while len(self.pids()) < n and time.time() < deadline:
            time.sleep(0.05)
        self.assertGreaterEqual(len(self.pids()), n)

    def wait_gone(self, timeout=10):
        deadline = time.time() + timeout
        while any(alive(p) for p in self.pids()) and time.time() < deadline:
            time.sleep(0.05)
        self.assertEqual([p for p in self.pids() if alive(p)], [], "a program outlived its run")

    def start(self, *args):
        svc = Service(bin_dir=self.bin, extra_args=args)
        self.addCleanup(svc.stop)
        return svc

    def image(self, svc, name):
        path = os.path.join(self.dir, name)
        with open(path, "wb") as f:
            f.write(self.data)
        [img] = svc.post_json("/include", {"paths": [path]})["files"]
        svc.post_json("/compress", {"ids": [img["id"]]})
        return path, img["id"]

    def test_killed_at_the_time_limit_while_the_service_answers(self):
        svc = self.start("-toolTimeout", "5")
        path, image_id = self.image(svc, "a.png")
        self.wait_pids(2)
        # The list and the image's own answers do not wait for the program.
        t = time.time()
        status, _, body = svc.get("/images", timeout=5)
        self.assertEqual(status, 200)
        self.assertEqual(svc.get("/image/%s/original" % image_id, timeout=5)[2], self.data)
        self.assertLess(time.time() - t, 3)  # well before the program is stopped
        self.assertEqual(outcome_of(svc, path, timeout=30), "!!!")
        self.assertIn("[task] compress !!! %s killed: time limit exceeded" % path, svc.stdout())
        self.wait_gone()
        with open(path, "rb") as f:
            self.assertEqual(f.read(), self.data)
        self.assertEqual(os.listdir(self.dir), ["a.png"])

    def test_remove_and_restore_stop_a_running_compression_at_once(self):
        svc = self.start()
        for route in ("/remove", "/restore"):
            with self.subTest(route=route):
                path, image_id = self.image(svc, route[1:] + ".png")
                self.wait_pids(2)
                t = time.time()
                answer = svc.post_json(route, {"ids": [image_id]})
                self.assertEqual(answer, {"success": True})
                self.assertLess(time.time() - t, 5)
                self.wait_gone()
                with open(path, "rb") as f:
                    self.assertEqual(f.read(), self.data)
                os.remove(os.path.join(self.bin, "pids"))
        self.assertEqual(sorted(os.listdir(self.dir)), ["remove.png", "restore.png"])
        self.assertEqual(os.listdir(os.path.join(svc.cache, "backup")), [])

    def test_sigterm_during_a_compression(self):
        svc = self.start()
        path, _ = self.image(svc, "a.png")
        self.wait_pids(2)
        svc.proc.send_signal(signal.SIGTERM)
        self.assertEqual(svc.proc.wait(timeout=10), 0)
        self.wait_gone()
        with open(path, "rb") as f:
            self.assertEqual(f.read(), self.data)
        self.assertEqual(os.listdir(self.dir), ["a.png"])
        self.assertEqual(os.listdir(os.path.join(svc.cache, "backup")), [])

    def test_sigkill_of_the_service_kills_its_programs(self):
        svc = self.start()
        self.image(svc, "a.png")
        self.wait_pids(2)
        svc.proc.kill()
        svc.proc.wait()
        self.wait_gone()


class ConnectionLimitsTest(unittest.TestCase):
    def test_idle_connections_make_room_and_busy_ones_refuse(self):
        svc = Service(extra_args=("-maxConnections", "3", "-idleTimeout", "30"))
        self.addCleanup(svc.stop)
        time.sleep(0.3)  # the harness's own probe connection has ended by then
        held = [socket.create_connection(("127.0.0.1", svc.port)) for _ in range(10)]
        try:
            # Ten idle connections and a cap of three: the longest-idle ones
            # are closed and a fresh request is answered.
            self.assertEqual(svc.get("/info")[0], 200)
            closed = 0
            for s in held:
                s.settimeout(5)
                try:
                    closed += s.recv(100) == b""
                except (socket.timeout, ConnectionError):
                    pass
            self.assertGreaterEqual(closed, 8)
        finally:
            for s in held:
                s.close()
        # Three connections each in the middle of a request: nothing idle to
        # close, so the next one is refused, with the time to retry after.
        busy = [socket.create_connection(("127.0.0.1", svc.port)) for _ in range(3)]
        try:
            for s in busy:
                s.sendall(b"GET /info HTTP/1.1\r\nHost: localhost\r\n")
            time.sleep(0.5)
            with socket.create_connection(("127.0.0.1", svc.port), timeout=5) as extra:
                answer = extra.recv(200)
            self.assertTrue(answer.startswith(b"HTTP/1.1 503"), answer)
            self.assertIn(b"Retry-After: 1", answer)
            for s in busy:  # each finishes its request and is answered
                s.sendall(b"\r\n")
                s.settimeout(5)
                self.assertTrue(s.recv(100).startswith(b"HTTP/1.1 200"))
        finally:
            for s in busy:
                s.close()

    def test_a_refused_request_is_answered_without_its_body(self):
        svc = Service()
        self.addCleanup(svc.stop)
        with socket.create_connection(("127.0.0.1", svc.port), timeout=10) as s:
            # 64 MiB announced, not a byte of it sent: the answer comes on the header.
            s.sendall(b"POST /include HTTP/1.1\r\nHost: localhost\r\nOrigin: http://evil.example\r\n"
                      b"Content-Type: application/json\r\nContent-Length: 67108863\r\n\r\n")
            self.assertTrue(s.recv(100).startswith(b"HTTP/1.1 403"))

    def test_unparsed_bytes_of_a_body_stay_bounded(self):
        svc = Service()
        self.addCleanup(svc.stop)
        head = b"POST /include HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n"
        # A chunk's size line, then a trailer, that never end: refused long
        # before the time-out, not held whole.
        for body in (b"1;x=" + b"a" * 300000, b"0\r\nX-T: " + b"a" * 300000):
            with socket.create_connection(("127.0.0.1", svc.port), timeout=10) as s:
                try:
                    s.sendall(head + body)
                except ConnectionError:
                    pass
                self.assertTrue(s.recv(100).startswith(b"HTTP/1.1 400"), body[:10])

    def test_a_request_that_never_finishes_is_cut_off(self):
        svc = Service(extra_args=("-readTimeout", "1",))
        self.addCleanup(svc.stop)
        with socket.create_connection(("127.0.0.1", svc.port), timeout=10) as s:
            s.sendall(b"GET /info HTTP/1.1\r\nHost: localhost\r\n")  # the header never ends
            t = time.time()
            self.assertEqual(s.recv(100), b"")
            self.assertLess(time.time() - t, 5)


if __name__ == "__main__":
    unittest.main()
