"""What a front end feels over a long session with the service, in three parts:
(a) latency of GET /info and of a cached thumbnail on 100 kept-alive connections
    while 2,000 more kept-alive connections sit idle, and the service's memory;
(b) a WebSocket kept open, silent but answering pings, through a long compression
    run under short HTTP time limits: events received against images compressed;
(c) GET /images while an include of 10,000 images (reconciling backups of an
    earlier run), a restore of 100 and the removal of an image being compressed
    happen at once.
Standard library only: a raw keep-alive HTTP/1.1 client and a minimal WebSocket
client on asyncio protocols, so a latency is stamped as the loop reads the last byte.
"""
import argparse
import asyncio
import base64
import json
import re
import os
import random
import resource
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time

HOST = "127.0.0.1"


# ---------------------------------------------------------------------------
# The service under test


def free_port():
    with socket.socket() as s:
        s.bind((HOST, 0))
        return s.getsockname()[1]


class Kerno:
    """One service on a free port with the given cache folder, its output in a
    log file, and its VmRSS sampled every 50 ms for the peak."""

    def __init__(self, binary, tools, cache, log_path, extra=()):
        self.port = free_port()
        self.log_path = log_path
        env = dict(os.environ)
        env.pop("kerno_debug", None)
        # The service gets the hard open-files limit from the shell that starts
        # it, as a front end's launcher would give it.
        cmd = ["bash", "-c", 'ulimit -n "$(ulimit -Hn)" && exec "$@"', "kerno", binary,
               "-port", str(self.port), "-cacheDir", cache, "-binDir", tools, *extra]
        with open(log_path, "ab") as log:
            self.proc = subprocess.Popen(cmd, stdout=log, stderr=subprocess.STDOUT, env=env)
        deadline = time.time() + 30
        while True:
            try:
                with socket.create_connection((HOST, self.port), timeout=0.5) as s:
                    s.sendall(b"GET /info HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
                    if s.recv(64).startswith(b"HTTP/1.1 200"):
                        break
            except OSError:
                pass
            if self.proc.poll() is not None or time.time() > deadline:
                raise SystemExit("kerno did not start; its log: " + log_path)
            time.sleep(0.05)
        self.peak_rss = 0.0
        self._sampling = True
        self._sampler = threading.Thread(target=self._sample, daemon=True)
        self._sampler.start()

    def rss_mb(self):
        try:
            with open("/proc/%d/status" % self.proc.pid) as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        return int(line.split()[1]) / 1024.0
        except OSError:
            pass
        return 0.0

    def _sample(self):
        while self._sampling:
            self.peak_rss = max(self.peak_rss, self.rss_mb())
            time.sleep(0.05)

    def log_text(self):
        with open(self.log_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def stop(self):
        self._sampling = False
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(15)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


class TaskLog:
    """Counts the service's own lines for finished compressions (success or
    failure), read on from where the last call stopped: the ground truth that
    WebSocket events are checked against."""

    def __init__(self, path):
        self.path, self.offset, self.done, self.started = path, 0, 0, []

    def poll(self):
        with open(self.path, "rb") as f:
            f.seek(self.offset)
            data = f.read()
        end = data.rfind(b"\n") + 1
        self.offset += end
        for line in data[:end].split(b"\n"):
            if b"[task] compress >>> " in line or b"[task] compress !!! " in line:
                self.done += 1
            elif b"[task] compress ... " in line:
                self.started.append(line.split(b"[task] compress ... ", 1)[1].decode("utf-8", "replace"))
        return self.done


# ---------------------------------------------------------------------------
# HTTP/1.1 keep-alive client


class HttpConn(asyncio.Protocol):
    """One kept-alive connection, one request at a time. request() returns
    (status, headers, body, seconds from the write to the last byte read)."""

    def __init__(self, port):
        self.port = port
        self.buf = bytearray()
        self.waiter = None
        self.closed = False
        self.t0 = 0.0
        self.first = 0.0
        self.transport = None

    def connection_made(self, transport):
        self.transport = transport
        transport.get_extra_info("socket").setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    def data_received(self, data):
        if not self.buf:
            self.first = time.perf_counter()  # of the answer's first byte
        self.buf += data
        if self.waiter is None or self.waiter.done():
            return
        end = self.buf.find(b"\r\n\r\n")
        if end < 0:
            return
        lines = bytes(self.buf[:end]).decode("latin-1").split("\r\n")
        headers = {}
        for line in lines[1:]:
            k, _, v = line.partition(":")
            headers[k.strip().lower()] = v.strip()
        if "chunked" in headers.get("transfer-encoding", "").lower():
            body, pos = bytearray(), end + 4
            while True:
                nl = self.buf.find(b"\r\n", pos)
                if nl < 0:
                    return
                size = int(bytes(self.buf[pos:nl]).split(b";")[0], 16)
                if size == 0:
                    last = self.buf.find(b"\r\n\r\n", pos)  # after any trailer fields
                    if last < 0:
                        return
                    used = last + 4
                    break
                if len(self.buf) < nl + 2 + size + 2:
                    return
                body += self.buf[nl + 2:nl + 2 + size]
                pos = nl + 2 + size + 2
            body = bytes(body)
        else:
            used = end + 4 + int(headers.get("content-length", "0"))
            if len(self.buf) < used:
                return
            body = bytes(self.buf[end + 4:used])
        t = time.perf_counter()
        del self.buf[:used]
        self.waiter.set_result((int(lines[0].split()[1]), headers, body, t - self.t0))

    def connection_lost(self, exc):
        self.closed = True
        if self.waiter is not None and not self.waiter.done():
            self.waiter.set_exception(ConnectionResetError("connection closed before the answer"))

    async def request(self, method, path, body=None, timeout=30.0):
        if self.closed:
            raise ConnectionResetError("connection already closed")
        head = "%s %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n" % (method, path, self.port)
        payload = b""
        if body is not None:
            payload = json.dumps(body).encode()
            head += "Content-Type: application/json\r\nContent-Length: %d\r\n" % len(payload)
        self.waiter = asyncio.get_running_loop().create_future()
        self.t0 = time.perf_counter()
        self.transport.write(head.encode() + b"\r\n" + payload)
        try:
            return await asyncio.wait_for(asyncio.shield(self.waiter), timeout)
        except asyncio.TimeoutError:
            self.close()
            raise

    def close(self):
        if self.transport is not None:
            self.transport.close()
        self.closed = True


async def connect(port):
    _, conn = await asyncio.get_running_loop().create_connection(lambda: HttpConn(port), HOST, port)
    return conn


async def call(port, method, path, body=None, timeout=600.0, raw=False):
    """One request on a connection of its own; the answer's JSON (its bytes with `raw`)."""
    conn = await connect(port)
    try:
        status, _, data, secs = await conn.request(method, path, body, timeout)
    finally:
        conn.close()
    if status != 200:
        raise SystemExit("%s %s answered %d: %r" % (method, path, status, data[:200]))
    return (data if raw else json.loads(data)), secs


def classify(exc):
    if isinstance(exc, ConnectionRefusedError):
        return "refused"
    if isinstance(exc, asyncio.TimeoutError):
        return "timeout"
    return "reset"


# ---------------------------------------------------------------------------
# A minimal WebSocket client: silent except for pongs and its closing frame


class WsConn(asyncio.Protocol):
    def __init__(self, port, on_text):
        self.port, self.on_text = port, on_text
        self.buf = bytearray()
        self.open = False
        self.closed = False
        self.close_reason = ""
        self.pings = 0
        self.opened_at = 0.0
        self.closed_at = 0.0
        self.handshake = asyncio.get_running_loop().create_future()

    def connection_made(self, transport):
        self.transport = transport
        key = base64.b64encode(os.urandom(16)).decode()
        transport.write(("GET /ws HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                         "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\nOrigin: http://127.0.0.1:%d\r\n\r\n"
                         % (self.port, key, self.port)).encode())

    def data_received(self, data):
        if not self.buf:
            self.first = time.perf_counter()  # of the answer's first byte
        self.buf += data
        if not self.open:
            end = self.buf.find(b"\r\n\r\n")
            if end < 0:
                return
            status = bytes(self.buf[:end]).split(b"\r\n", 1)[0]
            del self.buf[:end + 4]
            if b" 101 " not in status + b" ":
                self.handshake.set_exception(ConnectionError("handshake answered " + status.decode("latin-1")))
                self.transport.close()
                return
            self.open = True
            self.opened_at = time.monotonic()
            self.handshake.set_result(None)
        while len(self.buf) >= 2:
            op, n, at = self.buf[0] & 0x0F, self.buf[1] & 0x7F, 2
            if n == 126:
                if len(self.buf) < 4:
                    return
                n, at = int.from_bytes(self.buf[2:4], "big"), 4
            elif n == 127:
                if len(self.buf) < 10:
                    return
                n, at = int.from_bytes(self.buf[2:10], "big"), 10
            if len(self.buf) < at + n:
                return
            payload = bytes(self.buf[at:at + n])
            del self.buf[:at + n]
            if op in (0, 1):
                self.on_text(payload)
            elif op == 9:
                self.pings += 1
                self.send(10, payload)
            elif op == 8:
                code = int.from_bytes(payload[:2], "big") if len(payload) >= 2 else 0
                self.close_reason = "close frame %d %s" % (code, payload[2:].decode("utf-8", "replace"))
                self.send(8, payload[:2])
                self.transport.close()

    def send(self, op, payload):
        # A client's frames are masked (RFC 6455, 5.3).
        mask = os.urandom(4)
        head = bytes([0x80 | op, 0x80 | len(payload)])  # control frames: under 126 bytes
        self.transport.write(head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload)))

    def connection_lost(self, exc):
        self.closed = True
        self.closed_at = time.monotonic()
        if not self.close_reason:
            self.close_reason = "connection ended without a close frame (%s)" % (exc or "EOF")
        if not self.handshake.done():
            self.handshake.set_exception(ConnectionError(self.close_reason))


