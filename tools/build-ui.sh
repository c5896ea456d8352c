#!/usr/bin/env bash
# Builds the web UI into ui/dist, which the desktop shell embeds at build time.
# Each step runs only when something it depends on changed, so a rebuild with nothing changed
# costs a few milliseconds and leaves ui/dist (and so the embedded table and `kiv`) untouched:
# - npm ci runs when node_modules was not installed whole from the lock file as it stands now;
# - tsc and vite run when one of their inputs is newer than the last build, or when ui/dist is
#   not exactly what that build left there. The folders under src/ count as inputs too: a
#   folder's time changes when a file in it is added or removed.
# `tools/build-ui.sh --list-inputs` prints those inputs, files and folders, one a line relative to
# ui/, and builds nothing; the build's test checks that CMake runs this script when any changes.
set -euo pipefail
cd "$(dirname "$0")/../ui"

shopt -s nullglob
inputs=(src index.html package.json package-lock.json tsconfig*.json vite.config.* vitest.config.*)
[ -d public ] && inputs+=(public)
shopt -u nullglob
if [ "${1:-}" = --list-inputs ]; then
  find "${inputs[@]}" | LC_ALL=C sort
  exit 0
fi

# npm writes node_modules/.package-lock.json at the end of an install that went through; the copy
# of the lock file beside it says which lock file that install was made from.
installed_lock=node_modules/.kiv-installed-lock
if [ ! -f node_modules/.package-lock.json ] || ! cmp -s package-lock.json "$installed_lock"; then
  npm ci --no-audit --no-fund
  cp package-lock.json "$installed_lock"
fi

# The stamp's time is when its build began, so a file saved while tsc or vite ran is built the
# next time; its text is the listing of ui/dist that build left.
stamp=node_modules/.kiv-ui-built

dist_listing() {
  if [ -d dist ]; then find dist -printf '%y %P %s %T@\n' | LC_ALL=C sort; fi
}

if [ -f "$stamp" ] && [ -f dist/index.html ] &&
  [ -z "$(find "${inputs[@]}" -newer "$stamp" -print -quit)" ] &&
  [ "$(dist_listing)" = "$(cat "$stamp")" ]; then
  exit 0
fi

# The build's start is kept as the time of an empty file; the stamp takes that time once written.
started=$(mktemp node_modules/.kiv-ui-started.XXXXXX)
trap 'rm -f "$started" "$stamp.new"' EXIT
rm -f "$stamp"
npx --no-install tsc -b
npx --no-install vite build
dist_listing >"$stamp.new"
touch -r "$started" "$stamp.new"
mv "$stamp.new" "$stamp"
