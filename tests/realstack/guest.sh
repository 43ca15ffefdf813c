#!/bin/bash
# Runs as the VM's first process once the overlay root is in place: the kernel's file
# systems, the modules, the scratch disk, then the payload that vm.sh chose (env.sh); its
# status goes out through the results share and the VM powers off.
out=/realstack-out
. $out/vm/env.sh

# The power-off is asynchronous, and the first process must not end before it: it waits on
# a pipe that nobody writes, made beforehand (the read is a built-in, as the shared root
# goes away meanwhile).
halt() {
  sync
  mkfifo /run/halt
  echo o >/proc/sysrq-trigger
  read -r _ <>/run/halt
}
# The payload starts (or the setup failed, and there is none): from here on, a VM that ends
# is not booted again (vm.sh reads the second serial port).
payload_starts() {
  echo started >/dev/ttyS1
}
# The VM as the payload needs it, or no payload: the reason is the run's status.
setup_failed() {
  echo "guest: $*"
  payload_starts
  echo "setup failed: $*" >$out/status
  halt
}
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t debugfs debugfs /sys/kernel/debug
mkdir -p /dev/pts /dev/shm
mount -t devpts -o gid=5,mode=620,ptmxmode=666 devpts /dev/pts
mount -t tmpfs tmpfs /dev/shm
ln -sf /proc/self/fd /dev/fd 2>/dev/null
hostname sotrel-vm
export PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8

