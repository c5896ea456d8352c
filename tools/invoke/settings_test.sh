#!/usr/bin/env bash
# kiv-invoke settings commands under a temporary per-user folder: a saved CurseForge key reads
# back from a later process, settings.json never holds it in the clear, the key file is private
# to the user, and a damaged settings file reads as {}.
#   settings_test.sh KIV_INVOKE
set -euo pipefail
invoke=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/kiv-settings-test-XXXXXX")
trap 'rm -rf "$work"' EXIT
export USERPROFILE="$work/profile" HOME="$work/home" XDG_CONFIG_HOME="$work/config"
folder="$XDG_CONFIG_HOME/com.kiv.app"

check() { # name expected actual
  if [ "$2" != "$3" ]; then
    printf 'FAIL %s\n  expected: %s\n  actual:   %s\n' "$1" "$2" "$3"
    exit 1
  fi
  echo "ok $1"
}

check "no settings yet" "{}" "$("$invoke" get_app_settings_cmd '{}')"
check "save replies null" "null" "$("$invoke" save_app_settings_cmd '{"settings":{"curseforge_api_key":"cf-test-key-0123"}}')"
check "the key reads back in a new process" '{"curseforge_api_key":"cf-test-key-0123"}' \
  "$("$invoke" get_app_settings_cmd '{}')"
check "the key is not in the clear" "" "$(grep -o 'cf-test-key' "$folder/settings.json" || true)"
check "the member holds a sealed key" "1" "$(grep -c '"curseforge_api_key": "kiv-sealed:v1:' "$folder/settings.json")"
check "the key file is the user's alone" "600" "$(stat -c %a "$folder/settings.key")"

check "saving no key" "null" "$("$invoke" save_app_settings_cmd '{"settings":{"curseforge_api_key":null}}')"
check "the file is {}" "{}" "$(cat "$folder/settings.json")"

printf '{"curseforge_api_key":' > "$folder/settings.json"
check "a damaged file reads as {}" "{}" "$("$invoke" get_app_settings_cmd '{}')"

status=0
err=$("$invoke" save_app_settings_cmd '{"settings":"cf-test-key-4567"}' 2>&1 >/dev/null) || status=$?
check "a refused record exits 1" "1" "$status"
check "a refused record names settings, not the key" \
  'invalid args `settings` for command `save_app_settings_cmd`: invalid type: string, expected struct AppSettings' \
  "$err"

# Saving and reading a key print nothing on stderr.
err=$("$invoke" save_app_settings_cmd '{"settings":["cf-test-key-89ab"]}' 2>&1 >/dev/null)
err+=$("$invoke" get_app_settings_cmd '{}' 2>&1 >/dev/null)
check "nothing on stderr around a saved key" "" "$err"
