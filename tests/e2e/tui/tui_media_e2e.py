#!/usr/bin/env python3
"""The media page end to end under the pseudo-terminal harness: the workspace
over a fake viewer facade joins, paints one known picture as Sixel, and the
suite decodes every Sixel string with sixel2png and checks its colours where
the picture's four quarters lie.

    tui_media_e2e.py --fake PATH --sixel2png PATH [unittest arguments...]
"""

import argparse
import os
import re
import struct
import subprocess
import sys
import tempfile
import unittest
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import tui_e2e  # noqa: E402

SIXEL2PNG = None
QUARTERS = [(255, 0, 0), (0, 255, 0), (0, 0, 255), (255, 255, 255)]


def read_png(data):
    """Width, height and RGB rows of an 8-bit RGB or RGBA PNG."""
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    pos, idat, width, height, kind = 8, b"", 0, 0, 0
    palette = None
    while pos < len(data):
        n, tag = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + n]
        pos += 12 + n
        if tag == b"IHDR":
            width, height, depth, kind = struct.unpack(">IIBB", body[:10])
            assert depth == 8, depth
        elif tag == b"PLTE":
            palette = [tuple(body[i:i + 3]) for i in range(0, len(body), 3)]
        elif tag == b"IDAT":
            idat += body
    channels = {2: 3, 6: 4, 3: 1}[kind]
    raw = zlib.decompress(idat)
    stride = width * channels
    rows, prev = [], bytearray(stride)
    for y in range(height):
        f = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - channels] if i >= channels else 0
            b = prev[i]
            c = prev[i - channels] if i >= channels else 0
            if f == 1:
                line[i] = (line[i] + a) & 255
            elif f == 2:
                line[i] = (line[i] + b) & 255
            elif f == 3:
                line[i] = (line[i] + (a + b) // 2) & 255
            elif f == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        rows.append(bytes(line))
        prev = line
    def pixel(x, y):
        if kind == 3:
            return palette[rows[y][x]]
        return tuple(rows[y][x * channels:x * channels + 3])
    return width, height, pixel


def decode_sixel(seq):
    with tempfile.TemporaryDirectory() as d:
        src, dst = os.path.join(d, "in.six"), os.path.join(d, "out.png")
        with open(src, "wb") as f:
            f.write(seq)
        subprocess.run([SIXEL2PNG, "-i", src, "-o", dst], check=True, timeout=30)
        with open(dst, "rb") as f:
            return read_png(f.read())


class PtyMedia(unittest.TestCase):
    def paint(self, codec):
        p = tui_e2e.PtyHarness(80, 24, env={"KESTRY_TEST_MEDIA_CODEC": codec})
        try:
            p.read_until("功能列表".encode())
            p.send(b"1")
            p.read_until("对方发来的邀请链接或短语".encode())
            p.send(b"abandon ability able\r")
            out = p.read_until(b"\x1b\\", start=len(p.out))
            start = out.rfind(b"\x1bP")
            end = out.find(b"\x1b\\", start) + 2
            # The picture's cursor move comes right before it: 320x180 (40x12
            # cells) in an 80x24 terminal of 8x16 cells sits at column 20,
            # row 5 (0-based) of the box between the page's rows.
            self.assertTrue(out[:start].endswith(b"\x1b[6;21H"), out[start - 12:start])
            seq = out[start:end]
            p.send(b"q")
            p.read_until("Enter 打开所选".encode(), start=end)
            p.send(b"q")
            self.assertEqual(p.finish(), 0)
        finally:
            if p.code is None:
                os.kill(p.pid, 9)
        return decode_sixel(seq)

    def check(self, codec, tolerance):
        width, height, pixel = self.paint(codec)
        self.assertEqual((width, height), (320, 180))
        for i, (x, y) in enumerate([(80, 45), (240, 45), (80, 135), (240, 135)]):
            got = pixel(x, y)
            for a, b in zip(got, QUARTERS[i]):
                self.assertLessEqual(abs(a - b), tolerance, (codec, i, got))

    def test_raw_exact(self):
        self.check("raw", 0)

    def test_png_exact(self):
        self.check("png", 0)

    def test_jpeg_close(self):
        self.check("jpeg", 40)


def main():
    global SIXEL2PNG
    parser = argparse.ArgumentParser()
    parser.add_argument("--fake", required=True)
    parser.add_argument("--sixel2png", default="sixel2png")
    args, rest = parser.parse_known_args()
    tui_e2e.BINARY = os.path.abspath(args.fake)
    SIXEL2PNG = args.sixel2png
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
