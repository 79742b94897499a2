"""Starts the kerno binary on a free loopback port and talks HTTP to it.

Environment: KERNO_BIN (the binary), KERNO_TOOLS (the real tool folder).
"""
import atexit
import http.client
import json
import os
import shutil
import socket
import subprocess
import tempfile
import time
import unittest

KERNO_BIN = os.path.abspath(os.environ.get("KERNO_BIN", os.path.join(os.path.dirname(__file__), "..", "..", "build", "kerno")))
KERNO_TOOLS = os.path.abspath(os.environ.get("KERNO_TOOLS", os.path.join(os.path.dirname(KERNO_BIN), "tools")))


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


_front_end = []


def front_end_origin():
    """The origin of a front end served from another loopback port by this user:
    a socket that listens there for as long as the tests run (kerno lets such a
    page in only while its server is its own user's)."""
    if not _front_end:
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.bind(("127.0.0.1", 0))
        s.listen()
        _front_end.append(s)
        atexit.register(s.close)
    return "http://localhost:%d" % _front_end[0].getsockname()[1]


class Service:
    """One running service with its own cache folder and captured output."""

    def __init__(self, bin_dir=None, extra_args=(), env=None, cwd=None, cache=None, wrap=()):
        self.tmp = tempfile.mkdtemp(prefix="kerno-svc-")
        self.cache = cache or os.path.join(self.tmp, "cache")
        self.port = free_port()
        self.out_path = os.path.join(self.tmp, "stdout.log")
        self.err_path = os.path.join(self.tmp, "stderr.log")
        # `wrap`: a command kerno runs under (strace), given kerno's command line.
        args = [*wrap, KERNO_BIN, "-port", str(self.port), "-cacheDir", self.cache,
                "-binDir", bin_dir or KERNO_TOOLS, *extra_args]
        self.wrapped = bool(wrap)
        full_env = dict(os.environ)
        full_env.pop("kerno_debug", None)
        if env:
            full_env.update(env)
        with open(self.out_path, "wb") as out, open(self.err_path, "wb") as err:
            self.proc = subprocess.Popen(args, stdout=out, stderr=err, env=full_env, cwd=cwd)
        deadline = time.time() + 20
        while time.time() < deadline:
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=0.2):
                    return
            except OSError:
                if self.proc.poll() is not None:
                    raise RuntimeError("kerno exited: " + self.stderr())
                time.sleep(0.05)
        raise RuntimeError("kerno did not start listening")

    def stop(self, keep_tmp=False):
        if self.wrapped and self.proc.poll() is None:
            # A killed tracer leaves its tracee running: kerno goes first.
            for pid in os.listdir("/proc"):
                try:
                    with open("/proc/%s/stat" % pid) as f:
                        ppid = int(f.read().rsplit(")", 1)[1].split()[1])
                except (OSError, ValueError, IndexError):
                    continue
                if ppid == self.proc.pid:
                    try:
                        os.kill(int(pid), 9)
                    except OSError:
                        pass
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        if not keep_tmp:
            shutil.rmtree(self.tmp, ignore_errors=True)

    def stdout(self):
        with open(self.out_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def stderr(self):
        with open(self.err_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def wait_log(self, needle, timeout=20):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if needle in self.stdout():
                return True
            time.sleep(0.05)
        raise AssertionError("log line not seen: %r\n--- log ---\n%s" % (needle, self.stdout()))

    def request(self, method, path, body=None, headers=None, timeout=30):
        """Returns (status, headers dict with lower-case names, body bytes)."""
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        try:
            if isinstance(body, (dict, list)):
                body = json.dumps(body)
            conn.request(method, path, body=body, headers=headers or {})
            r = conn.getresponse()
            data = r.read()
            return r.status, {k.lower(): v for k, v in r.getheaders()}, data
        finally:
            conn.close()

    def get(self, path, **kw):
        return self.request("GET", path, **kw)

    def post(self, path, body, **kw):
        return self.request("POST", path, body=body, **kw)

    def post_json(self, path, body):
        status, _, data = self.post(path, body)
        assert status == 200, (status, data)
        return json.loads(data)


class ServiceTestCase(unittest.TestCase):
    """A test case with one service per test (self.svc) and a scratch folder (self.dir)."""

    service_args = ()
    bin_dir = None

    def setUp(self):
        self.svc = Service(bin_dir=self.bin_dir, extra_args=self.service_args)
        self.dir = tempfile.mkdtemp(prefix="kerno-files-")

    def tearDown(self):
        self.svc.stop()
        shutil.rmtree(self.dir, ignore_errors=True)

    def write(self, name, data, mode=0o644):
        p = os.path.join(self.dir, name)
        os.makedirs(os.path.dirname(p), exist_ok=True)
        with open(p, "wb") as f:
            f.write(data)
        os.chmod(p, mode)
        return p
