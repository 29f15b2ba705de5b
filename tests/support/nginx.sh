# The nginx of a test fixture: one server on 127.0.0.1 with a prefix, configuration and port of its
# own under a folder of the build. Sourced by the fixture scripts, not run.
#
#   nginx_stop DIR
#       ends the server whose prefix is DIR (asks it to quit, kills it after five seconds) and
#       removes DIR/port.
#   nginx_start DIR DOCROOT CONNECTIONS HTTP_DIRECTIVES [SERVER_DIRECTIVES]
#       writes DIR/conf/nginx.conf.in serving DOCROOT with the given directives added to the http
#       block (the access log among them) and to the server block, starts the server through
#       scripts/start-nginx.py and writes its port to DIR/port once it answers.

nginx_start_script=$(cd "$(dirname "${BASH_SOURCE[0]}")/../../scripts" && pwd)/start-nginx.py

nginx_stop() {
  local dir=$1 pid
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

nginx_start() {
  local dir=$1 root=$2 connections=$3 http=$4 server=${5:-} port
  mkdir -p "$dir/conf" "$dir/logs" "$dir/tmp" || return 1
  # The prefix lies in a folder only its owner may enter, as a clone in a home folder does: the
  # server must read what it serves all the same.
  chmod 0700 "$dir" || return 1
  cat > "$dir/conf/nginx.conf.in" <<CONF || return 1
worker_processes 1;
pid $dir/nginx.pid;
error_log $dir/logs/error.log warn;
events { worker_connections $connections; }
http {
  sendfile on;
  default_type application/octet-stream;
  client_body_temp_path $dir/tmp/body;
  proxy_temp_path $dir/tmp/proxy;
  fastcgi_temp_path $dir/tmp/fastcgi;
  uwsgi_temp_path $dir/tmp/uwsgi;
  scgi_temp_path $dir/tmp/scgi;
  $http
  server {
    listen @LISTEN@;
    root $root;
    $server
  }
}
CONF
  port=$(python3 "$nginx_start_script" "$dir" "$dir/conf/nginx.conf.in" "$root") || return 1
  echo "$port" > "$dir/port"
  echo "nginx on 127.0.0.1:$port serving $root"
}
