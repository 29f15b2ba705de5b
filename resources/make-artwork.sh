#!/usr/bin/env bash
# Draws the launcher's artwork with ImageMagick: the skin (a PNG with real transparency: a soft
# shadow and a crest above the frame), the button and label pictures (24-bit bitmaps) and the
# program icon. Run by the build; the same inputs give the same files.
#   make-artwork.sh OUTDIR
set -euo pipefail
source "$(dirname "$0")/artwork-common.sh"
artwork_begin make-artwork.sh "$1"
im() { convert "$@"; }

W=786 H=747
# --- the skin ------------------------------------------------------------------------------------
# The outline: a rounded frame with a crest for the title and a round emblem on top of it.
outline="roundrectangle 28,222 764,738 22,22 path 'M 150,230 L 214,78 Q 393,40 572,78 L 636,230 Z' circle 393,96 393,20"
im -size ${W}x${H} xc:none -fill white -draw "$outline" mask.png
# Soft shadow under everything (half-transparent pixels).
im mask.png -alpha extract -blur 0x9 -level 0,100% -evaluate multiply 0.65 shadow_a.png
im -size ${W}x${H} xc:black shadow_a.png -alpha off -compose CopyOpacity -composite shadow_src.png
im -size ${W}x${H} xc:none shadow_src.png -geometry +5+8 -composite shadow.png
# Body: a cold night gradient with a faint diagonal weave.
im -size ${W}x${H} gradient:'#2c3c58'-'#0c121d' \
   \( -size 8x8 xc:none -fill '#ffffff10' -draw 'line 0,0 7,7' -write mpr:weave +delete \) \
   \( -size ${W}x${H} tile:mpr:weave \) -composite body.png
im body.png mask.png -alpha off -compose CopyOpacity -composite body_cut.png
# Crest: dark crimson with a gold rim.
im -size ${W}x${H} gradient:'#7a1d22'-'#2a0a0e' crest_fill.png
im -size ${W}x${H} xc:none -fill white -draw "path 'M 158,226 L 220,84 Q 393,48 566,84 L 628,226 Z'" crest_mask.png
im crest_fill.png crest_mask.png -alpha off -compose CopyOpacity -composite crest.png
# Emblem: a gold disc with a dark ring and a stylised blade.
im -size ${W}x${H} xc:none \
   -fill '#1a1208' -draw 'circle 393,96 393,22' \
   -fill none -stroke '#e3c26a' -strokewidth 5 -draw 'circle 393,96 393,26' \
   -stroke '#8c6d2a' -strokewidth 2 -draw 'circle 393,96 393,38' \
   -stroke none -fill '#e9cf7f' -draw "polygon 393,44 404,96 393,150 382,96" \
   -fill '#b08b3a' -draw "polygon 362,104 424,104 424,112 362,112" emblem.png
# Panels that sit behind the controls.
im -size ${W}x${H} xc:none -strokewidth 2 \
   -fill '#070b12e6' -stroke '#8a7440' -draw 'roundrectangle 50,252 737,521 6,6' \
   -fill '#0a1019f0' -stroke '#5c4d2b' -draw 'roundrectangle 74,522 694,586 5,5' \
   -fill '#0a1019f0' -stroke '#5c4d2b' -draw 'roundrectangle 124,588 576,648 5,5' \
   -fill '#0a1019f0' -stroke '#5c4d2b' -draw 'roundrectangle 578,596 718,676 8,8' \
   -fill '#0f1623f0' -stroke '#8a7440' -draw 'roundrectangle 729,252 763,356 6,6' \
   -stroke none -fill '#c9a24a' -draw 'rectangle 60,700 726,701' \
   -fill '#5c4d2b' -draw 'rectangle 60,703 726,703' panels.png
# Frame rim.
im -size ${W}x${H} xc:none -fill none -stroke '#c9a24a' -strokewidth 3 \
   -draw 'roundrectangle 29,223 763,737 21,21' \
   -stroke '#e3c26a' -strokewidth 3 -draw 'line 158,226 220,84' -draw 'line 566,84 628,226' \
   -draw 'bezier 220,84 393,48 566,84' rim.png
# Title and subtitle.
im -size ${W}x${H} xc:none -font "$serif" -pointsize 64 -gravity north \
   -fill '#00000090' -annotate +3+163 'ORIN' \
   -stroke '#3a2708' -strokewidth 3 -fill '#f2d27a' -annotate +0+158 'ORIN' \
   -stroke none -fill '#f7e3a1' -annotate +0+158 'ORIN' \
   -font "$sans" -pointsize 15 -fill '#d8c48e' -kerning 6 -annotate +0+232 'ONLINE  ·  GAME LAUNCHER' \
   -pointsize 11 -kerning 1 -fill '#8f8467' -gravity southwest -annotate +66+19 'Keep your game up to date. Press Start when the update is done.' title.png
im -size ${W}x${H} xc:none -colorspace sRGB -type TrueColorAlpha shadow.png -composite body_cut.png -composite crest.png -composite panels.png -composite rim.png -composite \
   emblem.png -composite title.png -composite +repage -colorspace sRGB -depth 8 $(timeless) -define png:color-type=6 PNG32:skin.png
rm -f mask.png shadow_a.png shadow_src.png shadow.png body.png body_cut.png crest_fill.png crest_mask.png crest.png \
      emblem.png panels.png rim.png title.png

