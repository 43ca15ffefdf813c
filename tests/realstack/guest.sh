#!/bin/bash
# Runs as the VM's first process once the overlay root is in place: the kernel's file
# systems, the Bluetooth modules, then the suite; its status goes out through the results
# share and the VM powers off.
out=/realstack-out
. $out/vm/env.sh
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t debugfs debugfs /sys/kernel/debug
mkdir -p /dev/pts /dev/shm
mount -t devpts -o gid=5,mode=620,ptmxmode=666 devpts /dev/pts
mount -t tmpfs tmpfs /dev/shm
mount -t tmpfs tmpfs /run
mount -t tmpfs tmpfs /tmp
mount -t tmpfs tmpfs /var/tmp
ln -sf /proc/self/fd /dev/fd 2>/dev/null
hostname sotrel-vm
modprobe -d "$KMOD_ROOT" -S "$KVER" -a hci_vhci rfcomm bnep af_alg algif_hash algif_skcipher cmac ecb || echo "guest: modprobe failed"
export PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8
# The suite's own deadline, inside the VM's (run.sh).
timeout --kill-after=10 780 /usr/bin/python3 "$SUITE" "$SERVICE_BIN" "$POLICY" "$out" "$HOST_OUT" \
  </dev/null
echo $? >$out/status
sync
# The power-off is asynchronous, and the first process must not end before it: it waits on
# a pipe that nobody writes, made beforehand (the read is a built-in, as the shared root
# goes away meanwhile).
mkfifo /run/halt
echo o >/proc/sysrq-trigger
read -r _ <>/run/halt
