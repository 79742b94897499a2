"""The Windows zip end to end under wine, against the Linux service.

The zip is unpacked into a fresh folder and kerno.exe started from another
working directory with no tool folder given (only the port and a cache folder
of the test's own). Real photos of each format go through all four modes over
the HTTP API, followed on the WebSocket; every result must be byte-identical
to the Linux service's, with Debian's programs, on the same files, and every
restore must bring each original back. The programs of the zip's tool folder
are also compared one by one with Debian's on a few images each. Prints the
table of results.

Environment: KERNO_ZIP (the zip), KERNO_WINE (the wine loader), KERNO_LINUX_BIN
(a Linux kerno) and KERNO_LINUX_TOOLS (its tool folder of Debian's programs),
KERNO_TESTDATA (the photos: Debian's libjxl-testdata).
"""
import http.client
import json
import os
import shutil
import socket
import struct
import subprocess
import tempfile
import time
import unittest
import zipfile
import zlib

from events import Events

ZIP = os.environ["KERNO_ZIP"]
WINE = os.environ["KERNO_WINE"]
LINUX_BIN = os.environ["KERNO_LINUX_BIN"]
LINUX_TOOLS = os.environ["KERNO_LINUX_TOOLS"]
DATA = os.environ.get("KERNO_TESTDATA", "/usr/share/libjxl-testdata")

# (name in the test folder, file of the test data). Photos from cameras with
# and without colour profiles, grey, 16-bit, 4-bit grey, palette and alpha
# PNGs; baseline, progressive, 4:2:0, 4:4:4 and grey JPEGs; the GIFs are
# below. The CJK name must reach the programs whole.
PNGS = [
    ("keong.png", "external/wesaturate/500px/cvo9xd_keong_macan_srgb8.png"),
    ("\u5199\u771f bliznaca.png", "external/wesaturate/500px/u76c0g_bliznaca_srgb8.png"),
    ("keong-grey.png", "external/wesaturate/500px/cvo9xd_keong_macan_grayscale.png"),
    ("alpha.png", "external/wesaturate/500px/tmshre_riaphotographs_alpha.png"),
    ("nikon-d3.png", "external/wesaturate/64px/Nikon-D3-14bit_srgb8.png"),
    ("dji-16bit.png", "external/raw.pixls/DJI-FC6310-16bit_709_v4_krita.png"),
    ("palette.png", "external/wesaturate/64px/phu1or_alfann24_srgb8.png"),
    ("grey-4bit.png", "external/pngsuite/ct1n0g04.png"),
]
JPEGS = [
    ("flower-cropped.jpg", "jxl/flower/flower_cropped.jpg"),
    ("flower-420.jpg", "jxl/flower/flower_small.q85_420_non_interleaved.jpg"),
    ("flower-444.jpg", "jxl/flower/flower_small.q85_444_partially_interleaved.jpg"),
    ("flower-grey.jpg", "jxl/flower/flower.png.im_q85_gray.jpg"),
    ("exif.jpg", "jxl/jpeg_reconstruction/1x1_exif_xmp.jpg"),
]
# Two GIFs as they come, and photos as a GIF encoder makes them: reduced to
# 256 colours with dithering (by Debian's pngquant), LZW-coded.
GIFS = [
    ("traffic-light.gif", "jxl/traffic_light.gif"),
    ("patches.gif", "jxl/animation_patches.gif"),
]
GIF_PHOTOS = [
    ("keong.gif", "external/wesaturate/500px/cvo9xd_keong_macan_srgb8.png"),
    ("riaphotographs.gif", "external/wesaturate/500px/tmshre_riaphotographs_srgb8.png"),
    ("nikon-d3.gif", "external/wesaturate/64px/Nikon-D3-14bit_srgb8.png"),
]
MODES = [
    ("in place", {}),
    ("into a folder", {"outputDir": None}),
    ("WebP lossy", {"format": "webp_lossy"}),
    ("WebP lossless", {"format": "webp_lossless"}),
]