async def ws_open(port, on_text):
    _, ws = await asyncio.get_running_loop().create_connection(lambda: WsConn(port, on_text), HOST, port)
    await asyncio.wait_for(ws.handshake, 10)
    return ws


# ---------------------------------------------------------------------------
# Figures


def pct(values, p):
    if not values:
        return None
    s = sorted(values)
    return s[min(len(s) - 1, int(round(p / 100.0 * (len(s) - 1))))]


def ms(v):
    return "-" if v is None else "%.2f ms" % (v * 1000)


def served_times(log_path, method, path):
    """Seconds the service's access log gives each answer to `method path`: from the request read
    to the answer's last byte handed to the system."""
    unit = {"µs": 1e-6, "ms": 1e-3, "s": 1.0}
    pattern = re.compile(r'\[HTTP\][^|]*\|\s*\d+\s*\|\s*([0-9.]+)(µs|ms|s)\s*\|[^|]*\|\s*%s\s+"%s"'
                         % (re.escape(method), re.escape(path)))
    times = []
    with open(log_path, encoding="utf-8", errors="replace") as f:
        for line in f:
            m = pattern.search(line)
            if m:
                times.append(float(m.group(1)) * unit[m.group(2)])
    return times


class Table:
    def __init__(self):
        self.rows = []

    def add(self, part, figure, value, target="", ok=None):
        verdict = "" if ok is None else ("ok" if ok else "MISSED")
        self.rows.append((part, figure, value, target, verdict))

    def show(self):
        head = ("part", "figure", "measured", "target", "")
        widths = [max(len(str(r[i])) for r in self.rows + [head]) for i in range(5)]
        line = lambda r: "  ".join(str(c).ljust(w) for c, w in zip(r, widths)).rstrip()
        print("\n" + line(head))
        print("  ".join("-" * w for w in widths))
        for r in self.rows:
            print(line(r))


