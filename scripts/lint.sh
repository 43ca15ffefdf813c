#!/usr/bin/env bash
# The checks of the code that CI runs beside the tests: every C++ file formatted as
# .clang-format says, and clang-tidy (.clang-tidy) on src/ and ctl/ with the compile commands of
# BUILD_DIR, which must be built (the client's proxy header and moc's files are generated).
# Any finding fails. The tools: scripts/lint-packages.txt. Usage: lint.sh BUILD_DIR
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$1" && pwd)

for tool in clang-format clang-tidy; do
  command -v "$tool" >/dev/null || { echo "lint.sh: $tool is missing (scripts/lint-packages.txt)" >&2; exit 1; }
done
if [ ! -f "$build/compile_commands.json" ]; then
  echo "lint.sh: no compile_commands.json in $build: build it first (scripts/build.sh $1)" >&2
  exit 1
fi

cd "$root"
mapfile -t sources < <(find src ctl tests/unit bench/minimal -name '*.cpp' -o -name '*.h' | sort)
clang-format --dry-run --Werror "${sources[@]}"

tidied=(src/*.cpp ctl/*.cpp)
# clang-tidy counts what the header filter hides ("N warnings generated."): only findings are shown.
printf '%s\n' "${tidied[@]}" | xargs -P"$(nproc)" -n1 \
  clang-tidy --quiet -p "$build" --header-filter="^$root/(src|ctl)/" 2>&1 \
  | sed -E '/^[0-9]+ warnings? generated\.$/d'
