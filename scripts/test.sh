#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test (needs root: the tests use
# private mount namespaces). Usage: test.sh [BUILD_DIR [cmake options...]]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-$root/build}
[ $# -gt 0 ] && shift
"$root"/scripts/install-deps.sh
"$root"/scripts/build.sh "$dir" "$@"
ctest --test-dir "$dir" --output-on-failure -j"$(nproc)"
