#!/usr/bin/env bash
# Installs what is missing, builds every configuration and runs every test:
#   native  - Linux x86_64, system g++
#   linux32 - the portable core and its tests as 32-bit x86 Linux programs (g++ -m32), the data
#             model of the shipped programs; natively where the machine runs 32-bit x86 code,
#             else under qemu-i386 (child processes through a private binfmt_misc where the kernel
#             allows it)
#   asan    - clang with AddressSanitizer + UndefinedBehaviorSanitizer, plus short fuzz runs
#   win32   - i686 MinGW-w64 (posix threads, static), tests under Wine
#   win64   - the same sources for x86-64 Windows, tested under 64-bit Wine where this machine
#             cannot run 32-bit x86 code
# Ends with the CTest summary of each configuration; exits non-zero if any test failed.
set -uo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
build=${LAUNCHER_BUILD_DIR:-$here/build}
jobs=$(nproc)

bash scripts/setup.sh "$build/deps" || { echo "setup failed" >&2; exit 1; }

# Every configuration states BUILD_TESTING explicitly: a build folder once configured without its
# tests must not turn into a green run of nothing (CTest also fails when it finds no test).
declare -A started
configure_and_build() {  # name, extra cmake arguments... (the last BUILD_TESTING given wins)
  local name=$1; shift
  echo "=== build $name"
  started[$name]=$SECONDS
  cmake -S "$here" -B "$build/$name" -G Ninja -DLAUNCHER_DEPS_DIR="$build/deps" -DBUILD_TESTING=ON "$@" \
    >"$build/$name.configure.log" 2>&1 || { cat "$build/$name.configure.log"; return 1; }
  ninja -C "$build/$name" || return 1
}

status=0
declare -A summary
ctest_prefix=()  # a command that ctest runs inside (linux32: the i386 namespace)
run_ctest() {  # name [extra ctest arguments...]
  local name=$1; shift
  echo "=== test $name"
  local log="$build/$name.ctest.log"
  # Programs that Wine failed to start, or whose Wine server ended under them, and that
  # wine-run.sh started once more are listed here; every server start in the prefix's .servers.
  local reruns="$build/$name/wineprefix.reruns"
  local servers="$build/$name/wineprefix.servers"
  rm -f "$reruns" "$servers"
  "${ctest_prefix[@]}" ctest --test-dir "$build/$name" --output-on-failure --no-tests=error -j "$jobs" --timeout 900 "$@" 2>&1 \
    | tee "$log"
  local rc=${PIPESTATUS[0]}
  local result
  result=$(grep -E 'tests passed|tests failed|No tests were found' "$log" | tail -n 1)
  summary[$name]=${result:-"no test result (ctest status $rc)"}
  local timeouts
  timeouts=$(grep -c '\*\*\*Timeout' "$log")
  if [ "$timeouts" -gt 0 ]; then
    summary[$name]+="; $timeouts test run(s) timed out and were run again"
  fi
  if [ -s "$reruns" ]; then
    summary[$name]+="; $(wc -l <"$reruns") program start(s) repeated after Wine failed them ($reruns)"
  fi
  local starts=0
  [ -s "$servers" ] && starts=$(grep -c ' started ' "$servers")
  if [ "$starts" -gt 1 ]; then
    # How each server ended (128 + N: signal N) tells a crash from a kill from a normal end.
    local endings
    endings=$(grep -o 'ended with status [0-9]*' "$servers" | sort | uniq -c | awk '{printf "%s%s x%s", sep, $5, $1; sep=", "}')
    summary[$name]+="; the Wine server was started $starts times (ended with status: ${endings:-none noted}; $servers)"
  fi
  summary[$name]+=" [$((SECONDS - ${started[$name]:-$SECONDS}))s]"
  [ "$rc" -eq 0 ] || status=1
}

mkdir -p "$build"
# The benchmarks are built (not run) with the native configuration, so that they keep compiling.
if configure_and_build native -DCMAKE_BUILD_TYPE=RelWithDebInfo && ninja -C "$build/native" benchmarks; then
  run_ctest native
