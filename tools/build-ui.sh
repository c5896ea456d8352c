#!/usr/bin/env bash
# Builds the web UI into ui/dist, which the desktop shell embeds at build time.
# Dependencies are installed from the lock file only when ui/node_modules is missing or older
# than ui/package-lock.json, so a rebuild with nothing changed spends no time in npm.
set -euo pipefail
cd "$(dirname "$0")/../ui"

if [ ! -d node_modules ] || [ package-lock.json -nt node_modules ]; then
  npm ci --no-audit --no-fund
  # npm ci leaves the folder's time stamp as it was when it only refreshes; touch it so the
  # test above sees the install as newer than the lock file.
  touch node_modules
fi

npx --no-install tsc -b
npx --no-install vite build
