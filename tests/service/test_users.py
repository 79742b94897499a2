"""Who may use a running service: one service per cache folder."""
import os
import shutil
import signal
import subprocess
import tempfile
import unittest

from harness import KERNO_BIN, KERNO_TOOLS, Service, free_port


class OneServicePerCache(unittest.TestCase):
    def setUp(self):
        self.cache = tempfile.mkdtemp(prefix="kerno-cache-")
        self.services = []

    def tearDown(self):
        for svc in self.services:
            svc.stop()
        shutil.rmtree(self.cache, ignore_errors=True)

    def start(self):
        svc = Service(cache=self.cache)
        self.services.append(svc)
        return svc

    def test_a_second_service_on_the_same_cache_exits(self):
        first = self.start()
        second = subprocess.run([KERNO_BIN, "-port", str(free_port()), "-cacheDir", self.cache, "-binDir", KERNO_TOOLS],
                                capture_output=True, timeout=60)
        self.assertEqual(second.returncode, 2)
        self.assertIn("kerno: cache folder %s is in use by process %d; give another -cacheDir or stop that one"
                      % (self.cache, first.proc.pid), second.stderr.decode())
        self.assertEqual(first.get("/info")[0], 200)
        # The system drops the lock of a killed holder.
        first.proc.send_signal(signal.SIGKILL)
        first.proc.wait(timeout=20)
        third = self.start()
        self.assertEqual(third.get("/info")[0], 200)
        with open(os.path.join(self.cache, "LOCK")) as f:
            self.assertEqual(f.read(), "%d\n" % third.proc.pid)


if __name__ == "__main__":
    unittest.main()
