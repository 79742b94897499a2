#!/usr/bin/env python3
"""Draws the placeholder shown when no thumbnail can be made: a light grey
square with a white outlined picture frame holding a mountain and a sun, and
NO THUMBNAIL in white capitals below. Writes an 8-bit indexed PNG with gAMA
and sRGB chunks. Standard library only.

Usage: python3 assets/make_no_thumbnail.py [OUTPUT]   (default: no-thumbnail.png beside this script)
"""
import math
import os
import struct
import sys
import zlib

SIZE = 205
GREY = (192, 192, 192)
WHITE = (255, 255, 255)
SUB = 4  # sub-samples per axis: 16 per pixel, so 17 coverage levels (the palette)

# The frame (outer edge) and its stroke; the whole drawing sits 5 pixels low
# so that frame plus caption are centred.
FRAME = (50.0, 43.0, 155.0, 127.0)
STROKE = 6.0
SUN = (127.0, 68.0, 9.0)
MOUNTAINS = [((58.0, 121.0), (96.0, 70.0), (134.0, 121.0)),
             ((100.0, 121.0), (124.0, 88.0), (149.0, 121.0))]

FONT = {  # 5 × 7 capitals
    "N": ["10001", "10001", "11001", "10101", "10011", "10001", "10001"],
    "O": ["01110", "10001", "10001", "10001", "10001", "10001", "01110"],
    "T": ["11111", "00100", "00100", "00100", "00100", "00100", "00100"],
    "H": ["10001", "10001", "10001", "11111", "10001", "10001", "10001"],
    "U": ["10001", "10001", "10001", "10001", "10001", "10001", "01110"],
    "M": ["10001", "11011", "10101", "10101", "10001", "10001", "10001"],
    "B": ["11110", "10001", "10001", "11110", "10001", "10001", "11110"],
    "A": ["01110", "10001", "10001", "11111", "10001", "10001", "10001"],
    "I": ["01110", "00100", "00100", "00100", "00100", "00100", "01110"],
    "L": ["10000", "10000", "10000", "10000", "10000", "10000", "11111"],
    " ": ["00000"] * 7,
}
TEXT = "NO THUMBNAIL"
DOT = 2.4             # size of one font dot in pixels
ADVANCE = 6 * DOT     # glyph width plus one dot of spacing
TEXT_TOP = 146.0
TEXT_LEFT = (SIZE - (len(TEXT) * ADVANCE - DOT)) / 2


def in_triangle(x, y, tri):
    (ax, ay), (bx, by), (cx, cy) = tri
    d1 = (x - bx) * (ay - by) - (ax - bx) * (y - by)
    d2 = (x - cx) * (by - cy) - (bx - cx) * (y - cy)
    d3 = (x - ax) * (cy - ay) - (cx - ax) * (y - ay)
    neg = d1 < 0 or d2 < 0 or d3 < 0
    pos = d1 > 0 or d2 > 0 or d3 > 0
    return not (neg and pos)


def in_text(x, y):
    if y < TEXT_TOP or y >= TEXT_TOP + 7 * DOT:
        return False
    i = int((x - TEXT_LEFT) // ADVANCE)
    if x < TEXT_LEFT or i >= len(TEXT):
        return False
    col = int((x - TEXT_LEFT - i * ADVANCE) // DOT)
    row = int((y - TEXT_TOP) // DOT)
    return col < 5 and FONT[TEXT[i]][row][col] == "1"


def is_white(x, y):
    left, top, right, bottom = FRAME
    inside_outer = left <= x < right and top <= y < bottom
    inside_inner = left + STROKE <= x < right - STROKE and top + STROKE <= y < bottom - STROKE
    if inside_outer and not inside_inner:
        return True
    if inside_inner:
        sx, sy, r = SUN
        if math.hypot(x - sx, y - sy) < r:
            return True
        if any(in_triangle(x, y, t) for t in MOUNTAINS):
            return True
    return in_text(x, y)


def coverage(px, py):
    n = 0
    for j in range(SUB):
        for i in range(SUB):
            if is_white(px + (i + 0.5) / SUB, py + (j + 0.5) / SUB):
                n += 1
    return n


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                              "no-thumbnail.png")
    levels = SUB * SUB
    palette = b"".join(bytes(round(g + (w - g) * k / levels) for g, w in zip(GREY, WHITE))
                       for k in range(levels + 1))
    raw = bytearray()
    for y in range(SIZE):
        raw.append(0)  # filter: none
        raw.extend(coverage(x, y) for x in range(SIZE))
    png = b"\x89PNG\r\n\x1a\n"
    png += chunk(b"IHDR", struct.pack(">IIBBBBB", SIZE, SIZE, 8, 3, 0, 0, 0))
    png += chunk(b"gAMA", struct.pack(">I", 45455))
    png += chunk(b"sRGB", b"\x00")
    png += chunk(b"PLTE", palette)
    png += chunk(b"IDAT", zlib.compress(bytes(raw), 9))
    png += chunk(b"IEND", b"")
    with open(out, "wb") as f:
        f.write(png)


if __name__ == "__main__":
    main()
