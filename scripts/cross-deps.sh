#!/usr/bin/env bash
# Installs what building for ARCH and testing under emulation need, only when something is
# missing: the native packages (install-deps.sh), ARCH as a foreign dpkg architecture, and
# scripts/cross-packages.txt for ARCH. Usage: cross-deps.sh ARCH...
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
[ $# -gt 0 ] || { echo "usage: $0 ARCH..." >&2; exit 2; }
"$here"/install-deps.sh

added=
for arch in "$@"; do
  case $arch in
    armhf | arm64) ;;
    *) echo "cross-deps.sh: unknown architecture $arch (armhf or arm64)" >&2; exit 2 ;;
  esac
  if ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
    dpkg --add-architecture "$arch"
    added=1
  fi
done
missing=()
for arch in "$@"; do
  while read -r pkg; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || missing+=("$pkg")
  done < <(grep -v '^\s*#' "$here"/cross-packages.txt | awk 'NF' | sed "s/@ARCH@/$arch/g")
done
if [ ${#missing[@]} -gt 0 ] || [ -n "$added" ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update
  [ ${#missing[@]} -eq 0 ] || apt-get install -y --no-install-recommends "${missing[@]}"
fi
