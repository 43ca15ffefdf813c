#!/usr/bin/env bash
# Plays the embosser against the real Bluetooth stack: Debian's kernel in a qemu virtual
# machine (TCG), BlueZ's virtual controllers, the real bluetoothd and OBEX server, and the
# service binary given (default: the one of build/). This machine's root is the VM's root,
# read-only under a tmpfs overlay, so nothing the VM does reaches the host; results and logs
# come back through a second, writable share.
#
# Usage: run.sh [SERVICE_BIN]   (or SOTREL_AGENT_BIN); needs root.
#        run.sh --prepare        only installs the packages and fetches the kernel.
# SOTREL_REALSTACK_CACHE: where the kernel is kept between runs (default below).
# SOTREL_REALSTACK_OUT: the folder for the report and the logs, those of an earlier run
# removed first (default: a new one in /tmp).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
prepare_only=false
[ "${1:-}" = --prepare ] && prepare_only=true
cache=${SOTREL_REALSTACK_CACHE:-/var/cache/sotrel-realstack}
# The VM as a whole; the suite inside keeps its own, shorter deadline (guest.sh).
vm_deadline=840

[ "$(id -u)" = 0 ] || { echo "run.sh: needs root" >&2; exit 2; }
mkdir -p "$cache"

packages=(qemu-system-x86 busybox-static bluez bluez-obexd bluez-test-tools cpio kmod
          dbus python3-dbus python3-gi)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q >&2
  apt-get install -y -q --no-install-recommends "${missing[@]}" >&2
fi
# Nothing of BlueZ runs on the host (its kernel has no Bluetooth); the VM starts its own.

# The kernel: the package linux-image-amd64 depends on, unpacked into the cache (never /boot).
kpkg=$(apt-cache depends linux-image-amd64 2>/dev/null |
       awk '$1 == "Depends:" && $2 ~ /^linux-image-[0-9]/ { print $2; exit }')
if [ -z "$kpkg" ]; then
  apt-get update -q >&2
  kpkg=$(apt-cache depends linux-image-amd64 |
         awk '$1 == "Depends:" && $2 ~ /^linux-image-[0-9]/ { print $2; exit }')
fi
kdir=$cache/$kpkg
if [ ! -e "$kdir/unpacked" ]; then
  rm -rf "$kdir" && mkdir -p "$kdir/deb"
  (cd "$kdir/deb" && apt-get download "$kpkg" 2>&1 | grep -v '^W: Download is performed unsandboxed' >&2 || true)
  ls "$kdir"/deb/*.deb >/dev/null
  dpkg-deb -x "$kdir"/deb/*.deb "$kdir/root"
  rm -rf "$kdir/deb"
  kver=$(ls "$kdir/root/lib/modules")
  depmod -b "$kdir/root" "$kver"
  touch "$kdir/unpacked"
fi
kver=$(ls "$kdir/root/lib/modules")
$prepare_only && exit 0

bin=$(realpath "${1:-${SOTREL_AGENT_BIN:-$root/build/SotrelBluetoothAgent}}")
[ -x "$bin" ] || { echo "run.sh: no service binary at $bin" >&2; exit 2; }
if [ -n "${SOTREL_REALSTACK_OUT:-}" ]; then
  out=$SOTREL_REALSTACK_OUT
  # What an earlier run left there, and nothing else.
  rm -rf "$out/logs" "$out/vm" "$out/report.txt" "$out/console.log" "$out/qemu.log" \
    "$out/status" "$out"/console-boot*.log "$out"/qemu-boot*.log
else
  out=$(mktemp -d /tmp/sotrel-realstack.XXXXXX)
fi
mkdir -p "$out/vm"
out=$(realpath "$out")

# The initramfs: busybox and the modules that reach the shared root.
initrd=$out/vm/initrd
rm -rf "$initrd" && mkdir -p "$initrd"/{bin,lib/modules,proc,sys,dev,ro,rw,newroot}
cp /bin/busybox "$initrd/bin/busybox"
cp "$here/init" "$initrd/init"
chmod 755 "$initrd/init"
for m in virtio_pci 9pnet_virtio 9p overlay; do
  modprobe -d "$kdir/root" -S "$kver" --show-depends "$m" | awk '$1 == "insmod" { print $2 }'
done | awk '!seen[$0]++' | while read -r ko; do
  cp "$ko" "$initrd/lib/modules/"
  basename "$ko" >>"$initrd/modules"
done
(cd "$initrd" && find . | cpio -o -H newc --quiet | gzip -1) >"$out/vm/initrd.img"
rm -rf "$initrd"

# The bus policy as installed: the build's configured file when the binary is a build's,
# else the template configured with the build's defaults.
policy=$(dirname "$bin")/packaging/com.sotrel.BluetoothAgent.conf
if [ ! -f "$policy" ]; then
  group=$(sed -n 's/^set(SOTREL_AGENT_GROUP "\([^"]*\)".*/\1/p' "$root/packaging/CMakeLists.txt")
  name=$(sed -n 's/^set(SOTREL_AGENT_BUS_NAME \([^)]*\))/\1/p' "$root/packaging/CMakeLists.txt")
  sed -e "s/@SOTREL_AGENT_GROUP@/$group/g" -e "s/@SOTREL_AGENT_BUS_NAME@/$name/g" \
    "$root/packaging/com.sotrel.BluetoothAgent.conf.in" >"$out/vm/policy.conf"
  policy=$out/vm/policy.conf
