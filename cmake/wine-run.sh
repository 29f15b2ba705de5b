#!/usr/bin/env bash
# Runs a Windows program under Wine; CTest's emulator for the Windows builds.
#   wine-run.sh PREFIX PROGRAM [ARGS...]   run PROGRAM in the Wine prefix PREFIX, exit code passed on
#   wine-run.sh PREFIX --stop              stop the prefix's wineserver and every Wine process in it
#   wine-run.sh --arch PROGRAM             print the prefix kind PROGRAM needs (win32 or win64)
#
# The prefix is booted and a persistent wineserver started here, with every output on /dev/null and
# under a lock that the daemons do not inherit. Otherwise the first Wine program of a session (run
# by CTest) would start the wineserver and Wine's service processes, which would inherit CTest's
# output pipe and keep it open, and CTest would never finish. For the same reason the program's
# own output reaches the caller through files when it ends, so that no process it leaves behind
# holds the caller's pipe. A persistent server also makes each run fast (a fraction of a second
# instead of seconds).
#
# 64-bit programs run under wine64 in a win64 prefix; so do 32-bit ones where 64-bit Wine is
# installed (it starts its 32-bit loader for them), else under wine in a win32 prefix.
# Machines without 32-bit x86 support in the kernel cannot start 32-bit Wine at all; there the
# Windows build is made with cmake/mingw-x86_64.cmake.
set -u
if [ $# -lt 2 ]; then
  echo "usage: wine-run.sh PREFIX PROGRAM [ARGS...] | wine-run.sh PREFIX --stop | wine-run.sh --arch PROGRAM" >&2
  exit 2
fi

# The machine field of a PE image, as od prints it: 8664 for x86-64, 014c for i386; empty if not
# a PE file.
pe_machine() {
  [ -f "$1" ] || return 0
  local lfanew
  lfanew=$(od -An -tu4 -j60 -N4 "$1" 2>/dev/null | tr -d ' ')
  [ -n "$lfanew" ] || return 0
  od -An -tx2 -j$((lfanew + 4)) -N2 "$1" 2>/dev/null | tr -d ' '
}

# The prefix kind a program runs in. A 32-bit program runs in a 64-bit prefix where 64-bit Wine is
# installed, as on the 64-bit Windows most players have (the 32-bit subsystem of a 64-bit system);
# in a 32-bit prefix only where Wine is 32-bit alone.
pe_arch() {
  case "$(pe_machine "$1")" in
    8664) echo win64 ;;
    14c|014c) if [ -x "${LAUNCHER_WINE_LIB:-/usr/lib/wine}/wine64" ]; then echo win64; else echo win32; fi ;;
  esac
}

if [ "$1" = "--arch" ]; then
  arch=$(pe_arch "$2")
  [ -n "$arch" ] || { echo "wine-run.sh: $2 is not a Windows program" >&2; exit 2; }
  echo "$arch"
  exit 0
fi