# A file system of the VM's own over DIR, in place of what this machine has there. The trees
# of KEEP that lie under DIR are bound into it first, at the same paths, so that they stay in
# view (a build directory under /tmp, say); their writes stay in the VM like all others.
own_fs() { # TYPE SOURCE DIR
  local new=/realstack-new tree
  mkdir -p "$new" "$3"
  mount -n -t "$1" "$2" "$new" || setup_failed "no $1 file system for $3"
  for tree in "${KEEP[@]}"; do
    case $tree in "$3"/*)
      mkdir -p "$new${tree#"$3"}"
      mount -n --bind "$tree" "$new${tree#"$3"}" ;;
    esac
  done
  mount -n --move "$new" "$3" || setup_failed "cannot mount over $3"
}
own_fs tmpfs tmpfs /run
# The kernel loads some modules itself (a crypto algorithm on first use, say) through the
# program named in /proc/sys/kernel/modprobe: this machine's modprobe, which knows only this
# machine's own kernel. Pointed at the VM kernel's modules, it finds them as on the board.
printf '#!/bin/sh\necho "$*" >>/run/modprobe.log\nexec /sbin/modprobe -d %q -S %q "$@"\n' \
  "$KMOD_ROOT" "$KVER" >/run/modprobe
chmod 755 /run/modprobe
echo /run/modprobe >/proc/sys/kernel/modprobe
# Bluetooth (btvirt and its crypto), and the scratch disk's driver and file system. Under
# systemd the check loads Bluetooth itself, after the package's installation: the controller
# appears on a running system, as when the board's adapter comes up.
bluetooth=(hci_vhci rfcomm bnep)
[ "$PAYLOAD" != system ] || bluetooth=()
modprobe -d "$KMOD_ROOT" -S "$KVER" -a "${bluetooth[@]}" af_alg algif_hash algif_skcipher cmac \
  ecb virtio_blk ext4 || setup_failed "modprobe failed"

for dir in /tmp /var/tmp; do
  [ "$dir" = "$DISK_AT" ] || own_fs tmpfs tmpfs "$dir"
done
# The scratch disk, where the payload keeps its working files (vm.sh).
own_fs ext4 /dev/vda "$DISK_AT"

# How many times slower than this machine the VM runs the tests' own kind of work, under
# whatever load this machine has now: a start of Python with what the harness imports, as each
# fake BlueZ and each check starts (the median of three), against its time on this machine
# idle. The harness's deadlines follow it (tests/e2e/harness/common.py, which bounds it), and
# the reports say what it was.
probe_here=0.075   # seconds on this machine, idle
probe() {
  local TIMEFORMAT=%3R
  { time python3 -c 'import dbus, dbusmock; from gi.repository import GLib' >/dev/null 2>&1; } 2>&1
}
probes=$(for _ in 1 2 3; do probe; done | sort -n | tr '\n' ' ')
SOTREL_DEADLINE_FACTOR=$(echo "$probes" | awk -v here="$probe_here" '{ printf "%.1f", $2 / here }')
export SOTREL_DEADLINE_FACTOR
echo "guest: a start of Python with the harness's imports took ${probes}s here," \
  "$SOTREL_DEADLINE_FACTOR times as long as on this machine, idle"

# systemd as the first process, in place of this script: the check is the service of its
# default target; it says that the payload has started, and its end writes the status and
# powers the VM off.
if [ "$PAYLOAD" = system ]; then
  # dpkg's database: vm.sh's copy of this machine's, on a file system of the VM's own, so
  # that nothing dpkg does here meanwhile reaches the VM's dpkg.
  own_fs tmpfs tmpfs /var/lib/dpkg
  tar -C /var/lib/dpkg -xf "$DPKG_DB" || setup_failed "cannot unpack dpkg's database"
  units=/etc/systemd/system
  # This machine's image refuses every start from a maintainer script (exit status 101).
  rm -f /usr/sbin/policy-rc.d
  # systemd takes this machine's image for a container where this file is (units conditioned
  # on virtualization would then differ from the board's).
  rm -f /.dockerenv
  # The package's man pages would rebuild man-db's whole index at each installation: minutes
  # under emulation, and nothing the check looks at.
  rm -f /var/lib/man-db/auto-update
  # The console carries the check's report; the journal (logs/journal.log) has systemd's own.
  mkdir -p /etc/systemd/system.conf.d
  printf '[Manager]\nShowStatus=no\n' >/etc/systemd/system.conf.d/sotrel-vm.conf
  # What has nothing to do here or cannot run: this machine's timers and clock service, and its
  # module loader, which knows only this machine's kernel (the modules come from the VM's).
  for unit in timers.target systemd-timesyncd.service systemd-modules-load.service \
              systemd-networkd.service getty.target; do
    ln -sf /dev/null "$units/$unit"
  done
  cat >"$units/sotrel-vm.target" <<EOF
[Unit]
Description=Real-stack check under systemd
Requires=basic.target sotrel-vm-check.service
After=basic.target
EOF
  cat >"$units/sotrel-vm-check.service" <<EOF
[Unit]
Description=Real-stack check under systemd (system.py)
After=basic.target
RequiresMountsFor=$out /var/spool/lp
SuccessAction=poweroff
FailureAction=poweroff

[Service]
Type=exec
Environment=SOTREL_DEADLINE_FACTOR=$SOTREL_DEADLINE_FACTOR
ExecStartPre=/bin/sh -c 'echo started >/dev/ttyS1'
ExecStart=/usr/bin/timeout --kill-after=10 $PAYLOAD_DEADLINE /usr/bin/python3 $CHECK $DEB $out $HOST_OUT
ExecStopPost=/bin/sh -c 'echo "\$EXIT_STATUS" >$out/status; mkdir -p $out/logs; \
  journalctl -b -o short-monotonic --no-pager >$out/logs/journal.log 2>&1; \
  { dmesg; echo "--- modules the kernel asked for:"; cat /run/modprobe.log; } >$out/dmesg.log 2>&1; sync'
StandardOutput=journal+console
StandardError=journal+console
EOF
  ln -sf sotrel-vm.target "$units/default.target"
  exec /lib/systemd/systemd
fi

payload_starts
case $PAYLOAD in
  suite)
    SOTREL_REALSTACK_SCENARIOS=$SCENARIOS timeout --kill-after=10 "$PAYLOAD_DEADLINE" \
      /usr/bin/python3 "$SUITE" "$SERVICE_BIN" "$POLICY" "$out" "$HOST_OUT" </dev/null ;;
  ctest)
    # What the tests leave out in the VM (tests/CMakeLists.txt) is left out from here.
    SOTREL_IN_VM=1 timeout --kill-after=10 "$PAYLOAD_DEADLINE" \
      ctest --test-dir "$BUILD" --output-on-failure --output-log "$out/ctest.log" \
      --parallel "$(nproc)" "${CTEST_ARGS[@]}" \
      </dev/null ;;
  powercut)
    # The spool and the state directory on the disk that outlives every boot of the run.
    mkdir -p "$DISK_AT/spool" "$DISK_AT/state" /var/spool/lp /var/lib/sotrel-bluetooth-agent
    mount -n --bind "$DISK_AT/spool" /var/spool/lp &&
      mount -n --bind "$DISK_AT/state" /var/lib/sotrel-bluetooth-agent ||
      setup_failed "cannot bind the spool and the state directory"
    timeout --kill-after=10 "$PAYLOAD_DEADLINE" /usr/bin/python3 "$POWERCUT" guest \
      "$SERVICE_BIN" "$POLICY" "$out" "${POWERCUT_ARGS[@]}" </dev/null ;;
esac
echo $? >$out/status
# The kernel's own messages (only the gravest reach the console).
{ dmesg; echo "--- modules the kernel asked for:"; cat /run/modprobe.log; } >$out/dmesg.log 2>&1
halt
