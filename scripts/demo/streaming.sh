#!/usr/bin/env bash
# The streaming variant of the main job (scripts/demo.sh --streaming):
#  1. builds cpktool and the console launcher;
#  2. makes a sample release (game program, configuration, system/animation/model packages and
#     three map packages) and the package server's tree for it with `cpktool serve-tree`;
#  3. serves the update server and the package server with nginx on 127.0.0.1;
#  4. an empty game folder (nothing but launcher/launcher.ini and the string table) becomes a
#     playable installation with `launcher-cli` (the minimal client, the virtual packages, and the
#     first map), and then a complete one with `launcher-cli --wait-complete`;
#  5. checks every package item by item and every plain file against the release.
#
# Inside every package the items lie under "data\" (data\model\..., data\map\s01\...), which
# is where the fetch workers and the resource lists look for them.
#
# Environment: LAUNCHER_BUILD_DIR (default: build), DEMO_DIR (default: <build>/demo-streaming).
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
build=${LAUNCHER_BUILD_DIR:-$here/build}
demo=${DEMO_DIR:-$build/demo-streaming}
say() { printf '\n== %s\n' "$*"; }

bash "$here/scripts/setup.sh" "$build/deps" >/dev/null

# --- 1. build -------------------------------------------------------------------------------------
say "building cpktool and the console launcher"
cmake -S "$here" -B "$build/demo-native" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
ninja -C "$build/demo-native" cpktool launcher-cli >/dev/null
cpktool=$build/demo-native/cpktool
cli=$build/demo-native/launcher-cli

# --- 2. the release and the package server's tree ---------------------------------------------------
say "making the sample release and the package server's tree in $demo"
rm -rf "$demo"
mkdir -p "$demo/src" "$demo/release/data/map" "$demo/www"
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
rng = random.Random(2024)
write(os.path.join(root, "files/bin/game.exe"), rng.randbytes(262144))
write(os.path.join(root, "files/config/ClientCfg.xml"), b'<root><item name="Windowed" value="1"/></root>\r\n')
write(os.path.join(root, "files/readme.txt"), b"Sample game\r\n")
for k in range(60):
    write(os.path.join(root, "system/data/text/t%02d.txt" % k), text(rng, 4000))
for k in range(300):
    write(os.path.join(root, "animation/data/animation/a%03d.ani" % k), rng.randbytes(rng.randint(2000, 30000)))
for k in range(500):
    write(os.path.join(root, "model/data/model/mesh/m%03d.bin" % k), rng.randbytes(rng.randint(4000, 60000)))
for m in ("s01", "s02", "s03"):
    for k in range(120):
        write(os.path.join(root, "map_%s/data/map/%s/h%03d.bin" % (m, m, k)), rng.randbytes(rng.randint(5000, 40000)))
PY
cp -r "$demo/src/files/." "$demo/release/"
for p in system animation model; do "$cpktool" create "$demo/release/data/$p.cpk" "$demo/src/$p" >/dev/null; done
for m in s01 s02 s03; do "$cpktool" create "$demo/release/data/map/$m.cpk" "$demo/src/map_$m" >/dev/null; done
"$cpktool" serve-tree "$demo/release" "$demo/www" --version 1.0 --client client/client.cpk
printf '[version]\r\nlatest_launch=1.0\r\nlatest_game=1.0\r\n[advertise]\r\npopad=0\r\n' > "$demo/www/patchinfo.ini"
printf '<servers>\r\n  <server name="Sample" address="127.0.0.1"/>\r\n</servers>\r\n' > "$demo/www/serverinfo.xml"
chmod -R a+rX "$demo/www"

# --- 3. the servers ---------------------------------------------------------------------------------
mkdir -p "$demo/nginx/conf" "$demo/nginx/logs" "$demo/nginx/tmp"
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
    # A visible pace for the background download (per connection; eight workers share it out).
    location /1.0/ { limit_rate 1m; }
  }
}
CONF
stop_nginx() { [ -f "$demo/nginx/nginx.pid" ] && kill -QUIT "$(cat "$demo/nginx/nginx.pid")" 2>/dev/null || true; }
trap stop_nginx EXIT
port=$(python3 "$here/scripts/start-nginx.py" "$demo/nginx" "$demo/nginx/conf/nginx.conf.in" "$demo/www") \
  || { echo "the server did not start" >&2; exit 1; }
base=http://127.0.0.1:$port
say "update and package server on $base"
(cd "$demo/www" && find . -maxdepth 3 -type f | sort | sed 's/^\./  /')

# --- 4. an empty folder becomes playable, then complete ---------------------------------------------
game=$demo/game
mkdir -p "$game/launcher"
cp "$here/scripts/demo/launcher_table.xml" "$game/launcher/"
cat > "$game/launcher/launcher.ini" <<INI
[Launcher]
PatchInfo=$base/patchinfo.ini
ServerInfo=$base/serverinfo.xml
NewLauncher=$base/launcher/launcher.exe
GameExe=bin\\game.exe
GameConfig=config\\ClientCfg.xml
LocalLauncher=1.0
LocalGame=1.0
VPackage=1
VPackageUrl=127.0.0.1
VPackagePort=$port
VPackageVersion=1.0
VPKClient=client/client.cpk
VSpeed=100000
[Config]
Distribution=demo
INI
say "the game folder holds nothing but its settings:"
(cd "$game" && find . -type f | sort | sed 's/^\./  /')
say "launcher-cli: from the empty folder to a playable installation"
"$cli" --root "$game"
say "launcher-cli --wait-complete: the rest arrives"
"$cli" --root "$game" --wait-complete

# --- 5. the result ----------------------------------------------------------------------------------
say "checking the installation against the release"
check=$demo/check
rm -rf "$check" && mkdir -p "$check/expected" "$check/actual"
result=0
for pkg in data/system.cpk data/animation.cpk data/model.cpk data/map/s01.cpk data/map/s02.cpk data/map/s03.cpk; do
  "$cpktool" extract "$demo/release/$pkg" "$check/expected/$pkg" >/dev/null
  "$cpktool" extract "$game/$pkg" "$check/actual/$pkg" >/dev/null
  "$cpktool" verify "$game/$pkg" >/dev/null || { echo "  $pkg does not verify"; result=1; }
  # The package server adds the resource lists to the system package.
  if diff -r -x reslist "$check/expected/$pkg" "$check/actual/$pkg" >/dev/null 2>&1; then
    echo "  $pkg: $(find "$check/expected/$pkg" -type f | wc -l) items equal"
  else
    echo "  $pkg differs"; result=1
  fi
  [ -e "$game/$pkg.tb" ] && { echo "  $pkg still has its table file"; result=1; }
done
if diff -r --exclude=data --exclude=launcher "$demo/release" "$game" >/dev/null; then
  echo "  plain files equal"
else
  echo "  plain files differ"; result=1
fi
echo "  VPackageFinished=$(sed -n 's/^VPackageFinished=//p' "$game/launcher/launcher.ini" | tr -d '\r')"
grep -q '^VPackageFinished=1' "$game/launcher/launcher.ini" || result=1
if [ $result -ne 0 ]; then
  say "the streaming demo did not end with a complete installation"
  exit 1
fi
say "the empty folder became a playable installation, then a complete one equal to the release"
