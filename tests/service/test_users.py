"""Who may use a running service: on loopback only the user it runs as (another
user's client is refused before its request is read), and one service per
cache folder.

The other user is `nobody` (uid 65534), reached with setpriv, so the first
class needs root.
"""
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import unittest

from harness import KERNO_BIN, KERNO_TOOLS, Service, free_port

OTHER_UID = 65534

# Sends one raw request and prints the answer's status line; the service may
# close (even reset) the connection as soon as it has answered.
CLIENT = r"""
import socket, sys
host, port, request = sys.argv[1], int(sys.argv[2]), sys.argv[3].encode()
s = socket.create_connection((host, port), timeout=30)
got = b""
try:
    s.sendall(request)
except OSError:
    pass
try:
    while b"\r\n" not in got:
        part = s.recv(4096)
        if not part:
            break
        got += part
except OSError:
    pass
print(got.split(b"\r\n", 1)[0].decode(errors="replace"))
"""


def raw_request(method, path, host_header, body=b"", extra=""):
    head = "%s %s HTTP/1.1\r\nHost: %s\r\n%s" % (method, path, host_header, extra)
    if body:
        head += "Content-Type: application/json\r\nContent-Length: %d\r\n" % len(body)
    return head + "\r\n" + body.decode()


def ws_extra():
    return ("Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
            "Sec-WebSocket-Version: 13\r\nOrigin: http://localhost\r\n")


def has_ipv6_loopback():
    try:
        with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


@unittest.skipUnless(hasattr(os, "geteuid") and os.geteuid() == 0,
                     "needs root to run a client as another user (setpriv --reuid)")
@unittest.skipUnless(shutil.which("setpriv"), "needs setpriv (util-linux)")
class OnlyTheServiceUser(unittest.TestCase):
    def setUp(self):
        self.svc = Service()
        self.dir = tempfile.mkdtemp(prefix="kerno-users-")
        os.chmod(self.dir, 0o755)
        with open(os.path.join(self.dir, "a.png"), "wb") as f:
            f.write(b"\x89PNG\r\n\x1a\n")
        self.hosts = ["127.0.0.1"] + (["::1"] if has_ipv6_loopback() else [])

    def tearDown(self):
        self.svc.stop()
        shutil.rmtree(self.dir, ignore_errors=True)

    def status_line(self, host, request, uid=None):
        """The answer's status line to `request`, sent as `uid` (None: this process's user)."""
        args = [sys.executable, "-c", CLIENT, host, str(self.svc.port), request]
        if uid is not None:
            args = ["setpriv", "--reuid=%d" % uid, "--regid=%d" % uid, "--clear-groups", *args]
        out = subprocess.run(args, capture_output=True, timeout=60, cwd="/", check=True)
        return out.stdout.decode().strip()

    def cases(self, host):
        bracketed = "[%s]" % host if ":" in host else host
        where = "%s:%d" % (bracketed, self.svc.port)
        include = json.dumps({"paths": [self.dir]}).encode()
        return [
            ("GET /info", raw_request("GET", "/info", where), "HTTP/1.1 200 OK"),
            ("GET /images", raw_request("GET", "/images", where), "HTTP/1.1 200 OK"),
            ("POST /include", raw_request("POST", "/include", where, include), "HTTP/1.1 200 OK"),
            ("/ws handshake", raw_request("GET", "/ws", where, extra=ws_extra()), "HTTP/1.1 101 Switching Protocols"),
        ]

    def test_another_user_is_refused(self):
        for host in self.hosts:
            for label, request, _ in self.cases(host):
                with self.subTest(host=host, request=label):
                    self.assertEqual(self.status_line(host, request, OTHER_UID), "HTTP/1.1 403 Forbidden")
        self.svc.wait_log("its socket belongs to uid %d" % OTHER_UID)
        # Nothing of the refused requests was done.
        status, _, body = self.svc.get("/images")
        self.assertEqual((status, json.loads(body)), (200, {"files": []}), self.svc.stdout())

    def test_a_page_served_by_another_user_is_refused(self):
        # Listeners on loopback ports: one of this user's, one of another user's.
        listen = "import socket,sys,time; s=socket.socket(); s.bind(('127.0.0.1',0)); s.listen(); " \
                 "print(s.getsockname()[1], flush=True); time.sleep(60)"
        mine = subprocess.Popen([sys.executable, "-c", listen], stdout=subprocess.PIPE, cwd="/")
        theirs = subprocess.Popen(["setpriv", "--reuid=%d" % OTHER_UID, "--regid=%d" % OTHER_UID, "--clear-groups",
                                   sys.executable, "-c", listen], stdout=subprocess.PIPE, cwd="/")
        try:
            my_port, their_port = int(mine.stdout.readline()), int(theirs.stdout.readline())
            where = "127.0.0.1:%d" % self.svc.port
            cases = [
                ("the service's own page", self.svc.port, "HTTP/1.1 200 OK"),
                ("this user's server", my_port, "HTTP/1.1 200 OK"),
                ("another user's server", their_port, "HTTP/1.1 403 Forbidden"),
                ("no server at all", free_port(), "HTTP/1.1 403 Forbidden"),
            ]
            for label, port, expected in cases:
                with self.subTest(label):
                    origin = "Origin: http://127.0.0.1:%d\r\n" % port
                    self.assertEqual(self.status_line("127.0.0.1", raw_request("GET", "/images", where,
                                                                                extra=origin)), expected)
            self.svc.wait_log("is not run by kerno's user")
        finally:
            for p in (mine, theirs):
                p.kill()
                p.wait()

    def test_the_service_user_gets_in(self):
        for host in self.hosts:
            for label, request, expected in self.cases(host):
                with self.subTest(host=host, request=label):
                    self.assertEqual(self.status_line(host, request), expected)
        self.assertNotIn("403 connection", self.svc.stdout())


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
