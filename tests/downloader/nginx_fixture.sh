#!/usr/bin/env bash
# Starts or stops an nginx of the downloader tests on 127.0.0.1, with its own prefix, configuration
# and port under DIR, serving DIR/html/big.bin (1 GiB, generated once and kept) with its MD5 in
# DIR/big.md5. The port goes to DIR/port once nginx answers.
#
#   nginx_fixture.sh start DIR
#   nginx_fixture.sh stop DIR
set -euo pipefail
action=${1:?start or stop}
dir=${2:?directory}
size=$((1 << 30))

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
  stop)
    stop_nginx
    exit 0
    ;;
  start) ;;
  *)
    echo "usage: $0 start|stop DIR" >&2
    exit 2
    ;;
esac

stop_nginx
mkdir -p "$dir/conf" "$dir/html" "$dir/logs" "$dir/tmp"

# The test file: pseudo-random bytes (AES-CTR of zeros), made once per build directory.
if [ ! -f "$dir/big.md5" ] || [ "$(stat -c %s "$dir/html/big.bin" 2>/dev/null || echo 0)" != "$size" ]; then
  rm -f "$dir/big.md5"
  # openssl ends on SIGPIPE once head has its bytes; only the size counts.
  (set +o pipefail
   openssl enc -aes-128-ctr -K 000102030405060708090a0b0c0d0e0f -iv 0 -in /dev/zero 2>/dev/null \
     | head -c "$size" > "$dir/html/big.bin.tmp")
  [ "$(stat -c %s "$dir/html/big.bin.tmp")" = "$size" ] || { echo "cannot make the test file" >&2; exit 1; }
  mv "$dir/html/big.bin.tmp" "$dir/html/big.bin"
  md5sum "$dir/html/big.bin" | cut -c1-32 > "$dir/big.md5"
fi
chmod -R a+rX "$dir/html"

# The prefix lies in a folder only its owner may enter, as a clone in a home folder does.
chmod 0700 "$dir"
cat > "$dir/conf/nginx.conf.in" <<EOF
worker_processes 1;
pid $dir/nginx.pid;
error_log $dir/logs/error.log warn;
events { worker_connections 64; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  default_type application/octet-stream;
  client_body_temp_path $dir/tmp/body;
  proxy_temp_path $dir/tmp/proxy;
  fastcgi_temp_path $dir/tmp/fastcgi;
  uwsgi_temp_path $dir/tmp/uwsgi;
  scgi_temp_path $dir/tmp/scgi;
  server {
    listen @LISTEN@;
    root $dir/html;
  }
}
EOF
port=$(python3 "$(dirname "$0")/../../scripts/start-nginx.py" "$dir" "$dir/conf/nginx.conf.in" "$dir/html") || exit 1
echo "$port" > "$dir/port"
echo "nginx on 127.0.0.1:$port serving $dir/html"
