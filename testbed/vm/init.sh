#!/bin/sh
# /init of the board's test machine (busybox sh, in the initramfs).
#
# Brings the machine up as the appliance's start-up does (proc, sys, dev,
# tmpfs /tmp and /var/log, syslogd on /dev/log), mounts the host's folder
# (9p, tag "host") at /host and hands over to it:
#   /host/root/      copied onto / first (the appliance's files and tools)
#   /host/setup      sourced next: the machine's devices and volumes
#   /host/run        run with its output on the console; its exit status
#                    goes to /host/out/status
#   /host/shutdown   sourced after the run (a clean shutdown's steps)
# then syncs and powers the machine off. A run that powers the machine off
# itself (a power cut) never comes back here.
# Kernel command-line words read: orva.shell=1 gives a shell on the console
# after the set-up, in place of /host/run.
export PATH=/usr/sbin:/usr/bin:/sbin:/bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev 2>/dev/null
mkdir -p /dev/pts /dev/shm /tmp /run /var/log /host
mount -t tmpfs tmpfs /tmp
mount -t tmpfs tmpfs /run
mount -t tmpfs tmpfs /var/log
mount -t tmpfs tmpfs /dev/shm
hostname orva-vm
say() { echo "=== orva-vm: $* at $(cut -d' ' -f1 /proc/uptime) s"; }

shell=0
for word in $(cat /proc/cmdline); do
  case "$word" in orva.shell=1) shell=1 ;; esac
done

if ! mount -t 9p -o trans=virtio,version=9p2000.L,msize=262144 host /host; then
  say "no host folder"
  shell=1
fi
syslogd -O /var/log/messages
if [ -d /host/root ]; then
  # what stands there goes first: a copy onto busybox's links would write
  # through them into busybox
  (cd /host/root && find . ! -type d) | while read -r f; do rm -f "/$f"; done
  cp -R /host/root/. /
fi
mkdir -p /host/out
if [ -f /host/setup ]; then
  . /host/setup
fi
say "up"

if [ $shell = 1 ]; then
  setsid cttyhack sh
elif [ -f /host/run ]; then
  ( sh /host/run; echo $? >/tmp/run.status ) 2>&1 | tee /host/out/run.log
  cp /tmp/run.status /host/out/status
  say "run ended with $(cat /tmp/run.status)"
fi
if [ -f /host/shutdown ]; then
  . /host/shutdown
fi
cp /var/log/messages /host/out/syslog 2>/dev/null
say "power off"
umount /host
sync
poweroff -f