# --- pictures ------------------------------------------------------------------------------------
# face NAME W H TOP BOTTOM RIM [EXTRA-DRAW]: a bevelled button face.
face() {
  local name=$1 w=$2 h=$3 top=$4 bottom=$5 rim=$6 extra=${7:-}
  bmp -size ${w}x${h} gradient:"$top"-"$bottom" \
      -fill none -stroke "$rim" -strokewidth 1 -draw "roundrectangle 0,0 $((w-1)),$((h-1)) 3,3" \
      -stroke '#ffffff40' -draw "line 2,1 $((w-3)),1" ${extra:+-draw "$extra"} "$name.bmp"
}
# Labels' strip (376 x 23) and the progress trough (376 x 23) and fill (5 x 15).
bmp -size 376x23 gradient:'#111a29'-'#0b111b' -fill none -stroke '#1f2a3d' -draw 'line 0,22 375,22' 137.bmp
bmp -size 376x23 gradient:'#05080d'-'#141c2a' -fill none -stroke '#6b5a31' -draw 'roundrectangle 0,0 375,22 4,4' \
    -stroke '#000000' -draw 'roundrectangle 2,2 373,20 3,3' 151.bmp
bmp -size 5x15 gradient:'#fff0a8'-'#c77a12' 150.bmp
# StartGame (127 x 40): normal, disabled, pressed, hover, locked.
face 152 127 40 '#f4c85a' '#a8611a' '#ffe9a0'
face 153 127 40 '#5b5f66' '#33363b' '#777b82'
face 154 127 40 '#9c5a16' '#d9a440' '#ffe9a0'
face 155 127 40 '#ffe08a' '#c97a22' '#ffffff'
face 178 127 40 '#5e3a3a' '#2e1b1b' '#8a4b4b' 'line 6,34 120,34'
# ManualUpdate (146 147 148 149) and GameSetup (156 157 158 159), 49 x 19.
for base in 146 156; do
  face $base 49 19 '#3a5a86' '#1d3050' '#7d9bc6'
  face $((base+1)) 49 19 '#4a4d52' '#2c2e32' '#66696e'
  face $((base+2)) 49 19 '#1d3050' '#3a5a86' '#a8c2e6'
  face $((base+3)) 49 19 '#5a82b8' '#28436e' '#d0e0f6'
done
# Quit (138 139 140 141), Minimize (164 165), intro (168 169): 23 x 22 round-cornered tabs.
face 138 23 22 '#7a2228' '#3e0f13' '#c9a24a'
face 139 23 22 '#4a4d52' '#2c2e32' '#66696e'
face 140 23 22 '#3e0f13' '#7a2228' '#e3c26a'
face 141 23 22 '#a8323a' '#5e1a1f' '#f2d27a'
face 164 23 22 '#2c3c58' '#141d2c' '#c9a24a'
face 165 23 22 '#44597e' '#1f2c44' '#f2d27a'
face 168 23 22 '#2c3c58' '#141d2c' '#c9a24a' "polygon 9,6 16,11 9,16"
face 169 23 22 '#44597e' '#1f2c44' '#f2d27a' "polygon 9,6 16,11 9,16"
# Next page (176 177), 95 x 19, with an arrow.
face 176 95 19 '#2c3c58' '#141d2c' '#c9a24a' "polygon 80,5 88,9 80,13"
face 177 95 19 '#44597e' '#1f2c44' '#f2d27a' "polygon 80,5 88,9 80,13"
# Music on (166: a speaker with waves) and off (167: a speaker with a cross), 15 x 17.
bmp -size 15x17 xc:'#141d2c' -fill '#e3c26a' -stroke none -draw 'polygon 2,6 5,6 9,2 9,14 5,10 2,10' \
    -fill none -stroke '#e3c26a' -draw 'arc 7,4 13,12 -60,60' 166.bmp
bmp -size 15x17 xc:'#141d2c' -fill '#8a7440' -stroke none -draw 'polygon 2,6 5,6 9,2 9,14 5,10 2,10' \
    -fill none -stroke '#c0392b' -draw 'line 10,5 14,11' -draw 'line 14,5 10,11' 167.bmp
# Decorations of the streaming introduction.
bmp -size 25x14 gradient:'#c9a24a'-'#6b5a31' -fill '#1a1208' -draw 'polygon 4,7 12,2 20,7 12,12' 161.bmp
bmp -size 25x14 gradient:'#6b5a31'-'#c9a24a' -fill '#1a1208' -draw 'polygon 4,7 12,2 20,7 12,12' 162.bmp
bmp -size 13x14 gradient:'#c9a24a'-'#6b5a31' -fill '#1a1208' -draw 'circle 6,7 6,3' 170.bmp
bmp -size 460x18 gradient:'#0a1019'-'#1c2638' -fill none -stroke '#8a7440' -draw 'line 0,9 459,9' \
    -fill '#c9a24a' -stroke none -draw 'polygon 222,9 230,3 238,9 230,15' 163.bmp

# --- icon ------------------------------------------------------------------------------------------
im -size 64x64 xc:none -fill '#1a1208' -draw 'circle 32,32 32,2' \
   -fill none -stroke '#e3c26a' -strokewidth 4 -draw 'circle 32,32 32,5' \
   -stroke none -fill '#f2d27a' -draw 'polygon 32,9 39,32 32,55 25,32' \
   -fill '#b08b3a' -draw 'polygon 14,35 50,35 50,40 14,40' icon64.png
im icon64.png \( -clone 0 -resize 48x48 \) \( -clone 0 -resize 32x32 \) \( -clone 0 -resize 16x16 \) \
   -delete 0 launcher.ico
rm -f icon64.png
