#!/usr/bin/env bash
# The streaming variant of the main job (scripts/demo.sh --streaming, or with --wine the window):
#  1. builds cpktool and the console launcher (with --wine also launcher.exe);
#  2. makes a sample release (game program, configuration, system/animation/model packages and
#     three map packages) and the package server's tree for it with `cpktool serve-tree`;
#  3. serves the update server and the package server with nginx on 127.0.0.1;
#  4. an empty game folder (nothing but launcher/launcher.ini and the string table) becomes a
#     playable installation with `launcher-cli` (the minimal client, the virtual packages, and the
#     first map), and then a complete one with `launcher-cli --wait-complete`;
#     with --wine, launcher.exe does it with its window under Wine (on $DISPLAY, or inside an Xvfb
#     of its own when no display is set), at a pace the eye can follow: the player watches the
#     client arrive, the intro page and the first pop-up of the hand-over, skips the intro, enters
#     the game early with the pop-up's button (the launcher closes and records the entry), and
#     starts the launcher again, which brings in the rest; screenshots go to <demo>/screenshots:
#     start.png (the client arriving), intro.png (intro page 1), popup.png (the first pop-up:
#     the one of the percent that allows playing, or the one of the prompt when the download got
#     past 15 % before the first look), streaming.png (stage and progress, the game startable),
#     complete-popup.png (the pop-up at 100 %), complete.png (the end, the game up to date);
#  5. checks every package item by item and every plain file against the release.
#
# Inside every package the items lie under "data\" (data\model\..., data\map\s01\...), which
# is where the fetch workers and the resource lists look for them.
#
# Environment: LAUNCHER_BUILD_DIR (default: build), DEMO_DIR (default: <build>/demo-streaming).
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
mode=native
for arg in "$@"; do
  case $arg in
    --wine) mode=wine ;;
    *) echo "usage: scripts/demo/streaming.sh [--wine]" >&2; exit 2 ;;
  esac
done
build=${LAUNCHER_BUILD_DIR:-$here/build}
demo=${DEMO_DIR:-$build/demo-streaming}
. "$here/scripts/demo/lib.sh"
say() { demo_say "$@"; }

bash "$here/scripts/setup.sh" "$build/deps" >/dev/null

# --- 1. build -------------------------------------------------------------------------------------
say "building cpktool and the console launcher"
demo_build_native "$build"
if [ "$mode" = wine ]; then
  say "building launcher.exe"
  demo_build_launcher_exe "$build" || { echo "cannot build launcher.exe (run scripts/setup.sh first)" >&2; exit 1; }
fi

# --- 2. the release and the package server's tree ---------------------------------------------------
say "making the sample release and the package server's tree in $demo"
rm -rf "$demo"
mkdir -p "$demo/src" "$demo/release/data/map" "$demo/www"
python3 "$here/scripts/demo/sample.py" release "$demo/src"
cp -r "$demo/src/files/." "$demo/release/"
for p in system animation model; do "$cpktool" create "$demo/release/data/$p.cpk" "$demo/src/$p" >/dev/null; done
for m in s01 s02 s03; do "$cpktool" create "$demo/release/data/map/$m.cpk" "$demo/src/map_$m" >/dev/null; done
"$cpktool" serve-tree "$demo/release" "$demo/www" --version 1.0 --client client/client.cpk
printf '[version]\r\nlatest_launch=1.0\r\nlatest_game=1.0\r\n[advertise]\r\npopad=0\r\n' > "$demo/www/patchinfo.ini"
printf '<servers>\r\n  <server name="Sample" address="127.0.0.1"/>\r\n</servers>\r\n' > "$demo/www/serverinfo.xml"
chmod -R a+rX "$demo/www"

# --- 3. the servers ---------------------------------------------------------------------------------
# A visible pace for the background download: per connection (eight workers share it out); under
# Wine the launcher's own speed limit (VSpeed, KiB/s) sets a slower one, so that the window's
# progress and pop-ups can be seen.
stop_nginx() { demo_stop_server "$demo/nginx"; }
trap stop_nginx EXIT
demo_start_server "$demo/nginx" "$demo/www" "location /1.0/ { limit_rate 1m; }" \
  || { echo "the server did not start" >&2; exit 1; }
say "update and package server on $base"
(cd "$demo/www" && find . -maxdepth 3 -type f | sort | sed 's/^\./  /')

# --- 4. an empty folder becomes playable, then complete ---------------------------------------------
game=$demo/game
mkdir -p "$game/launcher"
cp "$here/scripts/demo/launcher_table.xml" "$game/launcher/"
speed=100000
[ "$mode" = wine ] && speed=400
cat > "$game/launcher/launcher.ini" <<INI
[Launcher]
PatchInfo=$base/patchinfo.ini
ServerInfo=$base/serverinfo.xml
NewLauncher=$base/launcher/launcher.exe
URL=about:blank
GameExe=bin\\game.exe
GameConfig=config\\ClientCfg.xml
LocalLauncher=1.0
LocalGame=1.0
VPackage=1
VPackageUrl=127.0.0.1
VPackagePort=$port
VPackageVersion=1.0
VPKClient=client/client.cpk
VSpeed=$speed
[Config]
Distribution=demo
INI
say "the game folder holds nothing but its settings:"
(cd "$game" && find . -type f | sort | sed 's/^\./  /')
if [ "$mode" = native ]; then
  say "launcher-cli: from the empty folder to a playable installation"
  "$cli" --root "$game"
  say "launcher-cli --wait-complete: the rest arrives"
  "$cli" --root "$game" --wait-complete
else
  . "$here/scripts/demo/streaming-window.sh"
fi

# --- 5. the result ----------------------------------------------------------------------------------
say "checking the installation against the release"
check=$demo/check
rm -rf "$check" && mkdir -p "$check/expected" "$check/actual"
result=0
for pkg in data/system.cpk data/animation.cpk data/model.cpk data/map/s01.cpk data/map/s02.cpk data/map/s03.cpk; do
  # The package server adds the resource lists to the system package.
  demo_check_package "$demo/release/$pkg" "$game/$pkg" "$pkg" -x reslist || result=1
  [ -e "$game/$pkg.tb" ] && { echo "  $pkg still has its table file"; result=1; }
done
# launcher.exe also writes the game configuration's first-run defaults (with the screen's size).
plain_exclude=()
[ "$mode" = wine ] && plain_exclude=(--exclude=config --exclude=launcher.exe)
if diff -r --exclude=data --exclude=launcher "${plain_exclude[@]}" "$demo/release" "$game" >/dev/null; then
  echo "  plain files equal"
else
  echo "  plain files differ"; result=1
fi
echo "  VPackageFinished=$(sed -n 's/^VPackageFinished=//p' "$game/launcher/launcher.ini" | tr -d '\r')"
grep -q '^VPackageFinished=1' "$game/launcher/launcher.ini" || result=1
[ "${window_status:-0}" = 0 ] || result=1
if [ $result -ne 0 ]; then
  say "the streaming demo did not end with a complete installation"
  exit 1
fi
say "the empty folder became a playable installation, then a complete one equal to the release"
