#!/usr/bin/env python3
"""Draws the small GIF images of the default templates into images/.

Each image is a few lines of pixel art; the GIF writer below needs no
library. Run it again after changing a drawing:  python3 scripts/make-images.py
"""
import os
import struct
import sys

# Palette index 0 is transparent.
PALETTE = {
    '.': (255, 255, 255),  # transparent
    '#': (40, 60, 110),    # dark blue
    'w': (255, 255, 255),  # white
    'r': (200, 30, 30),    # red
    'g': (30, 140, 50),    # green
    'y': (200, 160, 20),   # gold
}
ORDER = list(PALETTE)


def gif(rows):
    height = len(rows)
    width = len(rows[0])
    # 128-colour table so that every code is one byte wide (7-bit minimum
    # code size, 8-bit codes): pixels go out as literals with a clear code
    # often enough that the code width never grows.
    table = b''.join(bytes(PALETTE[c]) for c in ORDER)
    table += b'\0' * (128 * 3 - len(table))
    out = b'GIF89a' + struct.pack('<HHBBB', width, height, 0xF6, 0, 0) + table
    out += b'\x21\xF9\x04\x01\x00\x00\x00\x00'          # index 0 transparent
    out += b'\x2C' + struct.pack('<HHHHB', 0, 0, width, height, 0)
    clear, end = 128, 129
    codes = []
    pixels = [ORDER.index(c) for row in rows for c in row]
    for i, p in enumerate(pixels):
        if i % 100 == 0:
            codes.append(clear)
        codes.append(p)
    codes.append(end)
    data = bytes(codes)
    out += b'\x07'
    for i in range(0, len(data), 255):
        chunk = data[i:i + 255]
        out += bytes([len(chunk)]) + chunk
    out += b'\x00\x3B'
    return out


def box(inner):
    top = '#' * 10
    body = ['#' + r + '#' for r in inner]
    return [top] + body + [top]


IMAGES = {
    'space.gif': ['.' * 10] * 10,
    'spacehalf.gif': ['.' * 10] * 10,
    'plus.gif': box(['wwwwwwww', 'wwwwwwww', 'www##www', 'w######w', 'w######w', 'www##www', 'wwwwwwww', 'wwwwwwww']),
    'minus.gif': box(['wwwwwwww', 'wwwwwwww', 'wwwwwwww', 'w######w', 'w######w', 'wwwwwwww', 'wwwwwwww', 'wwwwwwww']),
    'up.gif': ['....##....', '...####...', '..######..', '.########.', '##########', '...####...', '...####...', '...####...', '...####...', '..........'],
    'down.gif': ['..........', '...####...', '...####...', '...####...', '...####...', '##########', '.########.', '..######..', '...####...', '....##....'],
    'top.gif': ['##########', '##########', '....##....', '...####...', '..######..', '.########.', '##########', '...####...', '...####...', '...####...'],
    'bottom.gif': ['...####...', '...####...', '...####...', '##########', '.########.', '..######..', '...####...', '....##....', '##########', '##########'],
    'verify.gif': ['..........', '........gg', '.......gg.', '......gg..', 'g....gg...', 'gg..gg....', '.gggg.....', '..gg......', '..........', '..........'],
    'key.gif': ['..........', '.yyy......', 'y...y.....', 'y...yyyyyy', 'y...y..y.y', '.yyy......', '..........'],
    'new.gif': [
        'rrrrrrrrrrrrrrrrrrrrr',
        'rwrrrwrwwwwrwrrrrrwrr',
        'rwwrrwrwrrrrwrrrrrwrr',
        'rwrwrwrwwwrrwrrwrrwrr',
        'rwrrwwrwrrrrrwrwrwrrr',
        'rwrrrwrwwwwrrrwrwrrrr',
        'rrrrrrrrrrrrrrrrrrrrr',
    ],
}
IMAGES['spacehalf.gif'] = ['.' * 5] * 10

# The built-in chat: smileys drawn into the lines, the whisper mark and the
# whisper and page icons beside other users' names (16 by 14).
def face(mouth):
    rows = [
        '.....yyyyy.....',
        '...yyyyyyyyy...',
        '..yyyyyyyyyyy..',
        '.yyyyyyyyyyyyy.',
        '.yyy##yyy##yyy.',
        'yyyy##yyy##yyyy',
        'yyyyyyyyyyyyyyy',
        'yyyyyyyyyyyyyyy',
        'yyyyyyyyyyyyyyy',
    ] + mouth + [
        '.yyyyyyyyyyyyy.',
        '..yyyyyyyyyyy..',
        '...yyyyyyyyy...',
        '.....yyyyy.....',
    ]
    return rows


IMAGES['chat/smiley.gif'] = face(['yyy#yyyyyyy#yyy', '.yyy#######yyy.'])
IMAGES['chat/smiley-frown.gif'] = face(['yyyy#######yyyy', '.yy#yyyyyyy#yy.'])
IMAGES['chat/smiley-surprise.gif'] = face(['yyyyyy###yyyyyy', '.yyyyy###yyyyy.'])
IMAGES['chat/whisper.gif'] = [
    '................',
    '..############..',
    '.#wwwwwwwwwwww#.',
    '.#w#w#w##w#ww#..',
    '.#wwwwwwwwwwww#.',
    '.#ww##w#w##ww#..',
    '.#wwwwwwwwwwww#.',
    '..#####w######..',
    '......#w#.......',
    '.....#w#........',
    '....##..........',
    '................',
    '................',
    '................',
]
IMAGES['chat/whispericon.gif'] = [
    '................',
    '...##########...',
    '..#wwwwwwwwww#..',
    '.#wwwwwwwwwwww#.',
    '.#ww##ww##ww#w#.',
    '.#wwwwwwwwwwww#.',
    '..#wwwwwwwwww#..',
    '...###w######...',
    '.....#w#........',
    '....#w#.........',
    '...##...........',
    '................',
    '................',
    '................',
]
IMAGES['chat/chatpage.gif'] = [
    '.......##.......',
    '......#yy#......',
    '.....#yyyy#.....',
    '....#yyyyyy#....',
    '....#yyyyyy#....',
    '....#yyyyyy#....',
    '...#yyyyyyyy#...',
    '...#yyyyyyyy#...',
    '..#yyyyyyyyyy#..',
    '.##############.',
    '.......##.......',
    '......####......',
    '................',
    '................',
]


def main():
    root = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'images')
    os.makedirs(root, exist_ok=True)
    for name, rows in IMAGES.items():
        assert all(len(r) == len(rows[0]) for r in rows), name
        os.makedirs(os.path.dirname(os.path.join(root, name)), exist_ok=True)
        with open(os.path.join(root, name), 'wb') as f:
            f.write(gif(rows))
    return 0


if __name__ == '__main__':
    sys.exit(main())
