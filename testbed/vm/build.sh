#!/usr/bin/env bash
# Builds the test machine of the board: a 32-bit big-endian PowerPC kernel for
# qemu-system-ppc's ppce500 machine from Debian's linux-source-6.1 with the
# appliance kernel's interfaces (appliance-kernel.patch), static busybox,
# mtd-utils and e2fsck for the board from Debian's source packages, and the
# initramfs that holds them.
#
# usage: build.sh OUT [STEP...]   (steps: sources kernel busybox mtd-utils
#                                  e2fsprogs initramfs; default all)
# Results in OUT: vmlinux, initramfs.cpio.gz, tools/ (the static programs).
# Every step keeps a stamp of its inputs (the package versions, this script's
# own text of the step, the files it reads) and is skipped while they hold,
# so a rerun builds nothing; the compilers go through ccache when there is one.
# One build of a step at a time per OUT (a lock); JOBS=N (default 2). Sources come from
# Debian's archive through an apt configuration of this build's own (the
# machine's sources lists are not touched).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
[ $# -ge 1 ] || { echo "usage: build.sh OUT [STEP...]" >&2; exit 2; }
mkdir -p "$1"
out=$(cd "$1" && pwd)
shift
steps=("$@")
[ ${#steps[@]} -gt 0 ] || steps=(sources kernel busybox mtd-utils e2fsprogs initramfs)
jobs=${JOBS:-2}
cross=powerpc-linux-gnu-
mkdir -p "$out/src" "$out/build" "$out/stamps" "$out/tools"


cc=${cross}gcc
if command -v ccache >/dev/null; then
  cc="ccache ${cross}gcc"
  export CCACHE_BASEDIR=$out CCACHE_NOHASHDIR=1
fi

log() { echo "vm build: $*"; }

# stamp STEP INPUT...: the text that must match for STEP to be skipped
stamp_text() {
  local step=$1
  shift
  {
    declare -f "step_${step//-/_}"
    for f in "$@"; do
      if [ -f "$f" ]; then sha256sum <"$f"; else echo "$f"; fi
    done
    ${cross}gcc --version | head -1
  } | sha256sum | cut -d' ' -f1
}
fresh() { # STEP INPUT...
  local s
  s=$(stamp_text "$@")
  [ -f "$out/stamps/$1" ] && [ "$(cat "$out/stamps/$1")" = "$s" ]
}
done_step() { # STEP INPUT...
  stamp_text "$@" >"$out/stamps/$1"
}
pkg_version() { dpkg-query -W -f='${Version}' "$1"; }

# Debian's source packages through a private apt configuration.
apt_private() {
  local a=$out/apt
  mkdir -p "$a/lists/partial" "$a/cache/archives/partial" "$a/parts"
  cat >"$a/parts/src.sources" <<'SRC'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SRC
  cat >"$a/apt.conf" <<CONF
Dir::Etc::SourceList "/dev/null";
Dir::Etc::SourceParts "$a/parts";
Dir::State::Lists "$a/lists";
Dir::State::Status "/var/lib/dpkg/status";
Dir::Cache "$a/cache";
APT::Get::Download-Only "false";
CONF
  echo "$a/apt.conf"
}

step_sources() {
  local conf
  conf=$(apt_private)
  APT_CONFIG=$conf apt-get update -q >/dev/null
  (cd "$out/src" && rm -rf busybox-* busybox_* mtd-utils-* mtd-utils_* e2fsprogs-* e2fsprogs_* &&
     APT_CONFIG=$conf apt-get source -q busybox mtd-utils e2fsprogs >/dev/null 2>&1 ||
     APT_CONFIG=$conf apt-get source -q busybox mtd-utils e2fsprogs)
}
srcdir() { ls -d "$out"/src/"$1"-*/ 2>/dev/null | head -1; }

step_kernel() {
  local src=$out/src/linux obj=$out/build/kernel cfg=$out/build/kernel.config.all
  # The patched tree is kept, so that a change of the configuration or the
  # patch builds only what it touches: the old patch is taken back first.
  if [ "$(cat "$src/.orva-version" 2>/dev/null)" != "$(pkg_version linux-source-6.1)" ] ||
     { ! cmp -s "$src/.orva-patch" "$here/appliance-kernel.patch" &&
       ! patch -d "$src" -p1 -s -R <"$src/.orva-patch"; }; then
    rm -rf "$src"
    mkdir -p "$src"
    tar -C "$src" --strip-components=1 -xf /usr/src/linux-source-6.1.tar.xz
    pkg_version linux-source-6.1 >"$src/.orva-version"
  fi
  if ! cmp -s "$src/.orva-patch" "$here/appliance-kernel.patch"; then
    patch -d "$src" -p1 -s <"$here/appliance-kernel.patch"
    cp "$here/appliance-kernel.patch" "$src/.orva-patch"
  fi
  mkdir -p "$obj"
  cp "$here/kernel.config" "$cfg"
  local mk=(make -C "$src" O="$obj" ARCH=powerpc CROSS_COMPILE=$cross CC="$cc" -j"$jobs")
  "${mk[@]}" -s KCONFIG_ALLCONFIG="$cfg" allnoconfig
  local bad=0 line key got
  while read -r line; do
    case "$line" in
      CONFIG_*) key=${line%%=*} ;;
      "# CONFIG_"*" is not set") key=${line#\# } key=${key%% *} ;;
      *) continue ;;
    esac
    got=$(grep -E "^$key=|^# $key is not set" "$obj/.config" || true)
    # an option left out may also be one Kconfig no longer offers
    [ "$got" = "$line" ] || { [ -z "$got" ] && [ "${line#\#}" != "$line" ]; } ||
      { echo "kernel config: wanted $line, got ${got:-nothing}" >&2; bad=1; }
  done <"$cfg"
  [ $bad = 0 ]
  "${mk[@]}" -s vmlinux
  ${cross}strip -o "$out/vmlinux" "$obj/vmlinux"
}

step_busybox() {
  local src obj=$out/build/busybox
  src=$(srcdir busybox)
  mkdir -p "$obj"
  # Debian's configuration of its static busybox, with cksum, which the
  # appliance has at /usr/bin/cksum
  cat "$src/debian/config/os/linux" "$src/debian/config/pkg/static" >"$obj/.config"
  sed -i -e 's/^CONFIG_SELINUX=y/# CONFIG_SELINUX is not set/' \
    -e 's/^# CONFIG_CKSUM is not set/CONFIG_CKSUM=y/' "$obj/.config"
  local mk=(make -C "$src" O="$obj" CROSS_COMPILE=$cross CC="$cc" -j"$jobs")
  { yes "" || true; } | "${mk[@]}" oldconfig >/dev/null
  "${mk[@]}" -s busybox
  ${cross}strip -o "$out/tools/busybox" "$obj/busybox"
}

step_mtd_utils() {
  local src obj=$out/build/mtd-utils
  src=$(srcdir mtd-utils)
  rm -rf "$obj"
  mkdir -p "$obj"
  [ -x "$src/configure" ] || (cd "$src" && autoreconf -fi >/dev/null 2>&1)
  # the NOR, NAND and UBI tools only: no compression or crypto libraries for the board
  (cd "$obj" && PKG_CONFIG_LIBDIR=/nonexistent "$src/configure" -q --host=powerpc-linux-gnu \
     --without-jffs --without-ubifs --without-xattr --without-lzo --without-zstd --without-crypto \
     --disable-tests --disable-unit-tests --disable-lsmtd CC="$cc" CFLAGS=-O2)
  local tools=(flash_erase flash_lock flash_unlock mtdinfo nanddump nandwrite
               ubiattach ubidetach ubimkvol ubirmvol ubiupdatevol ubiformat ubinfo ubicrc32)
  # libtool's word for a fully static link is -all-static
  make -C "$obj" -s -j"$jobs" LDFLAGS=-all-static "${tools[@]}"
  mkdir -p "$out/tools/mtd-utils"
  for t in "${tools[@]}"; do
    ${cross}strip -o "$out/tools/mtd-utils/$t" "$obj/$t"
  done
  # flash_eraseall is Debian's script around flash_erase
  if [ -f "$src/misc-utils/flash_eraseall" ]; then
    install -m 0755 "$src/misc-utils/flash_eraseall" "$out/tools/mtd-utils/flash_eraseall"
  fi
}

step_e2fsprogs() {
  local src obj=$out/build/e2fsprogs
  src=$(srcdir e2fsprogs)
  rm -rf "$obj"
  mkdir -p "$obj"
  (cd "$obj" && "$src/configure" -q --host=powerpc-linux-gnu --disable-nls --disable-fuse2fs \
     --disable-uuidd --disable-defrag --disable-imager --disable-debugfs --disable-resizer \
     --disable-e2initrd-helper --disable-tdb --without-libarchive --enable-libuuid --enable-libblkid \
     CC="$cc" CFLAGS=-O2 LDFLAGS=-static >/dev/null)
  make -C "$obj" -s -j"$jobs" libs >/dev/null
  make -C "$obj/e2fsck" -s -j"$jobs" e2fsck >/dev/null
  ${cross}strip -o "$out/tools/e2fsck" "$obj/e2fsck/e2fsck"
}

step_initramfs() {
  local root=$out/build/initramfs
  rm -rf "$root"
  mkdir -p "$root"/{bin,sbin,usr/bin,usr/sbin,usr/orva/bin,lib,etc,proc,sys,dev,tmp,run,mnt,var/log,test}
  install -m 0755 "$out/tools/busybox" "$root/bin/busybox"
  local a
  for a in $(qemu-ppc-static "$out/tools/busybox" --list-full); do
    [ "$a" = bin/busybox ] || ln -sf /bin/busybox "$root/$a"
  done
  # mtd-utils where the appliance keeps them and where everyone else does
  for a in "$out"/tools/mtd-utils/*; do
    install -m 0755 "$a" "$root/usr/sbin/$(basename "$a")"
  done
  install -m 0755 "$out/tools/e2fsck" "$root/sbin/e2fsck"
  install -m 0755 "$here/init.sh" "$root/init"
  printf 'root:x:0:0:root:/root:/bin/sh\n' >"$root/etc/passwd"
  printf 'root:x:0:\n' >"$root/etc/group"
  : >"$root/etc/fstab"
  (cd "$root" && find . | LC_ALL=C sort | cpio -o -H newc --quiet -R 0:0) | gzip -6 >"$out/initramfs.cpio.gz.new"
  mv "$out/initramfs.cpio.gz.new" "$out/initramfs.cpio.gz"
}

for step in "${steps[@]}"; do
  case "$step" in
    sources) inputs=() ;;
    kernel) inputs=("linux-source-6.1 $(pkg_version linux-source-6.1)" "$here/kernel.config" "$here/appliance-kernel.patch") ;;
    busybox) inputs=("$(srcdir busybox)") ;;
    mtd-utils) inputs=("$(srcdir mtd-utils)") ;;
    e2fsprogs) inputs=("$(srcdir e2fsprogs)") ;;
    initramfs) inputs=("$out/tools/busybox" "$out/tools/e2fsck" "$here/init.sh" "$out"/tools/mtd-utils/*) ;;
    *) echo "build.sh: unknown step $step" >&2; exit 2 ;;
  esac
  if [ "$step" = sources ] && [ -n "$(srcdir busybox)" ] && [ -n "$(srcdir mtd-utils)" ] && [ -n "$(srcdir e2fsprogs)" ]; then
    log "sources: present"
    continue
  fi
  # one build of a step at a time (another may be building the same OUT)
  exec 9>"$out/stamps/$step.lock"
  flock 9
  if fresh "$step" "${inputs[@]}"; then
    log "$step: up to date"
    continue
  fi
  t0=$SECONDS
  log "$step ..."
  "step_${step//-/_}"
  done_step "$step" "${inputs[@]}"
  log "$step: $((SECONDS - t0)) s"
  exec 9>&-
done
