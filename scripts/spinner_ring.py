#!/usr/bin/env python3
"""Writes the busy spinner's picture (ui/src/app/spinner-ring.png): an animated PNG of a ring with
one open quarter that turns clockwise once a second in FRAMES steps, in white on a clear ground
(the page uses it as a mask, so the ring takes the colour of the text around it).

    python3 scripts/spinner_ring.py [SIZE_PX] [FRAMES]     (defaults 24: twice the spinner's
    12 px, for screens that draw two pixels per CSS pixel; and 3: every frame the page shows
    costs the program processor time, and three is the fewest that still turn one way)
"""
import math
import pathlib
import struct
import sys
import zlib

SUBSAMPLES = 8  # per side of a pixel, for smooth edges


def chunk(kind: bytes, data: bytes) -> bytes:
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))


def frame(size: int, turn_degrees: float) -> bytes:
    """The ring turned by turn_degrees, as compressed RGBA rows."""
    outer = size / 2
    inner = outer - size / 6  # a 2 px ring in a 12 px box
    rows = bytearray()
    for y in range(size):
        rows.append(0)  # no row filter
        for x in range(size):
            covered = 0
            for sy in range(SUBSAMPLES):
                for sx in range(SUBSAMPLES):
                    dx = x + (sx + 0.5) / SUBSAMPLES - outer
                    dy = y + (sy + 0.5) / SUBSAMPLES - outer
                    if not inner <= math.hypot(dx, dy) <= outer:
                        continue
                    # The open quarter is the right one (-45..45 degrees) before the turn.
                    angle = (math.degrees(math.atan2(dy, dx)) - turn_degrees) % 360
                    if 45 <= angle <= 315:
                        covered += 1
            rows += bytes((255, 255, 255, round(255 * covered / SUBSAMPLES**2)))
    return zlib.compress(bytes(rows), 9)


def main() -> None:
    size = int(sys.argv[1]) if len(sys.argv) > 1 else 24
    frames = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0))
    png += chunk(b"acTL", struct.pack(">II", frames, 0))  # played for ever
    sequence = 0
    for k in range(frames):
        # Each frame replaces the whole picture (blend "source") and stays 1/frames s.
        png += chunk(b"fcTL", struct.pack(">IIIIIHHBB", sequence, size, size, 0, 0, 1, frames, 0, 0))
        sequence += 1
        data = frame(size, k * 360 / frames)
        if k == 0:
            png += chunk(b"IDAT", data)
        else:
            png += chunk(b"fdAT", struct.pack(">I", sequence) + data)
            sequence += 1
    png += chunk(b"IEND", b"")
    out = pathlib.Path(__file__).resolve().parent.parent / "ui/src/app/spinner-ring.png"
    out.write_bytes(png)
    print(f"{out}: {len(png)} bytes")


if __name__ == "__main__":
    main()
