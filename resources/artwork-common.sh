# What the artwork scripts share (sourced, not run): the fonts they draw text with, the output
# folder, and writers whose files come out byte for byte the same from the same inputs.
#
#   artwork_begin SCRIPT OUTDIR   checks the fonts ($serif, $sans), then makes OUTDIR and works in it
#   png SRC-ARGS... OUT           a PNG without time stamps
#   bmp SRC-ARGS... OUT           a 24-bit bitmap without alpha
#   $(timeless)                   the options that leave the time stamps out of a PNG

serif=/usr/share/fonts/truetype/dejavu/DejaVuSerif-Bold.ttf
sans=/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf

artwork_begin() {
  local script=$1 out=$2 f
  for f in "$serif" "$sans"; do
    [ -f "$f" ] || { echo "$script: font $f missing (install fonts-dejavu-core)" >&2; exit 1; }
  done
  mkdir -p "$out"
  cd "$out"
}

timeless() { echo "-define png:exclude-chunks=date,time +set date:create +set date:modify"; }

png() {
  local outfile=${*: -1}
  # shellcheck disable=SC2046  # timeless gives several words
  convert "${@:1:$#-1}" $(timeless) "$outfile"
}

bmp() {
  local outfile=${*: -1}
  convert "${@:1:$#-1}" -background black -alpha remove -alpha off -type TrueColor "BMP3:$outfile"
}
