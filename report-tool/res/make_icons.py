#!/usr/bin/env python3
"""Draws the tool's icons as 16-colour .ico files: the idle and the sending tray
pictures (16 x 16) and the application icon (32 x 32 and 16 x 16).
Run it again after changing a picture; the .ico files are kept in the repository."""
import os
import struct
import sys

# The standard 16-colour palette (index: B, G, R).
PALETTE = [
    (0, 0, 0), (0, 0, 128), (0, 128, 0), (0, 128, 128), (128, 0, 0), (128, 0, 128), (128, 128, 0),
    (192, 192, 192), (128, 128, 128), (0, 0, 255), (0, 255, 0), (0, 255, 255), (255, 0, 0),
    (255, 0, 255), (255, 255, 0), (255, 255, 255),
]
BLACK, DKRED, DKGREEN, DKYELLOW, DKBLUE, DKMAGENTA, DKCYAN, LTGRAY, GRAY, RED, GREEN, YELLOW, \
    BLUE, MAGENTA, CYAN, WHITE = range(16)
KEY = {'.': None, 'k': BLACK, 'r': RED, 'R': DKRED, 'g': GREEN, 'G': DKGREEN, 'y': YELLOW,
       'b': BLUE, 'B': DKBLUE, 'w': WHITE, 's': LTGRAY, 'S': GRAY, 'c': CYAN}

# A beetle: the tool's idle picture.
IDLE = """
......k..k......
.......kk.......
.....kGGGGk.....
..k.kGgggGGk.k..
...kGgggggGGk...
..kGggggkgggGk..
.k.GgggkkkggG.k.
...kGgggkgggGk..
..kGgggkkkgggGk.
.k.GggggkgggGG.k
...kGgggggggGk..
..k.kGgggggGk.k.
.....kGGGGGk....
......kkkkk.....
................
................
"""

# The beetle carrying a letter off: the sending picture.
SENDING = """
......k..k......
.......kk.......
.....kRRRRk.....
..k.kRrrrRRk.k..
...kRrrrrrRRk...
..kRrrkkkkkkkkk.
.k.RrrkwwwwwwwK.
...kRrkwkwwwkwk.
..kRrrkwwkwkwwk.
.k.RrrkwwwkwwwK.
...kRrkwwwwwwwk.
..k.kRkkkkkkkkk.
.....kRRRRRk....
......kkkkk.....
................
................
""".replace('K', 'k')


def scale(picture, factor):
    rows = [row for row in picture.strip('\n').split('\n')]
    return '\n'.join(''.join(c * factor for c in row) for row in rows for _ in range(factor))


def image(picture):
    rows = picture.strip('\n').split('\n')
    size = len(rows)
    assert all(len(r) == size for r in rows), "pictures are square"
    header = struct.pack('<IiiHHIIiiII', 40, size, size * 2, 1, 4, 0, 0, 0, 0, 16, 0)
    palette = b''.join(struct.pack('<BBBB', b, g, r, 0) for (b, g, r) in PALETTE)
    xor_rows, and_rows = [], []
    for row in reversed(rows):  # bottom-up
        pixels = [KEY[c] for c in row]
        nibbles = [p if p is not None else 0 for p in pixels]
        xor = bytes((nibbles[i] << 4) | nibbles[i + 1] for i in range(0, size, 2))
        xor += b'\0' * (-len(xor) % 4)
        bits = 0
        mask = bytearray()
        for i, p in enumerate(pixels):
            bits = (bits << 1) | (1 if p is None else 0)
            if i % 8 == 7:
                mask.append(bits)
                bits = 0
        mask += b'\0' * (-len(mask) % 4)
        xor_rows.append(xor)
        and_rows.append(bytes(mask))
    return size, header + palette + b''.join(xor_rows) + b''.join(and_rows)


def write_ico(path, pictures):
    images = [image(p) for p in pictures]
    out = struct.pack('<HHH', 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for size, data in images:
        out += struct.pack('<BBBBHHII', size, size, 16, 0, 1, 4, len(data), offset)
        offset += len(data)
    out += b''.join(data for _, data in images)
    with open(path, 'wb') as f:
        f.write(out)


if __name__ == '__main__':
    here = os.path.dirname(os.path.abspath(sys.argv[0]))
    write_ico(os.path.join(here, 'idle.ico'), [IDLE])
    write_ico(os.path.join(here, 'sending.ico'), [SENDING])
    write_ico(os.path.join(here, 'kvBugReporter.ico'), [scale(IDLE, 2), IDLE])
