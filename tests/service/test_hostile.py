"""Hostile requests: control characters in paths, IDs and folders, header injection
through the redirect, forged log lines. Nothing is read or written, the service lives on."""
import json
import os
import socket
import unittest

import images
from harness import ServiceTestCase


class HostileRequestTest(ServiceTestCase):
    def raw(self, request):
        with socket.create_connection(("127.0.0.1", self.svc.port), timeout=10) as s:
            s.sendall(request)
            data = b""
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
                if b"\r\n\r\n" in data:
                    break
            return data

    def test_control_characters_in_bodies_are_refused(self):
        secret = self.write("secret.txt", b"private words")
        folder = os.path.join(self.dir, "photos")
        self.write("photos/a.png", images.png(8, 8))
        cases = [
            ("/include", {"paths": [secret + "\u0000.jpg"]}),
            ("/include", {"paths": [folder + "\u0000"]}),
            ("/include", {"paths": [folder + "/a\n.png"]}),
            ("/compress", {"ids": ["1"], "option": {"outputDir": secret + "\u0000"}}),
            ("/compress", {"ids": ["\u001b[31m"]}),
            ("/remove", {"ids": ["1\u0000"]}),
            ("/restore", {"ids": ["\u007f"]}),
        ]
        for path, body in cases:
            with self.subTest(path=path, body=body):
                status, _, data = self.svc.post(path, json.dumps(body))
                self.assertEqual((status, data), (400, b""))
        self.assertEqual(self.svc.post_json("/include", {"paths": [folder]})["files"][0]["path"],
                         os.path.join(folder, "a.png"))
        for target in ("/image/1%00/original", "/image/%2Fetc%2Fpasswd%00.jpg/original", "/image/1/original%0a"):
            with self.subTest(target=target):
                status, _, data = self.svc.get(target)
                self.assertEqual((status, data), (400, b""))
        self.assertEqual(self.svc.get("/info")[0], 200)
        self.assertNotIn("private words", self.svc.stdout())

    def test_no_header_or_log_injection(self):
        answer = self.raw(b"GET /image/x/y%0d%0aX-Injected:%20yes/ HTTP/1.1\r\nHost: localhost\r\n\r\n")
        head = answer.split(b"\r\n\r\n")[0]
        self.assertTrue(head.startswith(b"HTTP/1.1 301"), head)
        self.assertIn(b"\r\nLocation: /image/x/y%0d%0aX-Injected:%20yes\r\n", head)
        self.assertNotIn(b"\r\nX-Injected", head)
        # A decoded escape sequence in an ID reaches the log only escaped.
        self.svc.get("/image/%0a%1b[31mFORGED/thumbnail")
        self.svc.wait_log("FORGED")
        log = self.svc.stdout()
        self.assertNotIn("\nFORGED", log)
        self.assertNotIn("\x1b[31mFORGED", log)


if __name__ == "__main__":
    unittest.main()
