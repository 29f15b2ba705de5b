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

stop_nginx() {
  if [ -f "$dir/nginx.pid" ]; then
    pid=$(cat "$dir/nginx.pid")
    if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
      kill -QUIT "$pid" 2>/dev/null || true
      for _ in $(seq 1 50); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
      done
      kill -KILL "$pid" 2>/dev/null || true
    fi
    rm -f "$dir/nginx.pid"
  fi
  rm -f "$dir/port"
}

case $action in
  stop) stop_nginx; exit 0 ;;
  start) ;;
  *) echo "usage: $0 start DIR [LAUNCHER_EXE] | stop DIR" >&2; exit 2 ;;
esac

stop_nginx
rm -rf "$dir/www"
mkdir -p "$dir/conf" "$dir/www" "$dir/logs" "$dir/tmp"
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

# The server's prefix lies in a folder only its owner may enter, as a clone in a home folder does:
# the server must read what it serves all the same.
chmod 0700 "$dir"
cat > "$dir/conf/nginx.conf.in" <<CONF
worker_processes 1;
pid $dir/nginx.pid;
error_log $dir/logs/error.log warn;
events { worker_connections 128; }
http {
  # Every request, so that a failing scenario can show what the server saw.
  access_log $dir/logs/access.log;
  sendfile on;
  default_type application/octet-stream;
  client_body_temp_path $dir/tmp/body;
  proxy_temp_path $dir/tmp/proxy;
  fastcgi_temp_path $dir/tmp/fastcgi;
  uwsgi_temp_path $dir/tmp/uwsgi;
  scgi_temp_path $dir/tmp/scgi;
  server {
    listen @LISTEN@;
    root $dir/www;
    location ~ ^/[^/]+/slow/ { limit_rate 256k; }
  }
}
CONF
rm -f "$dir/logs/access.log"
port=$(python3 "$(dirname "$0")/../../scripts/start-nginx.py" "$dir" "$dir/conf/nginx.conf.in" "$dir/www") || exit 1
echo "$port" > "$dir/port"
echo "nginx on 127.0.0.1:$port serving $dir/www"