class LoopLag:
    """How long the client's loop takes to see a byte that has arrived: a
    thread writes its clock to a socket every 5 ms and the loop reads it. The
    error bar on every latency the client stamps."""

    def __init__(self):
        self.lags = []
        self._stop = threading.Event()
        self._r, self._w = socket.socketpair()
        self._r.setblocking(False)
        asyncio.get_running_loop().add_reader(self._r.fileno(), self._read)
        self._thread = threading.Thread(target=self._write, daemon=True)
        self._thread.start()

    def _write(self):
        while not self._stop.is_set():
            self._w.send(b"%.9f;" % time.perf_counter())
            time.sleep(0.005)

    def _read(self):
        data, now = self._r.recv(65536), time.perf_counter()
        self.lags.extend(now - float(t) for t in data.split(b";") if t)

    def stop(self):
        self._stop.set()
        self._thread.join()
        asyncio.get_running_loop().remove_reader(self._r.fileno())
        self._r.close()
        self._w.close()
        return self.lags


# ---------------------------------------------------------------------------
# (a) idle connections and active clients


async def part_a(a, data, run, table):
    print("(a) %d idle kept-alive connections + %d active clients for %d s" % (a.idle, a.active, a.a_seconds))
    cache = tempfile.mkdtemp(prefix="cache-a-", dir=run)
    k = Kerno(a.kerno, a.tools, cache, os.path.join(run, "kerno-a.log"))
    try:
        files = (await call(k.port, "POST", "/include", {"paths": [os.path.join(data, "thumbs")]}))[0]["files"]
        thumbs = ["/image/%s/thumbnail" % f["id"] for f in files]
        warm = await connect(k.port)
        for p in thumbs:
            status = (await warm.request("GET", p))[0]
            if status != 200:
                raise SystemExit("warming %s answered %d" % (p, status))
        warm.close()
        base_rss = k.rss_mb()

        refusals = {"503": 0, "refused": 0, "reset": 0, "timeout": 0}
        active = []
        for _ in range(a.active):
            try:
                c = await connect(k.port)
                if (await c.request("GET", "/info", timeout=5))[0] == 503:
                    refusals["503"] += 1
                    c.close()
                    continue
                active.append(c)
            except (OSError, asyncio.TimeoutError) as e:
                refusals[classify(e)] += 1

        idle_out = {"kept": 0, "503": 0, "refused": 0, "reset": 0, "timeout": 0}
        idle = []
        gate = asyncio.Semaphore(100)

        async def open_idle():
            async with gate:
                try:
                    c = await connect(k.port)
                    status = (await c.request("GET", "/info", timeout=10))[0]
                except (OSError, asyncio.TimeoutError) as e:
                    idle_out[classify(e)] += 1
                    return
                if status == 503 or c.closed:
                    idle_out["503" if status == 503 else "reset"] += 1
                    c.close()
                    return
                idle_out["kept"] += 1
                idle.append(c)

        t = time.monotonic()
        await asyncio.gather(*(open_idle() for _ in range(a.idle)))
        print("  idle connections opened in %.1f s: %s" % (time.monotonic() - t, idle_out), flush=True)

        lat = {"/info": [], "thumbnail": []}
        lost = {"503": 0, "refused": 0, "reset": 0, "timeout": 0, "other status": 0, "reconnects": 0}
        deadline = time.monotonic() + a.a_seconds

        async def client(i, conn):
            rng = random.Random(i)
            n = 0
            while time.monotonic() < deadline:
                await asyncio.sleep(rng.uniform(0, 2 * a.think))
                path = "/info" if n % 2 == 0 else thumbs[rng.randrange(len(thumbs))]
                n += 1
                try:
                    if conn is None or conn.closed:
                        conn = await connect(k.port)
                        lost["reconnects"] += 1
                    status, headers, _, secs = await conn.request("GET", path, timeout=10)
                except (OSError, asyncio.TimeoutError) as e:
                    lost[classify(e)] += 1
                    conn = None
                    continue
                if status == 503:
                    lost["503"] += 1
                    conn.close()
                    continue
                if status != 200:
                    lost["other status"] += 1
                lat["/info" if path == "/info" else "thumbnail"].append(secs)
                if headers.get("connection", "").lower() == "close":
                    conn.close()

        lagger = LoopLag()
        slots = active + [None] * (a.active - len(active))
        await asyncio.gather(*(client(i, c) for i, c in enumerate(slots)))
        lags = lagger.stop()

        # Are the idle ones still served after sitting quiet through the run?
        still = {"answered": 0, "closed": 0}

        async def recheck(c):
            async with gate:
                try:
                    ok = not c.closed and (await c.request("GET", "/info", timeout=10))[0] == 200
                except (OSError, asyncio.TimeoutError):
                    ok = False
                still["answered" if ok else "closed"] += 1
                c.close()

        await asyncio.gather(*(recheck(c) for c in idle))
        for c in active:
            c.close()
        peak = k.peak_rss
    finally:
        k.stop()

    refused_total = sum(refusals.values()) + sum(v for key, v in idle_out.items() if key != "kept") + \
        sum(v for key, v in lost.items() if key not in ("other status", "reconnects"))
    for name in ("/info", "thumbnail"):
        p99 = pct(lat[name], 99)
        table.add("a", "%s p50 / p99 (n=%d)" % (name, len(lat[name])), "%s / %s" % (ms(pct(lat[name], 50)), ms(p99)),
                  "p99 <= 2 ms", p99 is not None and p99 <= 0.002)
    table.add("a", "idle connections kept", "%d of %d" % (idle_out["kept"], a.idle))
    table.add("a", "idle still served at the end", "%d of %d" % (still["answered"], len(idle)))
    detail = ", ".join("%s %d" % (key, v) for key, v in
                       [("active at start", sum(refusals.values()))] +
                       [("idle " + key, v) for key, v in idle_out.items() if key != "kept"] +
                       [("active " + key, v) for key, v in lost.items() if key != "other status"] if v)
    table.add("a", "refusals (503, refused, reset, timeout)", "%d%s" % (refused_total, " (%s)" % detail if detail else ""),
              "0", refused_total == 0)
    if lost["other status"]:
        table.add("a", "other non-200 answers", str(lost["other status"]))
    table.add("a", "service RSS peak (before: %.1f MB)" % base_rss, "%.1f MB" % peak, "<= 64 MB", peak <= 64)
    table.add("a", "client loop lag p99 (error bar)", ms(pct(lags, 99)))


