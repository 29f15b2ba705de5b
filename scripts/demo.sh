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
#   scripts/demo.sh --wine --streaming
#                             the streaming installation with launcher.exe's window under Wine:
#                             its progress, the intro page and the pop-ups on screen (screenshots
#                             in <build>/demo-streaming/screenshots)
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
streaming=0
for arg in "$@"; do
  case $arg in
    --wine) mode=wine ;;
    --streaming) streaming=1 ;;
    -h|--help) sed -n '2,30p' "$0"; exit 0 ;;
    *) echo "usage: scripts/demo.sh [--wine] [--streaming]" >&2; exit 2 ;;
  esac
done
if [ $streaming = 1 ]; then
  if [ "$mode" = wine ]; then exec bash "$here/scripts/demo/streaming.sh" --wine; fi
  exec bash "$here/scripts/demo/streaming.sh"
fi
build=${LAUNCHER_BUILD_DIR:-$here/build}
demo=${DEMO_DIR:-$build/demo}
. "$here/scripts/demo/lib.sh"
say() { demo_say "$@"; }

# A fresh machine has nothing installed yet; setup adds only what is missing.
bash "$here/scripts/setup.sh" "$build/deps" >/dev/null

# --- 1. build -------------------------------------------------------------------------------------
say "building cpktool and the launcher"
demo_build_native "$build"
have_launcher_exe=0
if demo_build_launcher_exe "$build"; then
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
python3 "$here/scripts/demo/sample.py" versions "$demo/src"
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
# The window shows each download for a few seconds.
patch_rate=4m
[ "$mode" = wine ] && patch_rate=200k
stop_nginx() { demo_stop_server "$demo/nginx"; }
trap stop_nginx EXIT
# A visible pace for the progress bars.
demo_start_server "$demo/nginx" "$demo/www" "location /patches/ { limit_rate $patch_rate; }" \
  || { echo "the update server did not start" >&2; exit 1; }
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
  shots=$demo/screenshots
  mkdir -p "$shots"
  stop_all() { demo_wine_stop; stop_nginx; }
  trap stop_all EXIT
  demo_wine_start "$build/demo-wineprefix" "$game/launcher.exe" || exit 1
  [ -z "$xvfb" ] || echo "${DISPLAY#:}" > "$demo/display"
  title=$(sed -n 's/.*name="AppName" value="\([^"]*\)".*/\1/p' "$game/launcher/launcher_table.xml")
  window_at() { demo_window_at "$title"; }
  bright() { demo_bright "$@"; }
  shot() { demo_shot "$shots/$1.png"; }
  say "launcher.exe (version 1.0) under Wine on display $DISPLAY; it finds launcher 1.1 published"
  status=0
  demo_wine_run "$game/launcher.exe"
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
  demo_check_package "$demo/inst/2.0/$pkg" "$game/$pkg" "$pkg" || result=1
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
