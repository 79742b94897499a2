"""The running binary over real HTTP: command line, start-up report, list routes,
router answers, access checks, size limits, listening addresses and concurrency."""
import json
import os
import re
import shutil
import socket
import stat
import subprocess
import tempfile
import time
import unittest

from harness import KERNO_BIN, Service, ServiceTestCase, free_port, front_end_origin

ESC = "\x1b"


def clean_env(**extra):
    env = dict(os.environ)
    env.pop("kerno_debug", None)
    env.pop("KERNO_WORKSPACE", None)
    env.update(extra)
    return env


def run_binary(*args, timeout=30):
    return subprocess.run([KERNO_BIN, *args], capture_output=True, timeout=timeout, env=clean_env(),
                          stdin=subprocess.DEVNULL)


def has_ipv6_loopback():
    try:
        with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


def port_free(port):
    families = [(socket.AF_INET, "127.0.0.1")] + ([(socket.AF_INET6, "::1")] if has_ipv6_loopback() else [])
    for family, host in families:
        try:
            with socket.socket(family, socket.SOCK_STREAM) as s:
                s.bind((host, port))
        except OSError:
            return False
    return True


def listening_addresses(port):
    """Local addresses (hex, as the kernel lists them) of the TCP sockets listening on `port`."""
    found = []
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                rows = f.read().splitlines()[1:]
        except OSError:
            continue
        for row in rows:
            fields = row.split()
            addr, hexport = fields[1].split(":")
            if fields[3] == "0A" and int(hexport, 16) == port:  # 0A: LISTEN
                found.append(addr)
    return found


def is_loopback_hex(addr):
    if len(addr) == 8:  # IPv4, little-endian: 127.x.y.z ends in 7F
        return addr.upper().endswith("7F")
    return addr.upper() == "00000000000000000000000001000000"  # ::1


