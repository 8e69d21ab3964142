#!/usr/bin/env python3
"""Draws the launcher's banner (assets/img.png) and icon (assets/icon.ico).

Plain Python, no imaging library: a night-sky gradient, a moon, a mountain
range and a small keep in the launcher's accent colour. The banner is a
little smaller than its 400x480 frame so that the frame's accent border stays
visible around it.
"""
import math
import struct
import sys
import zlib
from pathlib import Path


def png(width, height, pixel):
    rows = bytearray()
    for y in range(height):
        rows.append(0)
        for x in range(width):
            rows.extend(pixel(x, y))
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))
    header = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
            chunk(b"IDAT", zlib.compress(bytes(rows), 9)) + chunk(b"IEND", b""))


def mix(a, b, t):
    return tuple(int(a[i] + (b[i] - a[i]) * t) for i in range(3))


ACCENT = (0xE9, 0x45, 0x60)
CARD = (0x16, 0x21, 0x3E)
NIGHT = (0x0F, 0x34, 0x60)


def ridge(x, w, h, seed, base, amp):
    return base + amp * (0.5 * math.sin(x / w * 7.0 + seed) +
                         0.3 * math.sin(x / w * 17.0 + seed * 2) +
                         0.2 * math.sin(x / w * 31.0 + seed * 3))


def banner(w, h):
    def pixel(x, y):
        c = mix(CARD, NIGHT, y / h)
        # stars
        if ((x * 73856093) ^ (y * 19349663)) % 1201 == 0 and y < h * 0.55:
            c = (230, 230, 240)
        # moon with a soft glow
        d = math.hypot(x - w * 0.72, y - h * 0.2)
        if d < 34:
            c = (240, 232, 220)
        elif d < 70:
            c = mix(c, (120, 110, 150), (70 - d) / 36 * 0.35)
        # far and near mountains
        if y > ridge(x, w, h, 1.3, h * 0.58, h * 0.06):
            c = mix(c, (40, 48, 90), 0.85)
        if y > ridge(x, w, h, 4.1, h * 0.70, h * 0.05):
            c = (26, 26, 46)
        # the keep: a tower with battlements and a lit window
        tx, ty = w * 0.5, h * 0.52
        if abs(x - tx) < 30 and ty < y < h * 0.78:
            c = (34, 30, 52)
            if y < ty + 14 and int((x - tx + 30) // 10) % 2 == 1:
                c = mix(CARD, NIGHT, y / h)
            if abs(x - tx) < 6 and ty + 40 < y < ty + 62:
                c = ACCENT
        # the accent band across the bottom
        if y > h * 0.9:
            c = mix(c, ACCENT, min(1.0, (y - h * 0.9) / (h * 0.1)) * 0.6)
        return bytes(c) + b"\xff"
    return png(w, h, pixel)


def icon_image(size):
    def pixel(x, y):
        cx = cy = (size - 1) / 2
        r = math.hypot(x - cx, y - cy) / (size / 2)
        if r > 1:
            return b"\0\0\0\0"
        c = CARD if r > 0.82 else mix(NIGHT, CARD, r)
        # a Q: a ring with a tail
        if 0.42 < r < 0.62 or (0.1 < (x - cx) / size < 0.36 and abs((x - cx) - (y - cy)) < size * 0.07):
            c = ACCENT
        return bytes(c) + b"\xff"
    return png(size, size, pixel)


def ico(sizes):
    images = [icon_image(s) for s in sizes]
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for s, data in zip(sizes, images):
        out += struct.pack("<BBBBHHII", s % 256, s % 256, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    return out + b"".join(images)


def main():
    out = Path(sys.argv[1] if len(sys.argv) > 1 else "assets")
    out.mkdir(parents=True, exist_ok=True)
    (out / "img.png").write_bytes(banner(390, 470))
    (out / "icon.ico").write_bytes(ico([16, 32, 48, 256]))


if __name__ == "__main__":
    main()
