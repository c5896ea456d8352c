#!/usr/bin/env bash
# Runs every test of an already built tree: the C++ tests through CTest, the check that every
# write goes through the one write layer, then the web UI's
# component tests, then the end-to-end tests of the real window (each where it exists), and last
# the check that every C++ file is laid out as .clang-format says (last, so that a file to format
# never hides what the tests found; `make format` or tools/format.sh mends it).
set -euo pipefail
build_dir=${1:-build}
jobs=${2:-$(nproc)}
cd "$(dirname "$0")/.."

ctest --test-dir "$build_dir" --output-on-failure -j "$jobs"

# Outside core/platform/ no production code changes the file system by path.
bash tools/check-write-layer.sh "$build_dir"

if [ -x tools/fuzz/run.sh ]; then
  bash tools/fuzz/run.sh
fi

if [ -f ui/package.json ]; then
  (cd ui && NO_COLOR=1 npx vitest run)
fi

if [ -x tools/e2e/run.sh ]; then
  bash tools/e2e/run.sh "$build_dir"
fi

bash tools/format.sh --check
