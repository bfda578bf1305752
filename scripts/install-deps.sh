#!/usr/bin/env bash
# Installs everything libzelcast needs to build, test and run its end-to-end
# suite from Debian's packages. Safe to run again: apt-get skips what is there.
#   scripts/install-deps.sh            build + unit tests + end-to-end receiver
#   scripts/install-deps.sh --arm64    also the aarch64 cross toolchain and qemu
set -euo pipefail

want_arm64=0
for a in "$@"; do
  case "$a" in
    --arm64) want_arm64=1 ;;
    *) echo "usage: $0 [--arm64]" >&2; exit 2 ;;
  esac
done

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive

pkgs=(
  build-essential cmake ninja-build pkg-config clang lld libclang-rt-14-dev
  libssl-dev libavformat-dev libavcodec-dev libavutil-dev libswresample-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  ffmpeg python3 binutils
  # end-to-end: the reference receiver, its mDNS and D-Bus, packet loss, a music sample
  shairport-sync avahi-daemon avahi-utils dbus dbus-daemon nftables iproute2
  planetblupi-music-ogg procps
  # the Java interface: a JDK (javac, jni.h) and JUnit 5 (its jars in /usr/share/java)
  default-jdk-headless junit5
)

missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

arm_pkgs=()
if [ "$want_arm64" -eq 1 ]; then
  if ! dpkg --print-foreign-architectures | grep -qx arm64; then
    $SUDO dpkg --add-architecture arm64
  fi
  arm_pkgs=(
    g++-aarch64-linux-gnu qemu-user
    libssl-dev:arm64 libavformat-dev:arm64 libavcodec-dev:arm64 libavutil-dev:arm64
    libswresample-dev:arm64 libgtest-dev:arm64 libgmock-dev:arm64
  )
  for p in "${arm_pkgs[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
fi

if [ "${#missing[@]}" -eq 0 ]; then
  echo "install-deps: everything is installed"
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
$SUDO apt-get update -qq
# The receiver's package would start its own daemons; keep services down.
if [ ! -e /usr/sbin/policy-rc.d ]; then
  printf '#!/bin/sh\nexit 101\n' | $SUDO tee /usr/sbin/policy-rc.d >/dev/null
  $SUDO chmod +x /usr/sbin/policy-rc.d
  trap '$SUDO rm -f /usr/sbin/policy-rc.d' EXIT
fi
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