def raw_exchange(port, data, timeout=30):
    """Sends raw bytes on a fresh connection and returns everything read until the server closes or goes quiet."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(data)
        chunks = []
        while True:
            try:
                chunk = s.recv(65536)
            except socket.timeout:
                break
            if not chunk:
                break
            chunks.append(chunk)
            if b"\r\n\r\n" in b"".join(chunks):
                break
        return b"".join(chunks)


class CommandLineTest(unittest.TestCase):
    USAGE_ORDER = ["-allowOrigin string", "-binDir string", "dir for image processing executables",
                   "-cacheDir string", "dir for image backup and thumbnails", "-host string", "-port int",
                   "server port (default 8080)"]

    def assertUsage(self, stderr):
        text = stderr.decode()
        at = 0
        for piece in self.USAGE_ORDER:
            found = text.find(piece, at)
            self.assertNotEqual(found, -1, "%r missing or out of order in:\n%s" % (piece, text))
            at = found + len(piece)

    def test_malformed_lines_and_help_exit_2_with_usage(self):
        cases = [
            (["-port", "abc"], 'invalid value "abc" for flag -port'),
            (["--port=80x"], 'invalid value "80x" for flag -port'),
            (["-nope"], "flag provided but not defined: -nope"),
            (["-port"], "flag needs an argument: -port"),
            (["-h"], None),
            (["-help"], None),
            (["--help"], None),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                r = run_binary(*args)
                self.assertEqual(r.returncode, 2)
                self.assertUsage(r.stderr)
                if message:
                    self.assertIn(message, r.stderr.decode())
                self.assertEqual(r.stdout, b"")  # nothing logged by the service

    def test_listening_failures_exit_2(self):
        for port in ("65536", "-1", "99999999999"):
            with self.subTest(port=port):
                cache = tempfile.mkdtemp(prefix="kerno-cache-")
                self.addCleanup(shutil.rmtree, cache, True)
                r = run_binary("-port", port, "-cacheDir", cache)
                self.assertEqual(r.returncode, 2)
                self.assertIn(port, r.stderr.decode())

    def test_port_in_use_exits_2_with_the_system_message(self):
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as taken:
            taken.bind(("127.0.0.1", 0))
            taken.listen(1)
            port = taken.getsockname()[1]
            r = run_binary("-port", str(port))
        self.assertEqual(r.returncode, 2)
        self.assertIn("address already in use", r.stderr.decode().lower())

    def test_port_65535_is_accepted(self):
        if not port_free(65535):
            self.skipTest("port 65535 is in use on this machine")
        cache = tempfile.mkdtemp(prefix="kerno-cache-")
        proc = subprocess.Popen([KERNO_BIN, "-port", "65535", "-cacheDir", cache], stdout=subprocess.DEVNULL,
                                stderr=subprocess.PIPE, env=clean_env())
        try:
            deadline = time.time() + 20
            while True:
                try:
                    with socket.create_connection(("127.0.0.1", 65535), timeout=1) as s:
                        s.sendall(b"GET /info HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
                        self.assertIn(b'{"ack":true}', s.recv(4096))
                    break
                except ConnectionRefusedError:
                    self.assertIsNone(proc.poll(), "kerno exited")
                    self.assertLess(time.time(), deadline, "kerno did not listen on 65535")
                    time.sleep(0.05)
        finally:
            proc.kill()
            proc.wait()
            proc.stderr.close()
            shutil.rmtree(cache, ignore_errors=True)


def report_line(message):
    """The exact log line of an info message, the seconds left open."""
    return re.escape(ESC + "[34m  INFO" + ESC + "[0m[") + r"\d{4,}" + re.escape("] " + message.ljust(25) + "\n")


class StartupReportTest(unittest.TestCase):
    def start(self, extra_args=(), env=None):
        svc = Service(extra_args=extra_args, env=env)
        self.addCleanup(svc.stop)
        svc.wait_log("port=")
        return svc

    def test_report_shows_the_effective_configuration(self):
        svc = self.start()
        out = svc.stdout()
        literal = '&conf.cfg{CacheDir:"%s", BinDir:"%s", Debug:false}' % (svc.cache, svc.proc.args[6])
        self.assertRegex(out, report_line(literal))
        self.assertRegex(out, report_line("Server Starting..."))
        self.assertRegex(out, report_line("port=%d" % svc.port))
        self.assertLess(out.index("conf.cfg"), out.index("Server Starting..."))
        self.assertLess(out.index("Server Starting..."), out.index("port="))
        self.assertEqual(svc.stderr(), "")  # release mode: the HTTP layer says nothing of its own

    def test_defaults_from_the_environment_and_empty_flags(self):
        home = tempfile.mkdtemp(prefix="kerno-home-")
        self.addCleanup(shutil.rmtree, home, True)
        env = clean_env(KERNO_WORKSPACE="/home/dev/ws/", HOME=home)
        env.pop("XDG_STATE_HOME", None)
        svc = self.start(extra_args=("-cacheDir=", "-binDir", ""), env=env)
        cache = os.path.join(home, ".local/state/kerno")
        self.assertRegex(svc.stdout(), report_line('&conf.cfg{CacheDir:"%s", BinDir:"/home/dev/ws/src", Debug:false}'
                                                   % cache))
        self.assertEqual(stat.S_IMODE(os.stat(cache).st_mode), 0o700)

    def test_without_workspace_or_flag_the_tool_folder_is_beside_the_program(self):
        # Started from another working directory: the build's own tool folder,
        # complete, so the report names no missing program.
        elsewhere = tempfile.mkdtemp(prefix="kerno-cwd-")
        self.addCleanup(shutil.rmtree, elsewhere, True)
        svc = Service(extra_args=("-binDir", ""), env=clean_env(), cwd=elsewhere)
        self.addCleanup(svc.stop)
        svc.wait_log("web app at ")
        tools = os.path.join(os.path.dirname(os.path.realpath(KERNO_BIN)), "tools")
        self.assertRegex(svc.stdout(), report_line('&conf.cfg{CacheDir:"%s", BinDir:"%s", Debug:false}'
                                                   % (svc.cache, tools)))
        time.sleep(0.5)
        self.assertNotIn("[tools]", svc.stdout())

    def test_a_missing_tool_folder_is_one_warning(self):
        missing = os.path.join(tempfile.gettempdir(), "kerno-no-such-folder-%d" % os.getpid())
        svc = Service(bin_dir=missing)
        self.addCleanup(svc.stop)
        svc.wait_log("[tools] ")
        time.sleep(0.5)
        lines = [l for l in svc.stdout().splitlines() if "[tools]" in l]
        self.assertEqual(len(lines), 1, lines)
        self.assertIn("[tools] tool folder %s not found: images cannot be compressed; give it with -binDir" % missing,
                      lines[0])

    def test_a_cache_folder_that_is_not_private_is_refused(self):
        base = tempfile.mkdtemp(prefix="kerno-caches-")
        self.addCleanup(shutil.rmtree, base, True)
        real = os.path.join(base, "real")
        os.mkdir(real, 0o700)
        os.symlink(real, os.path.join(base, "link"))
        os.mkdir(os.path.join(base, "open"))
        os.chmod(os.path.join(base, "open"), 0o777)
        os.mkdir(os.path.join(base, "grouped"))
        os.chmod(os.path.join(base, "grouped"), 0o770)
        os.makedirs(os.path.join(base, "inner", "backup"))
        os.chmod(os.path.join(base, "inner"), 0o700)
        os.chmod(os.path.join(base, "inner", "backup"), 0o757)
        cases = [("link", "is a symbolic link"), ("open", "is writable by others"),
                 ("grouped", "is writable by others"), ("inner", "backup is writable by others")]
        if os.geteuid() == 0:
            os.mkdir(os.path.join(base, "theirs"), 0o700)
            os.chown(os.path.join(base, "theirs"), 65534, 65534)
            cases.append(("theirs", "belongs to another user"))
        for name, message in cases:
            with self.subTest(name=name):
                r = run_binary("-port", "0", "-cacheDir", os.path.join(base, name))
                self.assertEqual(r.returncode, 2)
                self.assertIn(message, r.stderr.decode())

    def test_debug_on_for_any_value(self):
        svc = self.start(env=dict(clean_env(), kerno_debug="0"))
        self.assertIn("Debug:true}", svc.stdout())
        self.assertNotEqual(svc.stderr(), "")  # verbose mode lines


class ApiTest(ServiceTestCase):
    def list_bytes(self):
        status, headers, body = self.svc.get("/images")
        self.assertEqual(status, 200)
        return body

    def entry(self, id_, path, size):
        return '{"id":"%s","originalSize":%d,"path":%s}' % (id_, size, json.dumps(path))

    def test_info(self):
        status, headers, body = self.svc.get("/info")
        self.assertEqual((status, body), (200, b'{"ack":true}'))
        self.assertEqual(headers["content-type"], "application/json; charset=utf-8")

    def test_include_images_remove_round_trip(self):
        a = self.write("p/a.png", b"aaaaa")
        b = self.write("p/B.gif", b"bbb")
        c = self.write("p/sub/c.JPEG", b"c")
        self.write("p/d.bmp", b"dd")
        folder = os.path.dirname(a)
        self.assertEqual(self.list_bytes(), b'{"files":[]}')

        status, headers, body = self.svc.post("/include", {"paths": [folder, a]})
        self.assertEqual(status, 200)
        self.assertEqual(headers["content-type"], "application/json; charset=utf-8")
        want = '{"files":[%s,%s,%s]}' % (self.entry("1", b, 3), self.entry("2", a, 5), self.entry("3", c, 1))
        self.assertEqual(body.decode(), want)
        self.assertEqual(self.list_bytes().decode(), want)

        # Already listed, null or missing paths: nothing new.
        for again in ({"paths": [folder]}, {"paths": None}, {}, {"PATHS": [a]}):
            with self.subTest(body=again):
                self.assertEqual(self.svc.post("/include", again)[2], b'{"files":[]}')

        status, headers, body = self.svc.post("/remove", {"ids": ["2", c, "no-such", "2"]})
        self.assertEqual((status, body), (200, b'{"success":true}'))
        self.assertEqual(self.list_bytes().decode(), '{"files":[%s]}' % self.entry("1", b, 3))
        self.assertEqual(self.svc.post("/remove", {"ids": []})[2], b'{"success":true}')
        self.assertEqual(self.list_bytes().decode(), '{"files":[%s]}' % self.entry("1", b, 3))
        self.assertTrue(os.path.exists(a) and os.path.exists(c))  # files are never deleted

        # Removed images come back with new IDs.
        body = self.svc.post("/include", {"paths": [folder]})[2].decode()
        self.assertEqual(body, '{"files":[%s,%s]}' % (self.entry("4", a, 5), self.entry("5", c, 1)))

    def test_bad_bodies_answer_400_and_change_nothing(self):
        a = self.write("a.png", b"a")
        self.svc.post_json("/include", {"paths": [a]})
        before = self.list_bytes()
        for route, body in [("/include", "not json"), ("/include", ""), ("/include", '{"paths":"a.png"}'),
                            ("/include", '{"paths":[1]}'), ("/include", "[]"), ("/remove", '{"ids":"1"}'),
                            ("/remove", "{")]:
            with self.subTest(route=route, body=body):
                status, headers, data = self.svc.post(route, body)
                self.assertEqual(status, 400)
                self.assertEqual(data, b"")
                self.assertNotIn("content-type", headers)
                self.assertEqual(self.list_bytes(), before)
        # The reader's message sits right under the request's own log line.
        log = self.svc.stdout().splitlines()
        first_bad = next(i for i, line in enumerate(log) if '"/include"' in line and "400" in line)
        self.assertTrue(log[first_bad + 1].startswith("Error #01: "), log[first_bad:first_bad + 2])

    def test_router_answers(self):
        for method, path in [("GET", "/include"), ("POST", "/info"), ("GET", "/Info"), ("GET", "/nope"),
                             ("GET", "/image/1"), ("DELETE", "/remove")]:
            with self.subTest(method=method, path=path):
                status, headers, body = self.svc.request(method, path, body=b"{}" if method == "POST" else None)
                self.assertEqual((status, body), (404, b"404 page not found"))
                self.assertTrue(headers["content-type"].startswith("text/plain"))
        for method, path, want_status, location in [("GET", "/info/", 301, "/info"),
                                                    ("GET", "/images/", 301, "/images"),
                                                    ("POST", "/remove/", 307, "/remove")]:
            with self.subTest(method=method, path=path):
                status, headers, _ = self.svc.request(method, path, body=b"{}" if method == "POST" else None)
                self.assertEqual(status, want_status)
                self.assertEqual(headers["location"], location)
        # Requests that match no route get their log line too.
        self.assertTrue(any('"/nope"' in line and "404" in line for line in self.svc.stdout().splitlines()))

    def test_malformed_requests_get_400_and_the_service_goes_on(self):
        for raw in (b"GARBAGE\r\n\r\n", b"GET /info HTTP/9.9\r\n\r\n", b"GET /info HTTP/1.1\r\nBad Header\r\n\r\n",
                    b"POST /remove HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: -5\r\n\r\n"):
            with self.subTest(raw=raw):
                self.assertTrue(raw_exchange(self.svc.port, raw).startswith(b"HTTP/1.1 400"))
        self.assertEqual(self.svc.get("/info")[0], 200)

    def test_origin_and_host_checks(self):
        cases = [
            ({}, 200),
            ({"Origin": front_end_origin()}, 200),
            ({"Origin": "http://localhost:%d" % free_port()}, 403),  # its server is gone
            ({"Origin": "http://127.0.0.1:%d" % self.svc.port}, 200),
            ({"Origin": "file://"}, 200),
            ({"Origin": "https://evil.com"}, 403),
            ({"Origin": "http://localhost.evil.com"}, 403),
            ({"Origin": "null"}, 403),
            ({"Host": "evil.com"}, 403),
            ({"Host": "evil.com:%d" % self.svc.port}, 403),
            ({"Host": "localhost:%d" % self.svc.port}, 200),
            ({"Host": "[::1]:%d" % self.svc.port}, 200),
        ]
        for headers, want in cases:
            with self.subTest(headers=headers):
                status, answer_headers, body = self.svc.get("/info", headers=headers)
                self.assertEqual(status, want)
                if want == 403:
                    self.assertEqual(body, b"")
        # A refused request never reaches the registry.
        a = self.write("a.png", b"a")
        status, _, body = self.svc.post("/include", {"paths": [a]}, headers={"Origin": "https://evil.com"})
        self.assertEqual((status, body), (403, b""))
        self.assertEqual(self.list_bytes(), b'{"files":[]}')
        log = self.svc.stdout()
        self.assertIn("Error #01: origin not allowed: https://evil.com", log)
        self.assertIn("Error #01: host not allowed: evil.com", log)

    def test_body_over_64_mib_is_refused_from_its_header(self):
        head = ("POST /include HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                "Content-Length: %d\r\n\r\n" % (64 * 1024 * 1024 + 1)).encode()
        answer = raw_exchange(self.svc.port, head + b'{"paths":[')
        self.assertTrue(answer.startswith(b"HTTP/1.1 413"), answer[:100])
        self.assertEqual(self.svc.get("/info")[0], 200)

    def test_large_bodies_and_headers_are_accepted(self):
        a = self.write("real/a.png", b"a")
        missing = [os.path.join(self.dir, "missing", "%06d-%s.png" % (i, "x" * 40)) for i in range(30000)]
        body = json.dumps({"paths": missing + [os.path.dirname(a)]})
        self.assertGreater(len(body), 2 * 1024 * 1024)
        status, _, data = self.svc.post("/include", body)
        self.assertEqual(status, 200)
        self.assertEqual(data.decode(), '{"files":[%s]}' % self.entry("1", a, 1))

        headers = {"X-Pad-%d" % i: "v" * 1000 for i in range(200)}
        self.assertEqual(self.svc.get("/info", headers=headers)[0], 200)

    def test_oversized_header_fields_do_not_end_the_service(self):
        # The HTTP engine keeps each field under 64 KiB: a longer one is refused.
        self.assertEqual(self.svc.get("/info", headers={"X-Big": "b" * (100 * 1024)})[0], 431)
        # A redirect whose Location would be that long ends only its connection.
        try:
            self.svc.get("/info/?" + "q" * (100 * 1024))
        except ConnectionError:
            pass
        self.assertEqual(self.svc.get("/info")[0], 200)
        self.assertIsNone(self.svc.proc.poll())

    def test_listens_on_loopback_only(self):
        with socket.create_connection(("127.0.0.1", self.svc.port), timeout=5):
            pass
        if has_ipv6_loopback():
            with socket.create_connection(("::1", self.svc.port), timeout=5):
                pass
        addresses = listening_addresses(self.svc.port)
        if not addresses:
            self.skipTest("the kernel's socket tables are not readable here")
        self.assertIn("0100007F", [x.upper() for x in addresses])
        for addr in addresses:
            self.assertTrue(is_loopback_hex(addr), "listening on a non-loopback address: %s" % addr)

    def test_info_answers_while_other_requests_wait(self):
        # One connection stuck in the middle of its body, one in the middle of its header.
        stuck_body = socket.create_connection(("127.0.0.1", self.svc.port), timeout=30)
        stuck_head = socket.create_connection(("127.0.0.1", self.svc.port), timeout=30)
        try:
            stuck_body.sendall(b"POST /include HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100\r\n\r\n{\"pa")
            stuck_head.sendall(b"GET /images HTTP/1.1\r\nHost: 127.0")
            time.sleep(0.2)
            status, _, body = self.svc.get("/info", timeout=10)
            self.assertEqual((status, body), (200, b'{"ack":true}'))
        finally:
            stuck_body.close()
            stuck_head.close()
        self.assertEqual(self.svc.get("/info")[0], 200)


class AllowOriginTest(ServiceTestCase):
    service_args = ("-allowOrigin", "https://app.example, https://other.example")

    def test_added_origins_pass(self):
        for origin, want in [("https://app.example", 200), ("https://other.example", 200),
                             ("http://localhost:1", 200), ("https://evil.com", 403)]:
            with self.subTest(origin=origin):
                self.assertEqual(self.svc.get("/info", headers={"Origin": origin})[0], want)


if __name__ == "__main__":
    unittest.main()
