#!/usr/bin/env bash
# Runs a command where 32-bit x86 Linux programs start as if the machine ran them itself: inside a
# private user and mount namespace with a binfmt_misc instance of its own, in which qemu-i386 is
# registered for i386 programs. The tests of the linux32 build start such programs as child
# processes (cpktool, launcher-cli, test children). Nothing changes outside the namespace; the
# kernel needs binfmt_misc in user namespaces (Linux 6.7 and later).
#
#   i386-namespace.sh --check        exit 0 when this machine allows it
#   i386-namespace.sh COMMAND [ARGS...]
set -u
qemu=${LAUNCHER_QEMU_I386:-/usr/bin/qemu-i386-static}
if [ $# -lt 1 ]; then
  echo "usage: i386-namespace.sh --check | COMMAND [ARGS...]" >&2
  exit 2
fi
[ -x "$qemu" ] || { echo "i386-namespace.sh: $qemu is missing (scripts/setup.sh installs qemu-user-static)" >&2; exit 125; }

# ELF header of an i386 executable (static or dynamic); flag F opens the interpreter now, so it is
# found whatever the program's own view of the file system.
register=':launcher-i386:M::\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00:\xff\xff\xff\xff\xff\xfe\xfe\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff:'"$qemu"':F'
inside='
  set -e
  mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc
  printf "%s" "$1" > /proc/sys/fs/binfmt_misc/register
  shift
  exec "$@"'

if [ "$1" = "--check" ]; then
  # A static i386 program would need a 32-bit toolchain here; any i386 program of the system does.
  probe=$(ls /usr/lib/i386-linux-gnu/ld-linux.so.2 /lib/ld-linux.so.2 2>/dev/null | head -n 1)
  [ -n "$probe" ] || exit 1
  unshare --user --map-root-user --mount bash -c "$inside" i386-namespace "$register" "$probe" --version \
    >/dev/null 2>&1
  exit $?
fi
exec unshare --user --map-root-user --mount bash -c "$inside" i386-namespace "$register" "$@"
