#!/usr/bin/env python3
"""Draws the application icon (a blue shield on the dark window colour) as a 192 x 192 PNG with alpha.
The window's 32 x 32 icon is drawn the same way in app/src/context/window_icon.cpp."""
import struct, sys, zlib

SIZE = 192

def pixel(x, y):
    s = SIZE / 32.0
    cx, cy, r = (x + 0.5) / s, (y + 0.5) / s, 7.0
    dx = max(r - cx, 0.0, cx - (32 - r))
    dy = max(r - cy, 0.0, cy - (32 - r))
    if dx * dx + dy * dy > r * r:
        return (0, 0, 0, 0)
    half = 9.0 if cy < 17 else 9.0 * (27.0 - cy) / 10.0
    if 6 < cy < 27 and abs(cx - 16.0) < half:
        return (74, 158, 255, 255)
    return (12, 16, 23, 255)

def chunk(kind, data):
    return struct.pack('>I', len(data)) + kind + data + struct.pack('>I', zlib.crc32(kind + data) & 0xFFFFFFFF)

rows = b''.join(b'\x00' + b''.join(bytes(pixel(x, y)) for x in range(SIZE)) for y in range(SIZE))
png = b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', SIZE, SIZE, 8, 6, 0, 0, 0)) \
    + chunk(b'IDAT', zlib.compress(rows, 9)) + chunk(b'IEND', b'')
for path in sys.argv[1:]:
    with open(path, 'wb') as f:
        f.write(png)
