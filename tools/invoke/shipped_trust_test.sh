#!/usr/bin/env bash
# The shipped programs trust the compiled-in root authorities only: the test programs' hook that
# adds one PEM file named in the environment must not be built into them. Its variable name and
# its message are looked for in the program files; the test program that has the hook must show
# both, so that a search that finds nothing cannot pass by mistake.
#   shipped_trust_test.sh HOOKED_TEST_PROGRAM SHIPPED_PROGRAM...
set -euo pipefail
hooked=$1
shift
strings_of_hook=("KIV_TEST_EXTRA_CA_PEM" "cannot read the certificate file ")

for text in "${strings_of_hook[@]}"; do
  if ! grep -q -a -F -- "$text" "$hooked"; then
    printf 'FAIL the test program %s does not hold "%s"\n' "$hooked" "$text"
    exit 1
  fi
done
for program in "$@"; do
  for text in "${strings_of_hook[@]}"; do
    if grep -q -a -F -- "$text" "$program"; then
      printf 'FAIL %s holds "%s"\n' "$program" "$text"
      exit 1
    fi
  done
  echo "ok $(basename "$program") trusts the compiled-in roots only"
done
