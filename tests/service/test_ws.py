"""The event channel "/ws" over real sockets: the handshake answers, the "." answer,
control frames, limits, and the compression events as clients receive them."""
import base64
import hashlib
import json
import os
import socket
import struct
import threading
import time
import unittest
import zlib

from harness import KERNO_TOOLS, ServiceTestCase, front_end_origin

try:
    import websocket  # Debian's python3-websocket
except ImportError:  # pragma: no cover - install-deps.sh installs it
    websocket = None

GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
SAMPLE_KEY = "dGhlIHNhbXBsZSBub25jZQ=="
LIMIT_TEXT = "websocket: frame payload size exceeds limit"
MIB = 1024 * 1024
TEXT, BINARY, CLOSE, PING, PONG = 0x1, 0x2, 0x8, 0x9, 0xA


def accept_value(key):
    return base64.b64encode(hashlib.sha1((key + GUID).encode()).digest()).decode()


def frame(opcode, payload=b"", fin=True, mask=True, mask_key=b"\x11\x22\x33\x44"):
    """One WebSocket frame as a client sends it (masked unless told otherwise)."""
    head = bytes([(0x80 if fin else 0) | opcode])
    n = len(payload)
    bit = 0x80 if mask else 0
    if n < 126:
        head += bytes([bit | n])
    elif n < 65536:
        head += bytes([bit | 126]) + struct.pack(">H", n)
    else:
        head += bytes([bit | 127]) + struct.pack(">Q", n)
    if not mask:
        return head + payload
    if mask_key == b"\0\0\0\0":
        return head + mask_key + payload  # a zero key leaves big payloads as they are
    masked = bytes(b ^ mask_key[i % 4] for i, b in enumerate(payload))
    return head + mask_key + masked


class RawClient:
    """A WebSocket client on a plain socket, for the protocol-level cases."""

    def __init__(self, port, headers=None, drop=(), extra=b""):
        base = {
            "Host": "127.0.0.1:%d" % port,
            "Upgrade": "websocket",
            "Connection": "Upgrade",
            "Sec-WebSocket-Key": SAMPLE_KEY,
            "Sec-WebSocket-Version": "13",
            "Origin": front_end_origin(),
        }
        lines = []
        for k, v in base.items():
            if k in drop:
                continue
            lines.append("%s: %s" % (k, v))
        for k, v in (headers or []):
            lines.append("%s: %s" % (k, v))
        request = ("GET /ws HTTP/1.1\r\n" + "\r\n".join(lines) + "\r\n\r\n").encode()
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.sock.sendall(request + extra)
        self.buf = b""
        while b"\r\n\r\n" not in self.buf:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise AssertionError("connection closed during the handshake: %r" % self.buf)
            self.buf += chunk
        head, self.buf = self.buf.split(b"\r\n\r\n", 1)
        status_line, *header_lines = head.decode().split("\r\n")
        self.status = int(status_line.split()[1])
        self.headers = {}
        for line in header_lines:
            k, v = line.split(":", 1)
            self.headers[k.strip().lower()] = v.strip()

    def send(self, data):
        self.sock.sendall(data)

    def _read(self, n):
        while len(self.buf) < n:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise EOFError
            self.buf += chunk
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def recv_frame(self, timeout=10):
        """(fin, opcode, payload) of the next frame from the service."""
        self.sock.settimeout(timeout)
        b0, b1 = self._read(2)
        if b1 & 0x80:
            raise AssertionError("the service masked a frame")
        n = b1 & 0x7F
        if n == 126:
            n = struct.unpack(">H", self._read(2))[0]
        elif n == 127:
            n = struct.unpack(">Q", self._read(8))[0]
        return bool(b0 & 0x80), b0 & 0x0F, self._read(n)

    def expect_nothing(self, wait=0.3):
        try:
            got = self.recv_frame(timeout=wait)
        except socket.timeout:
            return
        raise AssertionError("unexpected frame %r" % (got,))

    def read_to_eof(self, timeout=10):
        self.sock.settimeout(timeout)
        rest = self.buf
        self.buf = b""
        while True:
            chunk = self.sock.recv(65536)
            if not chunk:
                return rest
            rest += chunk

    def close_code(self):
        """Reads frames up to the service's close frame and returns its status code."""
        while True:
            _, opcode, payload = self.recv_frame()
            if opcode == CLOSE:
                return struct.unpack(">H", payload[:2])[0] if len(payload) >= 2 else None

    def close(self):
        self.sock.close()