prefix=$1; shift
case "$prefix" in /*) ;; *) prefix=$PWD/$prefix ;; esac
export WINEPREFIX=$prefix
export WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=;winemenubuilder.exe=d}
lib=${LAUNCHER_WINE_LIB:-/usr/lib/wine}

# The arch of an existing prefix, from the registry file Wine writes at boot.
prefix_arch() {
  [ -f "$prefix/system.reg" ] || return 0
  if grep -q '^#arch=win64' "$prefix/system.reg"; then echo win64; else echo win32; fi
}

if [ "$1" = "--stop" ]; then
  # Either server build can ask the running one to end; -w waits until it is gone.
  [ -d "$prefix" ] || exit 0
  for server in "$lib/wineserver64" "$lib/wineserver32"; do
    if "$server" --version </dev/null >/dev/null 2>&1; then
      "$server" -k </dev/null >/dev/null 2>&1
      timeout 60 "$server" -w </dev/null >/dev/null 2>&1
      break
    fi
  done
  rm -f "$prefix.server"
  exit 0
fi

# A program that is not a PE file (a Wine tool such as reg.exe): the prefix's kind, or for a new
# prefix the kind WINEARCH names (64-bit if none).
arch=$(pe_arch "$1")
if [ -z "$arch" ]; then
  arch=$(prefix_arch)
  arch=${arch:-${WINEARCH:-win64}}
fi
if [ "$arch" = win32 ]; then
  loader=$lib/wine
  server=$lib/wineserver32
  [ -x "$server" ] || server=$lib/wineserver64
else
  loader=$lib/wine64
  server=$lib/wineserver64
fi
export WINELOADER=$loader WINESERVER=$server

if [ ! -x "$loader" ] || ! "$server" --version </dev/null >/dev/null 2>&1; then
  if [ "$arch" = win32 ]; then
    echo "wine-run.sh: cannot start 32-bit Wine ($loader, $server): install wine32:i386, or on a" \
         "machine that cannot run 32-bit x86 code build with cmake/mingw-x86_64.cmake" >&2
  else
    echo "wine-run.sh: cannot start 64-bit Wine ($loader, $server): install wine64" >&2
  fi
  exit 125
fi
# A prefix of the other kind is made anew when this script made it (an earlier build of the other
# configuration left it); any other is left alone.
existing=$(prefix_arch)
if [ -n "$existing" ] && [ "$existing" != "$arch" ] && [ ! -f "$prefix/.graphics-driver" ]; then
  echo "wine-run.sh: $prefix is a $existing prefix but $1 needs $arch; remove the prefix" >&2
  exit 125
fi

# The server needs the prefix folder to exist; without it, it fails and the program below would
# start a server of its own.
mkdir -p "$prefix"
# Without a display Wine uses its null graphics driver: windows (message-only ones included) work
# and the desktop process starts at once, instead of failing slowly in every program that makes a
# window. With a display (Xvfb for the window tests) the usual driver is used.
graphics=null
[ -n "${DISPLAY:-}" ] && graphics=default
# One server per prefix for as long as the prefix is in use: it is started here, once, and its
# process id kept in PREFIX.server. A new start is tried only when that process is gone. (Asking
# "wineserver -p" before every program was seen to end a running server now and then when many
# programs started at once, and every program connected to it then waited for ever.)
# flock -o: the lock's descriptor is not passed on, so the daemons started inside do not hold it.
# Every step is bounded in time: a broken prefix makes the program fail, never wait for ever.
# Each server start is noted in PREFIX.servers.
ensure_server() {
flock -o -w 900 "$prefix.lock" bash -c '
  export WINEARCH='"$arch"'
  prefix=$WINEPREFIX
  alive() {
    local pid
    pid=$(cat "$prefix.server" 2>/dev/null) || return 1
    [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null &&
      tr "\0" "\n" < "/proc/$pid/cmdline" 2>/dev/null | head -n1 | grep -q wineserver &&
      tr "\0" "\n" < "/proc/$pid/environ" 2>/dev/null | grep -qxF "WINEPREFIX=$prefix"
  }
  # Where the server listens: server-DEV-INODE of the prefix, under /tmp/.wine-UID, or under the
  # folder that the prefix file "wineserver" names (the layout of some distributions).
  socket_ready() {
    local id dir
    id=$(printf "server-%x-%x" "0x$(stat -c %D "$prefix")" "$(stat -c %i "$prefix")")
    for dir in "/tmp/.wine-$(id -u)" "/tmp/$(cat "$prefix/wineserver" 2>/dev/null)"; do
      [ -S "$dir/$id/socket" ] && return 0
    done
    return 1
  }
  if [ -f "$prefix/system.reg" ]; then
    if grep -q "^#arch=win64" "$prefix/system.reg"; then kind=win64; else kind=win32; fi
    if [ "$kind" != "$WINEARCH" ]; then
      "$WINESERVER" -k 2>/dev/null; timeout 60 "$WINESERVER" -w 2>/dev/null
      rm -rf "$prefix" "$prefix.server"
      mkdir -p "$prefix"
    fi
  fi
  if ! alive; then
    # A server left from before (its id file lost) is asked to end first.
    "$WINESERVER" -k 2>/dev/null; timeout 60 "$WINESERVER" -w 2>/dev/null
    before=$(cat "$prefix.server" 2>/dev/null)
    rm -f "$prefix.server"
    # The server runs under a small watcher of its own session that notes how it ended (its status,
    # 128 + the signal for a signal) in PREFIX.servers and keeps what it printed in
    # PREFIX.serverlog: a server that ends in the middle of a run is otherwise a mystery.
    setsid bash -c "\"\$WINESERVER\" -f -p900 </dev/null >/dev/null 2>>\"\$0.serverlog\" &
      echo \$! > \"\$0.server\"; wait \$!; rc=\$?
      echo \"\$(date +%H:%M:%S) server \$! ended with status \$rc\" >> \"\$0.servers\"" "$prefix" \
      </dev/null >/dev/null 2>&1 &
    for _ in $(seq 1 200); do [ -s "$prefix.server" ] && break; sleep 0.05; done
    echo "$(date +%H:%M:%S) server $(cat "$prefix.server" 2>/dev/null) started (before: ${before:-none})" >> "$prefix.servers"
    for _ in $(seq 1 300); do socket_ready && break; sleep 0.1; done
    # The first program of a new server boots the prefix (creating it if need be) and starts the
    # services; every output goes to /dev/null. (An explicit "wineboot --init" would boot a second
    # time, with a second service manager that makes later service starts fail slowly.)
    timeout -k 10 600 "$WINELOADER" cmd.exe /c exit 0
  fi
  if [ "$(cat "$WINEPREFIX/.graphics-driver" 2>/dev/null)" != '"$graphics"' ]; then
    if [ '"$graphics"' = null ]; then
      timeout -k 10 120 "$WINELOADER" reg.exe add "HKCU\\Software\\Wine\\Drivers" /v Graphics /d null /f
    else
      timeout -k 10 120 "$WINELOADER" reg.exe delete "HKCU\\Software\\Wine\\Drivers" /v Graphics /f
    fi
    echo '"$graphics"' > "$WINEPREFIX/.graphics-driver"
  fi
' </dev/null >/dev/null 2>&1
}
ensure_server

# On a terminal the program runs as it is.
if [ -t 1 ] && [ -t 2 ]; then
  exec "$loader" "$@"
fi
# Otherwise its output goes through files, passed on when it ends. Processes that Wine starts on
# the program's behalf (the desktop process when it makes a window, a program it starts itself)
# inherit its output; on a pipe they would keep CTest waiting as long as they live.
out=$(mktemp -d "${TMPDIR:-/tmp}/wine-run.XXXXXX") || exit 125
trap 'rm -rf "$out"' EXIT
# A program whose server ends under it (killed from outside) would wait for ever for an answer:
# once the server is gone and the program has not ended two seconds later, it is ended and started
# again on a new server (three runs in all at most), said so and counted in PREFIX.reruns.
run_once() {
  lost=0
  local server_pid
  server_pid=$(cat "$prefix.server" 2>/dev/null)
  "$loader" "$@" <&0 >"$out/stdout" 2>"$out/stderr" &
  child=$!
  trap 'kill -TERM "$child" 2>/dev/null' TERM INT HUP
  while kill -0 "$child" 2>/dev/null; do
    if [ -n "$server_pid" ] && ! kill -0 "$server_pid" 2>/dev/null; then
      sleep 2
      if kill -0 "$child" 2>/dev/null; then
        kill -KILL "$child" 2>/dev/null
        lost=1
      fi
      break
    fi
    sleep 0.2
  done
  wait "$child"
  rc=$?
  # A signal ends the wait early: wait for the program itself.
  while kill -0 "$child" 2>/dev/null; do
    wait "$child"
    rc=$?
  done
}
run_once "$@"
for _ in 1 2; do
  [ "$lost" = 1 ] || break
  echo "wine-run.sh: the Wine server ended while $1 ran; starting it once more" >&2
  echo "$1 ${*:2}: the Wine server ended under it" >> "$prefix.reruns"
  ensure_server
  run_once "$@"
done
# On a loaded machine Wine now and then fails to start a program at all: it ends at once with an
# error status before the program has printed a thing. Such a start is tried once more, and said
# so; a program that failed after it ran (it printed something) is never run again.
# Every such second start is also counted in PREFIX.reruns, which the test command reports in its
# summary.
if [ "$rc" -ne 0 ] && [ ! -s "$out/stdout" ] && [ ! -s "$out/stderr" ]; then
  echo "wine-run.sh: $1 ended with status $rc before printing anything; starting it once more" >&2
  echo "$1 ${*:2}: status $rc before printing anything" >> "$prefix.reruns"
  run_once "$@"
fi
cat "$out/stdout"
cat "$out/stderr" >&2
exit $rc
