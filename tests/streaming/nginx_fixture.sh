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

source "$(dirname "$0")/../support/nginx.sh"

case $action in
  stop) nginx_stop "$dir"; rm -rf "$dir/html"; exit 0 ;;
  start) ;;
  *) echo "usage: $0 start|stop DIR" >&2; exit 2 ;;
esac

nginx_stop "$dir"
rm -rf "$dir/html"
mkdir -p "$dir/html"
echo ok > "$dir/html/alive"
chmod -R a+rwX "$dir/html"

nginx_start "$dir" "$dir/html" 256 "access_log off; tcp_nopush on; keepalive_requests 100000;"