class HandshakeTest(ServiceTestCase):
    def test_refused_handshakes(self):
        # The HTTP layer refuses a present but foreign Origin before routing, as for
        # every route; its 403 keeps the connection. Every other refusal closes it.
        cases = [
            # (name, extra headers, dropped headers, status, version header expected, closed after)
            ("missing Upgrade", [], ["Upgrade"], 400, False, True),
            ("Upgrade of another protocol", [("Upgrade", "h2c")], ["Upgrade"], 400, False, True),
            ("Connection without upgrade", [("Connection", "keep-alive")], ["Connection"], 400, False, True),
            ("missing key", [], ["Sec-WebSocket-Key"], 400, False, True),
            ("blank key", [("Sec-WebSocket-Key", " ")], ["Sec-WebSocket-Key"], 400, False, True),
            ("version 12", [("Sec-WebSocket-Version", "12")], ["Sec-WebSocket-Version"], 400, True, True),
            ("missing version", [], ["Sec-WebSocket-Version"], 400, True, True),
            ("no Origin", [], ["Origin"], 403, False, True),
            ("empty Origin", [("Origin", "")], ["Origin"], 403, False, False),
            ("foreign Origin", [("Origin", "https://example.com")], ["Origin"], 403, False, False),
            ("Origin that is no URL", [("Origin", "localhost")], ["Origin"], 403, False, False),
            ("two subprotocols in one header", [("Sec-WebSocket-Protocol", "chat, superchat")], [], 400, False, True),
            ("two subprotocol headers", [("Sec-WebSocket-Protocol", "chat"), ("Sec-WebSocket-Protocol", "x")], [],
             400, False, True),
        ]
        for name, extra, drop, status, version_header, closed in cases:
            with self.subTest(name):
                c = RawClient(self.svc.port, headers=extra, drop=drop)
                try:
                    self.assertEqual(c.status, status)
                    self.assertEqual(c.headers.get("sec-websocket-version"), "13" if version_header else None)
                    self.assertNotIn("sec-websocket-accept", c.headers)
                    self.assertEqual(c.headers.get("content-length", "0"), "0")
                    if closed:
                        self.assertEqual(c.read_to_eof(), b"", "the connection is closed after a refusal")
                finally:
                    c.close()
        log = self.svc.stdout()
        self.assertNotIn("[ws] +++", log)
        self.assertNotIn("[ws] xxx", log)

    def test_missing_origin_is_logged_as_a_request_with_status_200(self):
        c = RawClient(self.svc.port, drop=["Origin"])
        self.assertEqual(c.status, 403)
        c.close()
        self.svc.wait_log('| 200 |')
        self.assertIn('"/ws"', self.svc.stdout())

    def test_accepted_handshake(self):
        port = front_end_origin().rsplit(":", 1)[1]
        for origin in [front_end_origin(), "http://127.0.0.1", "https://[::1]:" + port, "file://"]:
            with self.subTest(origin=origin):
                c = RawClient(self.svc.port, headers=[("Origin", origin)], drop=["Origin"])
                try:
                    self.assertEqual(c.status, 101)
                    self.assertEqual(c.headers["sec-websocket-accept"], accept_value(SAMPLE_KEY))
                    self.assertEqual(c.headers["upgrade"].lower(), "websocket")
                    self.assertEqual(c.headers["connection"].lower(), "upgrade")
                    self.assertNotIn("sec-websocket-protocol", c.headers)
                finally:
                    c.close()

    def test_one_subprotocol_is_echoed(self):
        c = RawClient(self.svc.port, headers=[("Sec-WebSocket-Protocol", "kerno.v1")])
        try:
            self.assertEqual(c.status, 101)
            self.assertEqual(c.headers["sec-websocket-protocol"], "kerno.v1")
        finally:
            c.close()

    def test_connect_and_disconnect_are_logged(self):
        c = RawClient(self.svc.port)
        port = c.sock.getsockname()[1]
        self.svc.wait_log("[ws] +++ 127.0.0.1:%d" % port)
        c.close()
        self.svc.wait_log("[ws] xxx 127.0.0.1:%d" % port)


