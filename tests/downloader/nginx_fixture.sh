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

nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
[ -x "$nginx_bin" ] || { echo "nginx is not installed (scripts/setup.sh installs it)" >&2; exit 1; }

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

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()'
}

for attempt in 1 2 3 4 5; do
  port=$(free_port)
  cat > "$dir/conf/nginx.conf" <<EOF
worker_processes 1;
daemon on;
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
    listen 127.0.0.1:$port;
    root $dir/html;
  }
}
EOF
  if "$nginx_bin" -p "$dir" -c "$dir/conf/nginx.conf" -e "$dir/logs/error.log" 2>>"$dir/logs/start.log"; then
    for _ in $(seq 1 100); do
      if curl -s -o /dev/null -r 0-0 "http://127.0.0.1:$port/big.bin"; then
        echo "$port" > "$dir/port"
        echo "nginx on 127.0.0.1:$port serving $dir/html"
        exit 0
      fi
      sleep 0.1
    done
    stop_nginx
  fi
done
echo "nginx did not start; see $dir/logs" >&2
cat "$dir/logs/start.log" "$dir/logs/error.log" >&2 2>/dev/null || true
exit 1
