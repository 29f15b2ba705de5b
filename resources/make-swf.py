#!/usr/bin/env python3
"""Writes a small, valid Flash movie (SWF) made only of the project's own shapes, or checks one.

    make-swf.py OUT.swf WIDTH HEIGHT [--frames N] [--version V] [--colour RRGGBB] [--seed S] [--uncompressed]
    make-swf.py --check FILE.swf... [--expect-frames N]

The movie: background #C8C8C8 (the colour the intro pages make transparent), a framed panel in
`--colour`, and a bar that grows across it frame by frame, at 12 frames a second. Compressed
(CWS) by default. The same arguments give the same bytes.
"""
import argparse
import struct
import sys
import zlib

TWIPS = 20


class Bits:
    """Big-endian bit fields, as SWF records pack them."""

    def __init__(self):
        self.out = bytearray()
        self.acc = 0
        self.count = 0

    def put(self, value, width):
        if value < 0:
            value += 1 << width
        for i in range(width - 1, -1, -1):
            self.acc = (self.acc << 1) | ((value >> i) & 1)
            self.count += 1
            if self.count == 8:
                self.out.append(self.acc)
                self.acc = 0
                self.count = 0

    def align(self):
        if self.count:
            self.put(0, 8 - self.count)
        return bytes(self.out)


def signed_bits(*values):
    """Bits needed for every value as a signed field."""
    need = 1
    for v in values:
        n = 1
        while not (-(1 << (n - 1)) <= v < (1 << (n - 1))):
            n += 1
        need = max(need, n)
    return need


def rect(xmin, xmax, ymin, ymax):
    n = signed_bits(xmin, xmax, ymin, ymax)
    b = Bits()
    b.put(n, 5)
    for v in (xmin, xmax, ymin, ymax):
        b.put(v, n)
    return b.align()


def tag(code, body=b""):
    if len(body) < 63:
        return struct.pack("<H", (code << 6) | len(body)) + body
    return struct.pack("<HI", (code << 6) | 0x3F, len(body)) + body


def rgb(colour):
    return bytes([(colour >> 16) & 255, (colour >> 8) & 255, colour & 255])


def define_rectangle(shape_id, width, height, colour):
    """DefineShape: a solid rectangle from 0,0 of width x height twips."""
    body = struct.pack("<H", shape_id) + rect(0, width, 0, height)
    body += bytes([1, 0x00]) + rgb(colour)  # one solid fill style
    body += bytes([0])  # no line styles
    b = Bits()
    b.put(1, 4)  # fill bits
    b.put(0, 4)  # line bits
    # Style change: fill style 1, move to 0,0.
    b.put(0, 1)
    b.put(0b00101, 5)  # new styles 0, line style 0, fill style 1, no fill style 0, move to
    n = signed_bits(0)
    b.put(n, 5)
    b.put(0, n)
    b.put(0, n)
    b.put(1, 1)  # fill style 1
    for dx, dy in ((width, 0), (0, height), (-width, 0), (0, -height)):
        n = signed_bits(dx, dy)
        b.put(1, 1)  # edge
        b.put(1, 1)  # straight
        b.put(max(n, 2) - 2, 4)
        b.put(0, 1)  # not a general line
        vertical = dx == 0
        b.put(1 if vertical else 0, 1)
        b.put(dy if vertical else dx, max(n, 2))
    b.put(0, 6)  # end of shape
    return tag(2, body + b.align())


def place(shape_id, depth, x, y, scale_x=None, move=False):
    """PlaceObject2 with a translation (and an optional horizontal scale, 16.16)."""
    flags = 0x04 | (0x01 if move else 0x02)
    body = bytes([flags]) + struct.pack("<H", depth)
    if not move:
        body += struct.pack("<H", shape_id)
    b = Bits()
    if scale_x is None:
        b.put(0, 1)
    else:
        b.put(1, 1)
        n = signed_bits(scale_x, 1 << 16)
        b.put(n, 5)
        b.put(scale_x, n)
        b.put(1 << 16, n)
    b.put(0, 1)  # no rotation
    n = signed_bits(x, y)
    b.put(n, 5)
    b.put(x, n)
    b.put(y, n)
    return tag(26, body + b.align())


