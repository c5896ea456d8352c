#!/usr/bin/env bash
# Compiles a planted warning with the command the build uses for one of our sources and expects
# the compiler to refuse it as an error; the same file without the warning must compile, so the
# refusal is the warning's and not a broken command's.
# Usage: planted_warning_test.sh <build dir> <a source of ours in the build> <planted source>
set -euo pipefail
build_dir=$1
reference=$2
planted=$3
work=$(mktemp -d "${TMPDIR:-/tmp}/kiv-planted-warning-XXXXXX")
trap 'rm -rf "$work"' EXIT

# The reference source's command, as a list of words, with its source and object swapped.
compile() { # output-file extra-flag...
  python3 - "$build_dir/compile_commands.json" "$reference" "$planted" "$@" <<'PY'
import json, os, shlex, subprocess, sys
database, reference, planted, output, *extra = sys.argv[1:]
entries = [entry for entry in json.load(open(database))
           if os.path.realpath(entry["file"]) == os.path.realpath(reference)]
if not entries:
    sys.exit("no compile command for " + reference)
entry = entries[0]
words = entry["arguments"] if "arguments" in entry else shlex.split(entry["command"])
swapped = []
skip = False
for word in words:
    if skip:
        swapped.append(output)
        skip = False
    elif word == "-o":
        swapped.append(word)
        skip = True
    elif os.path.realpath(os.path.join(entry["directory"], word)) == os.path.realpath(reference):
        swapped.append(planted)
    else:
        swapped.append(word)
# Dependency files of the reference's rule are not ours to write.
for flag in ("-MD", "-MMD"):
    while flag in swapped:
        swapped.remove(flag)
if "-MF" in swapped:
    index = swapped.index("-MF")
    del swapped[index:index + 2]
if "-MT" in swapped:
    index = swapped.index("-MT")
    del swapped[index:index + 2]
result = subprocess.run(swapped + extra, cwd=entry["directory"], capture_output=True, text=True)
sys.stdout.write(result.stdout + result.stderr)
sys.exit(result.returncode)
PY
}

if ! compile "$work/clean.o" > "$work/clean.log" 2>&1; then
  echo "the clean twin does not compile with our command:"
  cat "$work/clean.log"
  exit 1
fi
if compile "$work/planted.o" -DPLANT_WARNING > "$work/planted.log" 2>&1; then
  echo "a planted warning compiled: our code is not built with warnings as errors"
  cat "$work/planted.log"
  exit 1
fi
if ! grep -q -- '-Werror=unused-variable' "$work/planted.log"; then
  echo "the planted warning failed for another reason than the warning:"
  cat "$work/planted.log"
  exit 1
fi
echo "a planted warning fails the build"