# ---------------------------------------------------------------------------
# (b) a WebSocket through a long compression run


async def part_b(a, data, run, table):
    print("(b) WebSocket through %d s of compression, -readTimeout 5 -idleTimeout 10, then %d s quiet"
          % (a.seconds, a.quiet))
    images = os.path.join(run, "ws-images")
    shutil.copytree(os.path.join(data, "ws"), images)
    cache = tempfile.mkdtemp(prefix="cache-b-", dir=run)
    log_path = os.path.join(run, "kerno-b.log")
    k = Kerno(a.kerno, a.tools, cache, log_path, ["-readTimeout", "5", "-idleTimeout", "10"])
    tasks = TaskLog(log_path)
    got = {"COMPRESS_START": 0, "COMPRESS_SUCCESS": 0, "COMPRESS_FAILED": 0, "other": 0}

    def on_text(payload):
        try:
            kind = json.loads(payload).get("kind")
        except ValueError:
            kind = None
        got[kind if kind in got else "other"] += 1

    closes, pings = [], 0
    try:
        files = (await call(k.port, "POST", "/include", {"paths": [images]}))[0]["files"]
        ids = [f["id"] for f in files]
        ws = await ws_open(k.port, on_text)
        first_open = ws.opened_at

        async def keep_open():
            # A front end reconnects when its channel closes; each one is a failure.
            nonlocal ws, pings
            if ws.closed:
                closes.append("%s, %.1f s after its handshake" % (ws.close_reason, ws.closed_at - ws.opened_at))
                pings += ws.pings
                if len(closes) == 1:
                    print("  WebSocket closed: %s; reconnecting after each close" % closes[-1], flush=True)
                ws = await ws_open(k.port, on_text)

        start = time.monotonic()
        submitted, rounds, next_report = 0, 0, 60
        while True:
            await call(k.port, "POST", "/compress", {"ids": ids, "option": {"outputDir": "", "format": ""}})
            submitted += len(ids)
            last, last_change = tasks.poll(), time.monotonic()
            while tasks.poll() < submitted:
                await keep_open()
                if tasks.done != last:
                    last, last_change = tasks.done, time.monotonic()
                elif time.monotonic() - last_change > 300:
                    raise SystemExit("no compression finished for 5 minutes; see " + log_path)
                await asyncio.sleep(0.2)
            rounds += 1
            elapsed = time.monotonic() - start
            if elapsed >= next_report or elapsed >= a.seconds:
                print("  %3.0f s: %d rounds, %d images compressed" % (elapsed, rounds, tasks.done), flush=True)
                next_report += 60
            if elapsed >= a.seconds:
                break
            # Undo, so that the next round compresses the same originals again.
            answer = (await call(k.port, "POST", "/restore", {"ids": ids, "keepChanged": False}))[0]
            if not answer.get("success"):
                print("  restore left %d images compressed" % len(answer.get("failed", [])))
        run_secs = time.monotonic() - start
        # Quiet: nothing arrives, the service pings, a live client must answer.
        quiet_end = time.monotonic() + a.quiet
        while time.monotonic() < quiet_end:
            await keep_open()
            await asyncio.sleep(0.2)
        await keep_open()
        pings += ws.pings
        open_secs = time.monotonic() - first_open
        ws.transport.close()
        started = len(tasks.started)
    finally:
        k.stop()
    # Put the originals back in the copy: nothing else reads it afterwards, but
    # a stopped run should not leave half-compressed files looking like inputs.
    shutil.rmtree(images, ignore_errors=True)

    terminal = got["COMPRESS_SUCCESS"] + got["COMPRESS_FAILED"]
    table.add("b", "compressions (%d rounds, %.0f s)" % (rounds, run_secs), "%d of %d images" % (tasks.done, submitted))
    table.add("b", "COMPRESS_START received", "%d of %d (%.1f%%)" % (got["COMPRESS_START"], started,
                                                                     100.0 * got["COMPRESS_START"] / max(1, started)),
              "100%", got["COMPRESS_START"] == started)
    table.add("b", "SUCCESS + FAILED received", "%d + %d of %d (%.1f%%)" % (
        got["COMPRESS_SUCCESS"], got["COMPRESS_FAILED"], tasks.done, 100.0 * terminal / max(1, tasks.done)),
              "100%", terminal == tasks.done)
    table.add("b", "socket closed / reconnects", "%d%s" % (len(closes), " (first: %s)" % closes[0] if closes else ""),
              "0", not closes)
    table.add("b", "pings answered, open for", "%d, %.0f s" % (pings, open_secs))