def make(width, height, frames, version, colour, compressed):
    w, h = width * TWIPS, height * TWIPS
    margin = min(width, height) // 10 * TWIPS
    tags = tag(69, struct.pack("<I", 0))  # file attributes: nothing special
    tags += tag(9, rgb(0xC8C8C8))
    # A rim, the panel in it, and a bar.
    tags += define_rectangle(1, w - 2 * margin, h - 2 * margin, 0xC9A24A)
    tags += define_rectangle(2, w - 2 * margin - 8 * TWIPS, h - 2 * margin - 8 * TWIPS, colour)
    bar_w, bar_h = w - 4 * margin, max(h // 20, 4 * TWIPS)
    tags += define_rectangle(3, bar_w, bar_h, 0xF2D27A)
    tags += place(1, 1, margin, margin)
    tags += place(2, 2, margin + 4 * TWIPS, margin + 4 * TWIPS)
    for frame in range(frames):
        scale = max(1, (frame + 1) * (1 << 16) // frames)
        tags += place(3, 3, 2 * margin, h - 2 * margin - bar_h, scale_x=scale, move=frame > 0)
        tags += tag(1)  # show frame
    tags += tag(0)
    body = rect(0, w, 0, h) + struct.pack("<HH", 12 << 8, frames) + tags
    length = 8 + len(body)
    if compressed:
        return b"CWS" + bytes([version]) + struct.pack("<I", length) + zlib.compress(body, 9)
    return b"FWS" + bytes([version]) + struct.pack("<I", length) + body


def check(data):
    """Walks a movie's tags; returns (version, width, height, frames shown) or raises ValueError."""
    if len(data) < 8 or data[:3] not in (b"FWS", b"CWS"):
        raise ValueError("no SWF signature")
    version = data[3]
    length = struct.unpack("<I", data[4:8])[0]
    body = zlib.decompress(data[8:]) if data[:3] == b"CWS" else data[8:]
    if 8 + len(body) != length:
        raise ValueError("header length %d, file %d" % (length, 8 + len(body)))
    nbits = body[0] >> 3
    rect_bytes = (5 + 4 * nbits + 7) // 8
    bits = int.from_bytes(body[:rect_bytes], "big")
    total = rect_bytes * 8
    fields = [(bits >> (total - 5 - nbits * (i + 1))) & ((1 << nbits) - 1) for i in range(4)]
    width, height = (fields[1] - fields[0]) // TWIPS, (fields[3] - fields[2]) // TWIPS
    pos = rect_bytes + 2
    frame_count = struct.unpack("<H", body[pos:pos + 2])[0]
    pos += 2
    shown = 0
    first = True
    while True:
        if pos + 2 > len(body):
            raise ValueError("tags run past the end")
        header = struct.unpack("<H", body[pos:pos + 2])[0]
        code, size = header >> 6, header & 0x3F
        pos += 2
        if size == 0x3F:
            size = struct.unpack("<I", body[pos:pos + 4])[0]
            pos += 4
        if pos + size > len(body):
            raise ValueError("tag %d runs past the end" % code)
        if first and version >= 8 and code != 69:
            raise ValueError("the first tag is not the file attributes")
        first = False
        pos += size
        if code == 1:
            shown += 1
        if code == 0:
            break
    if pos != len(body):
        raise ValueError("bytes after the end tag")
    if shown != frame_count:
        raise ValueError("header says %d frames, %d shown" % (frame_count, shown))
    return version, width, height, shown


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("out", nargs="?")
    parser.add_argument("width", nargs="?", type=int)
    parser.add_argument("height", nargs="?", type=int)
    parser.add_argument("--frames", type=int, default=24)
    parser.add_argument("--version", type=int, default=9)
    parser.add_argument("--colour", default="1B2A44")
    parser.add_argument("--uncompressed", action="store_true")
    parser.add_argument("--check", nargs="+")
    parser.add_argument("--expect-frames", type=int)
    args = parser.parse_args()
    if args.check:
        status = 0
        for path in args.check:
            try:
                with open(path, "rb") as f:
                    version, width, height, frames = check(f.read())
            except (OSError, ValueError, zlib.error) as e:
                print("%s: %s" % (path, e), file=sys.stderr)
                status = 1
                continue
            if args.expect_frames is not None and frames != args.expect_frames:
                print("%s: %d frames, expected %d" % (path, frames, args.expect_frames), file=sys.stderr)
                status = 1
                continue
            print("%s: SWF %d, %dx%d, %d frames" % (path, version, width, height, frames))
        return status
    if not args.out or not args.width or not args.height or args.width <= 0 or args.height <= 0:
        parser.error("OUT WIDTH HEIGHT needed (positive sizes)")
    if not 1 <= args.frames <= 65535 or not 1 <= args.version <= 255:
        parser.error("frames 1..65535, version 1..255")
    data = make(args.width, args.height, args.frames, args.version, int(args.colour, 16), not args.uncompressed)
    check(data)  # what is written always reads back
    with open(args.out, "wb") as f:
        f.write(data)
    return 0


if __name__ == "__main__":
    sys.exit(main())
