#!/usr/bin/env bash
# The main job: builds the updater and runs a whole normal update on the
# simulated appliance. A 16 MiB NOR flash with a RedBoot FIS directory is
# served by the flash emulator as /dev/mtd0../dev/mtd5; an update package is
# built (new kernel, ramdisk and vendor images, the root-file-system archive
# hda1.tgz as a real xz stream, packages, index database, disk pack image,
# a volume-creation request, checksum.orva, VERSION); an ext2 system disk is
# attached as /dev/sda1. The real updater runs from /volume1/upd@te without
# options: analysis, flash (backups, writes, verification, FIS rewrites),
# staging (hda1.tgz unpacked on the volume), post-update actions. While it
# runs, a progress bar is drawn from the progress file as the appliance's
# interface would; afterwards the launcher prints the exit status, every
# progress record, the message file, the update log and the syslog lines,
# then the files staged on the volume and the system patch copy. The flash
# directory is printed before and after, with the chip's work by the flash
# emulator's timing model against the least the update needed, and a map of
# the chip (partitions before and after, erase blocks shaded by how often
# they were erased) is written to flash-map.svg beside the build
# (UPD_DEMO_MAP names another file). Run as root on Debian.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=${UPD_BUILD_ROOT:-$root/out}/demo

"$root/tools/install-deps.sh"
cmake -S "$root" -B "$out" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$out" -j"${UPD_JOBS:-2}" --target updater testbed_all

work=$(mktemp -d /tmp/updater-demo.XXXXXX)
mnt=$work/mtd
emu_pid=
loop=
cleanup() {
  if [ -n "$emu_pid" ]; then
    kill "$emu_pid" 2>/dev/null || true
    wait "$emu_pid" 2>/dev/null || true
  fi
  umount "$mnt" 2>/dev/null || true
  if [ -n "$loop" ]; then losetup -d "$loop" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# The flash as the appliance ships it: old images in six FIS partitions.
cat >"$work/flash.layout" <<'LAYOUT'
chip_size=16M
erase_size=64K
flash_base=0xF8000000
part name="RedBoot"        base=0xF8000000 size=0x00040000 content=pattern:1 datalen=0x30000
part name="zImage"         base=0xF8040000 size=0x00200000 content=pattern:2 datalen=0x180000
part name="rd.gz"          base=0xF8240000 size=0x00A00000 content=pattern:3 datalen=0x800000
part name="vendor"         base=0xF8C40000 size=0x003A0000 content=pattern:4 datalen=0x100000
part name="RedBoot Config" base=0xF8FE0000 size=0x00010000 content=fill:0x00 datalen=0x1000
part name="FIS Directory"  base=0xF8FF0000 size=0x00010000
LAYOUT
"$out/testbed/flashemu/flashimg" make "$work/flash.layout" "$work/flash.img"
cp "$work/flash.img" "$work/flash.before"
echo "=== flash before the update"
"$out/testbed/flashemu/flashimg" show "$work/flash.img"

mkdir -p "$mnt"
"$out/testbed/flashemu/flashemu" "$work/flash.img" "$mnt" &
emu_pid=$!
for _ in $(seq 100); do [ -e "$mnt/mtd5" ] && break; sleep 0.1; done
[ -e "$mnt/mtd5" ] || { echo "the flash emulator did not start"; exit 1; }

# The update package: a larger kernel (its partition borrows erase blocks
# from the ramdisk's), a new ramdisk and vendor image, and the pieces staged
# on the volume; the archive unpacks slowly enough to watch the bar move.
pkg=$work/package
mkdir -p "$pkg"
head -c $((0x200000 + 0x30000)) /dev/urandom >"$pkg/zImage"
head -c $((0x700000)) /dev/urandom >"$pkg/rd.bin"
head -c $((0x120000)) /dev/urandom >"$pkg/vendor"
echo "=== building the package (hda1.tgz is compressed with xz; this takes a moment)"
"$out/testbed/pkgbuild/pkgbuild" -A 96M -p -i 64K -d 128K -c 4096 "$pkg" \
  unique=orva_powerpc_demo buildnumber=5100 >/dev/null
printf 'unique="orva_powerpc_demo"\nsupportraid="no"\n' >"$work/orvainfo.conf"
printf 'majorversion="5"\nminorversion="0"\nbuildphase="0"\nbuildnumber="5000"\n' >"$work/VERSION"
# The system disk as the partition table tool reports it, and its root
# partition: an ext2 image on a loop device.
printf '/dev/sda1=/dev/sda1            63   4194366   4194304  83  Linux\n' >"$work/sfdisk.table"
truncate -s 48M "$work/disk.img"
mkfs.ext2 -q -F "$work/disk.img"
loop=$(losetup -f --show "$work/disk.img")

binds=(--bind "$loop:/dev/sda1")
for n in 0 1 2 3 4 5; do binds+=(--bind "$mnt/mtd$n:/dev/mtd$n"); done

echo "=== the update (updater without options: analysis, flash, staging, post-update actions)"
set +e
"$out/testbed/launcher/appliance" --package "$pkg" --orvainfo "$work/orvainfo.conf" \
  --version "$work/VERSION" --copy "$work/sfdisk.table:/etc/testbed/sfdisk.table" "${binds[@]}" \
  --volume /volume1:512M --timeout 600 --progress-bar \
  --after 'ls -la /volume1 /volume1/OrvaUpgradePackages' \
  --after 'cat /volume1/.manutil_volume_size' \
  --after 'mkdir -p /tmp/disk && mount /dev/sda1 /tmp/disk && ls -la /tmp/disk/.orva/patch; umount /tmp/disk' \
  --
status=$?
set -e

echo "=== flash after the update"
"$out/testbed/flashemu/flashimg" show "$work/flash.img"
echo "=== the flash chip's work (timing model: 0.5-1 s an erase block, 1-0.3 MB/s programming)"
map=${UPD_DEMO_MAP:-$out/flash-map.svg}
cat "$mnt/stats" >"$work/stats"
cat "$mnt/erase_counts" >"$work/erase_counts"
"$out/testbed/flashemu/flashimg" report "$work/flash.before" "$work/flash.img" "$work/stats"
"$out/testbed/flashemu/flashimg" map "$work/flash.before" "$work/flash.img" "$work/erase_counts" "$map" &&
  echo "a map of the chip: $map"
echo "=== the updater exited with status $status"
exit "$status"
