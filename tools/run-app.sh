#!/usr/bin/env bash
# Starts the KIV window from a built tree: tools/run-app.sh [build-dir] [kiv arguments...]
set -euo pipefail
build_dir=${1:-build}
[ $# -gt 0 ] && shift
cd "$(dirname "$0")/.."
binary="$build_dir/ui/desktop/kiv"
if [ ! -x "$binary" ]; then
  echo "KIV: $binary is not built; build it with 'make build' (it needs the web UI from 'make ui')."
  exit 1
fi
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "KIV needs a display to open its window and this machine has none; run it under a virtual one: xvfb-run -a make run"
  exit 1
fi
exec "$binary" "$@"
