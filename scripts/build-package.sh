#!/usr/bin/env bash
# Builds the Debian packages (binary only: the package and its -dbgsym) of this tree with
# dpkg-buildpackage from debian/, for ARCH (default: this machine's; armhf and arm64 are
# cross-built and need their build dependencies: scripts/cross-deps.sh ARCH). The build runs in
# a copy of the tree, so nothing is written beside the repository; OUT_DIR receives the .deb,
# .ddeb, .buildinfo and .changes files.
# Usage: build-package.sh OUT_DIR [ARCH]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=${1:?usage: $0 OUT_DIR [ARCH]}
arch=${2:-$(dpkg --print-architecture)}
mkdir -p "$out"
out=$(cd "$out" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The tree as git sees it (tracked and new files, nothing ignored: no build directories), less
# tracked files deleted in the working tree.
src=$work/sotrel-bluetooth-agent
mkdir "$src"
# shellcheck disable=SC2016 # the inner script expands its own arguments
(cd "$root" && git ls-files -z --cached --others --exclude-standard | xargs -0 -r sh -c \
  'for f; do [ -e "$f" ] && printf "%s\0" "$f"; done' sh) | tar -C "$root" --null -T - -cf - | tar -C "$src" -xf -

cross=()
[ "$arch" = "$(dpkg --print-architecture)" ] || cross=(-a "$arch")
if ! (cd "$src" && dpkg-buildpackage -us -uc -b -jauto "${cross[@]}") >"$work/build.log" 2>&1; then
  tail -n 60 "$work/build.log" >&2
  echo "build-package.sh: dpkg-buildpackage failed for $arch" >&2
  exit 1
fi
rm -f "$out"/*.deb "$out"/*.ddeb "$out"/*.buildinfo "$out"/*.changes
shopt -s nullglob
mv "$work"/*.deb "$work"/*.ddeb "$work"/*.buildinfo "$work"/*.changes "$out"/
cp "$work/build.log" "$out/build.log"
