#!/usr/bin/env bash
# The main job, end to end on this machine:
#  1. builds cpktool and the launcher (console launcher natively; launcher.exe for win32);
#  2. makes a sample game in four versions (1.0, 1.1, 1.2, 2.0) as installation folders with
#     cpktool-made packages, the chain of three patches between them (cpktool patch), the patch
#     information document with their MD5 and SHA-256 digests, signed with a publisher key made
#     for the demo (cpktool keygen, cpktool sign; the installation trusts its public key), the
#     server list and a newer launcher signed with a demo code-signing certificate;
#  3. serves that update server tree with nginx on 127.0.0.1;
#  4. brings a version 1.0 installation up to date with the launcher, showing its progress, and
#     checks the result item by item and file by file against version 2.0.
#
#   scripts/demo.sh           the console launcher (launcher-cli) natively; it reports the newer
#                             launcher and goes on with the patches
#   scripts/demo.sh --streaming
#                             a streaming installation instead (scripts/demo/streaming.sh): an empty
#                             game folder becomes playable, then complete, from a package server
#                             made by cpktool serve-tree
#   scripts/demo.sh --wine    launcher.exe under Wine with its window (on $DISPLAY, or inside an Xvfb
#                             of its own when no display is set): it replaces itself with the
#                             signed newer launcher, which then brings the game up to date while
#                             the window shows the progress; screenshots of the window at start,
#                             during a download, after "UpdateOK" and of the game setup dialog go
#                             to <build>/demo/screenshots
#
# Environment: LAUNCHER_BUILD_DIR (default: build), DEMO_DIR (default: <build>/demo).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
mode=native
for arg in "$@"; do
  case $arg in
    --wine) mode=wine ;;
    --streaming) exec bash "$here/scripts/demo/streaming.sh" ;;
    -h|--help) sed -n '2,26p' "$0"; exit 0 ;;
    *) echo "usage: scripts/demo.sh [--wine | --streaming]" >&2; exit 2 ;;
  esac
done
build=${LAUNCHER_BUILD_DIR:-$here/build}
demo=${DEMO_DIR:-$build/demo}
say() { printf '\n== %s\n' "$*"; }

# A fresh machine has nothing installed yet; setup adds only what is missing.
bash "$here/scripts/setup.sh" "$build/deps" >/dev/null

# --- 1. build -------------------------------------------------------------------------------------
say "building cpktool and the launcher"
cmake -S "$here" -B "$build/demo-native" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
ninja -C "$build/demo-native" cpktool launcher-cli >/dev/null
cpktool=$build/demo-native/cpktool
# The shipped launcher is 32-bit; where this machine cannot run 32-bit Wine, the 64-bit build of
# the same sources stands in for it.
if /usr/lib/wine/wine --version >/dev/null 2>&1; then
  toolchain=$here/cmake/mingw-i686.cmake
else
  toolchain=$here/cmake/mingw-x86_64.cmake
fi
win32_build=$build/demo-win32
have_launcher_exe=0
if cmake -S "$here" -B "$win32_build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
     -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DLAUNCHER_DEPS_DIR="$build/deps" >/dev/null 2>&1 &&
   ninja -C "$win32_build" launcher >/dev/null 2>&1; then
  have_launcher_exe=1
elif [ "$mode" = wine ]; then
  echo "cannot build launcher.exe (run scripts/setup.sh first)" >&2
  exit 1
else
  echo "(launcher.exe could not be built: the newer launcher is published as a placeholder)"
fi

# --- 2. sample data -------------------------------------------------------------------------------
say "making the sample game, its patches and the update server tree in $demo"
rm -rf "$demo"
mkdir -p "$demo/src" "$demo/inst" "$demo/www/patches" "$demo/www/launcher" "$demo/signing"
# Four versions of the game's sources: plain files and the folders that become packages.
python3 - "$demo/src" <<'PY'
import os, random, sys
root = sys.argv[1]
words = ["monster", "skill", "level", "map", "npc", "quest", "item", "sword", "shield", "potion"]
def text(rng, n):
    out, length = [], 0
    while length < n:
        word = rng.choice(words) + ("\r\n" if rng.random() < 0.1 else " ")
        out.append(word)
        length += len(word)
    return "".join(out)[:n].encode()
