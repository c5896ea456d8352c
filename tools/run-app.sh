#!/usr/bin/env bash
# Starts the KIV window from a built tree.
set -euo pipefail
build_dir=${1:-build}
cd "$(dirname "$0")/.."
binary="$build_dir/ui/desktop/kiv"
if [ ! -x "$binary" ]; then
  echo "KIV: the desktop window is not built yet; the core library and its tests are (run 'make test')."
  exit 0
fi
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "KIV needs a display to open its window; without one, run it under a virtual display: xvfb-run -a $binary"
  exit 1
fi
exec "$binary" "$@"