def win(path):
    return "Z:" + path.replace("/", "\\")


def png_palette_image(data):
    """(width, height, palette bytes, indices) of an 8-bit, non-interlaced palette PNG."""
    pos, idat, plte = 8, b"", b""
    while pos < len(data):
        n, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + n]
        if kind == b"IHDR":
            w, h, depth, colour, _, _, interlace = struct.unpack(">IIBBBBB", body)
            assert (depth, colour, interlace) == (8, 3, 0), "not an 8-bit palette PNG"
        elif kind == b"PLTE":
            plte = body
        elif kind == b"IDAT":
            idat += body
        pos += 12 + n
    raw = zlib.decompress(idat)
    rows, prev = [], bytearray(w)
    for y in range(h):
        f, line = raw[y * (w + 1)], bytearray(raw[y * (w + 1) + 1:(y + 1) * (w + 1)])
        for x in range(w):
            a = line[x - 1] if x else 0
            b, c = prev[x], (prev[x - 1] if x else 0)
            if f == 1:
                line[x] = (line[x] + a) & 255
            elif f == 2:
                line[x] = (line[x] + b) & 255
            elif f == 3:
                line[x] = (line[x] + (a + b) // 2) & 255
            elif f == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[x] = (line[x] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        rows.append(bytes(line))
        prev = line
    return w, h, plte, b"".join(rows)


def lzw(indices):
    """GIF's LZW at a minimum code size of 8."""
    clear, end = 256, 257
    table = {bytes([i]): i for i in range(256)}
    nxt, width = 258, 9
    bits = nbits = 0
    out = bytearray()

    def put(code):
        nonlocal bits, nbits
        bits |= code << nbits
        nbits += width
        while nbits >= 8:
            out.append(bits & 255)
            bits >>= 8
            nbits -= 8

    put(clear)
    cur = b""
    for i in indices:
        s = cur + bytes([i])
        if s in table:
            cur = s
            continue
        put(table[cur])
        if nxt == 4096:
            put(clear)
            table = {bytes([k]): k for k in range(256)}
            nxt, width = 258, 9
        else:
            table[s] = nxt
            nxt += 1
            if nxt > (1 << width) and width < 12:
                width += 1
        cur = bytes([i])
    put(table[cur])
    put(end)
    if nbits:
        out.append(bits & 255)
    return bytes(out)


def gif_from_photo(png_path):
    with open(png_path, "rb") as f:
        quantised = subprocess.run(["pngquant", "256", "-"], stdin=f, stdout=subprocess.PIPE, check=True).stdout
    w, h, plte, indices = png_palette_image(quantised)
    plte = plte.ljust(768, b"\0")
    data = lzw(indices)
    blocks = b"".join(bytes([len(data[i:i + 255])]) + data[i:i + 255] for i in range(0, len(data), 255))
    return (b"GIF89a" + struct.pack("<HHBBB", w, h, 0xF7, 0, 0) + plte +
            b"\x2C" + struct.pack("<HHHHB", 0, 0, w, h, 0) + b"\x08" + blocks + b"\x00\x3B")


def image_set():
    """[(format, name, bytes)] of every image of the run."""
    images = []
    for fmt, entries in (("PNG", PNGS), ("JPEG", JPEGS), ("GIF", GIFS)):
        for name, rel in entries:
            with open(os.path.join(DATA, rel), "rb") as f:
                images.append((fmt, name, f.read()))
    for name, rel in GIF_PHOTOS:
        images.append(("GIF", name, gif_from_photo(os.path.join(DATA, rel))))
    return images


class Running:
    """One service, Linux or Windows, with a cache folder of its own."""

    def __init__(self, argv, spell, cwd, log):
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            self.port = s.getsockname()[1]
        self.spell = spell
        self.log_path = log
        self.log = open(log, "wb")
        env = dict(os.environ)
        env.pop("KERNO_WORKSPACE", None)
        self.proc = subprocess.Popen(argv + ["-port", str(self.port)], cwd=cwd, env=env, stdout=self.log,
                                     stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        deadline = time.time() + 120
        while "web app at" not in self.output():
            if self.proc.poll() is not None or time.time() > deadline:
                raise AssertionError("kerno did not start:\n" + self.output())
            time.sleep(0.2)

    def output(self):
        with open(self.log_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def call(self, method, path, body=None):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=600)
        conn.request(method, path, body=json.dumps(body) if body is not None else None)
        r = conn.getresponse()
        data = r.read()
        conn.close()
        if r.status != 200:
            raise AssertionError("%s %s: %d %r\n%s" % (method, path, r.status, data, self.output()))
        return json.loads(data)

    def stop(self):
        self.proc.kill()
        self.proc.wait()
        self.log.close()


def run_modes(svc, base, images):
    """Every image in every mode: {(mode, name): (outcome, result bytes or None, original back)}."""
    jobs = []  # (mode, name, path, result path)
    for mode, option in MODES:
        folder = os.path.join(base, mode.replace(" ", "-"))
        photos, out = os.path.join(folder, "photos"), os.path.join(folder, "out")
        os.makedirs(photos)
        os.makedirs(out)
        for _, name, data in images:
            with open(os.path.join(photos, name), "wb") as f:
                f.write(data)
        added = svc.call("POST", "/include", {"paths": [svc.spell(photos)]})["files"]
        by_name = {f["path"].replace("\\", "/").rsplit("/", 1)[1]: f["id"] for f in added}
        assert sorted(by_name) == sorted(n for _, n, _ in images), by_name
        opt = dict(option)
        if "outputDir" in opt:
            opt["outputDir"] = svc.spell(out)
        for _, name, _ in images:
            p = os.path.join(photos, name)
            result = os.path.join(out, name) if "outputDir" in opt else p + ".webp" if "format" in opt else p
            jobs.append((mode, name, p, result, by_name[name], opt))

    # The web app's origin, served by this user from a port of its own, as
    # kerno lets a page in only while its server is its own user's.
    front_end = socket.socket()
    front_end.bind(("127.0.0.1", 0))
    front_end.listen()
    events = Events(svc.port, origin="http://localhost:%d" % front_end.getsockname()[1])
    events.sock.settimeout(600)
    try:
        by_option = {}
        for job in jobs:
            by_option.setdefault(json.dumps(job[5], sort_keys=True), []).append(job[4])
        for opt, ids in by_option.items():
            assert svc.call("POST", "/compress", {"ids": ids, "option": json.loads(opt)}) == {"ack": True}
        outcome = {}
        while len(outcome) < len(jobs):
            e = events.next()
            if e["kind"] == "COMPRESS_SUCCESS":
                outcome[e["payload"]["id"]] = "smaller"
            elif e["kind"] == "COMPRESS_FAILED":
                outcome[e["payload"]["id"]] = e["payload"]["error"]
    finally:
        events.close()
        front_end.close()

    results, succeeded = {}, []
    for mode, name, path, result, image_id, _ in jobs:
        got = None
        if outcome[image_id] == "smaller":
            with open(result, "rb") as f:
                got = f.read()
            succeeded.append(image_id)
        results[(mode, name)] = [outcome[image_id], got, None]
    if succeeded:
        assert svc.call("POST", "/restore", {"ids": succeeded}) == {"success": True}, svc.output()
    originals = {name: data for _, name, data in images}
    for mode, name, path, result, _, _ in jobs:
        with open(path, "rb") as f:
            back = f.read() == originals[name]
        # Nothing of kerno's is left where a result went.
        gone = result == path or not os.path.exists(result)
        results[(mode, name)][2] = back and gone
    return results


class ZipEndToEnd(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="kerno-e2e-")
        cls.images = image_set()
        unpacked = os.path.join(cls.tmp, "unzipped")
        with zipfile.ZipFile(ZIP) as z:
            z.extractall(unpacked)
        [top] = os.listdir(unpacked)
        cls.app = os.path.join(unpacked, top)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def test_the_zip_holds_the_program_its_tools_and_the_texts(self):
        self.assertEqual(sorted(os.listdir(os.path.join(self.app, "tools"))),
                         sorted(p + ".exe" for p in ("cjpeg-mod", "pngquant-mod", "pngquant", "advpng", "advdef",
                                                     "gifsicle", "cwebp", "gif2webp")))
        self.assertTrue(os.path.isfile(os.path.join(self.app, "kerno.exe")))
        with open(os.path.join(self.app, "README.txt"), "rb") as f:
            readme = f.read()
        self.assertNotIn(b"@", readme.replace(b"@ ", b""))  # every placeholder filled in
        for name in ("pngquant.txt", "libimagequant.txt", "advancecomp.txt", "gifsicle.txt", "libwebp.txt",
                     "GPL-3.txt", "GPL-2.txt", "boost.txt"):
            self.assertGreater(os.path.getsize(os.path.join(self.app, "licences", name)), 500, name)

    def test_every_mode_gives_the_linux_bytes_and_the_originals_back(self):
        linux_base = os.path.join(self.tmp, "linux")
        wine_base = os.path.join(self.tmp, "wine")
        elsewhere = os.path.join(self.tmp, "elsewhere")
        for d in (linux_base, wine_base, elsewhere):
            os.makedirs(d)

        linux = Running([LINUX_BIN, "-cacheDir", os.path.join(linux_base, "cache"), "-binDir", LINUX_TOOLS],
                        lambda p: p, elsewhere, os.path.join(self.tmp, "linux.log"))
        try:
            want = run_modes(linux, linux_base, self.images)
        finally:
            linux.stop()

        # kerno.exe finds its tools beside itself: no tool folder given, started elsewhere.
        windows = Running([WINE, os.path.join(self.app, "kerno.exe"), "-cacheDir", win(os.path.join(wine_base, "cache"))],
                          win, elsewhere, os.path.join(self.tmp, "wine.log"))
        try:
            self.assertIn('BinDir:"%s"' % win(os.path.join(self.app, "tools")).replace("\\", "\\\\"),
                          windows.output())
            self.assertNotIn("[tools]", windows.output())
            got = run_modes(windows, wine_base, self.images)
        finally:
            windows.stop()

        sizes = {name: len(data) for _, name, data in self.images}
        formats = {name: fmt for fmt, name, _ in self.images}
        print("\n| format | mode | images | succeeded / not smaller | bytes in -> out | identical to Linux "
              "| originals back |\n|---|---|---|---|---|---|---|")
        problems = []
        for fmt in ("PNG", "JPEG", "GIF"):
            for mode, _ in MODES:
                names = [n for n in sizes if formats[n] == fmt]
                ok = sum(got[(mode, n)][0] == "smaller" for n in names)
                larger = sum(got[(mode, n)][0] == "COMPRESS_LARGER" for n in names)
                same = sum(got[(mode, n)][:2] == want[(mode, n)][:2] for n in names)
                back = sum(got[(mode, n)][2] and want[(mode, n)][2] for n in names)
                b_in = sum(sizes[n] for n in names)
                b_out = sum(len(got[(mode, n)][1]) if got[(mode, n)][1] is not None else sizes[n] for n in names)
                print("| %s | %s | %d | %d / %d | %d -> %d | %d/%d | %d/%d |"
                      % (fmt, mode, len(names), ok, larger, b_in, b_out, same, len(names), back, len(names)))
                for n in names:
                    if got[(mode, n)][:2] != want[(mode, n)][:2]:
                        problems.append("%s, %s: wine %s, Linux %s" % (n, mode, got[(mode, n)][0], want[(mode, n)][0]))
                    if not (got[(mode, n)][2] and want[(mode, n)][2]):
                        problems.append("%s, %s: the original did not come back" % (n, mode))
                    if got[(mode, n)][0] not in ("smaller", "COMPRESS_LARGER"):
                        problems.append("%s, %s: %s" % (n, mode, got[(mode, n)][0]))
        # A failure's reason is in the service's log.
        for side in ("linux", "wine"):
            with open(os.path.join(self.tmp, side + ".log"), "rb") as f:
                problems += [side + ": " + l for l in f.read().decode("utf-8", "replace").splitlines()
                             if problems and ("!!!" in l or "ERROR" in l) and "COMPRESS_LARGER" not in l]
        self.assertEqual(problems, [])


class ToolsLikeDebians(unittest.TestCase):
    """Each program of the zip against Debian's, with the recipes' arguments."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="kerno-tools-")
        with zipfile.ZipFile(ZIP) as z:
            z.extractall(cls.tmp)
        [top] = os.listdir(cls.tmp)
        cls.tools = os.path.join(cls.tmp, top, "tools")
        cls.images = {name: data for _, name, data in image_set()}

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def run_both(self, program, args_for, name):
        """The program on a copy of image `name`, Debian's (through the Linux tool
        folder) and the zip's: (exit status, output or the file changed in place) each."""
        outs = []
        for side in ("linux", "windows"):
            d = tempfile.mkdtemp(dir=self.tmp)
            src = os.path.join(d, name)
            with open(src, "wb") as f:
                f.write(self.images[name])
            out = os.path.join(d, "out-" + name + (".webp" if "webp" in program else ""))
            args = args_for(src, out)
            if side == "linux":
                argv = [os.path.join(LINUX_TOOLS, program + ".exe")] + args
            else:
                spelt = [win(a) if a.startswith("/") else
                         "--output=" + win(a[9:]) if a.startswith("--output=/") else a for a in args]
                argv = [WINE, os.path.join(self.tools, program + ".exe")] + spelt
            r = subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=300)
            with open(out if os.path.exists(out) else src, "rb") as f:
                outs.append((r.returncode, f.read()))
        return outs

    def test_outputs_match_debian_byte_for_byte(self):
        in_place = lambda src, out: ["-z", "-3", src]  # noqa: E731
        cases = [
            ("pngquant-mod", lambda src, out: [src, "--output=" + out, "--quality=10-98", "-f"],
             ["keong.png", "dji-16bit.png", "palette.png", "alpha.png"]),
            ("advpng", in_place, ["keong.png", "keong-grey.png", "grey-4bit.png"]),
            ("advdef", in_place, ["nikon-d3.png", "alpha.png", "dji-16bit.png"]),
            ("gifsicle", lambda src, out: ["-O5", "--lossy=30", "-o", out, src],
             ["keong.gif", "riaphotographs.gif", "traffic-light.gif", "patches.gif"]),
            ("cwebp", lambda src, out: ["-o", out, "--", src],
             ["keong.png", "keong-grey.png", "dji-16bit.png", "grey-4bit.png", "flower-grey.jpg", "flower-420.jpg"]),
            ("cwebp", lambda src, out: ["-lossless", "-o", out, "--", src],
             ["palette.png", "alpha.png", "flower-444.jpg"]),
            ("gif2webp", lambda src, out: ["-lossy", "-o", out, "--", src],
             ["keong.gif", "patches.gif"]),
            ("gif2webp", lambda src, out: ["-o", out, "--", src], ["nikon-d3.gif", "traffic-light.gif"]),
        ]
        for program, args_for, names in cases:
            for name in names:
                with self.subTest(program=program, image=name, args=" ".join(args_for("IN", "OUT"))):
                    linux, windows = self.run_both(program, args_for, name)
                    # pngquant-mod's 99 (quality not reached) is a Linux wrapper's status too.
                    self.assertEqual(windows[0], linux[0])
                    self.assertTrue(windows[1] == linux[1], "%d bytes on Windows, %d from Debian's"
                                    % (len(windows[1]), len(linux[1])))


if __name__ == "__main__":
    unittest.main(verbosity=2)