def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
versions = ["1.0", "1.1", "1.2", "2.0"]
for i, v in enumerate(versions):
    rng = random.Random(1000)  # the same base content in every version ...
    base = os.path.join(root, v)
    write(os.path.join(base, "files/bin/game.exe"), rng.randbytes(65536))
    write(os.path.join(base, "files/readme.txt"), b"Sample game\r\n")
    for k in range(300):
        write(os.path.join(base, "model/mesh/m%03d.bin" % k), text(rng, rng.randint(500, 20000)))
    for k in range(40):
        write(os.path.join(base, "system/text/t%02d.txt" % k), text(rng, 3000))
    write(os.path.join(base, "system/cfg/game.ini"), b"[game]\r\nversion=1.0\r\n")
    # ... and what each version changes on top of the one before.
    for j in range(1, i + 1):
        rng = random.Random(j)
        write(os.path.join(base, "files/bin/core.dll"), rng.randbytes(8192 + j))
        write(os.path.join(base, "files/readme.txt"), ("Sample game %s\r\n" % versions[j]).encode())
        for k in rng.sample(range(300), 60):
            write(os.path.join(base, "model/mesh/m%03d.bin" % k), text(rng, rng.randint(500, 20000)))
        for k in range(20):
            write(os.path.join(base, "model/v%d/new%02d.bin" % (j, k)), text(rng, 4000))
        write(os.path.join(base, "system/cfg/game.ini"), ("[game]\r\nversion=%s\r\n" % versions[j]).encode())
    if i == 3:
        for k in range(50):
            write(os.path.join(base, "map_town/terrain/h%02d.bin" % k), text(random.Random(k), 6000))
PY
versions=(1.0 1.1 1.2 2.0)
for v in "${versions[@]}"; do
  inst=$demo/inst/$v
  mkdir -p "$inst/data"
  cp -r "$demo/src/$v/files/." "$inst/"
  "$cpktool" create "$inst/data/model.cpk" "$demo/src/$v/model" >/dev/null
  "$cpktool" create "$inst/data/system.cpk" "$demo/src/$v/system" >/dev/null
  if [ -d "$demo/src/$v/map_town" ]; then
    mkdir -p "$inst/data/map"
    "$cpktool" create "$inst/data/map/town.cpk" "$demo/src/$v/map_town" >/dev/null
  fi
done
# The chain of patches, each the difference of two installation folders.
for i in 1 2 3; do
  "$cpktool" patch "$demo/inst/${versions[i-1]}" "$demo/inst/${versions[i]}" "$demo/www/patches/${versions[i]}.cpk" >/dev/null
  printf '  patch %s -> %s: %s bytes\n' "${versions[i-1]}" "${versions[i]}" "$(stat -c %s "$demo/www/patches/${versions[i]}.cpk")"
done

# The newer launcher, signed with a certificate made for the demo.
openssl req -x509 -newkey rsa:2048 -sha256 -nodes -days 30 -subj "/O=Sample Game Publisher/CN=Sample Game Launcher Signing" \
  -addext "keyUsage=critical,digitalSignature" -addext "extendedKeyUsage=codeSigning" \
  -keyout "$demo/signing/publisher.key" -out "$demo/signing/publisher.pem" 2>/dev/null
thumbprint=$(openssl x509 -in "$demo/signing/publisher.pem" -noout -fingerprint -sha256 | sed 's/.*=//; s/://g' | tr 'A-F' 'a-f')
if [ $have_launcher_exe = 1 ]; then
  osslsigncode sign -certs "$demo/signing/publisher.pem" -key "$demo/signing/publisher.key" -h sha256 \
    -n "Sample Game Launcher" -in "$win32_build/launcher.exe" -out "$demo/www/launcher/launcher.exe" >/dev/null
else
  echo "placeholder" > "$demo/www/launcher/launcher.exe"
fi
rm -f "$demo/signing/publisher.key"

