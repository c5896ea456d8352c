#!/usr/bin/env bash
# kiv-invoke prints an error text whole, a NUL inside it included, followed by one line feed on
# stderr, with exit status 1 and nothing on stdout.
#   error_text_test.sh KIV_INVOKE
set -euo pipefail
invoke=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/kiv-error-text-test-XXXXXX")
trap 'rm -rf "$work"' EXIT
export USERPROFILE="$work/profile" HOME="$work/home" XDG_CONFIG_HOME="$work/config"

status=0
# A folder named with a NUL is no folder; the core's text names it as it was given.
"$invoke" scan_instance_cmd '{"path":"/no\u0000where","includeDisabled":false}' \
  >"$work/stdout" 2>"$work/stderr" || status=$?
if [ "$status" != 1 ]; then
  echo "FAIL the refused call exits $status, not 1"
  exit 1
fi
{
  printf 'Invalid instance: Not a directory: /no'
  printf '\0'
  printf 'where\n'
} >"$work/expected"
if ! cmp -s "$work/expected" "$work/stderr"; then
  echo "FAIL the error text on stderr is not whole"
  echo "  expected:"; od -c "$work/expected"
  echo "  actual:"; od -c "$work/stderr"
  exit 1
fi
if [ -s "$work/stdout" ]; then
  echo "FAIL a refused call printed on stdout"
  exit 1
fi
echo "ok the error text with a NUL is printed whole"
