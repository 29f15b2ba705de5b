#!/usr/bin/env bash
# Installs everything the build, the tests and the demo need on a Debian 12 machine.
# Safe to run again: every step checks first and only adds what is missing.
# Usage: scripts/setup.sh [DEPS_DIR]   (DEPS_DIR: where the win32 libraries are built; default build/deps)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
deps=${1:-$here/build/deps}
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"

packages=(
  build-essential cmake ninja-build pkg-config clang llvm libclang-rt-14-dev
  g++-mingw-w64-i686-posix gcc-mingw-w64-i686-posix binutils-mingw-w64-i686 mingw-w64-i686-dev
  wine wine32:i386 xvfb xauth imagemagick xdotool fonts-dejavu-core fonts-wqy-microhei
  # 64-bit Wine and MinGW: the Windows tests run as x86-64 programs where the kernel cannot run
  # 32-bit x86 code (there wine32 cannot start).
  wine64 g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 mingw-w64-x86-64-dev
  liblzo2-dev lzop libtinyxml-dev libsodium-dev googletest libgtest-dev libgmock-dev libcurl4-openssl-dev
  # The linux32 configuration (the shipped 32-bit data model under test): multilib g++, the i386
  # libraries, and qemu-i386 for machines that cannot run 32-bit x86 code.
  g++-multilib qemu-user-static
  liblzo2-dev:i386 libtinyxml-dev:i386 libsodium-dev:i386 libgtest-dev:i386 libgmock-dev:i386 libcurl4-openssl-dev:i386
  nginx-light openssl osslsigncode curl aria2 dpkg-dev util-linux procps python3 xxd
)

need_update=0
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  $sudo dpkg --add-architecture i386
  need_update=1
fi
# deb-src entries let apt-get source fetch the Debian-patched sources of the win32 libraries.
# The mirror is whatever this machine already uses; we only switch on its source lists.
if [ -f /etc/apt/sources.list.d/debian.sources ] && ! grep -q 'deb-src' /etc/apt/sources.list.d/debian.sources; then
  $sudo sed -i 's/^Types: deb$/Types: deb deb-src/' /etc/apt/sources.list.d/debian.sources
  need_update=1
fi
if [ -f /etc/apt/sources.list ] && grep -q '^deb ' /etc/apt/sources.list && ! grep -q '^deb-src ' /etc/apt/sources.list; then
  grep '^deb ' /etc/apt/sources.list | sed 's/^deb /deb-src /' | $sudo tee /etc/apt/sources.list.d/launcher-src.list >/dev/null
  need_update=1
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  if [ $need_update -eq 1 ] || [ -z "$(ls -A /var/lib/apt/lists 2>/dev/null | grep -v lock)" ] || true; then
    $sudo apt-get update -qq
  fi
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
elif [ $need_update -eq 1 ]; then
  $sudo apt-get update -qq
fi

# Sources of the libraries the win32 build compiles itself (Debian's patches applied by apt-get source).
mkdir -p "$deps/src"
cd "$deps/src"
if ! ls -d tinyxml-2.6.2* >/dev/null 2>&1 || [ ! -f tinyxml-2.6.2/tinyxml.cpp ]; then
  [ -n "$(ls /var/lib/apt/lists/*Sources* 2>/dev/null)" ] || $sudo apt-get update -qq
  apt-get source -qq tinyxml >/dev/null
fi
if ! ls -d lzo2-2.10* >/dev/null 2>&1 || [ ! -f lzo2-2.10/src/lzo1x_d1.c ]; then
  [ -n "$(ls /var/lib/apt/lists/*Sources* 2>/dev/null)" ] || $sudo apt-get update -qq
  apt-get source -qq lzo2 >/dev/null
fi
if ! ls -d libsodium-1.0.18* >/dev/null 2>&1 || [ ! -f libsodium-1.0.18/src/libsodium/include/sodium.h ]; then
  [ -n "$(ls /var/lib/apt/lists/*Sources* 2>/dev/null)" ] || $sudo apt-get update -qq
  apt-get source -qq libsodium >/dev/null
fi
echo "setup: dependencies ready (win32 sources in $deps/src)"