# ---------------------------------------------------------------------------
# (c) the list while the list changes


async def part_c(a, data, run, table):
    print("(c) GET /images while including %d images, restoring %d and removing one being compressed"
          % (a.files, a.restore))
    work = os.path.join(run, "c")
    lib = os.path.join(work, "library")
    os.makedirs(lib)
    # The small pictures are only read: linked, not copied. The ones compressed
    # in place get copies of their own.
    for name in os.listdir(os.path.join(data, "small")):
        shutil.copytree(os.path.join(data, "small", name), os.path.join(lib, name), copy_function=os.link)
    shutil.copytree(os.path.join(data, "shots"), os.path.join(lib, "shots"))
    restore_dir = os.path.join(work, "restore")
    shutil.copytree(os.path.join(data, "restore"), restore_dir)
    big_dir = os.path.join(work, "big")
    shutil.copytree(os.path.join(data, "big"), big_dir)
    cache = tempfile.mkdtemp(prefix="cache-c-", dir=run)

    # An earlier session compressed some of them in place and stopped: their
    # backups wait in the cache for the next include to reconcile (and hash).
    log_path = os.path.join(run, "kerno-c1.log")
    k = Kerno(a.kerno, a.tools, cache, log_path)
    try:
        tasks = TaskLog(log_path)
        files = (await call(k.port, "POST", "/include", {"paths": [os.path.join(lib, "shots"), restore_dir]}))[0]["files"]
        await call(k.port, "POST", "/compress", {"ids": [f["id"] for f in files], "option": {"outputDir": "", "format": ""}})
        t = time.monotonic()
        while tasks.poll() < len(files):
            await asyncio.sleep(0.2)
        print("  earlier session: %d images compressed in %.0f s" % (len(files), time.monotonic() - t), flush=True)
    finally:
        k.stop()

    log_path = os.path.join(run, "kerno-c2.log")
    k = Kerno(a.kerno, a.tools, cache, log_path)
    tasks = TaskLog(log_path)
    # Times are seconds from the moment the three operations were sent.
    spans, origin = {}, [0.0]
    try:
        to_restore = (await call(k.port, "POST", "/include", {"paths": [restore_dir]}))[0]["files"]
        compressed = sum(1 for f in to_restore if "compressedSize" in f)
        big = (await call(k.port, "POST", "/include", {"paths": [big_dir]}))[0]["files"][0]
        # The readers of the list run in a process of their own: this one
        # decodes the include's megabyte of JSON, which would stall their loop
        # and be counted against the list.
        readers = ListReaders(k.port, a.c_pollers, a.c_pause)

        async def timed(name, coro):
            t = time.monotonic()
            result = await coro
            spans[name] = (t - origin[0], time.monotonic() - origin[0])
            return result

        async def remove_running():
            await call(k.port, "POST", "/compress", {"ids": [big["id"]], "option": {"outputDir": "", "format": ""}})
            while big["path"] not in tasks.started:
                tasks.poll()
                await asyncio.sleep(0.01)
            await timed("remove", call(k.port, "POST", "/remove", {"ids": [big["id"]]}))

        async def operations():
            readers.start()
            await asyncio.sleep(0.2)
            origin[0] = time.monotonic()
            # No IDs would mean every image: restore nothing rather than all.
            ids = [f["id"] for f in to_restore[:a.restore]]
            restore = call(k.port, "POST", "/restore", {"ids": ids, "keepChanged": False}) if ids else \
                asyncio.sleep(0, ({"success": True}, 0))
            results = await asyncio.gather(
                # The answer is decoded once the list readers have stopped: decoding a megabyte of
                # JSON in Python takes a core for tens of milliseconds, which on two cores is the
                # client's own work standing in the service's way.
                timed("include", call(k.port, "POST", "/include", {"paths": [lib]}, raw=True)), timed("restore", restore),
                remove_running())
            await asyncio.sleep(0.2)
            return results

        results = await operations()
        lat, first, slowest, sizes, lags, grown = readers.stop(origin[0])
        results[0] = (json.loads(results[0][0]), results[0][1])
        included = len(results[0][0]["files"])
        restored = results[1][0]
        reconciled = sum(1 for f in results[0][0]["files"] if "compressedSize" in f)
    finally:
        k.stop()
    shutil.rmtree(work, ignore_errors=True)

    p99 = pct(lat, 99)
    span = lambda name: "%.2f-%.2f s" % spans.get(name, (0, 0))
    table.add("c", "GET /images p50 / p99 (n=%d)" % len(lat), "%s / %s" % (ms(pct(lat, 50)), ms(p99)),
              "p99 <= 20 ms", p99 is not None and p99 <= 0.020)
    table.add("c", "GET /images p50 / p99, each connection's first two large answers left out (n=%d)" % len(grown),
              "%s / %s" % (ms(pct(grown, 50)), ms(pct(grown, 99))))
    table.add("c", "GET /images first byte p50 / p99", "%s / %s" % (ms(pct(first, 50)), ms(pct(first, 99))))
    served = served_times(log_path, "GET", "/images")
    table.add("c", "GET /images in the service p50 / p99 (n=%d)" % len(served),
              "%s / %s" % (ms(pct(served, 50)), ms(pct(served, 99))))
    table.add("c", "slowest GET /images", "%s, sent at %.2f s" % (ms(slowest[0]), slowest[1]))
    table.add("c", "include", "%s: %d images, %d taken back as compressed" % (span("include"), included, reconciled))
    table.add("c", "restore", "%s: %d images (%d were compressed), %s"
              % (span("restore"), min(a.restore, len(to_restore)), compressed,
                 "success" if restored.get("success") else "failed %d" % len(restored.get("failed", []))))
    table.add("c", "remove of the image being compressed", span("remove"))
    table.add("c", "largest list answer", "%.0f KB" % (max(sizes) / 1024.0 if sizes else 0))
    table.add("c", "readers' loop lag p99 (error bar)", ms(pct(lags, 99)))


