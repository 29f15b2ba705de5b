#!/usr/bin/env bash
# launcher.exe installs a small game from an empty folder with its window, against nginx serving a
# package server's tree made by cpktool, on a display and in a Wine prefix of its own:
#   streaming-run.sh OUTDIR LAUNCHER_EXE CPKTOOL_EXE MUTEX_PROBE_EXE ARTWORK_DIR
#
# 1. A first run (the player never entered the game): the hand-over shows intro page 1 and the
#    intro button; the background download shows its percentage and fills the stage bar; the
#    first pop-up is the one of the percent that allows playing (kind 1) or, when a pass never saw
#    that percent, the one of the enter-game prompt (kind 4), and none comes before the hand-over; "Orin_Client_VPackage" is held meanwhile, as another process sees it. The player
#    enters the game early with the pop-up's enter button: the launcher closes and records the entry.
# 2. A second run goes on to the end: the streaming decorations without an intro (no longer a
#    first run), the pop-up of 100 % (kind 3) as the bars fill, no prompt's, the guard still held
#    until the player quits; released afterwards.
# 3. Every package then equals the served one byte for byte, and the plain files the release's;
#    a third run on the complete installation holds no guard while its window is up.
# Pop-ups are told apart by their pictures, controls by their bitmaps (ARTWORK_DIR); screenshots
# stay in OUTDIR (those of a failed check are named so). Exit status 0 when all passed.
set -u -o pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
out=$1 launcher=$2 cpktool_exe=$3 probe=$4 artwork=$5
. "$here/scripts/demo/lib.sh"
failures=0
fail() { echo "FAILED: $*"; failures=$((failures + 1)); }
mkdir -p "$out"
rm -rf "$out"/*.png "$out/src" "$out/release" "$out/www" "$out/game" "$out/nginx" "$out/check"

# Always a display of its own, whatever the caller's; large enough that the pop-ups in its corner
# leave the window's buttons free.
unset DISPLAY
demo_wine_start "$out/wineprefix" "$launcher" 1600x1200 || { echo "no display or prefix"; exit 1; }
echo "${DISPLAY#:}" > "$out/display"
cleanup() { demo_wine_stop; demo_stop_server "$out/nginx"; }
trap cleanup EXIT
winpath() { printf 'Z:%s' "$(printf '%s' "$1" | tr / '\\')"; }
cpk() { bash "$here/cmake/wine-run.sh" "$wine_prefix" "$cpktool_exe" "$@" >"$out/cpktool.log" 2>&1 || { cat "$out/cpktool.log"; return 1; }; }
guard_held() { bash "$here/cmake/wine-run.sh" "$wine_prefix" "$probe" Orin_Client_VPackage >/dev/null; }

# --- a small release and its package server ---------------------------------------------------------
# The first map is the largest part, so that it is still arriving when the player enters the game
# (at 30 % at the latest) and completes during the second run: that run's fetcher then learns of it
# and allows the pop-ups of 44 and 100 % (a map with nothing left to fetch may pass unnoticed).
python3 "$here/scripts/demo/sample.py" release "$out/src" --scale 0.3 --first-map 5
mkdir -p "$out/release/data/map" "$out/www"
cp -r "$out/src/files/." "$out/release/"
for p in system animation model; do
  cpk create "$(winpath "$out/release/data/$p.cpk")" "$(winpath "$out/src/$p")" || exit 1
done
for m in s01 s02 s03; do
  cpk create "$(winpath "$out/release/data/map/$m.cpk")" "$(winpath "$out/src/map_$m")" || exit 1
done
cpk serve-tree "$(winpath "$out/release")" "$(winpath "$out/www")" --version 1.0 --client client/client.cpk || exit 1
printf '[version]\r\nlatest_launch=1.0\r\nlatest_game=1.0\r\n[advertise]\r\npopad=0\r\n' > "$out/www/patchinfo.ini"
printf '<servers>\r\n  <server name="Sample" address="127.0.0.1"/>\r\n</servers>\r\n' > "$out/www/serverinfo.xml"
# Large enough that the packages' local parts (headers and tables, present from the start) stay
# below the first percent that allows playing; served at a pace that the window's passes (every
# 50 ms) follow closely (eight connections share the packages; they arrive in runs of up to
# 300 KB).
demo_start_server "$out/nginx" "$out/www" "location /1.0/ { limit_rate 32k; }" || { echo "nginx did not start"; exit 1; }

game=$out/game
mkdir -p "$game/launcher"
cp "$launcher" "$game/launcher.exe"
cp "$here/scripts/demo/launcher_table.xml" "$game/launcher/"
printf '[Launcher]\r\nPatchInfo=%s/patchinfo.ini\r\nServerInfo=%s/serverinfo.xml\r\nNewLauncher=%s/l.exe\r\nURL=about:blank\r\nGameExe=bin\\game.exe\r\nGameConfig=config\\ClientCfg.xml\r\nLocalLauncher=1.0\r\nLocalGame=1.0\r\nVPackage=1\r\nVPackageUrl=127.0.0.1\r\nVPackagePort=%s\r\nVPackageVersion=1.0\r\nVPKClient=client/client.cpk\r\nVSpeed=100000\r\n' \
  "$base" "$base" "$base" "$port" > "$game/launcher/launcher.ini"
settings=$game/launcher/launcher.ini
title="Sample Game Launcher"

# --- reading the screen -----------------------------------------------------------------------------
# The window's layout in client pixels of the dialog: the controls shown on the hand-over and their
# bitmaps, the status line, the stage bar (a full one reads 2940 bright pixels over 420 x 12).
shot() { demo_shot "$out/now.png"; }
in_window() { demo_bright "$out/now.png" "$1x$2+$((X + $3))+$((Y + $4))"; }
# shows BITMAP LEFT TOP: the control's bitmap is on screen at its place (a few stray pixels allowed).
shows() {
  local size
  size=$(identify -format '%wx%h' "$artwork/$1.bmp") || return 1
  [ "$(demo_differing "$out/now.png" "$size+$((X + $2))+$((Y + $3))" "$artwork/$1.bmp")" -le 10 ]
}
# popup_kind: the kind (1 to 4) of the topmost pop-up on screen by its second picture; status 1
# when there is none or it is still fading in.
popup_kind() {
  local at kind picture differing
  at=$(demo_window_sized 340 188) || return 1
  eval "$(echo "$at" | sed 's/^/P/')"
  for kind in 1 2 3 4; do
    picture=$(echo "183 189 190 192" | cut -d' ' -f$kind)
    [ "$(demo_differing "$out/now.png" "210x89+$((PX + 117))+$((PY + 46))" "$artwork/$picture.bmp")" -le 50 ] &&
      { echo "$kind"; return 0; }
  done
  return 1  # none of the pictures (yet: a pop-up fades in)
}
keep() { cp "$out/now.png" "$out/$1.png"; }
window() { demo_window_at "$title"; }
wait_until_closed() {
  local _
  for _ in $(seq 1 300); do [ -z "$(window || true)" ] && return 0; sleep 0.1; done
  return 1
}

echo "=== first run: from the empty folder to playable"
demo_wine_run "$game/launcher.exe"
first=$wine_pid
handover=0 progress=0 kinds="" held_seen=0 early_popup=0 entered=0
# seen_popup NAME: the kind of the pop-up on screen now goes to `kind` (empty for none) and, the
# first time, to the list `kinds` and the screenshot NAME-KIND.
seen_popup() {
  kind=$(popup_kind || true)
  [ -z "$kind" ] || case " $kinds " in *" $kind "*) ;; *) kinds="$kinds $kind"; keep "$1-$kind" ;; esac
}
deadline=$((SECONDS + 120))
while [ $SECONDS -lt $deadline ]; do
  if geometry=$(window) && [ -n "$geometry" ]; then
    eval "$geometry"
    shot
    # The hand-over: intro page 1 drawn at its place beside the dialog, and the intro button.
    if page=$(demo_window_sized 430 500) && shows 168 734 308; then
      eval "$(echo "$page" | sed 's/^/I/')"
      [ "$IX" -eq $((X + 27)) ] && [ "$IY" -eq $((Y + 250)) ] || fail "intro page 1 at $IX,$IY, not at $((X + 27)),$((Y + 250))"
      # Its picture drawn (the still one: Wine has no Flash control; the margin is transparent).
      if [ "$(demo_differing "$out/now.png" "330x400+$((IX + 50))+$((IY + 50))" "$artwork/intro1.png" +50+50)" -le 500 ]; then
        handover=1; keep stream-handover; seen_popup stream-popup; break; fi
    fi
    seen_popup stream-popup
    [ -z "$kind" ] || early_popup=1
  fi
  sleep 0.2
done
[ $handover = 1 ] || { fail "no hand-over: intro page 1 and the intro button never shown"; keep failed-handover; }
[ $early_popup = 0 ] || fail "a pop-up came before the hand-over"
# The player skips the intro with the next-page button, page by page.
for _ in $(seq 1 20); do
  demo_window_sized 430 500 >/dev/null || demo_window_sized 900 500 >/dev/null ||
    demo_window_sized 730 500 >/dev/null || demo_window_sized 400 400 >/dev/null || break
  xdotool mousemove $((X + 697)) $((Y + 731)) click 1
  sleep 0.3
done
deadline=$((SECONDS + 120))
while [ $handover = 1 ] && [ $SECONDS -lt $deadline ]; do
  shot
  seen_popup stream-popup
  # The percentage in the status line and a partly filled stage bar, while the guard is held.
  if [ $progress = 0 ]; then
    stage=$(in_window 420 12 140 626)
    if [ "$stage" -gt 50 ] && [ "$stage" -lt 2900 ] && [ "$(in_window 280 21 83 558)" -gt 40 ]; then
      if guard_held; then held_seen=1; fi
      progress=1; keep stream-progress
    fi
  fi
  # Playable: the first pop-up has come; the player enters the game with its enter button.
  if [ $progress = 1 ] && [ -n "$kinds" ]; then
    unlocked=$(in_window 120 30 589 606)
    if [ -n "$kind" ] && at=$(demo_window_sized 340 188); then
      eval "$(echo "$at" | sed 's/^/P/')"
      xdotool mousemove $((PX + 267)) $((PY + 158)) click 1
      entered=1
    fi
    break
  fi
  sleep 0.2
done
[ $progress = 1 ] || fail "no percentage and partly filled stage bar during the download"
[ $held_seen = 1 ] || fail "Orin_Client_VPackage was not held during the download"
# The first pop-up of a first run: kind 1 when a pass saw the percentage between the one that
# allows playing and 15; when the download went past it between two passes (its runs arrive in
# pieces of up to 300 KB, a few percent of this release), kind 4 of the enter-game prompt at 30 %,
# at once (no pop-up came in the last minute). The game may be started either way.
case "$kinds" in " 1"|" 4") ;; *) fail "the pop-ups of the first run up to playable were [$kinds ], not [ 1 ] or [ 4 ]" ;; esac
[ "${unlocked:-0}" -gt 1500 ] || fail "the start button was not unlocked with the first pop-up"
[ $entered = 1 ] || xdotool mousemove $((X + 648)) $((Y + 622)) click 1  # the start button instead
wait_until_closed || fail "entering the game did not close the launcher"
grep -q '^EnteredGame=1' "$settings" || fail "the entry into the game was not recorded"
grep -q '^VPackageFinished=0' "$settings" || fail "the first run did not save an unfinished streaming state"
wait "$first" 2>/dev/null
if guard_held; then fail "Orin_Client_VPackage still held after the launcher closed"; fi

echo "=== second run: the rest arrives"
demo_wine_run "$game/launcher.exe"
second=$wine_pid
decorations=0 full=0 kinds="" held_full=0
deadline=$((SECONDS + 180))
while [ $SECONDS -lt $deadline ]; do
  geometry=$(window || true)
  if [ -n "$geometry" ]; then
    eval "$geometry"
    shot
    seen_popup stream-complete-popup
    if [ $decorations = 0 ] && shows 161 193 642 && shows 162 320 642 && shows 170 551 642 && shows 163 134 656 &&
       shows 168 734 308; then
      decorations=1; keep stream-decorations
      demo_window_sized 430 500 >/dev/null && fail "an intro page on a later run's hand-over"
    fi
    if [ $full = 0 ] && [ "$(in_window 420 12 140 626)" -ge 2900 ] && [ "$(in_window 420 12 140 597)" -ge 2900 ]; then
      full=1
      if guard_held; then held_full=1; fi
    fi
    # The end: the pop-up of 100 % has come and gone (closed by the player).
    if [ $full = 1 ] && [ -n "$kind" ] && at=$(demo_window_sized 340 188); then
      eval "$(echo "$at" | sed 's/^/P/')"
      xdotool mousemove $((PX + 321)) $((PY + 11)) click 1
    fi
    [ $full = 1 ] && [ -n "$kinds" ] && [ -z "$kind" ] && { keep stream-complete; break; }
  fi
  sleep 0.2
done
[ $decorations = 1 ] || fail "the streaming decorations and the intro button were not shown"
[ $full = 1 ] || { fail "the bars never became full"; keep failed-complete; }
# Each run has its own pop-ups: from where the first run left off the percentage may still be at
# the one that allows playing (kind 1), passes 44 (kind 2, when a pass sees exactly 44) and ends
# at 100 (kind 3, always); never the prompt's (the player has entered the game).
case "$kinds" in " 3"|" 1 3"|" 2 3"|" 1 2 3") ;; *) fail "the pop-ups of the second run were [$kinds ], not [ 1 2 3 ] or a part of it ending with 3" ;; esac
[ $held_full = 1 ] || fail "Orin_Client_VPackage was not held until the player quit"
if geometry=$(window) && [ -n "$geometry" ]; then
  eval "$geometry"
  xdotool mousemove $((X + 745)) $((Y + 270)) click 1
fi
wait_until_closed || fail "the quit button did not close the launcher"
wait "$second" 2>/dev/null
if guard_held; then fail "Orin_Client_VPackage still held after the complete installation closed"; fi
grep -q '^VPackageFinished=1' "$settings" || fail "the streaming state was not saved as finished"

echo "=== the installation equals the release"
# Item by item against the served packages (the system package carries the resource lists too).
rm -rf "$out/check" && mkdir -p "$out/check"
for pkg in data/system.cpk data/animation.cpk data/model.cpk data/map/s01.cpk data/map/s02.cpk data/map/s03.cpk; do
  cpk extract "$(winpath "$out/www/1.0/$pkg")" "$(winpath "$out/check/expected/$pkg")" &&
    cpk extract "$(winpath "$game/$pkg")" "$(winpath "$out/check/actual/$pkg")" &&
    diff -r "$out/check/expected/$pkg" "$out/check/actual/$pkg" >/dev/null || fail "$pkg differs from the served package"
  [ -e "$game/$pkg.tb" ] && fail "$pkg still has its table file"
done
# The game configuration holds the first run's defaults now.
diff -r --exclude=data --exclude=launcher --exclude=launcher.exe --exclude=config "$out/release" "$game" >/dev/null ||
  fail "the plain files differ from the release's"

echo "=== third run: a complete installation takes no guard"
demo_wine_run "$game/launcher.exe"
third=$wine_pid
shown=0
deadline=$((SECONDS + 60))
while [ $SECONDS -lt $deadline ]; do
  if geometry=$(window) && [ -n "$geometry" ]; then
    eval "$geometry"
    shot
    # Up to date: both bars full.
    if [ "$(in_window 420 12 140 626)" -ge 2900 ] && [ "$(in_window 420 12 140 597)" -ge 2900 ]; then shown=1; break; fi
  fi
  sleep 0.2
done
[ $shown = 1 ] || fail "the complete installation's run did not end up to date"
if guard_held; then fail "Orin_Client_VPackage held by the run of a complete installation"; fi
bash "$here/cmake/wine-run.sh" "$wine_prefix" --stop
wait "$third" 2>/dev/null
rm -f "$out/now.png"

if [ $failures -eq 0 ]; then echo "gui streaming: all passed"; exit 0; fi
echo "gui streaming: $failures failed (screenshots in $out)"
exit 1
