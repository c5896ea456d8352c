#!/usr/bin/env bash
# Holds the rule that every change to the file system goes through the one write layer in
# core/platform/ (open folders, PendingFile, the one clean-up): outside it, no object of the
# programs references a function of the system or of std::filesystem that creates, opens, renames,
# removes, links or changes a file or folder. The objects are what the compiler made, so no
# spelling hides a call: an alias, a call split over lines, std::rename or fs::remove, a syscall
# wrapper, an open with O_CREAT. Reading goes through the layer too (ReadOnlyFile, the folder
# opener), so every open is refused outside it.
#
#   tools/check-write-layer.sh [build-dir]    the objects CMake lists in <build-dir>/write-layer-objects.txt
#   tools/check-write-layer.sh --objects FILE...   the given object files (the check's own test)
set -euo pipefail

if [ "${1:-}" = "--objects" ]; then
  shift
  objects=("$@")
else
  build_dir=${1:-build}
  list="$build_dir/write-layer-objects.txt"
  if [ ! -f "$list" ]; then
    echo "No $list: configure and build $build_dir first (CMake writes the list of the objects to check)." >&2
    exit 2
  fi
  mapfile -t objects < <(grep -v '^$' "$list")
fi
if [ "${#objects[@]}" -eq 0 ]; then
  echo "No objects to check." >&2
  exit 2
fi

# The system's functions that change a folder or a file by name or descriptor, and every open.
# (Writes to a descriptor the layer opened are the layer's business and are not listed.)
c_functions=(
  open open64 __open_2 __open64_2 openat openat64 __openat_2 __openat64_2 open_by_handle_at
  creat creat64 fopen fopen64 freopen freopen64 tmpfile tmpfile64
  mkstemp mkstemp64 mkostemp mkostemp64 mkstemps mkstemps64 mkostemps mkostemps64 mkdtemp
  rename renameat renameat2 remove unlink unlinkat rmdir mkdir mkdirat
  link linkat symlink symlinkat mkfifo mkfifoat mknod mknodat __xmknod __xmknodat
  truncate truncate64 ftruncate ftruncate64
  chmod fchmod fchmodat lchmod chown fchown fchownat lchown
  utime utimes lutimes futimes futimesat futimens utimensat
  setxattr lsetxattr fsetxattr removexattr lremovexattr fremovexattr
  syscall
)
# The same of the C++ library, on the demangled names: std::filesystem's changing functions (the
# setter of last_write_time takes a time), and the file streams that create or write a file.
cxx_pattern='^std::filesystem::(create_directory|create_directories|create_directory_symlink|create_symlink|create_hard_link|copy|copy_file|copy_symlink|remove|remove_all|rename|permissions|resize_file)\('
cxx_pattern+='|^std::filesystem::last_write_time\([^,]*, std::chrono::'
cxx_pattern+='|^std::(__cxx11::)?basic_o?fstream<'
cxx_pattern+='|^std::(__cxx11::)?basic_filebuf<.*>::open\('

build_root=""
if [ -n "${build_dir:-}" ]; then
  build_root=$(cd "$build_dir" && pwd -P)/
fi

found=0
for object in "${objects[@]}"; do
  if [ ! -f "$object" ]; then
    echo "$object: missing; build first." >&2
    exit 2
  fi
  # The source an object of the build tree was made from, for the message:
  # <build>/core/sync/CMakeFiles/kiv_sync.dir/apply.cpp.o is core/sync/apply.cpp.
  source=${object#"$build_root"}
  if [[ $source =~ ^(.*)/CMakeFiles/[^/]+\.dir/(\./)?(.*)\.o$ ]]; then
    source="${BASH_REMATCH[1]}/${BASH_REMATCH[3]}"
  fi
  # Undefined symbols, demangled (a C function's name stays as it is).
  # (The lists reach awk through its environment, where no escape is taken apart.)
  if ! calls=$(nm -u -C --format=just-symbols "$object" |
    KIV_FUNCTIONS="${c_functions[*]}" KIV_PATTERN="$cxx_pattern" awk '
      BEGIN {
        count = split(ENVIRON["KIV_FUNCTIONS"], names, " ")
        for (i = 1; i <= count; ++i) forbidden[names[i]] = 1
        pattern = ENVIRON["KIV_PATTERN"]
      }
      { name = $0; sub(/@.*$/, "", name) }
      (name in forbidden) || name ~ pattern { print name }'); then
    echo "$object: nm failed" >&2
    exit 2
  fi
  if [ -n "$calls" ]; then
    while IFS= read -r call; do
      echo "$source: calls $call"
    done <<<"$calls"
    found=1
  fi
done

if [ "$found" -ne 0 ]; then
  echo "These objects change the file system outside core/platform/; go through the write layer" \
    "(core/platform/: pending_file.h, write_steps.h, output_folder.h, folder_changes.h, leftovers.h) instead." >&2
  exit 1
fi