class ListReaders:
    """`count` connections in a child process read GET /images over and over,
    `pause` seconds apart, from start() to stop(). Times are CLOCK_MONOTONIC,
    which the two processes share."""

    def __init__(self, port, count, pause):
        self.port, self.count, self.pause = port, count, pause
        self.proc = None

    def start(self):
        self.go_r, self.go_w = os.pipe()
        self.out_r, self.out_w = os.pipe()
        self.proc = os.fork()
        if self.proc == 0:
            os.close(self.go_w)
            os.close(self.out_r)
            code = 0
            try:
                result = asyncio.run(self._read())
                with os.fdopen(self.out_w, "w") as out:
                    json.dump(result, out)
            except BaseException:
                code = 1
            os._exit(code)
        os.close(self.go_r)
        os.close(self.out_w)

    async def _read(self):
        loop = asyncio.get_running_loop()
        done = loop.create_future()
        loop.add_reader(self.go_r, lambda: done.done() or done.set_result(None))
        lat, sizes = [], []

        async def reader():
            conn = await connect(self.port)
            large = 0  # answers past kLarge on this connection so far
            while not done.done():
                sent = time.monotonic()
                status, _, body, secs = await conn.request("GET", "/images")
                if status != 200:
                    raise SystemExit("GET /images answered %d" % status)
                large += len(body) > self.kLarge
                # Whether this is one of the connection's first answers of a megabyte, which the
                # client's receive window (64 KiB until the client has read large answers) slows.
                window_growing = len(body) > self.kLarge and large <= 2
                lat.append((secs, sent, conn.first - conn.t0, window_growing))
                sizes.append(len(body))
                await asyncio.sleep(self.pause)
            conn.close()

        lagger = LoopLag()
        await asyncio.gather(*(reader() for _ in range(self.count)))
        return {"lat": lat, "sizes": sizes, "lags": lagger.stop()}

    kLarge = 256 * 1024

    def stop(self, origin):
        """(latencies, first-byte times, (slowest, sent at), answer sizes, loop lags, latencies but for
        each connection's first two large answers), times from `origin`."""
        os.close(self.go_w)
        with os.fdopen(self.out_r) as f:
            text = f.read()
        _, status = os.waitpid(self.proc, 0)
        if status != 0 or not text:
            raise SystemExit("the list readers failed")
        r = json.loads(text)
        lat = [secs for secs, _, _, _ in r["lat"]]
        first = [ttfb for _, _, ttfb, _ in r["lat"]]
        slowest = max(((secs, sent - origin) for secs, sent, _, _ in r["lat"]), default=(0.0, 0.0))
        grown = [secs for secs, _, _, growing in r["lat"] if not growing]
        return lat, first, slowest, r["sizes"], r["lags"], grown


