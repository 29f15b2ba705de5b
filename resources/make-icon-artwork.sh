#!/usr/bin/env bash
# Draws icon.exe's movies and their still pictures. Run by the build; the same inputs give the
# same files.
#   make-icon-artwork.sh OUTDIR
# - 131.swf ... 135.swf: compressed Flash movies of one frame at 24 frames a second (131: version
#   9, stage 430 x 500; the others: version 11, stage 80 x 80) drawing gold marks on the background
#   #C8C8C8, which the overlay makes transparent;
# - 131.png, 133.png, 134.png: the same marks as still pictures at the overlays' sizes (400 x 300,
#   120 x 50), shown where the movie player is missing. Drawn without anti-aliasing: every pixel
#   is either the key colour (transparent on the desktop) or a colour of the mark.
set -euo pipefail
out=$1
mkdir -p "$out"
cd "$out"
sans=/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf
[ -f "$sans" ] || { echo "make-icon-artwork.sh: font $sans missing (install fonts-dejavu-core)" >&2; exit 1; }
still() {  # SRC-ARGS... OUT: a PNG without alpha and without time stamps
  local outfile=${*: -1}
  convert "${@:1:$#-1}" -background '#C8C8C8' -alpha remove -alpha off -define png:exclude-chunks=date,time \
    +set date:create +set date:modify "PNG24:$outfile"
}
key='#C8C8C8'
# The big mark: rays and rings of light around the place of the shortcut, and its name.
still -size 400x300 xc:"$key" +antialias -fill none -strokewidth 4 \
    -stroke '#f2c94c' -draw 'ellipse 200,150 150,110 0,360' \
    -stroke '#ffe89a' -strokewidth 2 -draw 'ellipse 200,150 170,128 20,160' -draw 'ellipse 200,150 170,128 200,340' \
    -stroke '#f2c94c' -strokewidth 3 \
    -draw 'line 200,6 200,30' -draw 'line 200,270 200,294' -draw 'line 8,150 36,150' -draw 'line 364,150 392,150' \
    -draw 'line 62,48 80,62' -draw 'line 338,48 320,62' -draw 'line 62,252 80,238' -draw 'line 338,252 320,238' \
    -stroke none -fill '#ffe89a' -font "$sans" -pointsize 30 -gravity center -annotate +0+0 'Velgrast' \
    -fill '#b8860b' -pointsize 14 -annotate +0+34 'YOUR ADVENTURE STARTS HERE' 131.png
# The small marks: a frame on the shortcut with an arrow from the side the big mark is on.
still -size 120x50 xc:"$key" +antialias -fill none -stroke '#f2c94c' -strokewidth 3 \
    -draw 'roundrectangle 2,2 117,47 8,8' -stroke none -fill '#ffe89a' \
    -draw 'polygon 96,25 114,13 114,37' 133.png
still -size 120x50 xc:"$key" +antialias -fill none -stroke '#f2c94c' -strokewidth 3 \
    -draw 'roundrectangle 2,2 117,47 8,8' -stroke none -fill '#ffe89a' \
    -draw 'polygon 24,25 6,13 6,37' 134.png

python3 - <<'PY'
import struct, zlib

class Bits:
    def __init__(self):
        self.bits = []
    def u(self, value, n):
        self.bits += [(value >> (n - 1 - i)) & 1 for i in range(n)]
    def s(self, value, n):
        self.u(value & ((1 << n) - 1), n)
    def bytes(self):
        b = self.bits + [0] * (-len(self.bits) % 8)
        return bytes(int("".join(map(str, b[i:i + 8])), 2) for i in range(0, len(b), 8))

def sbits(*values):
    return max(max(v.bit_length() for v in map(abs, values)) + 1, 2)

def rect(xmin, xmax, ymin, ymax):
    n = sbits(xmin, xmax, ymin, ymax)
    b = Bits(); b.u(n, 5)
    for v in (xmin, xmax, ymin, ymax): b.s(v, n)
    return b.bytes()

def tag(code, body):
    if len(body) < 63:
        return struct.pack("<H", (code << 6) | len(body)) + body
    return struct.pack("<HI", (code << 6) | 63, len(body)) + body

def shape(rects, colour, stage):
    # One solid fill, no lines; each rectangle (pixels) a closed path drawn clockwise, filled on
    # its right-hand side (fill style 1).
    body = struct.pack("<H", 1) + rect(0, stage[0] * 20, 0, stage[1] * 20)
    body += bytes([1, 0x00]) + bytes(colour) + bytes([0])  # fills: one solid; lines: none
    b = Bits(); b.u(1, 4); b.u(0, 4)                       # 1 fill bit, 0 line bits
    for (x, y, w, h) in rects:
        x, y, w, h = x * 20, y * 20, w * 20, h * 20
        n = sbits(x, y)
        b.u(0, 1); b.u(0, 1); b.u(0, 1); b.u(1, 1); b.u(0, 1); b.u(1, 1)  # style change: fill1, move
        b.u(n, 5); b.s(x, n); b.s(y, n); b.u(1, 1)
        for dx, dy in ((w, 0), (0, h), (-w, 0), (0, -h)):
            n = sbits(dx, dy)
            b.u(1, 1); b.u(1, 1); b.u(n - 2, 4); b.u(1, 1); b.s(dx, n); b.s(dy, n)
    b.u(0, 6)  # end of shape
    return tag(2, body + b.bytes())

def movie(version, stage, rects):
    tags = tag(69, struct.pack("<I", 0))                         # file attributes
    tags += tag(9, bytes([0xC8, 0xC8, 0xC8]))                     # background: the key colour
    tags += shape(rects, (0xF2, 0xC9, 0x4C), stage)
    tags += tag(26, bytes([0x02]) + struct.pack("<HH", 1, 1))     # place shape 1 at depth 1
    tags += tag(1, b"") + tag(0, b"")                             # show the frame; end
    body = rect(0, stage[0] * 20, 0, stage[1] * 20) + struct.pack("<HH", 24 << 8, 1) + tags
    return b"CWS" + bytes([version]) + struct.pack("<I", 8 + len(body)) + zlib.compress(body, 9)

def frame(w, h, t):
    return [(0, 0, w, t), (w - t, 0, t, h), (0, h - t, w, t), (0, 0, t, h)]

open("131.swf", "wb").write(movie(9, (430, 500), frame(430, 500, 6) + [(205, 120, 20, 260), (95, 240, 240, 20)]))
for number, bar in ((132, (10, 36, 60, 8)), (133, (4, 36, 40, 8)), (134, (36, 36, 40, 8)), (135, (36, 10, 8, 60))):
    open("%d.swf" % number, "wb").write(movie(11, (80, 80), frame(80, 80, 4) + [bar]))
PY
