"""The web app's routes and the browser rules over HTTP: the page and its policy, the folder listing,
CORS answers and preflights, and cross-site reads refused by fetch-metadata."""
import json
import os
import re
import time
import unittest
import urllib.parse

import images
from harness import ServiceTestCase, front_end_origin

LOCAL = front_end_origin()
FOREIGN_IMG = {"Sec-Fetch-Site": "cross-site", "Sec-Fetch-Mode": "no-cors", "Sec-Fetch-Dest": "image",
               "Referer": "https://evil.example/page.html"}


class WebAppTest(ServiceTestCase):
    def wait_log_match(self, pattern, timeout=20):
        """The request log line follows the answer: wait for it instead of reading the log at once."""
        deadline = time.time() + timeout
        while not re.search(pattern, self.svc.stdout()):
            if time.time() > deadline:
                self.fail("log never matched %r\n--- log ---\n%s" % (pattern, self.svc.stdout()))
            time.sleep(0.05)

    def add_image(self):
        path = self.write("a b/été <b>.png", images.png())
        return self.svc.post_json("/include", {"paths": [path]})["files"][0]

    def test_page_and_address_line(self):
        status, headers, body = self.svc.get("/")
        self.assertEqual(status, 200)
        self.assertEqual(headers["content-type"], "text/html; charset=utf-8")
        self.assertIn("default-src 'self'", headers["content-security-policy"])
        self.assertIn("frame-ancestors 'none'", headers["content-security-policy"])
        self.assertIn(b'<script type="module" src="/app/main.js"></script>', body)
        for name in re.findall(rb'(?:src|href)="/app/([^"]+)"', body):
            with self.subTest(asset=name):
                status, headers, data = self.svc.get("/app/" + name.decode())
                self.assertEqual(status, 200)
                self.assertTrue(data)
        self.assertEqual(self.svc.get("/app/nope.js")[0], 404)
        # One line after the start-up report gives the address.
        self.svc.wait_log("web app at ")
        out = self.svc.stdout()
        self.assertLess(out.index("port=%d" % self.svc.port), out.index("web app at "))
        self.assertIn("web app at http://127.0.0.1:%d/" % self.svc.port, out)

    def test_folders(self):
        self.write("pics/2024/x.png", b"x")
        self.write("pics/2023/x.png", b"x")
        self.write("pics/file.png", b"x")
        pics = os.path.join(self.dir, "pics")
        q = lambda p: "/folders?path=" + urllib.parse.quote(p, safe="")
        cases = [
            (q(pics), 200, {"folders": ["2023", "2024"], "path": pics}),
            (q(os.path.join(pics, "nope")), 404, {"error": "folder not found", "path": os.path.join(pics, "nope")}),
            (q(os.path.join(pics, "file.png")), 400, {"error": "not a folder", "path": os.path.join(pics, "file.png")}),
            (q("pics"), 400, {"error": "path is not absolute"}),
            ("/folders", 400, {"error": "path is missing"}),
            (q(pics + "\r\nX: y"), 400, {"error": "path holds a control character"}),
        ]
        for route, want_status, want_body in cases:
            with self.subTest(route=route):
                status, headers, body = self.svc.get(route)
                self.assertEqual(status, want_status)
                self.assertEqual(json.loads(body), want_body)
                self.assertEqual(headers["content-type"], "application/json; charset=utf-8")
        self.wait_log_match(r'"/folders\?path=[^"\n]*%0D%0AX[^"\n]*"\nError #01: folders: control character in path ')
        # The listing is behind the same checks as every route.
        status, _, body = self.svc.get(q(pics), headers={"Origin": "https://evil.example"})
        self.assertEqual((status, body), (403, b""))
        status, _, body = self.svc.get(q(pics), headers=FOREIGN_IMG)
        self.assertEqual((status, body), (403, b""))

    def test_cors_headers_on_every_answer_to_an_allowed_origin(self):
        image = self.add_image()
        routes = [("GET", "/images", 200), ("GET", "/image/%s/original" % image["id"], 200),
                  ("GET", "/image/%s/thumbnail" % image["id"], 200), ("GET", "/image/999/original", 404),
                  ("GET", "/nope", 404), ("POST", "/include", 200)]
        for method, route, want in routes:
            body = b"{}" if method == "POST" else None
            with self.subTest(route=route):
                status, headers, _ = self.svc.request(method, route, body=body, headers={"Origin": LOCAL})
                self.assertEqual(status, want)
                self.assertEqual(headers.get("access-control-allow-origin"), LOCAL)
                self.assertEqual(headers.get("vary"), "Origin")
                status, headers, _ = self.svc.request(method, route, body=body)
                self.assertEqual(status, want)
                self.assertNotIn("access-control-allow-origin", headers)
                self.assertEqual(headers.get("vary"), "Origin")  # caches keep the two answers apart

    def test_preflights(self):
        ask = {"Access-Control-Request-Method": "POST", "Access-Control-Request-Headers": "content-type"}
        for route in ("/include", "/compress", "/image/1/original", "/anything"):
            with self.subTest(route=route):
                status, headers, body = self.svc.request("OPTIONS", route, headers=dict(ask, Origin=LOCAL))
                self.assertEqual((status, body), (204, b""))
                self.assertEqual(headers["access-control-allow-origin"], LOCAL)
                self.assertEqual(headers["access-control-allow-methods"], "GET, POST")
                self.assertEqual(headers["access-control-allow-headers"], "Content-Type")
                self.assertEqual(headers["access-control-max-age"], "600")
                self.assertEqual(headers["vary"], "Origin")
        for origin in ("https://evil.example", "null"):
            with self.subTest(origin=origin):
                status, headers, body = self.svc.request("OPTIONS", "/include", headers=dict(ask, Origin=origin))
                self.assertEqual((status, body), (403, b""))
                self.assertNotIn("access-control-allow-origin", headers)
        self.assertEqual(self.svc.request("OPTIONS", "/include")[0], 404)

    def test_cross_site_reads_refused(self):
        image = self.add_image()
        original = "/image/%s/original" % image["id"]
        cases = [
            ("foreign <img>", FOREIGN_IMG, 403),
            ("foreign no-cors fetch", dict(FOREIGN_IMG, **{"Sec-Fetch-Dest": "empty"}), 403),
            ("same-site page of a foreign origin", dict(FOREIGN_IMG, **{"Sec-Fetch-Site": "same-site",
                                                                        "Referer": "http://localhost.evil:1/"}), 403),
            ("link from a foreign page", dict(FOREIGN_IMG, **{"Sec-Fetch-Mode": "navigate"}), 200),
            ("page hiding its referer", {k: v for k, v in FOREIGN_IMG.items() if k != "Referer"}, 200),
            ("local front end's <img>", dict(FOREIGN_IMG, Referer=LOCAL + "/index.html"), 200),
            ("curl", {}, 200),
        ]
        for label, headers, want in cases:
            for route in (original, "/images"):
                with self.subTest(label=label, route=route):
                    status, _, body = self.svc.get(route, headers=headers)
                    self.assertEqual(status, want)
                    if want == 403:
                        self.assertEqual(body, b"")
        self.wait_log_match(r'\| 403 \|.*"/images"\nError #01: cross-site request refused: referer https://evil\.example\n')


if __name__ == "__main__":
    unittest.main()
