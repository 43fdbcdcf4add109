#!/usr/bin/env python3
"""Draws the shell's pictures (tray icon, About box seal, menu strip, link
cursor) as PNG files beside this script. Run by hand after a change; the
PNGs are kept in the repository."""
import math
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))


def write_png(name, width, height, pixel):
    rows = bytearray()
    for y in range(height):
        rows.append(0)
        for x in range(width):
            rows.extend(pixel(x, y))

    def chunk(tag, data):
        body = tag + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    png = b"\x89PNG\r\n\x1a\n"
    png += chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(bytes(rows), 9))
    png += chunk(b"IEND", b"")
    with open(os.path.join(HERE, name), "wb") as f:
        f.write(png)


def tray_icon(x, y):
    # A dark blue shield with a white key ring and bit.
    cx, cy = 15.5, 15.5
    inside = abs(x - cx) <= 14 and y >= 1 and (y < 18 or abs(x - cx) <= 14 - (y - 18) * 1.1)
    if not inside:
        return (0, 0, 0, 0)
    d = math.hypot(x - 11, y - 12)
    if 3 <= d <= 6 or (10 <= y <= 13 and 15 <= x <= 26) or (13 <= y <= 18 and 22 <= x <= 24):
        return (255, 255, 255, 255)
    return (16, 48, 128, 255)


def seal(x, y):
    # A green round seal with a lighter ring.
    d = math.hypot(x - 15.5, y - 15.5)
    if d > 15:
        return (0, 0, 0, 0)
    if 10 <= d <= 12:
        return (200, 230, 200, 255)
    return (20, 110, 50, 255)


def strip(x, y):
    # The menu's side strip: blue fading downwards, a light line at the right.
    if x >= 18:
        return (210, 220, 240, 255)
    t = y / 255.0
    return (int(20 + 60 * t), int(40 + 80 * t), int(140 + 90 * t), 255)


def cursor(x, y):
    # An arrow with its tip at (0, 0): black outline, white body.
    if y >= 20 or x > y:
        return (0, 0, 0, 0)
    if x == 0 or x == y or y == 19:
        return (0, 0, 0, 255)
    return (255, 255, 255, 255)


write_png("tray-131.png", 32, 32, tray_icon)
write_png("seal-136.png", 32, 32, seal)
write_png("strip-153.png", 20, 256, strip)
write_png("cursor-131.png", 32, 32, cursor)
