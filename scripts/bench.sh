#!/bin/sh
# Builds every benchmark (bench/*_bench.cpp) in a release native build and runs them one after
# another. Each benchmark prints its own figures and a throughput ratio against a peer tool
# measured in the same run.
#
#   scripts/bench.sh [name ...]     run only the named benchmarks (e.g. md5_bench)
#
# Environment: BENCH_BUILD_DIR (default build/bench-release), LAUNCHER_BENCH_MIB (data size for
# the benchmarks that take one; each has its own default).
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BENCH_BUILD_DIR:-$root/build/bench-release}

if [ $# -gt 0 ]; then
  names="$*"
else
  names=
  for src in "$root"/bench/*_bench.cpp; do
    [ -e "$src" ] || continue
    names="$names $(basename "$src" .cpp)"
  done
fi
if [ -z "$names" ]; then
  echo "no benchmarks under $root/bench" >&2
  exit 1
fi

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
# shellcheck disable=SC2086
ninja -C "$build" $names

status=0
for name in $names; do
  echo "=== $name"
  if ! "$build/$name"; then
    echo "=== $name FAILED" >&2
    status=1
  fi
  echo
done
exit $status
