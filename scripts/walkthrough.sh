#!/usr/bin/env bash
# Installs what is missing, builds, and walks through the service's main job against a
# simulated BlueZ (needs root: the service runs in a private mount namespace).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root"/scripts/install-deps.sh
"$root"/scripts/build.sh "$root/build"
# The programs as the package places them: the service in /usr/libexec, the client in /usr/bin.
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
DESTDIR=$stage cmake --install "$root/build" --prefix /usr --component agent >/dev/null
SOTREL_CTL_BIN="$stage/usr/bin/sotrel-agent-ctl" \
  /usr/bin/python3 "$root"/scripts/walkthrough.py "$stage/usr/libexec/SotrelBluetoothAgent"
