#!/usr/bin/env bash
# kiv-invoke against a temporary user profile: the instance list comes back sorted by name,
# as one compact JSON line; refused arguments and unknown commands go to stderr with exit 1.
set -euo pipefail
invoke=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/kiv-invoke-test-XXXXXX")
trap 'rm -rf "$work"' EXIT
export USERPROFILE="$work/profile" HOME="$work/home" XDG_CONFIG_HOME="$work/config"
instances="$USERPROFILE/curseforge/minecraft/Instances"
for name in "b pack" "A pack" "a pack"; do
  mkdir -p "$instances/$name"
  echo '{}' > "$instances/$name/minecraftinstance.json"
done
mkdir -p "$instances/not an instance"

check() { # name expected actual
  if [ "$2" != "$3" ]; then
    printf 'FAIL %s\n  expected: %s\n  actual:   %s\n' "$1" "$2" "$3"
    exit 1
  fi
  echo "ok $1"
}

out=$("$invoke" list_instances_cmd '{}')
expected="[{\"name\":\"A pack\",\"path\":\"$instances/A pack\",\"launcher\":\"curseforge\"},"
expected+="{\"name\":\"a pack\",\"path\":\"$instances/a pack\",\"launcher\":\"curseforge\"},"
expected+="{\"name\":\"b pack\",\"path\":\"$instances/b pack\",\"launcher\":\"curseforge\"}]"
check "sorted instance list" "$expected" "$out"

rm -rf "$USERPROFILE/curseforge"
check "no instances folder" "[]" "$("$invoke" list_instances_cmd '{}')"

status=0
err=$("$invoke" open_folder_cmd '{}' 2>&1 >/dev/null) || status=$?
check "refused argument exits 1" "1" "$status"
check "refused argument text" \
  'invalid args `path` for command `open_folder_cmd`: command open_folder_cmd missing required key path' "$err"

echo '#!/bin/sh' > "$work/program.sh"
chmod +x "$work/program.sh"
status=0
err=$("$invoke" open_folder_cmd "{\"path\":\"$work/program.sh\"}" 2>&1 >/dev/null) || status=$?
check "a file is not opened" "1 Not a directory (os error 20)" "$status $err"

status=0
err=$("$invoke" List_instances_cmd '{}' 2>&1 >/dev/null) || status=$?
check "unknown command" "1 Command List_instances_cmd not found" "$status $err"

check "list_saves_cmd without saves" "[]" "$("$invoke" list_saves_cmd "{\"path\":\"$work\"}")"
