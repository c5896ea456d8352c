#!/usr/bin/env bash
# kiv-invoke starts without libcurl and GIO (they are loaded when a command first calls them, see
# lazy_libraries.cpp), and both still serve their commands: a pack is fetched from a server on
# 127.0.0.1 through libcurl, and opening a folder with no application registered for folders
# reaches GIO and fails with its text.
#   lazy_libraries_test.sh KIV_INVOKE
set -euo pipefail
invoke=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/kiv-lazy-test-XXXXXX")
server_pid=
cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
export USERPROFILE="$work/profile" HOME="$work/home" XDG_CONFIG_HOME="$work/config"
export XDG_DATA_HOME="$work/data" XDG_DATA_DIRS="$work/data" DBUS_SESSION_BUS_ADDRESS=disabled:

check() { # name expected actual
  if [ "$2" != "$3" ]; then
    printf 'FAIL %s\n  expected: %s\n  actual:   %s\n' "$1" "$2" "$3"
    exit 1
  fi
  echo "ok $1"
}

needed=$(readelf -d "$invoke" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
check "no libcurl among the needed libraries" "" "$(grep -E '^libcurl' <<<"$needed" || true)"
check "no GIO among the needed libraries" "" "$(grep -E '^libgio' <<<"$needed" || true)"

# A server on 127.0.0.1 that answers every request with an empty zip, which is no pack: the
# download succeeds and the pack is refused only after it was stored. Its port is read from its
# first line, which the read waits for.
exec 3< <(node -e '
const emptyZip = Buffer.concat([Buffer.from([0x50, 0x4b, 5, 6]), Buffer.alloc(18)]);
const server = require("http").createServer((request, response) => {
  response.writeHead(200, {"Content-Length": emptyZip.length});
  response.end(emptyZip);
});
server.listen(0, "127.0.0.1", () => console.log(server.address().port));
')
server_pid=$!
read -r -t 60 port <&3
status=0
"$invoke" download_update_pack_from_url_cmd "{\"url\": \"http://127.0.0.1:$port/pack.zip\"}" \
  >"$work/out" 2>"$work/err" || status=$?
check "the refused pack exits 1" "1" "$status"
err=$(cat "$work/err")
check "the pack was fetched through libcurl and stored" "No kiv-update.json found in $XDG_CONFIG_HOME" \
  "${err%%/com.kiv.app/*}"

mkdir -p "$work/folder"
status=0
"$invoke" open_folder_cmd "{\"path\": \"$work/folder\"}" >"$work/out" 2>"$work/err" || status=$?
check "opening a folder without a registered application exits 1" "1" "$status"
err=$(cat "$work/err")
if [ -z "$err" ] || [ "$err" = "Opening folders is not available here" ]; then
  printf 'FAIL GIO gave no text of its own: %s\n' "$err"
  exit 1
fi
echo "ok GIO answered: $err"