# --- 3. the update server ---------------------------------------------------------------------------
# nginx takes a port chosen by binding it (scripts/start-nginx.py hands the socket over), so the
# address is known before the server starts; the documents below name it.
mkdir -p "$demo/nginx/conf" "$demo/nginx/logs" "$demo/nginx/tmp"
# The window shows each download for a few seconds.
patch_rate=4m
[ "$mode" = wine ] && patch_rate=200k
cat > "$demo/nginx/conf/nginx.conf.in" <<CONF
worker_processes 1;
pid $demo/nginx/nginx.pid;
error_log $demo/nginx/logs/error.log warn;
events { worker_connections 64; }
http {
  access_log $demo/nginx/logs/access.log;
  sendfile on;
  default_type application/octet-stream;
  client_body_temp_path $demo/nginx/tmp/body;
  proxy_temp_path $demo/nginx/tmp/proxy;
  fastcgi_temp_path $demo/nginx/tmp/fastcgi;
  uwsgi_temp_path $demo/nginx/tmp/uwsgi;
  scgi_temp_path $demo/nginx/tmp/scgi;
  server {
    listen @LISTEN@;
    root $demo/www;
    # A visible pace for the progress bars.
    location /patches/ { limit_rate $patch_rate; }
  }
}
CONF
chmod -R a+rX "$demo/www"
stop_nginx() { [ -f "$demo/nginx/nginx.pid" ] && kill -QUIT "$(cat "$demo/nginx/nginx.pid")" 2>/dev/null || true; }
trap stop_nginx EXIT
# Fails at once, with the server's answer and its error log, when the server cannot serve the tree
# (a server that refuses its own files would otherwise leave the launcher "Connecting..." for ever).
port=$(python3 "$here/scripts/start-nginx.py" "$demo/nginx" "$demo/nginx/conf/nginx.conf.in" "$demo/www") \
  || { echo "the update server did not start" >&2; exit 1; }
base=http://127.0.0.1:$port
{
  printf '[version]\r\nlatest_launch=1.1\r\nlatest_game=2.0\r\n'
  for i in 0 1 2; do
    file=$demo/www/patches/${versions[i+1]}.cpk
    printf '[patch_%d]\r\nfrom=%s\r\nto=%s\r\nurl=%s/patches/%s.cpk\r\nmd5=%s\r\nsha256=%s\r\nsize=%s\r\n' "$i" \
      "${versions[i]}" "${versions[i+1]}" "$base" "${versions[i+1]}" "$(md5sum "$file" | cut -c1-32)" \
      "$(sha256sum "$file" | cut -c1-64)" "$(stat -c %s "$file")"
  done
  printf '[advertise]\r\npopad=0\r\n'
} > "$demo/www/patchinfo.ini"
# The publisher signs the document with a key kept outside the served folder; the installation
# trusts its public key (PublisherKeys) and refuses documents without a good signature.
rm -f "$demo/signing/updates.key" "$demo/signing/updates.pub"
"$cpktool" keygen "$demo/signing/updates" --quiet
"$cpktool" sign "$demo/www/patchinfo.ini" --secret-key "$demo/signing/updates.key" --expires +1d
publisher_key=$(head -c 64 "$demo/signing/updates.pub")
printf '<servers>\r\n  <server name="Sample" address="127.0.0.1"/>\r\n</servers>\r\n' > "$demo/www/serverinfo.xml"
chmod a+r "$demo/www/patchinfo.ini" "$demo/www/patchinfo.ini.sig" "$demo/www/serverinfo.xml"
say "update server on $base"
(cd "$demo/www" && find . -type f | sort | sed 's/^\./  /')

# --- 4. the installation and the update ---------------------------------------------------------------
game=$demo/game
cp -r "$demo/inst/1.0" "$game"
mkdir -p "$game/launcher" "$game/config"
cp "$here/scripts/demo/launcher_table.xml" "$game/launcher/"
printf '<root><item name="Windowed" value="1"/><item name="BitsPerPel" value="32"/><item name="DisplayFrequency" value="60"/></root>\r\n' \
  > "$game/config/ClientCfg.xml"
