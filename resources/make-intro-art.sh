#!/usr/bin/env bash
# Draws the pop-ups' pictures and the intro pages' movies and still pictures: the pop-up
# background (181, 340 x 188), the picture buttons of the four picture kinds (182/183, 187/189,
# 188/190, 191/192), the enter button (185, 186), the four intro movies (intro1..4.swf, made by
# make-swf.py) and their still pictures (intro1..4.png, the size of each page, for machines
# without the movie player). Run by the build; the same inputs give the same files.
#   make-intro-art.sh OUTDIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/artwork-common.sh"
artwork_begin make-intro-art.sh "$1"

# --- the pop-up ----------------------------------------------------------------------------------
# Background: a dark panel with a gold rim and a title strip (the close button sits top right).
bmp -size 340x188 gradient:'#22314c'-'#0b111b' \
    -fill '#3a0f14' -draw 'rectangle 0,0 339,29' -fill '#c9a24a' -draw 'rectangle 0,29 339,30' \
    -fill none -stroke '#c9a24a' -strokewidth 2 -draw 'rectangle 1,1 338,186' \
    -stroke none -font "$sans" -pointsize 13 -fill '#f2d27a' -annotate +12+20 'ORIN ONLINE' 181.bmp
# Enter button (127 x 47): normal and hover.
for state in 185:'#f4c85a':'#a8611a' 186:'#ffe08a':'#c97a22'; do
  IFS=: read -r id top bottom <<< "$state"
  bmp -size 127x47 gradient:"$top"-"$bottom" -fill none -stroke '#ffe9a0' -draw 'roundrectangle 0,0 126,46 5,5' \
      -stroke none -font "$sans" -pointsize 15 -fill '#2a1505' -gravity center -annotate +0+0 'ENTER' "$id.bmp"
done
# Picture buttons: a portrait (92 x 110) and a banner (210 x 89) per kind, each kind its colour.
kind() {  # PORTRAIT BANNER COLOUR TEXT
  bmp -size 92x110 gradient:"$3"-'#0b111b' -fill none -stroke '#c9a24a' -draw 'rectangle 0,0 91,109' \
      -stroke none -fill '#e9cf7f' -draw 'circle 46,42 46,20' -fill '#1a1208' -draw 'rectangle 22,70 70,96' "$1.bmp"
  bmp -size 210x89 gradient:"$3"-'#0b111b' -fill none -stroke '#c9a24a' -draw 'rectangle 0,0 209,88' \
      -stroke none -font "$sans" -pointsize 16 -fill '#f7e3a1' -gravity center -annotate +0+0 "$4" "$2.bmp"
}
kind 182 183 '#7a1d22' 'Welcome, hero'
kind 187 189 '#1d5a3a' 'A new map'
kind 188 190 '#1d3a7a' 'Almost ready'
kind 191 192 '#5a1d7a' 'Enter now'

# --- intro movies and their still pictures -------------------------------------------------------
# Page sizes of the launcher's intro: 430 x 500, 900 x 500, 730 x 500, 400 x 400. The still shows
# what the movie's last frame shows; #C8C8C8 around the panel is transparent on the page.
intro() {  # N WIDTH HEIGHT COLOUR VERSION TITLE
  local n=$1 w=$2 h=$3 colour=$4 version=$5 title=$6
  python3 "$here/make-swf.py" "intro$n.swf" "$w" "$h" --frames 36 --version "$version" --colour "${colour#\#}"
  local m=$(( (w < h ? w : h) / 10 ))
  png -size "${w}x${h}" xc:'#C8C8C8' \
      -fill '#c9a24a' -draw "rectangle $m,$m $((w - m - 1)),$((h - m - 1))" \
      -fill "$colour" -draw "rectangle $((m + 4)),$((m + 4)) $((w - m - 5)),$((h - m - 5))" \
      -fill '#f2d27a' -draw "rectangle $((2 * m)),$((h - 2 * m - h / 20)) $((w - 2 * m - 1)),$((h - 2 * m - 1))" \
      -font "$serif" -pointsize $(( h / 10 )) -fill '#f7e3a1' -gravity center -annotate +0-$((h / 10)) "$title" \
      -alpha on -define png:color-type=6 "PNG32:intro$n.png"
}
intro 1 430 500 '#1b2a44' 9 'Welcome'
intro 2 900 500 '#3a1b2a' 10 'A world at war'
intro 3 730 500 '#1b3a2a' 10 'Choose your side'
intro 4 400 400 '#2a2a44' 9 'Enter!'
