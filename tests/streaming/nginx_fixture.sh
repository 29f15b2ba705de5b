#!/usr/bin/env bash
# Starts or stops an nginx of the streaming tests on 127.0.0.1, with its own prefix, configuration
# and port under DIR, serving DIR/html (the tests write their server trees there). The port goes
# to DIR/port once nginx answers.
#
#   nginx_fixture.sh start DIR
#   nginx_fixture.sh stop DIR
set -euo pipefail
action=${1:?start or stop}
dir=${2:?directory}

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
  stop) stop_nginx; rm -rf "$dir/html"; exit 0 ;;
  start) ;;
  *) echo "usage: $0 start|stop DIR" >&2; exit 2 ;;
esac

nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
[ -x "$nginx_bin" ] || { echo "nginx is not installed (scripts/setup.sh installs it)" >&2; exit 1; }

stop_nginx
rm -rf "$dir/html"
mkdir -p "$dir/conf" "$dir/html" "$dir/logs" "$dir/tmp"
echo ok > "$dir/html/alive"
chmod -R a+rwX "$dir/html"

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()'
}

for attempt in 1 2 3 4 5; do
  port=$(free_port)
  cat > "$dir/conf/nginx.conf" <<CONF
worker_processes 2;
daemon on;
pid $dir/nginx.pid;
error_log $dir/logs/error.log warn;
events { worker_connections 256; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 100000;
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
CONF
  if "$nginx_bin" -p "$dir" -c "$dir/conf/nginx.conf" -e "$dir/logs/error.log" 2>>"$dir/logs/start.log"; then
    for _ in $(seq 1 100); do
      if curl -s -o /dev/null "http://127.0.0.1:$port/alive"; then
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
