#!/usr/bin/env bash
# Runs the window's life test (window_test.cpp) on a virtual display of its own. Built with
# AddressSanitizer, the test's leak check reads the suppressions beside this script: they name
# only the caches that GTK, WebKit, fontconfig and GLib keep for the whole process, never an
# object of ours.
# Usage: window_test.sh <test program> <suppressions file>
set -euo pipefail
program=$1
suppressions=$2
export GSETTINGS_BACKEND=memory NO_AT_BRIDGE=1 LIBGL_ALWAYS_SOFTWARE=1 WEBKIT_SKIA_ENABLE_CPU_RENDERING=1
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:exitcode=23
export LSAN_OPTIONS="suppressions=$suppressions:print_suppressions=0"
runtime=$(mktemp -d "${TMPDIR:-/tmp}/kiv-window-test-XXXXXX")
trap 'rm -rf "$runtime"' EXIT
chmod 700 "$runtime"
export XDG_RUNTIME_DIR="$runtime"
exec timeout 150 xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp" "$program"
