#!/usr/bin/env bash
# Runs a Windows program under Wine for CTest: wine-run.sh PREFIX PROGRAM [ARGS...]
# The prefix is booted and a persistent wineserver started here, with every output on /dev/null
# and under a lock that the daemons do not inherit; otherwise Wine's service processes would hold
# CTest's output pipe open and CTest would never finish.
set -u
prefix=$1; shift
export WINEPREFIX=$prefix WINEDEBUG=${WINEDEBUG:--all} WINEDLLOVERRIDES="mscoree,mshtml=" WINEARCH=win32
mkdir -p "$(dirname "$prefix")"
flock -o "$prefix.lock" bash -c '
  if ! wineserver -k0 2>/dev/null && false; then :; fi
  wineserver -p300 </dev/null >/dev/null 2>&1
  if [ ! -f "$WINEPREFIX/.booted" ]; then
    wineboot -i </dev/null >/dev/null 2>&1 && touch "$WINEPREFIX/.booted"
  fi
' </dev/null >/dev/null 2>&1
exec wine "$@"
