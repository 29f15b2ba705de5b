#!/usr/bin/env bash
# The window tests, on a display of their own:
#   gui-run.sh OUTDIR GUI_TESTS_EXE LAUNCHER_EXE
# 1. starts Xvfb (a free display number, 1024x800, 24 bits) and a Wine prefix under OUTDIR with
#    a CJK font standing in for the game's Chinese face;
# 2. runs the in-process window tests (GUI_TESTS_EXE), then the game setup dialog's resolution
#    list again inside a Wine virtual desktop, whose display modes differ from the bare screen's;
# 3. starts LAUNCHER_EXE as a player does, in an installation whose update server is down, and
#    checks screenshots: the skin drawn where it belongs (crops compared with the skin over
#    black), no pixel of the dialog's key colour, the label texts drawn; then a hidden start
#    ("-s", through kickstartS.exe beside LAUNCHER_EXE when it is there) that shows only its tray
#    icon until a second start brings it to the screen; the game setup dialog opened by its button
#    (the first run's defaults in the game configuration, a screenshot of the dialog).
# Screenshots stay in OUTDIR (the ones of a failed check are named so). Exit status 0 when all passed.
set -u
here=$(cd "$(dirname "$0")/../.." && pwd)
out=$1 gui_tests=$2 launcher=$3
mkdir -p "$out"
rm -f "$out"/*.png
prefix=$out/wineprefix
run=$here/cmake/wine-run.sh
failures=0
fail() { echo "FAILED: $*"; failures=$((failures + 1)); }

# --- display ----------------------------------------------------------------------------------
. "$here/scripts/xvfb.sh"
start_xvfb || { echo "Xvfb did not start"; exit 1; }
echo "${DISPLAY#:}" > "$out/display"
cleanup() {
  bash "$run" "$prefix" --stop
  kill $xvfb 2>/dev/null
  wait $xvfb 2>/dev/null
}
trap cleanup EXIT
echo "display $DISPLAY, prefix $prefix"

# --- prefix: the CJK replacement face, no window manager --------------------------------------------
# Wine processes left from an earlier run would still draw on that run's display.
# A new prefix is of the kind the programs under test are (32- or 64-bit).
WINEARCH=$(bash "$run" --arch "$gui_tests") || exit 1
export WINEARCH
bash "$run" "$prefix" --stop
bash "$here/scripts/wine-prefix-setup.sh" "$prefix" --no-window-manager

# --- the in-process window tests ----------------------------------------------------------------
echo "=== window tests"
# The tests keep screenshots of pop-ups and intro pages (bitmaps) here; they are kept as PNG.
export LAUNCHER_GUI_SHOTS="Z:$(printf '%s' "$out" | tr / '\\')"
# The bare Xvfb screen has one display mode, without a refresh rate: no mode qualifies for the
# game setup dialog's resolution list (the test of a refused entry needs entries: it runs in the
# virtual desktop below).
LAUNCHER_GUI_MODES=none bash "$run" "$prefix" "$gui_tests" --gtest_filter='-GameSetupDialog.RefusedMode*' ||
  fail "window tests"
for shot in "$out"/*.bmp; do
  [ -f "$shot" ] && convert "$shot" "${shot%.bmp}.png" && rm -f "$shot"
done

echo "=== the resolution list in a virtual desktop"
# Wine keeps the display modes that the session's first desktop process found: a new session, so
# that the virtual desktop's are the ones listed.
bash "$run" "$prefix" --stop
# Wine's virtual desktop offers its standard sizes up to the screen's, at 60 Hz, in 16 and 32
# bits: of those, the sizes from 1024 x 768 qualify. The desktop passes no exit status on, so the
# test program's own summary is read.
modes_out=$(LAUNCHER_GUI_MODES="1024x768 16Bit;1024x800 16Bit;1024x768 32Bit;1024x800 32Bit" \
  bash "$run" "$prefix" explorer.exe /desktop=setup,1024x800 "Z:$(echo "$gui_tests" | tr / '\\')" \
  --gtest_filter='GameSetupDialog.ModeList*:GameSetupDialog.RefusedMode*:GameSetupDialog.OkWrites*' 2>&1)
echo "$modes_out" | grep -E '^\[ +(OK|FAILED|SKIPPED|PASSED) '
if ! echo "$modes_out" | grep -q '^\[  PASSED  \] 3 tests'; then
  echo "$modes_out" | tail -40
  fail "resolution list in a virtual desktop"
fi
# Wine keeps the display modes the desktop process found for the whole session: a new session
# for the bare screen again.
bash "$run" "$prefix" --stop

# --- launcher.exe as a player starts it -------------------------------------------------------------
game=$out/game
rm -rf "$game" && mkdir -p "$game/launcher" "$game/config"
# The game's configuration: the items the first run's defaults leave out (and the dialog reads)
# and one the launcher knows nothing of.
printf '<root>\r\n  <item name="BitsPerPel" value="32"/>\r\n  <item name="DisplayFrequency" value="60"/>\r\n  <item name="ServerName" value="Sample"/>\r\n</root>\r\n' \
  > "$game/config/ClientCfg.xml"
cp "$launcher" "$game/launcher.exe"
cp "$here/scripts/demo/launcher_table.xml" "$game/launcher/"
printf '[Launcher]\r\nPatchInfo=http://127.0.0.1:9/patchinfo.ini\r\nServerInfo=http://127.0.0.1:9/s.xml\r\nNewLauncher=http://127.0.0.1:9/l.exe\r\nURL=about:blank\r\nManualURL=http://127.0.0.1:9/manual.html\r\nGameExe=bin\\game.exe\r\nGameConfig=config\\ClientCfg.xml\r\nLocalLauncher=1.0\r\nLocalGame=1.0\r\n' > "$game/launcher/launcher.ini"
title="Sample Game Launcher"
artwork=$(dirname "$launcher")/artwork
bash "$here/resources/make-artwork.sh" "$out/artwork" >/dev/null 2>&1 || artwork=""
[ -f "$out/artwork/skin.png" ] && artwork=$out/artwork

visible_window() { xdotool search --onlyvisible --name "^$title\$" 2>/dev/null | head -n1; }
bright_pixels() {  # image geometry: pixels brighter than 60% inside
  convert "$1" -crop "$2" +repage -colorspace Gray -threshold 60% -format '%[fx:round(mean*w*h)]' info:
}

echo "=== launcher.exe: first paint"
start=$(date +%s%N)
bash "$run" "$prefix" "$game/launcher.exe" >/dev/null 2>&1 &
first=$!
window=""
for _ in $(seq 1 600); do
  window=$(visible_window)
  if [ -n "$window" ]; then
    import -window root "$out/start.png" 2>/dev/null
    eval "$(xdotool getwindowgeometry --shell "$window")"
    # The title's gold on the crest is the first sign of the skin on screen.
    if [ "$(bright_pixels "$out/start.png" "200x60+$((X + 293))+$((Y + 160))")" -gt 500 ]; then break; fi
  fi
  sleep 0.1
done
painted=$(date +%s%N)
if [ -z "$window" ]; then
  fail "launcher.exe showed no window"
else
  echo "start to first paint: $(( (painted - start) / 1000000 )) ms"
  # The update server is down: wait for the failure's status text.
  for _ in $(seq 1 300); do
    tray_aside
    import -window root "$out/window.png" 2>/dev/null
    [ "$(bright_pixels "$out/window.png" "280x21+$((X + 83))+$((Y + 558))")" -gt 40 ] && break
    sleep 0.2
  done
  convert "$out/window.png" -crop "786x747+$X+$Y" +repage "$out/launcher.png"
  # The skin where it belongs: the crest with the title and the emblem against the skin over black.
  if [ -n "$artwork" ]; then
    convert "$artwork/skin.png" -background black -flatten "$out/skin-over-black.png"
    for crop in "330x200+228+20" "700x20+40+700"; do
      convert "$out/launcher.png" -crop "$crop" +repage "$out/crop-shown.png"
      convert "$out/skin-over-black.png" -crop "$crop" +repage "$out/crop-expected.png"
      diff=$(compare -metric AE -fuzz 8% "$out/crop-shown.png" "$out/crop-expected.png" null: 2>&1)
      total=$(( ${crop%%x*} * $(echo "$crop" | sed 's/^[0-9]*x\([0-9]*\).*/\1/') ))
      if [ "${diff%.*}" -gt $((total / 50)) ]; then
        fail "skin crop $crop differs in $diff of $total pixels"; cp "$out/launcher.png" "$out/failed-skin.png"
      fi
    done
  fi
  # No pixel of the key colour: the dialog's surface is transparent.
  green=$(convert "$out/launcher.png" -fill black +opaque '#00FF00' -fill white -opaque '#00FF00' -colorspace Gray \
          -format '%[fx:round(mean*w*h)]' info:)
  [ "$green" -eq 0 ] || { fail "$green pixels of the key colour on screen"; cp "$out/launcher.png" "$out/failed-key.png"; }
  # The labels' texts are drawn: versions and the status line (the label picture alone is dark).
  for area in "150x21+83+528" "150x21+371+528" "280x21+83+558"; do
    n=$(bright_pixels "$out/launcher.png" "$area")
    [ "$n" -gt 25 ] || { fail "no text in the label at $area ($n bright pixels)"; cp "$out/launcher.png" "$out/failed-labels.png"; }
  done
