#!/usr/bin/env python3
"""Writes velkin's icons as 16-colour .ico files: ui/icons/velkin.ico (32x32
and 16x16) and ui/icons/velkin_small.ico (16x16). The picture: two network
bars, a 10.x one on the left and a 2.x one on the right, joined by an arrow,
on a dark blue tile."""
import os
import struct

# The standard 16-colour palette, as (blue, green, red, 0).
PALETTE = [
    (0, 0, 0), (0, 0, 128), (0, 128, 0), (0, 128, 128),
    (128, 0, 0), (128, 0, 128), (128, 128, 0), (192, 192, 192),
    (128, 128, 128), (0, 0, 255), (0, 255, 0), (0, 255, 255),
    (255, 0, 0), (255, 0, 255), (255, 255, 0), (255, 255, 255),
]
BLACK, DARK_BLUE, YELLOW, WHITE, GREEN, CYAN = 0, 4, 11, 15, 10, 14  # BGR indices


def picture(size):
    """Rows of palette indices, top row first."""
    unit = size // 16
    rows = [[DARK_BLUE] * size for _ in range(size)]
    for y in range(size):
        rows[y][0] = rows[y][size - 1] = BLACK
    rows[0] = [BLACK] * size
    rows[size - 1] = [BLACK] * size

    def block(x0, y0, x1, y1, colour):
        for y in range(y0 * unit, y1 * unit):
            for x in range(x0 * unit, x1 * unit):
                rows[y][x] = colour

    block(2, 3, 4, 13, GREEN)    # the controllers' network
    block(12, 3, 14, 13, CYAN)   # the receivers' network
    block(4, 7, 10, 9, YELLOW)   # the arrow's shaft
    for step in range(3):        # and its head
        block(10 + step, 5 + step, 11 + step, 11 - step, YELLOW)
    block(7, 1, 9, 2, WHITE)     # a spot of light above
    return rows


def image(size):
    rows = picture(size)
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 4, 0, 0, 0, 0, 16, 0)
    palette = b"".join(struct.pack("<BBBB", b, g, r, 0) for (b, g, r) in PALETTE)
    xor_stride = ((size * 4 + 31) // 32) * 4
    and_stride = ((size + 31) // 32) * 4
    xor = b""
    mask = b""
    for row in reversed(rows):
        packed = bytes((row[x] << 4) | row[x + 1] for x in range(0, size, 2))
        xor += packed + b"\0" * (xor_stride - len(packed))
        mask += b"\0" * and_stride  # every pixel opaque
    return header + palette + xor + mask


def write_icon(path, sizes):
    images = [image(size) for size in sizes]
    data = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for size, body in zip(sizes, images):
        data += struct.pack("<BBBBHHII", size, size, 16, 0, 1, 4, len(body), offset)
        offset += len(body)
    with open(path, "wb") as out:
        out.write(data + b"".join(images))


if __name__ == "__main__":
    folder = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "ui", "icons")
    write_icon(os.path.join(folder, "velkin.ico"), [32, 16])
    write_icon(os.path.join(folder, "velkin_small.ico"), [16])
