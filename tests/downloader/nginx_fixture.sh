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

source "$(dirname "$0")/../support/nginx.sh"

case $action in
  stop)
    nginx_stop "$dir"
    exit 0
    ;;
  start) ;;
  *)
    echo "usage: $0 start|stop DIR" >&2
    exit 2
    ;;
esac

nginx_stop "$dir"
mkdir -p "$dir/html"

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

nginx_start "$dir" "$dir/html" 64 "access_log off; tcp_nopush on;"