fi

echo "=== game setup dialog"
# The first run wrote the game's defaults (with the screen's size) and enabled the button.
cfg=$(cat "$game/config/ClientCfg.xml")
for item in 'name="Console" value="0"' 'name="WaterSpeculart" value="1"' 'name="PelsWidth" value="1024"' \
            'name="PelsHeight" value="800"' 'name="ServerName" value="Sample"'; do
  case "$cfg" in *"$item"*) ;; *) fail "the first run's game configuration lacks $item";; esac
done
if [ -n "$window" ]; then
  setup=""
  for _ in $(seq 1 5); do
    xdotool mousemove $((X + 683)) $((Y + 658)) click 1 2>/dev/null
    for _ in $(seq 1 30); do
      setup=$(xdotool search --onlyvisible --name '^Game setup$' 2>/dev/null | head -n1)
      [ -n "$setup" ] && break
      sleep 0.1
    done
    [ -n "$setup" ] && break
  done
  if [ -z "$setup" ]; then
    fail "the setup button showed no game setup dialog"
  else
    sleep 0.5
    import -window root "$out/setup-screen.png" 2>/dev/null
    SWIDTH=0 SHEIGHT=0 SX=0 SY=0
    eval "$(xdotool getwindowgeometry --shell "$setup" 2>/dev/null | sed 's/^/S/')"
    [ "$SWIDTH" -gt 0 ] || { SWIDTH=1024 SHEIGHT=800 SX=0 SY=0; fail "the game setup dialog went away"; }
    convert "$out/setup-screen.png" -crop "${SWIDTH}x${SHEIGHT}+$SX+$SY" +repage "$out/setup.png"
    # Drawn: a light dialog face with dark caption texts on it (the labels, the Chinese buttons).
    dark=$(convert "$out/setup.png" -colorspace Gray -threshold 40% -negate -format '%[fx:round(mean*w*h)]' info:)
    [ "$dark" -gt 300 ] || { fail "the game setup dialog shows no text ($dark dark pixels)"; cp "$out/setup.png" "$out/failed-setup.png"; }
    echo "game setup dialog: ${SWIDTH}x${SHEIGHT}, $dark dark pixels"
  fi
