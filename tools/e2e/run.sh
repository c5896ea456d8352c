#!/usr/bin/env bash
# End-to-end tests of the real KIV window: starts a virtual display and WebKitWebDriver on a
# free loopback port, then runs the node test file against the built `kiv` binary. Every run
# gets its own HOME and XDG folders; everything started here is stopped on exit.
#   tools/e2e/run.sh [build-dir]
set -euo pipefail
build_dir=${1:-build}
cd "$(dirname "$0")/../.."
root=$(pwd)
binary="$root/$build_dir/ui/desktop/kiv"
if [ ! -x "$binary" ]; then
  echo "e2e: $binary is not built; the window tests need it (cmake --build $build_dir --target kiv)."
  exit 1
fi
for tool in Xvfb WebKitWebDriver node npm; do
  command -v "$tool" >/dev/null 2>&1 || { echo "e2e: $tool is missing (run 'bash tools/install-deps.sh')."; exit 1; }
done

e2e_dir="$root/tools/e2e"
if [ ! -d "$e2e_dir/node_modules" ] || [ "$e2e_dir/package-lock.json" -nt "$e2e_dir/node_modules" ]; then
  (cd "$e2e_dir" && timeout 300 npm ci --no-audit --no-fund && touch node_modules)
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/kiv-e2e-XXXXXX")
xvfb_pid=""
driver_pid=""
cleanup() {
  [ -n "$driver_pid" ] && kill "$driver_pid" 2>/dev/null && wait "$driver_pid" 2>/dev/null
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

mkdir -p "$work/home" "$work/config" "$work/data" "$work/cache" "$work/profile" "$work/runtime"
chmod 700 "$work/runtime"
export HOME="$work/home" XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data" XDG_CACHE_HOME="$work/cache"
export USERPROFILE="$work/profile" XDG_RUNTIME_DIR="$work/runtime" GSETTINGS_BACKEND=memory
export NO_AT_BRIDGE=1 LIBGL_ALWAYS_SOFTWARE=1
# Dialogs are answered through the test-only settings (honoured only with --automation).
export KIV_TEST_DIALOG_MESSAGE=Yes KIV_TEST_DIALOG_OPEN="$work/profile"

# Two CurseForge instances, made in reverse order, for the listing test.
for name in "Zeta Pack" "Alpha Pack"; do
  mkdir -p "$USERPROFILE/curseforge/minecraft/Instances/$name"
  echo '{}' > "$USERPROFILE/curseforge/minecraft/Instances/$name/minecraftinstance.json"
done

# A display of our own: Xvfb picks a free number and writes it to the file descriptor.
exec 3<> "$work/display"
Xvfb -displayfd 3 -screen 0 1280x900x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
for _ in $(seq 1 100); do
  [ -s "$work/display" ] && break
  sleep 0.1
done
[ -s "$work/display" ] || { echo "e2e: Xvfb did not start"; cat "$work/xvfb.log"; exit 1; }
export DISPLAY=":$(head -n1 "$work/display")"

# A free loopback port, and a probe of the driver's /status, both with node (needed anyway).
port=$(node -e 'const s = require("net").createServer(); s.listen(0, "127.0.0.1", () => { console.log(s.address().port); s.close(); });')
WebKitWebDriver --host=127.0.0.1 --port="$port" >"$work/driver.log" 2>&1 &
driver_pid=$!
ready=""
for _ in $(seq 1 100); do
  if node -e 'fetch(process.argv[1]).then((r) => process.exit(r.ok ? 0 : 1), () => process.exit(1));' \
       "http://127.0.0.1:$port/status"; then ready=yes; break; fi
  sleep 0.1
done
[ -n "$ready" ] || { echo "e2e: WebKitWebDriver did not answer /status"; cat "$work/driver.log"; exit 1; }

mkdir -p "$root/test-artifacts"
export KIV_E2E_DRIVER_URL="http://127.0.0.1:$port" KIV_E2E_BINARY="$binary" KIV_E2E_ARTIFACTS="$root/test-artifacts"
export KIV_E2E_PROFILE="$USERPROFILE"
status=0
(cd "$e2e_dir" && timeout 300 node --test --test-concurrency=1 --test-reporter=spec window.test.mjs) || status=$?
if [ "$status" -ne 0 ]; then
  echo "e2e: failed (status $status); driver log:"
  tail -n 40 "$work/driver.log"
fi
exit "$status"