else status=1; summary[native]="build failed"; fi
# The 32-bit data model. The 1 GiB download from nginx is left out here (the native run has it).
if configure_and_build linux32 -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_TOOLCHAIN_FILE="$here/cmake/linux-i686.cmake"; then
  left_out='^downloader\.nginx\.'
  extra=()
  if bash cmake/i386-run.sh --native-check; then
    export LAUNCHER_I386_RUN=native
    note="32-bit code runs natively here"
  else
    export LAUNCHER_I386_RUN=qemu
    qemu_version=$(/usr/bin/qemu-i386-static --version | sed -n '1s/.*version \([0-9.]*\).*/\1/p')
    if bash cmake/i386-namespace.sh --check; then
      ctest_prefix=(bash "$here/cmake/i386-namespace.sh")
      note="under qemu-i386 $qemu_version; child processes started through a private binfmt_misc"
    else
      # Without binfmt_misc in user namespaces (Linux older than 6.7) a test program cannot start
      # another 32-bit program: the tests that do are left out.
      left_out+='|^(CpktoolProcessTest\.|Env\.StartProcessAndWaitForIt$|StartupTest\.Replacement)'
      extra=(-LE '^e2e$')
      note="under plain qemu-i386 $qemu_version WITHOUT the tests that start child processes (end-to-end, cpktool runs, process starts): this kernel has no binfmt_misc in user namespaces"
    fi
    # qemu-user before 8.1 cuts mapping offsets to 32 bits in 32-bit guests: views past 4 GiB
    # cannot be tested there.
    if [ "$(printf '%s\n' "$qemu_version" 8.1 | sort -V | head -n 1)" != 8.1 ]; then
      left_out+='|^Env\.FilesLargerThanFourGibibytes$'
      note+="; Env.FilesLargerThanFourGibibytes left out (qemu-i386 $qemu_version maps offsets past 4 GiB wrongly)"
    fi
  fi
  run_ctest linux32 -E "$left_out" "${extra[@]}"
  summary[linux32]+=" ($note)"
  ctest_prefix=()
  unset LAUNCHER_I386_RUN
else status=1; summary[linux32]="build failed"; fi
if CC=clang CXX=clang++ configure_and_build asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLAUNCHER_SANITIZE=ON -DLAUNCHER_FUZZ=ON; then
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 run_ctest asan
else status=1; summary[asan]="build failed"; fi
# The shipped Windows build is 32-bit. Its tests run under 32-bit Wine where the kernel can run
# 32-bit x86 code; where it cannot (no IA-32 emulation, 32-bit Wine fails to start), the programs
# are still built and the same sources are tested as an x86-64 Windows build under 64-bit Wine.
if /usr/lib/wine/wine --version >/dev/null 2>&1; then
  if configure_and_build win32 -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_TOOLCHAIN_FILE="$here/cmake/mingw-i686.cmake"; then
    # Under Wine a program now and then hangs in its own start when many start at once in one
    # prefix (not seen natively or in isolated runs): Windows tests run four at a time, and a test
    # that times out (after 300 s; tests that need longer set their own limit) is run again, up to
    # three runs in all; the summary counts such runs.
    run_ctest win32 --repeat after-timeout:3 --timeout 300 -j 4
    bash cmake/wine-run.sh "$build/win32/wineprefix" --stop
  else status=1; summary[win32]="build failed"; fi
else
  echo "=== this machine cannot run 32-bit x86 code: win32 is built without tests, win64 runs them"
  if configure_and_build win32 -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF \
       -DCMAKE_TOOLCHAIN_FILE="$here/cmake/mingw-i686.cmake"; then
    summary[win32]="built (tests run in win64: no 32-bit x86 support here)"
  else status=1; summary[win32]="build failed"; fi
  if configure_and_build win64 -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_TOOLCHAIN_FILE="$here/cmake/mingw-x86_64.cmake"; then
    run_ctest win64 --repeat after-timeout:3 --timeout 300 -j 4
    bash cmake/wine-run.sh "$build/win64/wineprefix" --stop
  else status=1; summary[win64]="build failed"; fi
fi

echo
echo "=== summary"
for name in native linux32 asan win32 win64; do
  printf '%-7s %s\n' "$name" "${summary[$name]:-not run}"
done
exit $status
