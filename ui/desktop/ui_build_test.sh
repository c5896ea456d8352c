#!/usr/bin/env bash
# Checks in the build graph that an edited web UI reaches the window program: every input of
# tools/build-ui.sh (its files, and its folders, whose time changes when a file in them is added
# or removed) is an input of the step that runs that script, the embedded asset table
# depends on that step, and `kiv` is linked from the table. The build tool reruns a step whenever
# one of its inputs is newer than its output, so this is what makes `cmake --build` ship an edited
# page. It only reads the graph: nothing in the source or build tree is touched. The graph is
# Ninja's (`ninja -t query`, `ninja -t commands`) or, for CMake's Makefile generators, the rules
# of kiv's build.make as make's own database prints them (`make -pq`).
# Usage: ui_build_test.sh <CMake generator> <ninja or make> <build dir> <source dir>
set -euo pipefail
generator=$1
tool=$2
build_dir=$3
source_dir=$4

# Paths of files in the build folder are relative to it in both graphs.
absolute() {
  while read -r path; do
    case "$path" in
      /*) echo "$path" ;;
      *) echo "$build_dir/$path" ;;
    esac
  done
}

if [[ "$generator" == *Makefiles* ]]; then
  # Every rule of kiv's targets, with its prerequisites merged into one line and its recipe below.
  # -q runs nothing; its exit status only says whether something is out of date.
  database=$("$tool" -pq -C "$build_dir" -f ui/desktop/CMakeFiles/kiv.dir/build.make 2>/dev/null || true)
  # The explicit inputs of one output; order-only ones (after "|") only order the steps.
  inputs_of() {
    awk -v target="$1:" '$1 == target {
        for (field = 2; field <= NF && $field != "|"; ++field) print $field
        exit
      }' <<<"$database" | absolute
  }
  commands_of() {
    awk -v target="$1:" '$1 == target { reading = 1; next }
      reading && /^\t/ { print; next }
      reading && /^$/ { exit }' <<<"$database"
  }
else
  # The explicit and implicit inputs of one output, as absolute paths. Order-only inputs only
  # order the steps and are left out.
  inputs_of() {
    "$tool" -C "$build_dir" -t query "$1" | awk '
      /^  input:/ { reading = 1; next }
      /^  [a-z]+:/ { reading = 0 }
      reading && /^    / {
        sub(/^    /, "")
        if ($0 ~ /^\|\| /) next
        sub(/^\| /, "")
        print
      }' | absolute
  }
  commands_of() { "$tool" -C "$build_dir" -t commands -s "$1"; }
fi

failures=0
expect_input() {
  local output=$1 input=$2
  if ! grep -qxF -- "$input" <<<"$(inputs_of "$output")"; then
    echo "FAIL: $input is not an input of $output" >&2
    failures=$((failures + 1))
  fi
}

stamp=ui/desktop/ui_built.stamp
table=ui/desktop/ui_assets.cpp
object=ui/desktop/CMakeFiles/kiv.dir/ui_assets.cpp.o

command=$(commands_of "$stamp")
if [[ "$command" != *"bash $source_dir/tools/build-ui.sh"* ]]; then
  echo "FAIL: the step of $stamp does not run tools/build-ui.sh: $command" >&2
  failures=$((failures + 1))
fi

mapfile -t ui_inputs < <(bash "$source_dir/tools/build-ui.sh" --list-inputs)
if [ ${#ui_inputs[@]} -eq 0 ]; then
  echo "FAIL: tools/build-ui.sh --list-inputs named no inputs" >&2
  exit 1
fi
stamp_inputs=$(inputs_of "$stamp")
for input in "${ui_inputs[@]}"; do
  if ! grep -qxF -- "$source_dir/ui/$input" <<<"$stamp_inputs"; then
    echo "FAIL: ui/$input is not an input of the web UI's build step" >&2
    failures=$((failures + 1))
  fi
done

expect_input "$table" "$build_dir/$stamp"
expect_input "$object" "$build_dir/$table"
expect_input ui/desktop/kiv "$build_dir/$object"

if [ "$failures" -ne 0 ]; then
  exit 1
fi
echo "The web UI's ${#ui_inputs[@]} inputs reach kiv through its build step and the asset table."
