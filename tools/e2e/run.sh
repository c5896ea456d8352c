#!/usr/bin/env bash
# End-to-end tests of the real KIV window: starts a virtual display, then for each node test
# file a WebKitWebDriver on a free loopback port, and runs the file against the built `kiv`
# binary. Every file gets its own HOME and XDG folders; everything started here is stopped on exit.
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
driver_log=""
feed_pid=""
# Every step runs whatever the one before did: under `set -e` a failed `wait` (a killed process
# ends with a signal status) would otherwise end the trap early and leave Xvfb running.
cleanup() {
  if [ -n "$driver_pid" ]; then kill -- "-$driver_pid" 2>/dev/null || true; wait "$driver_pid" 2>/dev/null || true; fi
  if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2>/dev/null || true; wait "$xvfb_pid" 2>/dev/null || true; fi
  if [ -n "$feed_pid" ]; then kill "$feed_pid" 2>/dev/null || true; wait "$feed_pid" 2>/dev/null || true; fi
  # The window's web processes may still be writing their caches for a moment after the
  # session closed them; a folder that cannot be removed yet is not a test failure.
  for attempt in 1 2 3 4 5 6 7 8 9 10; do
    rm -rf "$work" 2>/dev/null && break
    sleep 0.3
  done
  return 0
}
trap cleanup EXIT
trap 'exit 130' INT TERM

export GSETTINGS_BACKEND=memory NO_AT_BRIDGE=1 LIBGL_ALWAYS_SOFTWARE=1
# The virtual display has no graphics card, so the engine's painting on the GPU would run on
# Mesa's software rasterizer, which has crashed the page process under load (a protection fault in
# swrast_dri.so from a painting thread) and taken the driver's session with it. The engine paints
# on the processor instead; it still composites as it does in the real window.
export WEBKIT_SKIA_ENABLE_CPU_RENDERING=1

# Each test file gets a HOME, XDG folders and user profile of its own, so the local storage and
# instances of one file never reach another; the driver passes them on to the window it starts.
fresh_environment() { # name
  local dir="$work/$1"
  mkdir -p "$dir/home" "$dir/config" "$dir/data" "$dir/cache" "$dir/profile" "$dir/runtime"
  chmod 700 "$dir/runtime"
  export HOME="$dir/home" XDG_CONFIG_HOME="$dir/config" XDG_DATA_HOME="$dir/data" XDG_CACHE_HOME="$dir/cache"
  export USERPROFILE="$dir/profile" XDG_RUNTIME_DIR="$dir/runtime"
}

# Waits up to 10 s for a file to be written to; without it, says what did not start and shows its log.
await_file() { # file, what, log
  for _ in $(seq 1 100); do
    [ -s "$1" ] && return 0
    sleep 0.1
  done
  echo "e2e: $2 did not start"
  cat "$3"
  exit 1
}

# A display of our own: Xvfb picks a free number and writes it to the file descriptor.
exec 3<> "$work/display"
Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
await_file "$work/display" Xvfb "$work/xvfb.log"
export DISPLAY=":$(head -n1 "$work/display")"

# The start-up update check asks a feed of our own on the loopback address, never the built-in one.
node "$e2e_dir/feed-server.mjs" >"$work/feed-port" 2>"$work/feed.log" &
feed_pid=$!
await_file "$work/feed-port" "the local update feed" "$work/feed.log"
export KIV_UPDATE_FEED_URL="http://127.0.0.1:$(head -n1 "$work/feed-port")/latest.json"

# A driver leads a process group of its own, which holds the windows it starts; stopping it
# ends the whole group, so no window it left behind lives on.
stop_driver() {
  if [ -n "$driver_pid" ]; then
    kill -- "-$driver_pid" 2>/dev/null || true
    wait "$driver_pid" 2>/dev/null || true
    driver_pid=""
  fi
  unset KIV_E2E_DRIVER_URL KIV_E2E_DRIVER_LOG KIV_E2E_DRIVER_GROUP
}

