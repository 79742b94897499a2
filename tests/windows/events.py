"""The event channel of a running kerno, for the tests under wine."""
import base64
import json
import os
import socket
import struct


class Events:
    """The event channel "/ws": a client that reads the server's text frames."""

    def __init__(self, port, origin="http://localhost"):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=60)
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall((
            "GET /ws HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n%s\r\n"
            % (port, key, "Origin: %s\r\n" % origin)).encode())
        self.buf = b""
        while b"\r\n\r\n" not in self.buf:
            self.buf += self.recv()
        head, self.buf = self.buf.split(b"\r\n\r\n", 1)
        if not head.startswith(b"HTTP/1.1 101"):
            raise AssertionError("handshake answered " + head.decode(errors="replace"))

    def recv(self):
        data = self.sock.recv(65536)
        if not data:
            raise AssertionError("the event channel closed")
        return data

    def take(self, n):
        while len(self.buf) < n:
            self.buf += self.recv()
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def next(self):
        """The next event, as a dict. A ping (sent after 30 quiet seconds, as a
        long compression under wine gives) is answered, or the server would close."""
        while True:
            b0, b1 = self.take(2)
            n = b1 & 0x7F
            if n == 126:
                n = struct.unpack(">H", self.take(2))[0]
            elif n == 127:
                n = struct.unpack(">Q", self.take(8))[0]
            payload = self.take(n)
            if b0 == 0x89:
                mask = os.urandom(4)
                self.sock.sendall(bytes((0x8A, 0x80 | len(payload))) + mask +
                                  bytes(c ^ mask[i % 4] for i, c in enumerate(payload)))
                continue
            assert b0 == 0x81, "not a whole text frame: %#x" % b0
            return json.loads(payload)

    def close(self):
        self.sock.close()