fi
# The VM reads it through the results share (where $out is /realstack-out).
[ "$policy" = "$out/vm/policy.conf" ] || cp "$policy" "$out/vm/policy.conf"

# The VM mounts file systems of its own over /tmp, /run and /var/tmp (guest.sh), and a
# checkout or a build may well lie there (CI clones wherever it likes): the suite, its bench
# and the service binary reach the VM through the results share, like the policy.
stage=$out/vm/stage
rm -rf "$stage" && mkdir -p "$stage/tests" "$stage/src" "$stage/packaging"
cp -r "$here" "$root/tests/e2e" "$stage/tests/"
# The harness reads the names on the bus from the service's source.
cp "$root/src/busnames.h" "$stage/src/"
cp "$root/packaging/com.sotrel.BluetoothAgent.xml" "$stage/packaging/"
cp "$bin" "$stage/"
cat >"$out/vm/env.sh" <<ENV
SUITE=/realstack-out/vm/stage/tests/$(basename "$here")/suite.py
SERVICE_BIN=/realstack-out/vm/stage/$(printf %q "$(basename "$bin")")
POLICY=/realstack-out/vm/policy.conf
KMOD_ROOT=$(printf %q "$kdir/root")
KVER=$(printf %q "$kver")
HOST_OUT=$(printf %q "$out")
ENV

# The kernel and its modules are read through the shared root, where the VM mounts file
# systems of its own over these (guest.sh): what lies there on this machine, it does not see.
case $kdir in
  /tmp/*|/run/*|/var/tmp/*|/dev/*|/proc/*|/sys/*)
    echo "run.sh: $kdir is hidden in the VM (a file system of its own is mounted there);" \
      "keep SOTREL_REALSTACK_CACHE outside /tmp, /run, /var/tmp" >&2
    exit 2 ;;
esac

echo "real stack: service $bin, kernel $kver, logs in $out"
started=$(date +%s)
# qemu (TCG) has been seen to crash now and then in the first seconds of a boot, before the
# kernel printed anything. Nothing of the suite has run then (it writes its report first
# thing), so the VM is booted again; once the suite has started, its result stands.
boots=3
for boot in $(seq "$boots"); do
  # qemu reads nothing from stdin; the guest's console (the suite's report) is shown and kept.
  # In the background, so that a run.sh ended from outside (ctest's timeout) ends the VM too.
  timeout --kill-after=10 "$vm_deadline" qemu-system-x86_64 \
    -accel tcg,thread=multi -smp 4 -m 2048 -nodefaults -display none -no-reboot \
    -kernel "$kdir/root/boot/vmlinuz-$kver" -initrd "$out/vm/initrd.img" \
    -append "console=ttyS0 quiet loglevel=1 panic=-1" \
    -chardev stdio,id=console,signal=off -serial chardev:console \
    -virtfs local,path=/,mount_tag=root,security_model=none,readonly=on,multidevs=remap \
    -virtfs local,path="$out",mount_tag=out,security_model=none,multidevs=remap \
    </dev/null 2>"$out/qemu.log" > >(tee "$out/console.log") &
  vm=$!
  trap 'kill "$vm" 2>/dev/null' EXIT TERM INT HUP
  set +e
  wait "$vm"
  vm_status=$?
  set -e
  trap - EXIT TERM INT HUP
  echo "real stack: VM ran $(( $(date +%s) - started )) s"
  if [ "$vm_status" = 124 ] || [ "$vm_status" = 137 ]; then
    echo "real stack: FAILED: the VM overran its deadline of $vm_deadline s; logs in $out"
    exit 1
  fi
  [ -e "$out/report.txt" ] && break
  mv "$out/console.log" "$out/console-boot$boot.log"
  mv "$out/qemu.log" "$out/qemu-boot$boot.log"
  if [ "$boot" = "$boots" ]; then
    echo "real stack: FAILED: the VM ended $boots times before the suite started (last" \
      "qemu status $vm_status); logs in $out"
    exit 1
  fi
  echo "real stack: the VM ended before the suite started (qemu status $vm_status);" \
    "booting again"
done
status=$(cat "$out/status" 2>/dev/null || echo none)
if [ "$status" != 0 ]; then
  echo "real stack: FAILED (suite status $status, VM status $vm_status); logs in $out"
  exit 1
fi
echo "real stack: all checks passed; logs in $out"
