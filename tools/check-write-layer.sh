#!/usr/bin/env bash
# Holds the rule that every change to the file system goes through the one write layer in
# core/platform/ (open folders, PendingFile, the one clean-up): outside it, production code never
# creates, renames, removes or links by path. Tests and test helpers (core/test_support/ too) may.
set -euo pipefail
cd "$(dirname "$0")/.."

sources=$(git ls-files 'core/*.cpp' 'core/*.h' 'ui/desktop/*.cpp' 'ui/desktop/*.h' |
  grep -Ev '^core/(platform|test_support)/' |
  grep -Ev '(_test\.(cpp|h)|/test_[^/]*\.h|_test_[^/]*\.h)$' || true)

# std::filesystem's changing calls, output streams, the system's path calls that change a folder,
# and an open that creates by path.
pattern='(\b(fs|std::filesystem)::(create_directory|create_directories|create_symlink|create_directory_symlink|create_hard_link|copy|copy_file|copy_symlink|rename|remove|remove_all|resize_file|permissions|last_write_time)[[:space:]]*\()'
pattern+='|(\bstd::(o|)fstream\b)'
pattern+='|((^|[^[:alnum:]_.>:])(::)?(rename|unlink|rmdir|mkdir|symlink|link|creat|truncate|chmod|chown|lchown|mkfifo|mkdtemp|mkstemp)[[:space:]]*\()'
pattern+='|(\b(::)?(fopen|open)[[:space:]]*\([^;]*(O_CREAT|"w|"a))'

found=0
for file in $sources; do
  # Comments are left out: they may well speak of a link or of opening a file.
  if matches=$(sed -e 's://.*$::' "$file" | grep -nE "$pattern"); then
    while IFS= read -r line; do
      echo "$file:$line"
    done <<<"$matches"
    found=1
  fi
done

if [ "$found" -ne 0 ]; then
  echo "These lines change the file system by path outside core/platform/; go through the write layer" \
    "(core/platform/descriptors.h, output_folder.h, leftovers.h) instead." >&2
  exit 1
fi
