#!/usr/bin/env bash
# Starts or stops the nginx of the end-to-end tests on 127.0.0.1, with its own prefix,
# configuration, port and document root under DIR. The tests write each scenario's update server
# files below DIR/www/<scenario>/; paths under /slow/ are served at 256 KiB/s. The port goes to
# DIR/port once nginx answers; every request is logged in DIR/logs/access.log.
# With a launcher program (the win32 build), also makes a code-signing certificate and a signed
# copy of the program for the self-update scenarios: DIR/signing/{publisher.sha256,
# signed-launcher.exe, other.sha256}.
#
#   e2e_fixture.sh start DIR [LAUNCHER_EXE]
#   e2e_fixture.sh stop DIR
set -euo pipefail
action=${1:?start or stop}
dir=${2:?directory}
launcher=${3:-}

source "$(dirname "$0")/../support/nginx.sh"

case $action in
  stop) nginx_stop "$dir"; exit 0 ;;
  start) ;;
  *) echo "usage: $0 start DIR [LAUNCHER_EXE] | stop DIR" >&2; exit 2 ;;
esac

nginx_stop "$dir"
rm -rf "$dir/www"
mkdir -p "$dir/www"
echo ok > "$dir/www/alive"
chmod -R a+rX "$dir/www"

if [ -n "$launcher" ]; then
  sign=$dir/signing
  rm -rf "$sign" && mkdir -p "$sign"
  make_cert() {  # NAME SUBJECT SERIAL
    openssl req -x509 -newkey rsa:2048 -sha256 -nodes -days 3650 -subj "$2" -set_serial "$3" \
      -addext "keyUsage=critical,digitalSignature" -addext "extendedKeyUsage=codeSigning" \
      -keyout "$sign/$1.key" -out "$sign/$1.pem" 2>/dev/null
    openssl x509 -in "$sign/$1.pem" -noout -fingerprint -sha256 | sed 's/.*=//; s/://g' | tr 'A-F' 'a-f' \
      > "$sign/$1.sha256"
  }
  make_cert publisher "/O=Sample Game Publisher/CN=Sample Game Launcher Signing" 9001
  make_cert other "/O=Someone Else/CN=Someone Else Signing" 9002
  osslsigncode sign -certs "$sign/publisher.pem" -key "$sign/publisher.key" -h sha256 -n "Sample Game Launcher" \
    -in "$launcher" -out "$sign/signed-launcher.exe" >/dev/null
  osslsigncode sign -certs "$sign/other.pem" -key "$sign/other.key" -h sha256 -n "Sample Game Launcher" \
    -in "$launcher" -out "$sign/other-launcher.exe" >/dev/null
  rm -f "$sign"/*.key
fi

rm -f "$dir/logs/access.log"
# Every request is logged, so that a failing scenario can show what the server saw; paths under
# /slow/ come slowly.
nginx_start "$dir" "$dir/www" 128 "access_log $dir/logs/access.log;" \
  'location ~ ^/[^/]+/slow/ { limit_rate 256k; }'
