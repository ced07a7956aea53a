#!/usr/bin/env bash
# Installs what building, running and testing the updater needs on a fresh
# Debian machine (run as root).
set -euo pipefail
packages=(
  build-essential cmake g++ pkg-config
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  libfuse3-dev fuse3
  zlib1g-dev libseccomp-dev
  e2fsprogs dosfstools util-linux mount procps
  xz-utils time
  g++-powerpc-linux-gnu qemu-user-static
  clang-14 libclang-rt-14-dev
  ccache mandoc man-db clang-tidy
  # the board's test machine (testbed/vm/build.sh): qemu, the kernel's
  # sources and what building it, busybox, mtd-utils and e2fsck needs
  qemu-system-ppc linux-source-6.1 make patch bc bison flex cpio gzip
  autoconf automake libtool dpkg-dev debian-archive-keyring
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
