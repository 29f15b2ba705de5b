#!/bin/sh
# CTest's emulator of the linux32 build: runs a 32-bit x86 Linux program natively where this
# machine executes such programs, and under qemu-i386 where it cannot.
#   i386-run.sh PROGRAM [ARGS...]
#   i386-run.sh --native-check      exit 0 when 32-bit x86 programs run natively here
qemu=${LAUNCHER_QEMU_I386:-/usr/bin/qemu-i386-static}
native() {
  for loader in /lib/ld-linux.so.2 /usr/lib/i386-linux-gnu/ld-linux.so.2; do
    [ -x "$loader" ] && "$loader" --version >/dev/null 2>&1 && return 0
  done
  return 1
}
if [ "${1:-}" = "--native-check" ]; then
  native
  exit $?
fi
# LAUNCHER_I386_RUN=qemu forces the emulator (the test command sets it once it knows).
case ${LAUNCHER_I386_RUN:-} in
  native) exec "$@" ;;
  qemu) exec "$qemu" "$@" ;;
esac
if native; then exec "$@"; fi
exec "$qemu" "$@"
