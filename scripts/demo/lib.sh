# Sourced by scripts/demo.sh, scripts/demo/streaming.sh and the streaming window test: building
# the programs, serving a folder with nginx, running launcher.exe with a window under Wine and
# reading its screen, and comparing an installation's packages with the publisher's.
# Expects `here` (the repository) to be set.

demo_say() { printf '\n== %s\n' "$*"; }

# demo_build_native BUILD: cpktool and launcher-cli in BUILD/demo-native; sets `cpktool` and `cli`.
demo_build_native() {
  cmake -S "$here" -B "$1/demo-native" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null &&
    ninja -C "$1/demo-native" cpktool launcher-cli >/dev/null || return 1
  cpktool=$1/demo-native/cpktool
  cli=$1/demo-native/launcher-cli
}

# demo_build_launcher_exe BUILD: launcher.exe in BUILD/demo-win32; sets `win32_build`. The shipped
# launcher is 32-bit; where this machine cannot run 32-bit Wine, the 64-bit build of the same
# sources stands in for it. Status 1 when it cannot be built.
demo_build_launcher_exe() {
  local toolchain=$here/cmake/mingw-x86_64.cmake
  /usr/lib/wine/wine --version >/dev/null 2>&1 && toolchain=$here/cmake/mingw-i686.cmake
  win32_build=$1/demo-win32
  cmake -S "$here" -B "$win32_build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DLAUNCHER_DEPS_DIR="$1/deps" >/dev/null 2>&1 &&
    ninja -C "$win32_build" launcher >/dev/null 2>&1
}

# demo_start_server DIR ROOT [LOCATIONS]: nginx on 127.0.0.1 serving the folder ROOT (the test
# fixtures' server, tests/support/nginx.sh), with its prefix (configuration, logs, process id) in
# DIR and LOCATIONS (nginx location blocks, e.g. a rate limit) in its server block; sets `port` and
# `base`. The port is chosen by binding it, and the start fails at once, with the server's answer
# and its error log, when the server cannot serve the folder (a server that refuses its own files
# would otherwise leave the launcher "Connecting..." for ever).
demo_start_server() {
  . "$here/tests/support/nginx.sh"
  chmod -R a+rX "$2"
  nginx_start "$1" "$2" 64 "access_log $1/logs/access.log;" "${3:-}" >/dev/null || return 1
  port=$(cat "$1/port")
  base=http://127.0.0.1:$port
}

# demo_stop_server DIR
demo_stop_server() {
  . "$here/tests/support/nginx.sh"
  nginx_stop "$1"
}

# --- launcher.exe under Wine, with its window -------------------------------------------------------
# demo_wine_start PREFIX PROGRAM [WIDTHxHEIGHT]: the window goes to the caller's display
# ($DISPLAY), or, without one, to an Xvfb of its own of that size (1024 x 800 unless given; its
# process id in `xvfb`); the Wine prefix PREFIX is made for
# PROGRAM's kind (32- or 64-bit), with the CJK face the launcher's Chinese texts need. Sets
# `wine_prefix`.
demo_wine_start() {
  wine_prefix=$1
  xvfb=""
  local wm_switch=""
  . "$here/scripts/xvfb.sh"
  if [ -z "${DISPLAY:-}" ]; then
    start_xvfb "${3:-}" || { echo "Xvfb did not start" >&2; return 1; }
    wm_switch=--no-window-manager
  fi
  # Wine processes left from an earlier run would still draw on that run's display.
  bash "$here/cmake/wine-run.sh" "$wine_prefix" --stop || true
  WINEARCH=$(bash "$here/cmake/wine-run.sh" --arch "$2") && export WINEARCH || return 1
  bash "$here/scripts/wine-prefix-setup.sh" "$wine_prefix" $wm_switch
}

# demo_wine_stop: every Wine process of the prefix, and the Xvfb of demo_wine_start.
demo_wine_stop() {
  bash "$here/cmake/wine-run.sh" "$wine_prefix" --stop || true
  if [ -n "${xvfb:-}" ]; then kill "$xvfb" 2>/dev/null; wait "$xvfb" 2>/dev/null; xvfb=""; fi
  return 0
}

# demo_wine_run PROGRAM [ARGS...]: starts PROGRAM in the prefix, in the background (its process id
# in `wine_pid`).
demo_wine_run() {
  bash "$here/cmake/wine-run.sh" "$wine_prefix" "$@" >/dev/null 2>&1 &
  wine_pid=$!
}

# demo_window_at TITLE: prints X= Y= of the visible window of that title, or nothing.
demo_window_at() {
  local w
  w=$(xdotool search --onlyvisible --name "^$1\$" 2>/dev/null | head -n1)
  [ -n "$w" ] && xdotool getwindowgeometry --shell "$w" 2>/dev/null | grep -E '^[XY]='
}

# demo_window_sized WIDTH HEIGHT: prints X= Y= of a visible window of that size, or nothing (the
# launcher's pop-ups and intro pages have no title; their sizes are their own).
demo_window_sized() {
  local w geometry
  for w in $(xdotool search --onlyvisible --name '' 2>/dev/null); do
    geometry=$(xdotool getwindowgeometry --shell "$w" 2>/dev/null) || continue
    if printf '%s\n' "$geometry" | grep -qx "WIDTH=$1" && printf '%s\n' "$geometry" | grep -qx "HEIGHT=$2"; then
      printf '%s\n' "$geometry" | grep -E '^[XY]='
      return 0
    fi
  done
  return 1
}

# demo_bright IMAGE GEOMETRY: the number of pixels brighter than 60% inside GEOMETRY.
demo_bright() {
  convert "$1" -crop "$2" +repage -colorspace Gray -threshold 60% -format '%[fx:round(mean*w*h)]' info:
}

# demo_differing SHOT WxH+X+Y PICTURE [+PX+PY]: how many pixels of the rectangle WxH at X,Y of
# the screenshot SHOT differ (beyond 10 % in colour) from those of the same size at PX,PY (default
# 0,0) of the image PICTURE.
demo_differing() {
  local size=${2%%+*} tmp
  tmp=$(mktemp -d)
  convert "$1" -crop "$2" +repage "$tmp/shown.png" &&
    convert "$3" -crop "$size${4:-+0+0}" +repage "$tmp/expected.png" &&
    compare -metric AE -fuzz 10% "$tmp/shown.png" "$tmp/expected.png" null: 2>&1 | sed 's/[^0-9].*//'
  rm -rf "$tmp"
}

# demo_shot FILE: the whole screen (Wine's tray window moved out of the way first).
demo_shot() { tray_aside; import -window root "$1" 2>/dev/null; }

# --- the result -------------------------------------------------------------------------------------
# demo_check_package EXPECTED ACTUAL NAME [DIFF OPTIONS...]: extracts both packages under
# $check, verifies ACTUAL and compares the items; prints the outcome; status 1 when they differ.
demo_check_package() {
  local expected=$1 actual=$2 name=$3
  shift 3
  rm -rf "$check/expected/$name" "$check/actual/$name"
  "$cpktool" extract "$expected" "$check/expected/$name" >/dev/null
  if [ -f "$actual" ]; then
    "$cpktool" extract "$actual" "$check/actual/$name" >/dev/null
    "$cpktool" verify "$actual" >/dev/null || { echo "  $name does not verify"; return 1; }
  fi
  if diff -r "$@" "$check/expected/$name" "$check/actual/$name" >/dev/null 2>&1; then
    echo "  $name: $(find "$check/expected/$name" -type f | wc -l) items equal"
  else
    echo "  $name differs"
    return 1
  fi
}
