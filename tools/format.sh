#!/usr/bin/env bash
# Formats every C++ file of the tree (*.h and *.cpp under core/, ui/desktop/, tools/ and bench/)
# with the checked-in .clang-format, in place.
# Usage: tools/format.sh           formats the files
#        tools/format.sh --check   changes nothing; names each file that does not match and fails
# Another major version of clang-format lays some lines out differently, so the one Debian 12
# ships (14, which tools/install-deps.sh installs) is the one used here.
set -euo pipefail
cd "$(dirname "$0")/.."

mode=format
case "${1:-}" in
  "") ;;
  --check) mode=check ;;
  *)
    echo "usage: tools/format.sh [--check]" >&2
    exit 2
    ;;
esac

tool=$(command -v clang-format-14 || command -v clang-format || true)
if [ -z "$tool" ]; then
  echo "clang-format not found (tools/install-deps.sh installs it)" >&2
  exit 1
fi
version=$("$tool" --version)
if [[ ! "$version" =~ version\ 14\. ]]; then
  echo "$tool is not clang-format 14 ($version); the files are laid out by version 14" >&2
  exit 1
fi
if [ ! -f .clang-format ]; then
  echo ".clang-format is missing from $(pwd)" >&2
  exit 1
fi

mapfile -d '' files < <(find core ui/desktop tools bench -name node_modules -prune -o \
  -type f \( -name '*.h' -o -name '*.cpp' \) -print0 | LC_ALL=C sort -z)

if [ "$mode" = format ]; then
  printf '%s\0' "${files[@]}" | xargs -0 -n 32 "$tool" --style=file -i
  exit 0
fi

# One clang-format for all the files (a process per file costs seconds on a busy machine); it
# reports each place that is not laid out as the style says, and we name each such file once.
status=0
report=$("$tool" --style=file --dry-run -Werror "${files[@]}" 2>&1) || status=$?
mapfile -t mismatched < <(printf '%s\n' "$report" |
  sed -n 's/^\(.*\):[0-9]*:[0-9]*: error: code should be clang-formatted.*/\1/p' | uniq)
if [ ${#mismatched[@]} -gt 0 ]; then
  echo "${#mismatched[@]} of ${#files[@]} C++ files do not match .clang-format:" >&2
  printf '  %s\n' "${mismatched[@]}" >&2
  echo "Run tools/format.sh to format them." >&2
  exit 1
fi
if [ "$status" -ne 0 ]; then
  printf '%s\n' "$report" >&2
  exit "$status"
fi
echo "All ${#files[@]} C++ files match .clang-format."