class OutlivesHttpLimitsTest(ServiceTestCase):
    """A front end keeps its event channel open for hours: the HTTP read and idle
    limits and the HTTP connection count are not the WebSocket's."""

    service_args = ("-readTimeout", "1", "-idleTimeout", "2", "-maxConnections", "2")

    def test_websockets_outlive_the_http_limits_and_leave_room_for_requests(self):
        clients = [RawClient(self.svc.port) for _ in range(3)]
        try:
            self.assertEqual([c.status for c in clients], [101] * 3)
            deadline = time.time() + 5  # past both limits, twice over
            while time.time() < deadline:
                for c in clients:
                    c.send(frame(TEXT, b"."))
                    self.assertEqual(c.recv_frame(), (True, TEXT, b"."))
                # Three open WebSockets and -maxConnections 2: requests are still served.
                self.assertEqual(self.svc.get("/info")[0], 200)
                time.sleep(0.5)
        finally:
            for c in clients:
                c.close()


class MessagesTest(ServiceTestCase):
    def setUp(self):
        super().setUp()
        self.c = RawClient(self.svc.port)
        self.assertEqual(self.c.status, 101)

    def tearDown(self):
        self.c.close()
        super().tearDown()

    def test_only_a_lone_full_stop_is_answered(self):
        for text in [b"..", b" .", b"", b". ", b"x"]:
            self.c.send(frame(TEXT, text))
        self.c.send(frame(TEXT, b"."))
        self.assertEqual(self.c.recv_frame(), (True, TEXT, b"."))
        self.c.expect_nothing()

    def test_binary_full_stop_is_answered_as_text(self):
        self.c.send(frame(BINARY, b"."))
        self.assertEqual(self.c.recv_frame(), (True, TEXT, b"."))

    def test_fragmented_full_stop_is_one_message(self):
        self.c.send(frame(TEXT, b".", fin=False) + frame(0x0, b"", fin=True))
        self.assertEqual(self.c.recv_frame(), (True, TEXT, b"."))

    def test_ping_is_answered_with_its_payload_and_the_connection_stays(self):
        payload = bytes(range(125))
        self.c.send(frame(PING, payload))
        self.assertEqual(self.c.recv_frame(), (True, PONG, payload))
        self.c.send(frame(PONG, b"unasked") + frame(TEXT, b"."))
        self.assertEqual(self.c.recv_frame(), (True, TEXT, b"."))

    def test_close_frame_ends_with_eof(self):
        port = self.c.sock.getsockname()[1]
        self.c.send(frame(CLOSE, struct.pack(">H", 1000)))
        # The close frame is answered with a close frame, then the connection ends.
        self.assertEqual(self.c.close_code(), 1000)
        self.c.read_to_eof()
        self.c.close()
        self.svc.wait_log("[ws] xxx 127.0.0.1:%d" % port)
        log = self.svc.stdout()
        self.assertLess(log.index("[ws] !!! EOF"), log.index("[ws] xxx 127.0.0.1:%d" % port))
        self.assertIn("ERROR", log[log.rindex("\n", 0, log.index("[ws] !!! EOF")):log.index("[ws] !!! EOF")])

    def test_unmasked_frame_is_closed_with_1002(self):
        self.c.send(frame(TEXT, b".", mask=False))
        self.assertEqual(self.c.close_code(), 1002)
        self.c.read_to_eof()
        self.c.close()
        self.svc.wait_log("[ws] !!! EOF")

    def test_invalid_utf8_text_is_closed_with_1007(self):
        self.c.send(frame(TEXT, b"\xff."))
        self.assertEqual(self.c.close_code(), 1007)

    def test_message_of_32_mib_is_read(self):
        self.c.send(frame(BINARY, b"x" * (32 * MIB), mask_key=b"\0\0\0\0"))
        self.c.send(frame(TEXT, b"."))
        self.assertEqual(self.c.recv_frame(timeout=60), (True, TEXT, b"."))

    def test_frame_over_32_mib_ends_the_connection(self):
        n = 32 * MIB + 1
        head = frame(BINARY, b"", mask_key=b"\0\0\0\0")[:1] + bytes([0x80 | 127]) + struct.pack(">Q", n) + b"\0\0\0\0"
        self.c.send(head + b"x" * 65536)
        self.assertEqual(self.c.close_code(), 1009)
        self.c.close()
        self.svc.wait_log("[ws] !!! " + LIMIT_TEXT)

    def test_fragments_adding_up_to_over_32_mib_end_the_connection(self):
        # Each fragment is under the limit; the message they make is not.
        part = b"x" * (17 * MIB)
        self.c.send(frame(BINARY, part, fin=False, mask_key=b"\0\0\0\0"))
        self.c.send(frame(0x0, part, fin=True, mask_key=b"\0\0\0\0")[:14])
        self.assertEqual(self.c.close_code(), 1009)
        self.c.close()
        self.svc.wait_log("[ws] !!! " + LIMIT_TEXT)

    def test_frames_sent_with_the_handshake_are_not_lost(self):
        c = RawClient(self.svc.port, extra=frame(TEXT, b"."))
        try:
            self.assertEqual(c.status, 101)
            self.assertEqual(c.recv_frame(), (True, TEXT, b"."))
        finally:
            c.close()

    def test_peer_that_drops_the_connection_is_removed(self):
        port = self.c.sock.getsockname()[1]
        self.c.sock.shutdown(socket.SHUT_RDWR)
        self.svc.wait_log("[ws] xxx 127.0.0.1:%d" % port)
        self.assertIn("[ws] !!! ", self.svc.stdout())


