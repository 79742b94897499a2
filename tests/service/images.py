"""Small test images made with the standard library (and cjpeg for JPEG)."""
import math
import random
import struct
import subprocess
import zlib


def _pixels(w, h, seed=1):
    rnd = random.Random(seed)
    rows = []
    for y in range(h):
        row = bytearray()
        for x in range(w):
            r = int(127 + 120 * math.sin(x / 7.0 + y / 23.0))
            g = int(127 + 120 * math.cos(y / 9.0))
            b = int((x * y) % 256)
            n = rnd.randint(-6, 6)
            row += bytes((max(0, min(255, r + n)), max(0, min(255, g + n)), max(0, min(255, b + n))))
        rows.append(bytes(row))
    return rows


def _chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)


def png(w=96, h=64, seed=1, gamma=False):
    raw = b"".join(b"\x00" + row for row in _pixels(w, h, seed))
    out = b"\x89PNG\r\n\x1a\n" + _chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0))
    if gamma:
        out += _chunk(b"gAMA", struct.pack(">I", 45455))
    return out + _chunk(b"IDAT", zlib.compress(raw, 1)) + _chunk(b"IEND", b"")


def ppm(w=96, h=64, seed=1):
    return b"P6\n%d %d\n255\n" % (w, h) + b"".join(_pixels(w, h, seed))


def jpeg(w=96, h=64, seed=1, quality=95):
    """A JPEG made by Debian's cjpeg from a PPM."""
    return subprocess.run(["cjpeg", "-quality", str(quality)], input=ppm(w, h, seed), stdout=subprocess.PIPE,
                          check=True).stdout


def gif(w=64, h=48, frames=1):
    """A GIF with a 256-colour palette whose image data is stored with LZW literal codes only."""
    palette = bytes(c for i in range(256) for c in (i, (i * 7) % 256, 255 - i))
    out = b"GIF89a" + struct.pack("<HHBBB", w, h, 0xF7, 0, 0) + palette
    if frames > 1:
        out += b"\x21\xFF\x0BNETSCAPE2.0\x03\x01\x00\x00\x00"
    for f in range(frames):
        out += b"\x21\xF9\x04\x00\x0A\x00\x00\x00"  # graphic control: delay 10
        out += b"\x2C" + struct.pack("<HHHHB", 0, 0, w, h, 0)
        pixels = [((x * 3 + y * 5 + f * 40) // 4) % 256 for y in range(h) for x in range(w)]
        out += b"\x08" + _sub_blocks(_lzw_literals(pixels))
    return out + b"\x3B"


def _lzw_literals(pixels):
    # 9-bit codes; a clear code every 254 literals keeps the code width from growing.
    clear, end = 256, 257
    codes = [clear]
    for i, p in enumerate(pixels):
        if i and i % 254 == 0:
            codes.append(clear)
        codes.append(p)
    codes.append(end)
    bits, nbits, out = 0, 0, bytearray()
    for c in codes:
        bits |= c << nbits
        nbits += 9
        while nbits >= 8:
            out.append(bits & 0xFF)
            bits >>= 8
            nbits -= 8
    if nbits:
        out.append(bits & 0xFF)
    return bytes(out)


def _sub_blocks(data):
    out = bytearray()
    for i in range(0, len(data), 255):
        block = data[i:i + 255]
        out.append(len(block))
        out += block
    return bytes(out) + b"\x00"
