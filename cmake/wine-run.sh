#!/usr/bin/env bash
# Runs a Windows program under Wine; CTest's emulator for the Windows builds.
#   wine-run.sh PREFIX PROGRAM [ARGS...]   run PROGRAM in the Wine prefix PREFIX, exit code passed on
#   wine-run.sh PREFIX --stop              stop the prefix's wineserver and every Wine process in it
#
# The prefix is booted and a persistent wineserver started here, with every output on /dev/null and
# under a lock that the daemons do not inherit. Otherwise the first Wine program of a session (run
# by CTest) would start the wineserver and Wine's service processes, which would inherit CTest's
# output pipe and keep it open, and CTest would never finish. For the same reason the program's
# own output reaches the caller through files when it ends, so that no process it leaves behind
# holds the caller's pipe. A persistent server also makes each run fast (a fraction of a second
# instead of seconds).
#
# 64-bit programs run under wine64 in a win64 prefix, 32-bit ones under wine in a win32 prefix.
# Machines without 32-bit x86 support in the kernel cannot start 32-bit Wine at all; there the
# Windows build is made with cmake/mingw-x86_64.cmake.
set -u
if [ $# -lt 2 ]; then
  echo "usage: wine-run.sh PREFIX PROGRAM [ARGS...] | wine-run.sh PREFIX --stop" >&2
  exit 2
fi
prefix=$1; shift
case "$prefix" in /*) ;; *) prefix=$PWD/$prefix ;; esac
export WINEPREFIX=$prefix
export WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=;winemenubuilder.exe=d}
lib=${LAUNCHER_WINE_LIB:-/usr/lib/wine}

# The machine field of a PE image: 8664 for x86-64, 14c for i386; empty if not a PE file.
pe_machine() {
  [ -f "$1" ] || return 0
  local lfanew
  lfanew=$(od -An -tu4 -j60 -N4 "$1" 2>/dev/null | tr -d ' ')
  [ -n "$lfanew" ] || return 0
  od -An -tx2 -j$((lfanew + 4)) -N2 "$1" 2>/dev/null | tr -d ' '
}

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
  exit 0
fi

case "$(pe_machine "$1")" in
  8664) arch=win64 ;;
  14c) arch=win32 ;;
  *) arch=$(prefix_arch); arch=${arch:-win64} ;;
esac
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
existing=$(prefix_arch)
if [ -n "$existing" ] && [ "$existing" != "$arch" ]; then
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
# flock -o: the lock's descriptor is not passed on, so the daemons started inside do not hold it.
# Every step is bounded in time: a broken prefix makes the program fail, never wait for ever.
flock -o -w 900 "$prefix.lock" bash -c '
  export WINEARCH='"$arch"'
  # Exit status 0: a new server was started (none was running). The first program of a new
  # server boots the prefix (creating it if need be) and starts the services; here, every output
  # goes to /dev/null. (An explicit "wineboot --init" would boot a second time, with a second
  # service manager that makes later service starts fail slowly.)
  if "$WINESERVER" -p900; then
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

# On a terminal the program runs as it is.
if [ -t 1 ] && [ -t 2 ]; then
  exec "$loader" "$@"
fi
# Otherwise its output goes through files, passed on when it ends. Processes that Wine starts on
# the program's behalf (the desktop process when it makes a window, a program it starts itself)
# inherit its output; on a pipe they would keep CTest waiting as long as they live.
out=$(mktemp -d "${TMPDIR:-/tmp}/wine-run.XXXXXX") || exit 125
trap 'rm -rf "$out"' EXIT
run_once() {
  "$loader" "$@" <&0 >"$out/stdout" 2>"$out/stderr" &
  child=$!
  trap 'kill -TERM "$child" 2>/dev/null' TERM INT HUP
  wait "$child"
  rc=$?
  # A signal ends the wait early: wait for the program itself.
  while kill -0 "$child" 2>/dev/null; do
    wait "$child"
    rc=$?
  done
}
run_once "$@"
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