def tiny_png(w=8, h=8):
    """A small, already tight grayscale PNG."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
    raw = b"".join(b"\x00" + bytes([0] * w) for _ in range(h))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 0, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def wasteful_png(w=160, h=120):
    """A PNG of smooth colours stored without compression, so that any recompressor wins."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
    rows = []
    for y in range(h):
        rows.append(b"\x00" + b"".join(bytes(((x * 3) % 256, (y * 2) % 256, ((x + y) * 5) % 256)) for x in range(w)))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(b"".join(rows), 0)) + chunk(b"IEND", b""))


class EventReader:
    """Collects the text messages of a python3-websocket client on a thread."""

    def __init__(self, port, origin=None):
        origin = origin or front_end_origin()
        self.ws = websocket.create_connection("ws://127.0.0.1:%d/ws" % port, origin=origin, timeout=30)
        self.messages = []
        self.cond = threading.Condition()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        try:
            while True:
                m = self.ws.recv()
                if not m:
                    return
                with self.cond:
                    self.messages.append(m)
                    self.cond.notify_all()
        except Exception:
            return

    def wait_for(self, n, timeout=60):
        with self.cond:
            self.cond.wait_for(lambda: len(self.messages) >= n, timeout)
            return list(self.messages)

    def close(self):
        try:
            self.ws.close()
        except Exception:
            pass
        self.thread.join(5)


