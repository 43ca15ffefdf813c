#!/usr/bin/env bash
# Plays the embosser against the real Bluetooth stack: Debian's kernel in a qemu virtual
# machine (vm.sh), BlueZ's virtual controllers, the real bluetoothd and OBEX server, and the
# service binary given (default: the one of build/). Results and logs come back in the
# folder it names.
#
# Usage: run.sh [SERVICE_BIN]   (or SOTREL_AGENT_BIN); needs root.
#        run.sh --prepare        only installs the packages and fetches the kernel.
# The settings of vm.sh apply (SOTREL_REALSTACK_OUT, SOTREL_REALSTACK_CACHE,
# SOTREL_REALSTACK_SCENARIOS, SOTREL_EMULATOR).
set -euo pipefail
here=$(dirname "$0")
[ "${1:-}" = --prepare ] && exec "$here/vm.sh" --prepare
exec "$here/vm.sh" suite "$@"
