#!/usr/bin/env bash
# How long launcher.exe takes under Wine from its start to the first paint of its main window,
# over several starts in a prefix and on a display of this script's own (run by hand):
#
#   bash bench/window_start.sh [LAUNCHER_EXE] [STARTS]
#
# LAUNCHER_EXE defaults to the first of build/win32, build/win64 and build/demo-win32 that holds a
# launcher.exe; STARTS defaults to 6. The launcher finds its update server down (nothing is
# downloaded) and is closed with its own quit button after each start.
#
# The program notes the moment of its first paint itself: with LAUNCHER_FIRST_PAINT_FILE set it
# writes the process's creation time and the time its main dialog was first painted into that
# file. Printed for each start:
#   from start  the wall time from starting Wine's loader to the first paint: what a player waits;
#   in process  from the creation of the Windows process to the first paint: the launcher's part.
# The first start is cold (Wine's server and its services start too); the median is taken over the
# warm starts that follow.
set -u
here=$(cd "$(dirname "$0")/.." && pwd)
build=${LAUNCHER_BUILD_DIR:-$here/build}
launcher=${1:-}
starts=${2:-6}
if [ -z "$launcher" ]; then
  for dir in win32 win64 demo-win32; do
    if [ -f "$build/$dir/launcher.exe" ]; then launcher=$build/$dir/launcher.exe; break; fi
  done
fi
if [ -z "$launcher" ] || [ ! -f "$launcher" ]; then
  echo "no launcher.exe: build the win32 (or win64) configuration first, or name one" >&2
  exit 2
fi
out=$build/bench-window
prefix=$out/wineprefix
run=$here/cmake/wine-run.sh
mkdir -p "$out"

. "$here/scripts/xvfb.sh"
start_xvfb || { echo "Xvfb did not start" >&2; exit 1; }
cleanup() {
  bash "$run" "$prefix" --stop
  [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null
}
trap cleanup EXIT
bash "$run" "$prefix" --stop
bash "$here/scripts/wine-prefix-setup.sh" "$prefix" --no-window-manager

game=$out/game
rm -rf "$game" && mkdir -p "$game/launcher"
cp "$launcher" "$game/launcher.exe"
cp "$here/scripts/demo/launcher_table.xml" "$game/launcher/"
printf '[Launcher]\r\nPatchInfo=http://127.0.0.1:9/patchinfo.ini\r\nServerInfo=http://127.0.0.1:9/s.xml\r\nNewLauncher=http://127.0.0.1:9/l.exe\r\nURL=about:blank\r\nGameExe=bin\\game.exe\r\nLocalLauncher=1.0\r\nLocalGame=1.0\r\n' \
  > "$game/launcher/launcher.ini"
title=$(sed -n 's/.*name="AppName" value="\([^"]*\)".*/\1/p' "$game/launcher/launcher_table.xml")
stamp=$out/first-paint.txt
export LAUNCHER_FIRST_PAINT_FILE="Z:$(echo "$stamp" | tr / '\\')"

# Every Wine process is ended, so that the first start is a cold one.
bash "$run" "$prefix" --stop
echo "launcher: $launcher"
echo "display $DISPLAY, prefix $prefix"
warm=()
for i in $(seq 1 "$starts"); do
  rm -f "$stamp"
  started=$(date +%s%3N)
  bash "$run" "$prefix" "$game/launcher.exe" >/dev/null 2>&1 &
  pid=$!
  for _ in $(seq 1 1200); do
    [ -s "$stamp" ] && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  if [ ! -s "$stamp" ]; then
    echo "start $i: no first paint noted" >&2
    exit 1
  fi
  created=$(sed -n 's/.*created=\([0-9]*\).*/\1/p' "$stamp")
  painted=$(sed -n 's/.*painted=\([0-9]*\).*/\1/p' "$stamp")
  kind=warm
  [ "$i" = 1 ] && kind=cold
  printf 'start %d (%s): from start %5d ms, in process %5d ms\n' "$i" "$kind" \
    $((painted - started)) $((painted - created))
  [ "$i" = 1 ] || warm+=($((painted - started)))
  # The launcher's own quit button closes it.
  window=$(xdotool search --onlyvisible --name "^$title\$" 2>/dev/null | head -n1 || true)
  if [ -n "$window" ]; then
    eval "$(xdotool getwindowgeometry --shell "$window" 2>/dev/null | grep -E '^[XY]=')"
    xdotool mousemove $((X + 745)) $((Y + 270)) click 1
  fi
  for _ in $(seq 1 300); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  if kill -0 "$pid" 2>/dev/null; then
    echo "start $i: the launcher did not close" >&2
    exit 1
  fi
done
if [ ${#warm[@]} -gt 0 ]; then
  median=$(printf '%s\n' "${warm[@]}" | sort -n | awk '{v[NR]=$1} END {print (NR % 2) ? v[(NR+1)/2] : int((v[NR/2]+v[NR/2+1])/2)}')
  echo "median of ${#warm[@]} warm starts, start to first paint: $median ms"
fi
