#!/usr/bin/env python3
"""Writes pic.png, the image the README's sessions run on, to standard output:
a 12 x 8 Italian flag, 8-bit RGB, with a gAMA chunk before its one IDAT.

    python3 examples/make_pic.py > examples/pic.png

Made once and kept in the tree: the README shows what the tools print for the
kept bytes, which another zlib could compress differently.
"""

import struct
import sys
import zlib

WIDTH, HEIGHT = 12, 8
GREEN, WHITE, RED = (0, 146, 70), (244, 245, 240), (205, 33, 42)


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))


def main():
    stripes = [GREEN] * 4 + [WHITE] * 4 + [RED] * 4
    row = b"\0" + bytes(value for pixel in stripes for value in pixel)  # filter type 0
    png = (b"\x89PNG\r\n\x1a\n"
           + chunk(b"IHDR", struct.pack(">IIBBBBB", WIDTH, HEIGHT, 8, 2, 0, 0, 0))
           + chunk(b"gAMA", struct.pack(">I", 45455))  # 1 / 2.2
           + chunk(b"IDAT", zlib.compress(row * HEIGHT, 9))
           + chunk(b"IEND", b""))
    sys.stdout.buffer.write(png)


if __name__ == "__main__":
    main()
