#!/usr/bin/env bash
# Builds the service, the client and the tests for another architecture with Debian's cross
# compilers and multiarch Qt, and the Debian package from debian/ (dpkg-buildpackage -a ARCH),
# installing whatever is missing first.
# Usage: cross-build.sh [--package-only] ARCH [BUILD_DIR [cmake options...]]
#   ARCH: armhf or arm64 (cmake/toolchains/ARCH.cmake); BUILD_DIR: build-ARCH by default.
#   --package-only: only the Debian package, without the build tree that the tests need.
# The package is left in BUILD_DIR/package/.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
package_only=false
[ "${1:-}" = --package-only ] && { package_only=true; shift; }
arch=${1:?usage: $0 [--package-only] armhf|arm64 [BUILD_DIR [cmake options...]]}
shift
dir=${1:-$root/build-$arch}
[ $# -gt 0 ] && shift
toolchain=$root/cmake/toolchains/$arch.cmake
[ -f "$toolchain" ] || { echo "cross-build.sh: no toolchain file for $arch ($toolchain)" >&2; exit 2; }

"$root"/scripts/cross-deps.sh "$arch"

if $package_only; then
  mkdir -p "$dir"
else
  # A toolchain file counts only when a build directory is first configured.
  if [ -f "$dir/CMakeCache.txt" ] && ! grep -qxF "CMAKE_TOOLCHAIN_FILE:FILEPATH=$toolchain" "$dir/CMakeCache.txt"; then
    echo "cross-build.sh: $dir was configured without $toolchain; remove it or choose another" >&2
    exit 1
  fi
  "$root"/scripts/build.sh "$dir" -DCMAKE_TOOLCHAIN_FILE="$toolchain" "$@"
fi

out=$dir/package
rm -rf "$out"
"$root"/scripts/build-package.sh "$out" "$arch"
shopt -s nullglob
debs=("$out"/sotrel-bluetooth-agent_*.deb)
[ ${#debs[@]} -eq 1 ] || { echo "cross-build.sh: expected one package in $out, found ${#debs[@]}" >&2; exit 1; }
deb=${debs[0]}

# The package must say what it holds: its architecture, and the libraries of that
# architecture that dpkg-shlibdeps found for its programs.
got=$(dpkg-deb -f "$deb" Architecture)
[ "$got" = "$arch" ] || { echo "cross-build.sh: $(basename "$deb") is for $got, not $arch" >&2; exit 1; }
depends=$(dpkg-deb -f "$deb" Depends)
case $depends in
  *libc6*libqt5core5a*) ;;
  *) echo "cross-build.sh: no shared library dependencies in Depends: $depends" >&2; exit 1 ;;
esac
case $arch in
  armhf) machine=ARM ;;
  arm64) machine=AArch64 ;;
esac
unpacked=$(mktemp -d)
trap 'rm -rf "$unpacked"' EXIT
dpkg-deb -x "$deb" "$unpacked"
for program in "$unpacked"/usr/bin/* "$unpacked"/usr/libexec/*; do
  readelf -h "$program" | grep -q "Machine:[[:space:]]*$machine\$" || {
    echo "cross-build.sh: $(basename "$program") in the package is not an $machine program" >&2
    exit 1
  }
done
echo "cross-build.sh: $deb"
echo "cross-build.sh: Depends: $depends"