@unittest.skipUnless(websocket, "python3-websocket is not installed")
@unittest.skipUnless(os.path.exists(os.path.join(KERNO_TOOLS, "pngquant-mod.exe")), "no real tool folder")
class RealCompressionEventsTest(ServiceTestCase):
    def test_two_clients_get_start_and_success_of_a_real_compression(self):
        path = self.write("wide.png", wasteful_png())
        [img] = self.svc.post_json("/include", {"paths": [path]})["files"]
        a = EventReader(self.svc.port)
        b = RawClient(self.svc.port)
        self.svc.wait_log("[ws] +++ 127.0.0.1:%d" % b.sock.getsockname()[1])
        self.svc.wait_log("[ws] +++ 127.0.0.1:%d" % a.ws.sock.getsockname()[1])
        try:
            self.svc.post_json("/compress", {"ids": [img["id"]]})
            got_a = a.wait_for(2)
            got_b = [b.recv_frame(timeout=60), b.recv_frame(timeout=60)]
            [entry] = [f for f in json.loads(self.svc.get("/images")[2])["files"] if f["id"] == img["id"]]
            self.assertLess(entry["compressedSize"], img["originalSize"])
            start = '{"kind":"COMPRESS_START","payload":{"id":"%s"}}' % img["id"]
            success = '{"kind":"COMPRESS_SUCCESS","payload":{"compressed_size":%d,"id":"%s"}}' % (
                entry["compressedSize"], img["id"])
            self.assertEqual(got_a, [start, success])
            self.assertEqual(got_b, [(True, TEXT, start.encode()), (True, TEXT, success.encode())])
            self.assertEqual(os.path.getsize(path), entry["compressedSize"])
            log = self.svc.stdout()
            self.assertIn("[ws] ))) COMPRESS_START map[id:%s]" % img["id"], log)
            self.assertIn("[ws] ))) COMPRESS_SUCCESS map[compressed_size:%d id:%s]" % (
                entry["compressedSize"], img["id"]), log)
        finally:
            a.close()
            b.close()

    def test_already_tight_png_fails_with_compress_larger(self):
        path = self.write("tiny.png", tiny_png())
        [img] = self.svc.post_json("/include", {"paths": [path]})["files"]
        a = EventReader(self.svc.port)
        self.svc.wait_log("[ws] +++ ")
        try:
            self.svc.post_json("/compress", {"ids": [img["id"]]})
            got = a.wait_for(2)
            self.assertEqual(got, ['{"kind":"COMPRESS_START","payload":{"id":"%s"}}' % img["id"],
                                   '{"kind":"COMPRESS_FAILED","payload":{"error":"COMPRESS_LARGER","id":"%s"}}' %
                                   img["id"]])
        finally:
            a.close()


FAKE_PNGQUANT = """#!/bin/sh
# Writes a $(cat size)-byte PNG made of the input's first bytes and an end
# chunk, or fails when size says "fail".
b=$(dirname "$0")
size=$(cat "$b/size")
if [ "$size" = fail ]; then echo "broken" >&2; exit 1; fi
out=${2#--output=}
{ head -c $((size - 12)) "$1"; printf '\\000\\000\\000\\000IEND\\256B`\\202'; } > "$out.tmp" && mv "$out.tmp" "$out"
"""