# ---------------------------------------------------------------------------


def make_data(a, root):
    """Generates the inputs once per scale; later runs reuse them."""
    gen = a.make_images
    # PNGs take the tools many times as long as JPEGs: the sets compressed only
    # to make backups are JPEGs, so that making them takes seconds, not minutes.
    sets = [("thumbs", 20, 640, 480, 0, ""), ("ws", a.ws_images, a.ws_width, a.ws_width * 3 // 4, 0, ""),
            ("small", a.files - a.shots, 64, 48, 100, ""), ("shots", a.shots, 1024, 768, 0, "jpg"),
            ("restore", a.restore, 640, 480, 0, "jpg"), ("big", 1, a.big_width, a.big_width * 3 // 4, 0, "png")]
    for name, count, w, h, per, kind in sets:
        path = os.path.join(root, name)
        stamp = os.path.join(root, ".%s-%d-%dx%d%s" % (name, count, w, h, kind))
        if os.path.exists(stamp):
            continue
        shutil.rmtree(path, ignore_errors=True)
        print("generating %d pictures of %dx%d in %s ..." % (count, w, h, path), flush=True)
        args = [gen, path, str(count), str(w), str(h), str(per), kind or "mixed"]
        subprocess.run(args, check=True)
        for old in os.listdir(root):
            if old.startswith("." + name + "-"):
                os.remove(os.path.join(root, old))
        open(stamp, "w").close()


async def main_async(a):
    root = os.path.abspath(a.data)
    os.makedirs(root, exist_ok=True)
    make_data(a, root)
    run = os.path.abspath(a.run)
    shutil.rmtree(run, ignore_errors=True)
    os.makedirs(run)
    table = Table()
    parts = {"a": part_a, "b": part_b, "c": part_c}
    for p in a.parts.split(","):
        await parts[p.strip()](a, root, run, table)
    table.show()
    print("\nlogs of the service: " + run)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--kerno", required=True)
    ap.add_argument("--tools", required=True)
    ap.add_argument("--make-images", required=True, help="the make_session_images program")
    ap.add_argument("--data", required=True, help="folder for the generated pictures (kept between runs)")
    ap.add_argument("--run", required=True, help="folder for this run's caches, copies and logs")
    ap.add_argument("--parts", default="a,b,c")
    ap.add_argument("--idle", type=int, default=2000, help="(a) idle kept-alive connections")
    ap.add_argument("--active", type=int, default=100, help="(a) active clients")
    ap.add_argument("--a-seconds", type=int, default=60, help="(a) how long the active clients run")
    ap.add_argument("--think", type=float, default=0.1, help="(a) mean pause between a client's requests, s")
    ap.add_argument("-t", "--seconds", type=int, default=int(os.environ.get("SESSION_SECONDS", "600")),
                    help="(b) length of the compression run, s (env SESSION_SECONDS)")
    ap.add_argument("--quiet", type=int, default=70, help="(b) quiet seconds after the run (the service pings)")
    ap.add_argument("--ws-images", type=int, default=12, help="(b) pictures per compression round")
    ap.add_argument("--ws-width", type=int, default=800)
    ap.add_argument("--files", type=int, default=10000, help="(c) images included")
    ap.add_argument("--shots", type=int, default=100, help="(c) of them compressed by an earlier session")
    ap.add_argument("--restore", type=int, default=100, help="(c) images restored")
    ap.add_argument("--big-width", type=int, default=4000, help="(c) width of the image removed while compressed")
    ap.add_argument("--c-pollers", type=int, default=2, help="(c) connections reading the list over and over")
    ap.add_argument("--c-pause", type=float, default=0.01, help="(c) pause between one's GET /images, s")
    a = ap.parse_args()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    if hard < a.idle + a.active + 100:
        print("warning: the open-files limit (%d) is below the connections asked for" % hard)
    asyncio.run(main_async(a))


if __name__ == "__main__":
    main()
