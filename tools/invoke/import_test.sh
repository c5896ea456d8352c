#!/usr/bin/env bash
# kiv-invoke on the receiving side with a pack folder made here: the manifest and the pending
# changes come back as compact JSON, the import prints its import-progress events on stderr
# (one JSON line each) and its {"result": …} reply on stdout, and a second import finds
# nothing left to do and emits no event.
#   import_test.sh KIV_INVOKE
set -euo pipefail
invoke=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/kiv-import-test-XXXXXX")
trap 'rm -rf "$work"' EXIT
export USERPROFILE="$work/profile" HOME="$work/home" XDG_CONFIG_HOME="$work/config"

check() { # name expected actual
  if [ "$2" != "$3" ]; then
    printf 'FAIL %s\n  expected: %s\n  actual:   %s\n' "$1" "$2" "$3"
    exit 1
  fi
  echo "ok $1"
}

pack="$work/pack"
target="$work/My Instance"
mkdir -p "$pack/mods" "$target/mods"
printf 'carried' > "$pack/mods/carried.jar"
printf 'old' > "$target/mods/old.jar"
cat > "$pack/kiv-update.json" <<'JSON'
{
  "version": 2,
  "generated_at": "unix:1",
  "source_path": "/author",
  "baseline_path": "/friends",
  "changes": [
    {"kind": "added", "file_name": "carried.jar", "mod_id": "carried", "delivery": "bundled"},
    {"kind": "removed", "file_name": "old.jar", "mod_id": "unknown"}
  ]
}
JSON

changes='[{"kind":"added","file_name":"carried.jar","mod_id":"carried","delivery":"bundled"},'
changes+='{"kind":"removed","file_name":"old.jar","mod_id":"unknown","delivery":"bundled"}]'
check "manifest" \
  "{\"version\":2,\"generated_at\":\"unix:1\",\"source_path\":\"/author\",\"baseline_path\":\"/friends\",\"changes\":$changes}" \
  "$("$invoke" read_update_pack_manifest_cmd "{\"packPath\":\"$pack\"}")"
check "pending changes" "$changes" \
  "$("$invoke" preview_import_update_cmd "{\"targetPath\":\"$target\",\"packPath\":\"$pack\"}")"

args="{\"targetPath\":\"$target\",\"packPath\":\"$pack\",\"dryRun\":false}"
"$invoke" import_update_pack_cmd "$args" >"$work/out" 2>"$work/err"
check "import reply" \
  '{"result":{"dry_run":false,"copied":["carried.jar"],"overwritten":[],"removed":["old.jar"],"skipped":[],"errors":[],"downloaded":[]}}' \
  "$(cat "$work/out")"
check "the apply event" '{"event":"import-progress","payload":{"phase":"apply","current":1,"total":1}}' \
  "$(cat "$work/err")"
check "the carried jar is in place" "carried" "$(cat "$target/mods/carried.jar")"
check "the removed jar is disabled" "old" "$(cat "$target/mods/disabled/old.jar")"

"$invoke" import_update_pack_cmd "$args" >"$work/out" 2>"$work/err"
check "nothing left to apply" \
  '{"result":{"dry_run":false,"copied":[],"overwritten":[],"removed":[],"skipped":["This update is already applied to your modpack."],"errors":[],"downloaded":[]}}' \
  "$(cat "$work/out")"
check "no event the second time" "" "$(cat "$work/err")"
