#!/usr/bin/env bash
# Installs what is missing, builds, and walks through the service's main job against a
# simulated BlueZ (needs root: the service runs in a private mount namespace).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root"/scripts/install-deps.sh
"$root"/scripts/build.sh "$root/build"
SOTREL_CTL_BIN="$root/build/ctl/sotrel-agent-ctl" \
  exec /usr/bin/python3 "$root"/scripts/walkthrough.py "$root/build/SotrelBluetoothAgent"
