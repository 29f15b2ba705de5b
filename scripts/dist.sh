#!/usr/bin/env bash
# Makes what a publisher ships, built for release and stripped:
#   OUT/windows/  the game folder's part that the launcher suite installs on a player's machine,
#                 laid out as in the game root: launcher.exe at the top (the game root is the
#                 folder of the running launcher), and launcher/ with the other 32-bit programs
#                 (whichever of icon.exe, headcount.exe and kickstartS.exe this tree builds: the
#                 log-on entry starts launcher\kickstartS.exe, which starts ..\launcher.exe), the
#                 string table launcher_table.xml and a sample settings file launcher.ini.sample
#   OUT/linux/    cpktool and launcher-cli for the publisher's Linux machines
# With --cert and --key, every Windows program is signed (Authenticode, SHA-256) with that
# certificate; the SHA-256 thumbprint to put in TrustedSigners is printed.
#
#   scripts/dist.sh [--cert CERT.pem --key KEY.pem] [OUT]      (OUT defaults to build/dist)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cert="" key="" out=""
while [ $# -gt 0 ]; do
  case $1 in
    --cert) cert=${2:?--cert needs a file}; shift 2 ;;
    --key) key=${2:?--key needs a file}; shift 2 ;;
    -h|--help) sed -n '2,12p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    -*) echo "dist.sh: unknown option $1" >&2; exit 2 ;;
    *) [ -z "$out" ] || { echo "dist.sh: one output folder only" >&2; exit 2; }; out=$1; shift ;;
  esac
done
if { [ -n "$cert" ] && [ -z "$key" ]; } || { [ -z "$cert" ] && [ -n "$key" ]; }; then
  echo "dist.sh: --cert and --key go together" >&2; exit 2
fi
build=${LAUNCHER_BUILD_DIR:-$here/build}
out=${out:-$build/dist}
jobs=${DIST_JOBS:-$(nproc)}

bash "$here/scripts/setup.sh" "$build/deps" >/dev/null || { echo "dist.sh: setup failed" >&2; exit 1; }

configure() {  # name, extra cmake arguments...
  local name=$1; shift
  cmake -S "$here" -B "$build/$name" -G Ninja -DLAUNCHER_DEPS_DIR="$build/deps" -DCMAKE_BUILD_TYPE=Release \
    -DBUILD_TESTING=OFF "$@" >"$build/$name.configure.log" 2>&1 || { cat "$build/$name.configure.log" >&2; exit 1; }
}

echo "building the Windows programs (32-bit, release)"
configure dist-win32 -DCMAKE_TOOLCHAIN_FILE="$here/cmake/mingw-i686.cmake"
ninja -C "$build/dist-win32" -j "$jobs" >/dev/null
echo "building cpktool and launcher-cli (Linux, release)"
configure dist-linux
ninja -C "$build/dist-linux" -j "$jobs" cpktool launcher-cli >/dev/null

rm -rf "$out/windows" "$out/linux"
mkdir -p "$out/windows/launcher" "$out/linux"
shipped=()
for program in launcher icon headcount kickstartS; do
  if [ -f "$build/dist-win32/$program.exe" ]; then
    place=launcher/$program.exe
    [ "$program" = launcher ] && place=$program.exe
    i686-w64-mingw32-strip -o "$out/windows/$place" "$build/dist-win32/$program.exe"
    shipped+=("$place")
  fi
done
[ -f "$out/windows/launcher.exe" ] || { echo "dist.sh: launcher.exe was not built" >&2; exit 1; }
cp "$here/scripts/demo/launcher_table.xml" "$out/windows/launcher/launcher_table.xml"
cat > "$out/windows/launcher/launcher.ini.sample" <<'INI'
; The launcher's settings: copy to launcher.ini and give the addresses of your servers.
[Launcher]
PatchInfo=http://updates.example.com/game/patchinfo.ini
ServerInfo=http://updates.example.com/game/serverinfo.xml
NewLauncher=http://updates.example.com/game/launcher/launcher.exe
URL=http://updates.example.com/game/news.html
ManualURL=http://updates.example.com/game/manual.html
GameExe=bin\game.exe
GameConfig=config\ClientCfg.xml
LocalLauncher=1.0
LocalGame=1.0
; SHA-256 thumbprints of the certificates a new launcher must be signed with (comma-separated)
TrustedSigners=
; Public keys (cpktool keygen: the .pub file) whose signatures the patch information document
; must carry (';'-separated, two during a key change); empty: updates are not signed
PublisherKeys=
[Config]
Distribution=sample
INI
for program in cpktool launcher-cli; do
  strip -o "$out/linux/$program" "$build/dist-linux/$program"
done

if [ -n "$cert" ]; then
  for program in "${shipped[@]}"; do
    f=$out/windows/$program
    name=$(basename "$program" .exe)
    osslsigncode sign -certs "$cert" -key "$key" -h sha256 -n "$name" -in "$f" -out "$f.signed" >/dev/null
    mv "$f.signed" "$f"
  done
  thumbprint=$(openssl x509 -in "$cert" -noout -fingerprint -sha256 | sed 's/.*=//; s/://g' | tr 'A-F' 'a-f')
  echo "signed with the certificate of thumbprint $thumbprint (TrustedSigners=$thumbprint)"
fi

echo "Windows folder: $out/windows (copy its contents into the game's root folder)"
(cd "$out/windows" && find . -type f | sort | while read -r f; do printf '  %-36s %8d bytes\n' "${f#./}" "$(stat -c %s "$f")"; done)
echo "Linux tools: $out/linux"
(cd "$out/linux" && find . -type f | sort | while read -r f; do printf '  %-36s %8d bytes\n' "${f#./}" "$(stat -c %s "$f")"; done)