fi

echo "=== second instance"
# A second start finds the first and ends at once.
if timeout 120 bash "$run" "$prefix" "$game/launcher.exe" >/dev/null 2>&1; then :; else fail "second instance did not end by itself"; fi
[ -n "$(visible_window)" ] || fail "the first launcher went away"
bash "$run" "$prefix" --stop
kill $first 2>/dev/null; wait $first 2>/dev/null

echo "=== hidden start by the log-on starter, brought to the screen by a second start"
kickstart=$(dirname "$launcher")/kickstartS.exe
hidden=""
tray_window() { xdotool search --onlyvisible --name '^Wine System Tray$' 2>/dev/null | head -n1; }
start_hidden() {
  [ -z "$(tray_window)" ] || fail "a tray window is there before the hidden start"
  if [ -f "$kickstart" ]; then
    # The log-on entry's program: it starts "..\launcher.exe -s" and ends at once with status 0,
    # whatever its arguments.
    cp "$kickstart" "$game/launcher/kickstartS.exe"
    timeout 60 bash "$run" "$prefix" "$game/launcher/kickstartS.exe" --any argument >/dev/null 2>&1 ||
      fail "kickstartS.exe did not end with status 0"
  else
    bash "$run" "$prefix" "$game/launcher.exe" -s >/dev/null 2>&1 &
    hidden=$!
  fi
  # The hidden launcher's only sign on the screen: its icon in the system tray (Wine shows a tray
  # window of its own when there is no task bar).
  tray=""
  for _ in $(seq 1 150); do
    tray=$(tray_window)
    [ -n "$tray" ] && break
    sleep 0.1
  done
  [ -n "$tray" ] || fail "the hidden launcher put no icon in the system tray"
  sleep 1  # a head start, so that the second start finds its windows
}
start_hidden
shown=""
for attempt in $(seq 1 10); do
  [ -z "$(visible_window)" ] || { fail "a hidden start showed a window"; break; }
  # A second start ends at once when it finds the first one's guard. One that came too early
  # (before the first held the guard) would become a launcher itself: everything is stopped and
  # the pair started again.
  if timeout 30 bash "$run" "$prefix" "$game/launcher.exe" >/dev/null 2>&1; then
    # The first one's windows may not have existed yet when the guard did: then nothing was
    # activated, and the next round starts a second one again.
    for _ in $(seq 1 50); do shown=$(visible_window); [ -n "$shown" ] && break; sleep 0.1; done
    [ -n "$shown" ] && break
  else
    bash "$run" "$prefix" --stop
    [ -z "$hidden" ] || { kill $hidden 2>/dev/null; wait $hidden 2>/dev/null; }
    start_hidden
  fi
done
if [ -n "$shown" ]; then import -window root "$out/activated.png" 2>/dev/null; else fail "the hidden launcher was not activated"; fi
bash "$run" "$prefix" --stop
[ -z "$hidden" ] || { kill $hidden 2>/dev/null; wait $hidden 2>/dev/null; }

if [ $failures -eq 0 ]; then echo "gui: all passed"; exit 0; fi
echo "gui: $failures failed (screenshots in $out)"
exit 1
