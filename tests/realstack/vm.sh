#!/usr/bin/env bash
# Boots Debian's kernel in a qemu virtual machine (TCG) and runs one payload in it as its first
# process. This machine's root is the VM's root, read-only under a tmpfs overlay, so nothing
# the VM does reaches the host; results and logs come back through a second, writable share,
# and a scratch ext4 disk of the run's own holds the payload's working files. The one place
# that prepares the kernel, the initramfs, the shares and the disk and boots qemu; guest.sh
# is the VM's side.
#
# Usage: vm.sh --prepare                only installs the packages and fetches the kernel.
#        vm.sh suite [SERVICE_BIN]      the real-stack suite (suite.py; what run.sh runs).
#        vm.sh ctest BUILD_DIR [ARG...] the build's own tests on the VM's kernel: ctest ARGs.
#        vm.sh system [PACKAGE_DIR]     systemd as the VM's first process, the Debian package
#                                       installed and checked under it (system.py).
#        vm.sh powercut [SERVICE_BIN]   one boot of powercut.sh (its settings in env.sh).
# Needs root.
# SOTREL_REALSTACK_CACHE: where the kernel is kept between runs (default below).
# SOTREL_REALSTACK_OUT: the folder for the report and the logs, those of an earlier run
# removed first (default: a new one in /tmp).
# SOTREL_REALSTACK_DISK: the scratch disk's image, kept after the run and used again by the
# next one (made when missing); default: a fresh one of the run's own, removed at its end.
# suite: SERVICE_BIN defaults to SOTREL_AGENT_BIN, else build/SotrelBluetoothAgent. A binary
# built for another CPU runs under SOTREL_EMULATOR (say "qemu-arm -L /", as a cross build's
# ctest sets it). SOTREL_REALSTACK_SCENARIOS names scenarios to run, or to leave out (suite.py).
# system: PACKAGE_DIR (default build/package) holds the package of this machine's architecture;
# when it holds none, scripts/build-package.sh builds it there first.
# A payload is one case below (its argument, what it stages, its settings in env.sh) and one
# in guest.sh (what the VM runs).
set -euo pipefail
# The whole script is one block, read before it runs: a run goes on unharmed when the file is
# changed meanwhile (bash reads a script as it goes).
{
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
payload=${1:-}
[ $# -gt 0 ] && shift
cache=${SOTREL_REALSTACK_CACHE:-/var/cache/sotrel-realstack}

usage() {
  echo "usage: $0 --prepare | suite [SERVICE_BIN] | ctest BUILD_DIR [CTEST_ARG...]" \
    "| system [PACKAGE_DIR] | powercut [SERVICE_BIN]" >&2
  exit 2
}
case $payload in --prepare|suite|ctest|system|powercut) ;; *) usage ;; esac
[ "$(id -u)" = 0 ] || { echo "vm.sh: needs root" >&2; exit 2; }
mkdir -p "$cache"

packages=(qemu-system-x86 busybox-static bluez bluez-obexd bluez-test-tools cpio kmod
          dbus python3-dbus python3-gi e2fsprogs)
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
[ "$payload" = --prepare ] && exit 0

