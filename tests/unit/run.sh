#!/bin/sh
# Runs a unit test program as ctest gives it: through SOTREL_EMULATOR (say "qemu-arm -L /") for
# a cross build, split into words like a command line, and on the part of its test functions
# that this ctest entry is for. SOTREL_FUNCTIONS names the functions to run, SOTREL_LEFT_OUT
# those to leave out (each space-separated; every one must be a function of the program); with
# neither, the program runs as called.
# Usage: run.sh PROGRAM [ARGUMENTS...]
set -euf
program=$1
shift
if [ -z "${SOTREL_FUNCTIONS:-}${SOTREL_LEFT_OUT:-}" ]; then
  exec ${SOTREL_EMULATOR:-} "$program" "$@"
fi
listed=$(${SOTREL_EMULATOR:-} "$program" -functions | sed -n 's/()$//p')
for f in ${SOTREL_FUNCTIONS:-} ${SOTREL_LEFT_OUT:-}; do
  printf '%s\n' "$listed" | grep -qxF "$f" || {
    echo "run.sh: $program has no test function $f" >&2
    exit 2
  }
done
kept=${SOTREL_FUNCTIONS:-$listed}
run=
for f in $kept; do
  case " ${SOTREL_LEFT_OUT:-} " in
    *" $f "*) echo "run.sh: left out here (tests/CMakeLists.txt says why): $f" ;;
    *) run="$run $f" ;;
  esac
done
[ -n "$run" ] || { echo "run.sh: every test function left out" >&2; exit 2; }
# One argument per function (set -f: split, never globbed).
# shellcheck disable=SC2086
exec ${SOTREL_EMULATOR:-} "$program" "$@" $run
