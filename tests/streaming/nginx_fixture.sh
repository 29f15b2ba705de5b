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

stop_nginx
rm -rf "$dir/html"
mkdir -p "$dir/conf" "$dir/html" "$dir/logs" "$dir/tmp"
echo ok > "$dir/html/alive"
chmod -R a+rwX "$dir/html"

# The prefix lies in a folder only its owner may enter, as a clone in a home folder does.
chmod 0700 "$dir"
cat > "$dir/conf/nginx.conf.in" <<CONF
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
    listen @LISTEN@;
    root $dir/html;
  }
}
CONF
port=$(python3 "$(dirname "$0")/../../scripts/start-nginx.py" "$dir" "$dir/conf/nginx.conf.in" "$dir/html") || exit 1
echo "$port" > "$dir/port"
echo "nginx on 127.0.0.1:$port serving $dir/html"