# Starts a driver (stopping the one before) with the current environment, which it hands to the
# windows it starts: a free loopback port, and a probe of its /status, both with node. Its log
# holds its own lines and those of the windows it starts; a failed test saves a copy.
start_driver() {
  stop_driver
  port=$(node -e 'const s = require("net").createServer(); s.listen(0, "127.0.0.1", () => { console.log(s.address().port); s.close(); });')
  driver_log="$work/driver-$port.log"
  setsid WebKitWebDriver --host=127.0.0.1 --port="$port" >"$driver_log" 2>&1 &
  driver_pid=$!
  local ready=""
  for _ in $(seq 1 100); do
    if node -e 'fetch(process.argv[1]).then((r) => process.exit(r.ok ? 0 : 1), () => process.exit(1));' \
         "http://127.0.0.1:$port/status"; then ready=yes; break; fi
    sleep 0.1
  done
  [ -n "$ready" ] || { echo "e2e: WebKitWebDriver did not answer /status"; cat "$driver_log"; exit 1; }
  export KIV_E2E_DRIVER_URL="http://127.0.0.1:$port" KIV_E2E_DRIVER_LOG="$driver_log" KIV_E2E_DRIVER_GROUP="$driver_pid"
  export KIV_E2E_PROFILE="$USERPROFILE"
}

# Each failed test leaves its window's picture, its page's markup and its driver's log in the
# artifacts folder as failed-<test>.png, .html and .driver.log; an earlier run's are removed first.
artifacts="$root/test-artifacts"
mkdir -p "$artifacts"
rm -f "$artifacts"/failed-*
export KIV_E2E_BINARY="$binary" KIV_E2E_ARTIFACTS="$artifacts"
status=0
run_file() { # test file, time limit in seconds
  local file_status=0 log
  touch "$work/started-$1"
  (cd "$e2e_dir" && timeout "$2" node --test --test-concurrency=1 --test-reporter=spec "$1") || file_status=$?
  if [ "$file_status" -ne 0 ]; then
    echo "e2e: $1 failed (status $file_status); each failed test's picture, markup and driver log are in $artifacts/failed-*."
    for log in "$artifacts"/failed-*.driver.log; do
      [ "$log" -nt "$work/started-$1" ] || continue
      if [ -s "$log" ]; then
        echo "e2e: the last lines of $log:"
        tail -n 40 "$log"
      else
        echo "e2e: $log is empty: the driver and its window wrote nothing."
      fi
    done
    # A file that ran out of time saved nothing of its own; its driver's log tells the most.
    if [ "$file_status" -eq 124 ] && [ -n "${KIV_E2E_DRIVER_LOG:-}" ]; then
      cp "$KIV_E2E_DRIVER_LOG" "$artifacts/failed-${1%.test.mjs}-timed-out.driver.log"
      echo "e2e: $1 ran out of time; its driver's log is $artifacts/failed-${1%.test.mjs}-timed-out.driver.log"
    fi
    status=$file_status
  fi
}

fresh_environment window
# Dialogs are answered through the test-only settings (honoured only with --automation).
export KIV_TEST_DIALOG_MESSAGE=Yes KIV_TEST_DIALOG_OPEN="$USERPROFILE"
# Two CurseForge instances, made in reverse order, for the listing test.
for name in "Zeta Pack" "Alpha Pack"; do
  mkdir -p "$USERPROFILE/curseforge/minecraft/Instances/$name"
  echo '{}' > "$USERPROFILE/curseforge/minecraft/Instances/$name/minecraftinstance.json"
done
start_driver
run_file window.test.mjs 120

# The first screen starts with nothing stored; its instances are made by the test file itself,
# and "Browse…" is answered with a folder that is not an instance (the test makes it).
fresh_environment first-screen
export KIV_TEST_DIALOG_OPEN="$USERPROFILE/Downloads/not a pack <img src=x onerror=window.__kivInjected=3>"
start_driver
run_file first-screen.test.mjs 120

# The workflows start a driver of their own for each window, since each flow answers its native
# dialogs differently; they only need a fresh profile.
fresh_environment workflows
stop_driver
export KIV_E2E_PROFILE="$USERPROFILE"
run_file workflows.test.mjs 150

# The visibility tests give their window folders and dialog answers of their own and start its
# driver themselves.
run_file visibility.test.mjs 240

# The keyboard and wheel tests of the scrolling content start their window's driver themselves too.
run_file scrolling.test.mjs 120

# The tests at the sizes users meet (900×600 and 1400×900, which the display has room for) start
# a window of their own for each set of dialog answers.
run_file sizes.test.mjs 420
exit "$status"