cat > "$game/launcher/launcher.ini" <<INI
[Launcher]
PatchInfo=$base/patchinfo.ini
ServerInfo=$base/serverinfo.xml
NewLauncher=$base/launcher/launcher.exe
URL=$base/news.html
ManualURL=$base/manual.html
GameExe=bin\\game.exe
GameConfig=config\\ClientCfg.xml
LocalLauncher=1.0
LocalGame=1.0
TrustedSigners=$thumbprint
PublisherKeys=$publisher_key
[Config]
Distribution=demo
INI

if [ "$mode" = native ]; then
  say "launcher-cli brings the installation in $game up to date"
  status=0
  "$build/demo-native/launcher-cli" --root "$game" || status=$?
else
  cp "$win32_build/launcher.exe" "$game/launcher.exe"
  prefix=$build/demo-wineprefix
  shots=$demo/screenshots
  mkdir -p "$shots"
  # The window goes to the user's display; without one, to an Xvfb of its own.
  xvfb=""
  wm_switch=""
  if [ -z "${DISPLAY:-}" ]; then
    . "$here/scripts/xvfb.sh"
    start_xvfb || { echo "Xvfb did not start" >&2; exit 1; }
    echo "${DISPLAY#:}" > "$demo/display"
    wm_switch=--no-window-manager
  fi
  stop_all() {
    bash "$here/cmake/wine-run.sh" "$prefix" --stop || true
    [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null || true
    stop_nginx
  }
  trap stop_all EXIT
  # Wine processes left from an earlier run would still draw on that run's display.
  bash "$here/cmake/wine-run.sh" "$prefix" --stop || true
  WINEARCH=$(bash "$here/cmake/wine-run.sh" --arch "$game/launcher.exe") && export WINEARCH
  bash "$here/scripts/wine-prefix-setup.sh" "$prefix" $wm_switch
  title=$(sed -n 's/.*name="AppName" value="\([^"]*\)".*/\1/p' "$game/launcher/launcher_table.xml")
  window_at() {  # prints X= Y= of the visible launcher window, or nothing
    local w
    w=$(xdotool search --onlyvisible --name "^$title\$" 2>/dev/null | head -n1)
    [ -n "$w" ] && xdotool getwindowgeometry --shell "$w" 2>/dev/null | grep -E '^[XY]='
  }
  bright() {  # image geometry: pixels brighter than 60%
    convert "$1" -crop "$2" +repage -colorspace Gray -threshold 60% -format '%[fx:round(mean*w*h)]' info:
  }
  shot() { import -window root "$shots/$1.png" 2>/dev/null; }
  say "launcher.exe (version 1.0) under Wine on display $DISPLAY; it finds launcher 1.1 published"
  status=0
  bash "$here/cmake/wine-run.sh" "$prefix" "$game/launcher.exe" >/dev/null 2>&1 &
  have_start=0 have_download=0 have_done=0
  for _ in $(seq 1 1200); do
    geometry=$(window_at || true)
    if [ -n "$geometry" ]; then
      eval "$geometry"
      if [ $have_start = 0 ]; then
        shot start
        if [ "$(bright "$shots/start.png" "200x60+$((X + 293))+$((Y + 160))")" -gt 500 ]; then
          have_start=1; echo "  screenshot: the window at start"
        fi
      fi
      if grep -q '^LocalLauncher=1.1' "$game/launcher/launcher.ini"; then
        shot now
        # Both windows drawn (the title on the skin), and the file bar partly filled.
        fill=$(bright "$shots/now.png" "420x12+$((X + 140))+$((Y + 597))")
        if [ $have_download = 0 ] && [ "$(bright "$shots/now.png" "200x60+$((X + 293))+$((Y + 160))")" -gt 500 ] &&
           [ "$fill" -gt 100 ] && [ "$fill" -lt 4500 ] && ! grep -q '^LocalGame=2.0' "$game/launcher/launcher.ini"; then
          cp "$shots/now.png" "$shots/download.png"; have_download=1; echo "  screenshot: a patch downloading"
        fi
        # "UpdateOK": the start button shows its normal (gold) picture.
        if grep -q '^LocalGame=2.0' "$game/launcher/launcher.ini" &&
           [ "$(bright "$shots/now.png" "120x30+$((X + 589))+$((Y + 606))")" -gt 1500 ]; then
          cp "$shots/now.png" "$shots/updated.png"; have_done=1; echo "  screenshot: the game is up to date"
          break
        fi
      fi
    fi
    sleep 0.25
  done
  rm -f "$shots/now.png"
  [ $have_done = 1 ] || status=1
  # The player opens the game setup dialog with its button, and closes it again.
  if geometry=$(window_at) && [ -n "$geometry" ]; then
    eval "$geometry"
    xdotool mousemove $((X + 683)) $((Y + 658)) click 1 || true
    for _ in $(seq 1 50); do
      setup=$(xdotool search --onlyvisible --name '^Game setup$' 2>/dev/null | head -n1 || true)
      if [ -n "$setup" ]; then
        sleep 0.5; shot setup; echo "  screenshot: the game setup dialog"
        xdotool mousemove $((X + 683)) $((Y + 658)) click 1 || true
        break
      fi
      sleep 0.1
    done
  fi
  # The player quits with the window's own button.
  if geometry=$(window_at) && [ -n "$geometry" ]; then
    eval "$geometry"
    xdotool mousemove $((X + 745)) $((Y + 270)) click 1 || true
    for _ in $(seq 1 100); do [ -z "$(window_at || true)" ] && break; sleep 0.1; done
  fi
  say "screenshots in $shots: start.png, download.png, updated.png, setup.png"
  if cmp -s "$game/launcher.exe" "$demo/www/launcher/launcher.exe"; then
    echo "  launcher.exe is now the signed launcher 1.1 (LocalLauncher=$(sed -n 's/^LocalLauncher=//p' "$game/launcher/launcher.ini" | tr -d '\r'))"
  else
    echo "  launcher.exe was not replaced"
    status=1
  fi
  grep -q '^LocalGame=2.0' "$game/launcher/launcher.ini" || status=1
  stop_all
  trap stop_nginx EXIT
fi

# --- the result, item by item ---------------------------------------------------------------------------
say "checking the installation against version 2.0"
check=$demo/check
rm -rf "$check" && mkdir -p "$check/expected" "$check/actual"
result=0
for pkg in data/model.cpk data/system.cpk data/map/town.cpk; do
  "$cpktool" extract "$demo/inst/2.0/$pkg" "$check/expected/$pkg" >/dev/null
  if [ -f "$game/$pkg" ]; then
    "$cpktool" extract "$game/$pkg" "$check/actual/$pkg" >/dev/null
    "$cpktool" verify "$game/$pkg" >/dev/null || { echo "  $pkg does not verify"; result=1; }
  fi
  if diff -r "$check/expected/$pkg" "$check/actual/$pkg" >/dev/null 2>&1; then
    echo "  $pkg: $(find "$check/expected/$pkg" -type f | wc -l) items equal"
  else
    echo "  $pkg differs"; result=1
  fi
done
if diff -r --exclude=data --exclude=launcher --exclude=config --exclude=launcher.exe "$demo/inst/2.0" "$game" >/dev/null; then
  echo "  plain files equal"
else
  echo "  plain files differ"; result=1
fi
echo "  LocalGame=$(sed -n 's/^LocalGame=//p' "$game/launcher/launcher.ini" | tr -d '\r')"
echo "  ReleaseCounter=$(sed -n 's/^ReleaseCounter=//p' "$game/launcher/launcher.ini" | tr -d '\r') (the release counter of the signed document the launcher verified)"
grep -q '^ReleaseCounter=[0-9]' "$game/launcher/launcher.ini" || { echo "  the launcher accepted no signed document"; result=1; }
if [ $status -ne 0 ] || [ $result -ne 0 ]; then
  say "the demo did not end with a current installation (launcher status $status)"
  exit 1
fi
say "the installation is current: version 2.0, equal to the reference item by item and file by file"