# The VM mounts file systems of its own over these (guest.sh): what lies there on this
# machine, it does not see unless the payload keeps it in view.
hidden() {
  case $1 in /tmp|/tmp/*|/run|/run/*|/var/tmp|/var/tmp/*|/dev/*|/proc/*|/sys/*) return 0 ;; esac
  return 1
}
# The kernel and its modules are read through the shared root.
if hidden "$kdir"; then
  echo "vm.sh: $kdir is hidden in the VM (a file system of its own is mounted there);" \
    "keep SOTREL_REALSTACK_CACHE outside /tmp, /run, /var/tmp" >&2
  exit 2
fi

# The machine code of an ELF file (e_machine), empty for anything else.
elf_machine() {
  [ "$(head -c 4 "$1" 2>/dev/null | od -An -c | tr -d ' ')" = 177ELF ] || return 0
  od -An -tu2 -j18 -N2 "$1" | tr -d ' '
}

# The VM as a whole has vm_deadline; the payload inside keeps its own, shorter one (guest.sh),
# so that its report and status still come out when it overruns.
vm_deadline=1260 payload_deadline=1200
# What each payload needs: its argument checked.
case $payload in
  suite|powercut)
    bin=$(realpath "${1:-${SOTREL_AGENT_BIN:-$root/build/SotrelBluetoothAgent}}")
    [ -x "$bin" ] || { echo "vm.sh: no service binary at $bin" >&2; exit 2; }
    emulator=
    machine=$(elf_machine "$bin")
    if [ -n "$machine" ] && [ "$machine" != "$(elf_machine /bin/sh)" ]; then
      emulator=${SOTREL_EMULATOR:-}
      [ -n "$emulator" ] || {
        echo "vm.sh: $bin is not built for this CPU; name its emulator in SOTREL_EMULATOR" >&2
        exit 2
      }
    fi
    ;;
  ctest)
    [ $# -gt 0 ] || usage
    build=$(realpath "$1")
    shift
    source_dir=$(sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' "$build/CMakeCache.txt" 2>/dev/null)
    [ -n "$source_dir" ] || { echo "vm.sh: $build is not a CMake build directory" >&2; exit 2; }
    ;;
  system)
    package_dir=${1:-$root/build/package}
    shopt -s nullglob
    debs=("$package_dir"/sotrel-bluetooth-agent_*_"$(dpkg --print-architecture)".deb)
    if [ ${#debs[@]} -eq 0 ]; then
      "$root/scripts/build-package.sh" "$package_dir"
      debs=("$package_dir"/sotrel-bluetooth-agent_*_"$(dpkg --print-architecture)".deb)
    fi
    shopt -u nullglob
    [ ${#debs[@]} -eq 1 ] || { echo "vm.sh: expected one package in $package_dir, found ${#debs[@]}" >&2; exit 2; }
    deb=$(realpath "${debs[0]}")
    ;;
esac

if [ -n "${SOTREL_REALSTACK_OUT:-}" ]; then
  out=$SOTREL_REALSTACK_OUT
  # What an earlier run left there, and nothing else.
  rm -rf "$out/logs" "$out/vm" "$out/report.txt" "$out/console.log" "$out/qemu.log" \
    "$out/status" "$out/ctest.log" "$out/dmesg.log" "$out"/console-boot*.log "$out"/qemu-boot*.log
else
  out=$(mktemp -d /tmp/sotrel-realstack.XXXXXX)
fi
mkdir -p "$out/vm"
out=$(realpath "$out")

# The initramfs: busybox and the modules that reach the shared root, and the emulated
# hardware random number generator. Without one the kernel's random pool filled only 10 to
# 30 s after the boot, and until then whatever waits for random numbers (btvirt) stalled:
# the kernel's reset of hci0 timed out and the adapter never came up.
initrd=$out/vm/initrd
rm -rf "$initrd" && mkdir -p "$initrd"/{bin,lib/modules,proc,sys,dev,ro,rw,newroot}
cp /bin/busybox "$initrd/bin/busybox"
cp "$here/init" "$initrd/init"
chmod 755 "$initrd/init"
for m in virtio_pci 9pnet_virtio 9p overlay virtio_rng; do
  modprobe -d "$kdir/root" -S "$kver" --show-depends "$m" | awk '$1 == "insmod" { print $2 }'
done | awk '!seen[$0]++' | while read -r ko; do
  cp "$ko" "$initrd/lib/modules/"
  basename "$ko" >>"$initrd/modules"
done
(cd "$initrd" && find . | cpio -o -H newc --quiet | gzip -1) >"$out/vm/initrd.img"
rm -rf "$initrd"

# The scratch disk: ext4, as the board's spool is, made fresh for each run. It is the VM's
# alone, so its writes need not reach the host's disk: "cache=unsafe" below drops the guest's
# flushes there, and an fsync costs what the guest's own ext4 makes of it, not what the host's
# disk and the other jobs on it make of it. Sparse: only what is written takes room. A qemu
# killed keeps every write it has acknowledged (the host's page cache has it): what such a
# kill loses is what a power cut loses, the guest's own page cache.
disk=${SOTREL_REALSTACK_DISK:-$out/vm/disk.img}
# However the run ends (ctest's timeout ending it, say), the VM goes, and so does its disk,
# unless it is kept for the next run.
vm=
cleanup() {
  [ -z "$vm" ] || kill "$vm" 2>/dev/null
  [ -n "${SOTREL_REALSTACK_DISK:-}" ] || rm -f "$disk"
}
trap cleanup EXIT
trap 'exit 143' TERM INT HUP
new_disk() {
  # A kept disk stays as it is: what is on it is what the next run is about.
  [ -z "${SOTREL_REALSTACK_DISK:-}" ] || [ ! -e "$disk" ] || return 0
  rm -f "$disk"
  truncate -s 2G "$disk"
  mkfs.ext4 -q -F -m 0 "$disk"
}
new_disk

# The VM's side (guest.sh) and its settings (env.sh) come through the results share; so do
# the suite, its harness and the service binary, since the VM mounts file systems of its own
# over /tmp, /run and /var/tmp, and a checkout or a build may well lie there (CI clones
# wherever it likes).
stage=$out/vm/stage
rm -rf "$stage" && mkdir -p "$stage"
cp "$here/guest.sh" "$out/vm/guest.sh"
{
  echo "PAYLOAD=$payload"
  echo "PAYLOAD_DEADLINE=$payload_deadline"
  echo "KMOD_ROOT=$(printf %q "$kdir/root")"
  echo "KVER=$(printf %q "$kver")"
  echo "HOST_OUT=$(printf %q "$out")"
} >"$out/vm/env.sh"
# The real-stack scripts and the end-to-end harness they use.
stage_tests() {
  mkdir -p "$stage/tests" "$stage/src" "$stage/packaging"
  cp -r "$here" "$root/tests/e2e" "$stage/tests/"
  # The harness reads the names on the bus from the service's source.
  cp "$root/src/busnames.h" "$stage/src/"
  cp "$root/packaging/com.sotrel.BluetoothAgent.xml" \
    "$root/packaging/com.sotrel.BluetoothAgent.PairingRequests1.xml" "$stage/packaging/"
}
case $payload in
  suite|powercut)
    # The bus policy as installed: the build's configured file when the binary is a build's,
    # else the template configured with the build's defaults.
    policy=$(dirname "$bin")/packaging/com.sotrel.BluetoothAgent.conf
    if [ -f "$policy" ]; then
      cp "$policy" "$out/vm/policy.conf"
    else
      group=$(sed -n 's/^set(SOTREL_AGENT_GROUP "\([^"]*\)".*/\1/p' "$root/packaging/CMakeLists.txt")
      name=$(sed -n 's/^set(SOTREL_AGENT_BUS_NAME \([^)]*\))/\1/p' "$root/packaging/CMakeLists.txt")
      sed -e "s/@SOTREL_AGENT_GROUP@/$group/g" -e "s/@SOTREL_AGENT_BUS_NAME@/$name/g" \
        "$root/packaging/com.sotrel.BluetoothAgent.conf.in" >"$out/vm/policy.conf"
    fi
    stage_tests
    cp "$bin" "$stage/"
    service=/realstack-out/vm/stage/$(basename "$bin")
    if [ -n "$emulator" ]; then
      # The service as the suite starts it: the emulator exec'd on the binary, so that the
      # process the suite sees is the one running the service.
      service=$service.emulated
      printf '#!/bin/sh\nexec %s %q "$@"\n' "$emulator" "/realstack-out/vm/stage/$(basename "$bin")" \
        >"$stage/$(basename "$service")"
      chmod 755 "$stage/$(basename "$service")"
    fi
    {
      echo "SUITE=/realstack-out/vm/stage/tests/$(basename "$here")/suite.py"
      echo "SERVICE_BIN=$(printf %q "$service")"
      echo "POLICY=/realstack-out/vm/policy.conf"
      echo "SCENARIOS=$(printf %q "${SOTREL_REALSTACK_SCENARIOS:-}")"
      # The receive and spool directories' file system.
      echo "DISK_AT=/var/spool/lp"
    } >>"$out/vm/env.sh"
    [ "$payload" = suite ] || {
      # The spool and the state directory both on the kept disk (guest.sh binds them there).
      echo "DISK_AT=/realstack-disk"
      echo "POWERCUT=/realstack-out/vm/stage/tests/$(basename "$here")/powercut.py"
      echo "POWERCUT_ARGS=($(printf '%q ' ${SOTREL_POWERCUT_ARGS:-}))"
    } >>"$out/vm/env.sh"
    what="service $bin${emulator:+ under $emulator}"
    ;;
  ctest)
    # The build's tests name the build and source trees by their paths: those stay in view
    # even where the VM mounts file systems of its own (guest.sh).
    {
      echo "BUILD=$(printf %q "$build")"
      echo "KEEP=($(printf '%q ' "$build" "$source_dir"))"
      echo "CTEST_ARGS=($(printf '%q ' "$@"))"
      # The tests' working directories (under /tmp) on ext4, as on the board and the host.
      echo "DISK_AT=/tmp"
    } >>"$out/vm/env.sh"
    what="the tests of $build"
    ;;
  system)
    stage_tests
    cp "$deb" "$stage/"
    {
      echo "CHECK=/realstack-out/vm/stage/tests/$(basename "$here")/system.py"
      echo "DEB=/realstack-out/vm/stage/$(basename "$deb")"
      # The receive and spool directories' file system, as for the suite.
      echo "DISK_AT=/var/spool/lp"
    } >>"$out/vm/env.sh"
    what="package $deb under systemd"
    ;;
