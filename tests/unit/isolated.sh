#!/bin/sh
# Runs a unit test in a private mount namespace with a tmpfs over /var/spool, so that tests of
# the fixed receive and spool directories never touch the host's. Needs root.
#
# SOTREL_EMULATOR (say "qemu-arm -L /") runs the test program of a cross build; it is split
# into words like a command line. SOTREL_LEFT_OUT names test functions (space-separated) that
# this run leaves out: the program then runs every other function of its -functions list.
exec unshare --mount --propagation private sh -c '
set -euf
mount -t tmpfs tmpfs /var/spool
mkdir -p /var/spool/lp/obex /var/spool/lp/www
if [ -n "${SOTREL_LEFT_OUT:-}" ]; then
  listed=$(${SOTREL_EMULATOR:-} "$1" -functions)
  kept=
  for f in $(printf "%s\n" "$listed" | sed -n "s/()\$//p"); do
    case " $SOTREL_LEFT_OUT " in
      *" $f "*) echo "isolated.sh: left out: $f" ;;
      *) kept="$kept $f" ;;
    esac
  done
  for f in $SOTREL_LEFT_OUT; do
    printf "%s\n" "$listed" | grep -qx "$f()" || { echo "isolated.sh: $1 has no test function $f" >&2; exit 2; }
  done
  [ -n "$kept" ] || { echo "isolated.sh: every test function left out" >&2; exit 2; }
  program=$1
  shift
  exec ${SOTREL_EMULATOR:-} "$program" "$@" $kept
fi
exec ${SOTREL_EMULATOR:-} "$@"
' sh "$@"
