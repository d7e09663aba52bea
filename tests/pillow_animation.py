#!/usr/bin/env python3
"""Animations as Pillow writes and reads them, for the kavrel tests.

    pillow_animation.py write OUT MODE DEFAULT   writes an animation of 4 frames
        MODE: RGBA, RGB, P, L or LA; DEFAULT: 1 for a default image that is
        not a frame, 0 for none. Frames differ in a part only, so that Pillow
        writes sub-rectangles after the first.
    pillow_animation.py frames FILE    one line per frame Pillow reaches:
        "<index> ok <sha256 of its RGBA pixels>" or "<index> error"; "open error"
        when it cannot open the file at all.
"""
import hashlib
import sys

from PIL import Image


def write(out, mode, default_image):
    frames = []
    for index in range(4):
        frame = Image.new("RGBA", (40, 30), (10 * index, 200, 30, 255))
        for x in range(5 + index * 3, 20 + index * 3):
            for y in range(4, 22):
                frame.putpixel((x, y), ((x * 7 + index) % 256, (y * 11) % 256, 90, 255 - index))
        frames.append(frame.convert(mode))
    frames[0].save(out, format="PNG", save_all=True, append_images=frames[1:],
                   duration=100, loop=0, default_image=default_image == "1")


def frames(path):
    try:
        image = Image.open(path)
        count = getattr(image, "n_frames", 1)
    except Exception:  # Pillow raises many kinds for a file it refuses
        print("open error")
        return
    for index in range(count):
        try:
            image.seek(index)
            pixels = image.convert("RGBA").tobytes()
            print(index, "ok", hashlib.sha256(pixels).hexdigest())
        except Exception:
            print(index, "error")


def main():
    if len(sys.argv) == 5 and sys.argv[1] == "write":
        write(sys.argv[2], sys.argv[3], sys.argv[4])
    elif len(sys.argv) == 3 and sys.argv[1] == "frames":
        frames(sys.argv[2])
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
