#!/usr/bin/env bash
# Cross-builds for each ARCH (scripts/cross-build.sh: programs, tests, Debian package) and runs
# the whole test suite of that build with its programs under qemu-user. The private bus, the
# fake BlueZ and the test code stay native. Needs root, like scripts/test.sh.
# Usage: cross-test.sh [--build-only ARCH...] [--package-only ARCH...] ARCH...
#   ARCH after --build-only are only built and packaged; after --package-only only packaged;
#   the others are built and tested. Build directories are build-ARCH.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build_only=()
package_only=()
tested=()
while [ $# -gt 0 ]; do
  case $1 in
    --build-only) shift; build_only+=("${1:?--build-only needs an architecture}") ;;
    --package-only) shift; package_only+=("${1:?--package-only needs an architecture}") ;;
    *) tested+=("$1") ;;
  esac
  shift
done
[ ${#tested[@]} -gt 0 ] || [ ${#build_only[@]} -gt 0 ] || [ ${#package_only[@]} -gt 0 ] || {
  echo "usage: $0 [--build-only ARCH...] [--package-only ARCH...] ARCH..." >&2
  exit 2
}

step() {
  local started=$SECONDS
  "$@"
  echo "cross-test.sh: $* took $((SECONDS - started)) s"
}

# Everything installed at once: one apt-get update for all architectures.
step "$root"/scripts/cross-deps.sh "${build_only[@]}" "${package_only[@]}" "${tested[@]}"
for arch in "${package_only[@]}"; do
  step "$root"/scripts/cross-build.sh --package-only "$arch" "$root/build-$arch"
done
for arch in "${build_only[@]}" "${tested[@]}"; do
  step "$root"/scripts/cross-build.sh "$arch" "$root/build-$arch"
done
for arch in "${tested[@]}"; do
  # The build's own ctest configuration runs its programs through the toolchain's emulator.
  step ctest --test-dir "$root/build-$arch" --output-on-failure -j"$(nproc)"
done
