#!/usr/bin/env bash
# Builds the web UI into ui/dist, which the desktop shell embeds at build time.
# Dependencies are installed from the lock file only when ui/node_modules is missing or older
# than ui/package-lock.json, so a rebuild with nothing changed spends no time in npm.
set -euo pipefail
cd "$(dirname "$0")/../ui"

if [ ! -d node_modules ] || [ package-lock.json -nt node_modules ]; then
  npm ci --no-audit --no-fund
  # npm ci recreates the folder; touching it afterwards keeps its time ahead of the lock file
  # even on file systems with coarse time stamps, so the next build skips the install.
  touch node_modules
fi

npx --no-install tsc -b
npx --no-install vite build