esac

# What makes the emulated machine faster without changing what is tested (measured in the
# VM): every process's code at the same addresses (no ASLR), so that qemu translates the
# code of a library once rather than in each new process (a program's start 2.5 times
# faster); the TSC as the clock, read in user space without the HPET's emulated I/O (twice
# as fast); none of the mitigations of CPU flaws that an emulated CPU does not have.
speed="norandmaps clocksource=tsc tsc=reliable mitigations=off"
# As many emulated CPUs as the run may use (nproc counts a taskset), at most 4. More emulated
# CPUs than host cores made the suite slower (on 2 cores: 256 s with 2, 315 s with 4): the
# host runs them by turns, and one that holds a lock while it waits for its turn keeps the
# others waiting too.
cpus=$(nproc)
[ "$cpus" -le 4 ] || cpus=4

echo "real stack: $payload payload, $what, kernel $kver, logs in $out"
started=$(date +%s)
# qemu (TCG) has been seen to crash now and then in the first seconds of a boot, before the
# kernel printed anything, and once to hang there, its CPUs busy. Nothing of the payload has
# run then, so the VM is ended and booted again; once the payload has started, its result
# stands. guest.sh says that it starts the payload on the second serial port, which qemu
# writes into a pipe (MARK.out; it reads MARK.in): a line there is the start, the pipe's end
# without one is qemu's end. The boot takes 15 to 40 s (under load, on 2 cores).
boots=3 boot_deadline=180
mark=$out/vm/started
for boot in $(seq "$boots"); do
  rm -f "$mark.in" "$mark.out" && mkfifo "$mark.in" "$mark.out"
  # qemu reads nothing from stdin; the guest's console (the payload's report) is shown and
  # kept. In the background, so that a vm.sh ended from outside ends the VM too (cleanup).
  timeout --kill-after=10 "$vm_deadline" qemu-system-x86_64 \
    -accel tcg,thread=multi -smp "$cpus" -m 2048 -nodefaults -display none -no-reboot \
    -kernel "$kdir/root/boot/vmlinuz-$kver" -initrd "$out/vm/initrd.img" \
    -append "console=ttyS0 quiet loglevel=1 panic=-1 $speed" \
    -chardev stdio,id=console,signal=off -serial chardev:console \
    -chardev pipe,id=mark,path="$mark" -serial chardev:mark \
    -virtfs local,path=/,mount_tag=root,security_model=none,readonly=on,multidevs=remap \
    -virtfs local,path="$out",mount_tag=out,security_model=none,multidevs=remap \
    -drive file="$disk",if=virtio,format=raw,cache=unsafe -device virtio-rng-pci \
    -pidfile "$out/vm/qemu.pid" \
    </dev/null 2>"$out/qemu.log" > >(tee "$out/console.log") &
  vm=$!
  set +e
  timeout "$boot_deadline" head -n 1 "$mark.out" | grep -q .
  payload_started=$?
  [ "$payload_started" = 0 ] || kill "$vm" 2>/dev/null
  wait "$vm"
  vm_status=$?
  set -e
  vm=
  echo "real stack: VM ran $(( $(date +%s) - started )) s"
  if [ "$payload" = powercut ] && [ -e "$out/vm/cut" ]; then
    echo "real stack: the VM was cut off by powercut.sh, as it meant to"
    exit 0
  fi
  if [ "$payload_started" = 0 ] && { [ "$vm_status" = 124 ] || [ "$vm_status" = 137 ]; }; then
    echo "real stack: FAILED: the VM overran its deadline of $vm_deadline s; logs in $out"
    exit 1
  fi
  [ "$payload_started" = 0 ] && break
  mv "$out/console.log" "$out/console-boot$boot.log"
  mv "$out/qemu.log" "$out/qemu-boot$boot.log"
  if [ "$boot" = "$boots" ]; then
    echo "real stack: FAILED: the VM ended $boots times before the $payload payload started," \
      "or did not start it within $boot_deadline s (last qemu status $vm_status); logs in $out"
    exit 1
  fi
  echo "real stack: the VM ended, or did not start the $payload payload within" \
    "$boot_deadline s (qemu status $vm_status); booting again"
  new_disk
done
status=$(cat "$out/status" 2>/dev/null || echo none)
if [ "$status" != 0 ]; then
  echo "real stack: FAILED ($payload payload status $status, VM status $vm_status); logs in $out"
  exit 1
fi
echo "real stack: $payload payload passed; logs in $out"
exit
}
