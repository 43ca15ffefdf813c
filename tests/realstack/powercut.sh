#!/usr/bin/env bash
# Power cuts in the real-stack VM: every document spooled exactly once, whatever the moment.
# One ext4 disk (the spool and the service's state directory) outlives every boot of the run.
# Each boot starts the stack as the suite's start-up does (the embosser's OBEX server played by
# writer.py on a bus of its own, the service's session bus), lets the service take what the last
# cut left, notes the spool, and writes a burst of documents into the receive directory as the
# OBEX server does, saying on its bus what the OBEX server says of each; the host kills qemu
# (kill -9) at a random moment of the burst and boots again on the same disk. After the last
# cut one more boot only settles. After each boot the documents so far are counted
# (powercut.py count): lost, doubled, partial, spooled short, spooled without their transfer's
# "complete", and, not the service's loss, those whose transfer never completed at the sender
# (their files kept aside) and those the sender never made durable (it never flushes). A run
# by hand (about 35 to 50 s a cut, 30 to 40 minutes for 50), not in CI.
#
# Usage: powercut.sh [CUTS]   (default 50); needs root.
# SOTREL_AGENT_BIN: the service (default build/SotrelBluetoothAgent).
# SOTREL_POWERCUT_RUN: the run's folder, its boots and the disk image (default: new in /tmp).
# SOTREL_POWERCUT_BURST: documents per burst (default 60), SOTREL_POWERCUT_PAUSE_MS after each
# close (default 20), SOTREL_POWERCUT_MAX_DELAY_MS: the cut comes 0 to this long after the
# burst starts (default 4000; a burst of the defaults lasts about 4 s in the VM).
# The exit status is 1 for any fault of the service's that the count names.
set -euo pipefail
{
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
cuts=${1:-50}
bin=$(realpath "${SOTREL_AGENT_BIN:-$root/build/SotrelBluetoothAgent}")
burst=${SOTREL_POWERCUT_BURST:-60}
pause_ms=${SOTREL_POWERCUT_PAUSE_MS:-20}
max_delay_ms=${SOTREL_POWERCUT_MAX_DELAY_MS:-4000}
[ "$(id -u)" = 0 ] || { echo "powercut.sh: needs root" >&2; exit 2; }
[ -x "$bin" ] || { echo "powercut.sh: no service binary at $bin" >&2; exit 2; }
run=${SOTREL_POWERCUT_RUN:-$(mktemp -d /tmp/sotrel-powercut.XXXXXX)}
mkdir -p "$run"
run=$(realpath "$run")
# A boot whose stack does not come up has no burst; these many in a row end the run.
failed_boots_allowed=3
# The VM boots in 15 to 40 s and its stack starts in a few more; far past that it is stuck.
burst_deadline=300

vmsh=
trap '[ -z "$vmsh" ] || kill "$vmsh" 2>/dev/null' EXIT
trap 'exit 143' TERM INT HUP

# Waits until FILE exists or process PID has ended, at most SECONDS; true if the file came.
wait_file() { # FILE PID SECONDS
  local end=$(( $(date +%s) + $3 ))
  until [ -e "$1" ]; do
    kill -0 "$2" 2>/dev/null && [ "$(date +%s)" -lt "$end" ] || return 1
    sleep 0.05
  done
}

echo "powercut: $cuts cuts of bursts of $burst documents, service $bin, run in $run"
started=$(date +%s)
done_cuts=0 boot=0 failed=0
while :; do
  boot=$((boot + 1))
  b=$run/boot-$(printf %03d "$boot")
  n=$burst
  [ "$done_cuts" -lt "$cuts" ] || n=0
  mkdir -p "$b"
  SOTREL_REALSTACK_OUT=$b SOTREL_REALSTACK_DISK=$run/disk.img \
    SOTREL_POWERCUT_ARGS="$n $pause_ms b$(printf %03d "$boot")" \
    "$here/vm.sh" powercut "$bin" >"$b/vm.log" 2>&1 &
  vmsh=$!
  cut=
  if [ "$n" -gt 0 ] && wait_file "$b/burst" "$vmsh" "$burst_deadline"; then
    delay_ms=$(( (RANDOM * 32768 + RANDOM) % (max_delay_ms + 1) ))
    # The moment of the cut, chosen at random: not a wait for anything.
    sleep "$(printf '%d.%03d' $((delay_ms / 1000)) $((delay_ms % 1000)))"
    touch "$b/vm/cut"
    kill -9 "$(cat "$b/vm/qemu.pid")"
    cut="cut ${delay_ms} ms into the burst"
    done_cuts=$((done_cuts + 1))
  fi
  set +e
  wait "$vmsh"
  status=$?
  set -e
  vmsh=
  if [ -z "$cut" ] && [ "$n" -gt 0 ]; then
    failed=$((failed + 1))
    echo "powercut: boot $boot: no burst (vm.sh status $status); see $b"
    [ "$failed" -lt "$failed_boots_allowed" ] || { echo "powercut: FAILED: $failed boots in a row without a burst"; exit 1; }
    continue
  fi
  failed=0
  set +e
  summary=$(/usr/bin/python3 "$here/powercut.py" count "$run")
  count_status=$?
  set -e
  echo "powercut: boot $boot, ${cut:-no cut (vm.sh status $status)}, $(( $(date +%s) - started )) s"
  echo "$summary"
  [ "$n" -gt 0 ] || break
done
echo "powercut: $done_cuts cuts in $(( $(date +%s) - started )) s; run in $run"
exit "$count_status"
}