class FakeToolEventsTest(ServiceTestCase):
    """Events of compressions by fake tools whose result sizes the test chooses."""

    def setUp(self):
        import tempfile
        self.bin = tempfile.mkdtemp(prefix="kerno-fake-bin-")
        for name, body in [("pngquant-mod.exe", FAKE_PNGQUANT), ("advpng.exe", "#!/bin/sh\nexit 0\n"),
                           ("advdef.exe", "#!/bin/sh\nexit 0\n")]:
            p = os.path.join(self.bin, name)
            with open(p, "w") as f:
                f.write(body)
            os.chmod(p, 0o755)
        self.bin_dir = self.bin
        super().setUp()

    def tearDown(self):
        super().tearDown()
        import shutil
        shutil.rmtree(self.bin, ignore_errors=True)

    def set_result(self, size):
        with open(os.path.join(self.bin, "size"), "w") as f:
            f.write(str(size))

    def fake_png(self, name, size=1000):
        return self.write(name, b"\x89PNG\r\n\x1a\n" + b"a" * (size - 8))

    def compress(self, path):
        [img] = self.svc.post_json("/include", {"paths": [path]})["files"]
        self.svc.post_json("/compress", {"ids": [img["id"]]})
        return img["id"]

    def test_exact_bytes_of_the_three_events(self):
        c = RawClient(self.svc.port)
        self.svc.wait_log("[ws] +++ ")
        try:
            cases = [
                (600, '{"kind":"COMPRESS_SUCCESS","payload":{"compressed_size":600,"id":"%s"}}'),
                (1000, '{"kind":"COMPRESS_FAILED","payload":{"error":"COMPRESS_LARGER","id":"%s"}}'),
                ("fail", '{"kind":"COMPRESS_FAILED","payload":{"error":"COMPRESS_FAILED","id":"%s"}}'),
            ]
            for i, (size, outcome) in enumerate(cases):
                with self.subTest(result=size):
                    self.set_result(size)
                    image_id = self.compress(self.fake_png("p%d.png" % i))
                    self.assertEqual(c.recv_frame(timeout=30),
                                     (True, TEXT, ('{"kind":"COMPRESS_START","payload":{"id":"%s"}}' % image_id).encode()))
                    self.assertEqual(c.recv_frame(timeout=30), (True, TEXT, (outcome % image_id).encode()))
        finally:
            c.close()

    def test_no_client_only_the_broadcast_line(self):
        self.set_result(600)
        image_id = self.compress(self.fake_png("p.png"))
        self.svc.wait_log("[ws] ))) COMPRESS_SUCCESS map[compressed_size:600 id:%s]" % image_id)

    def test_closed_or_late_clients_get_no_events(self):
        self.set_result(600)
        early = RawClient(self.svc.port)
        port = early.sock.getsockname()[1]
        self.svc.wait_log("[ws] +++ 127.0.0.1:%d" % port)
        early.send(frame(CLOSE, struct.pack(">H", 1000)))
        self.assertEqual(early.close_code(), 1000)
        early.read_to_eof()
        early.close()
        self.svc.wait_log("[ws] xxx 127.0.0.1:%d" % port)
        first = self.compress(self.fake_png("a.png"))
        self.svc.wait_log("[ws] ))) COMPRESS_SUCCESS map[compressed_size:600 id:%s]" % first)
        late = RawClient(self.svc.port)
        self.svc.wait_log("[ws] +++ 127.0.0.1:%d" % late.sock.getsockname()[1])
        try:
            second = self.compress(self.fake_png("b.png"))
            # The first frame the late client sees is the start of the second compression.
            self.assertEqual(late.recv_frame(timeout=30)[2],
                             ('{"kind":"COMPRESS_START","payload":{"id":"%s"}}' % second).encode())
        finally:
            late.close()

    def test_a_client_that_never_reads_does_not_hold_back_others(self):
        self.set_result(600)
        # The stalled client fills its own connection: it asks for many "." answers
        # and reads none of them, with a receive buffer as small as the system allows.
        stalled = RawClient(self.svc.port)
        stalled.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1024)
        stalled.sock.settimeout(60)
        dots = frame(TEXT, b".", mask_key=b"\0\0\0\0") * 300000

        def flood():
            try:
                stalled.send(dots)
            except OSError:
                pass
        sender = threading.Thread(target=flood, daemon=True)
        sender.start()
        reader = RawClient(self.svc.port)
        self.svc.wait_log("[ws] +++ 127.0.0.1:%d" % reader.sock.getsockname()[1])
        try:
            ids = [self.compress(self.fake_png("n%d.png" % i)) for i in range(5)]
            got = []
            while len(got) < 10:
                got.append(json.loads(reader.recv_frame(timeout=30)[2]))
            self.assertEqual(sorted({e["payload"]["id"] for e in got}), sorted(ids))
            for image_id in ids:
                kinds = [e["kind"] for e in got if e["payload"]["id"] == image_id]
                self.assertEqual(kinds, ["COMPRESS_START", "COMPRESS_SUCCESS"], "events of one image in order")
            sender.join(60)
        finally:
            stalled.close()
            reader.close()


if __name__ == "__main__":
    unittest.main()
