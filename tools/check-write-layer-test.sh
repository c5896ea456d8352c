#!/usr/bin/env bash
# The write-layer check's own test: each kind of call that changes the file system, planted in a
# small source file and compiled as the project's code is, must fail the check, naming the call,
# however it is spelled; the calls that only look (a status, a listing, a read through the layer)
# must pass.
#
#   tools/check-write-layer-test.sh [c++ compiler]
set -euo pipefail
compiler=${1:-c++}
here=$(cd "$(dirname "$0")" && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# name | the call the check names ("" for a source that must pass) | the body of a function f()
cases=$(
  cat <<'EOF'
std::rename|rename|return std::rename("a", "b");
std::remove|remove|return std::remove("a");
an alias of unlink|unlink|int (*const gone)(const char*) = ::unlink; return gone("a");
renameat split over lines|renameat|return ::renameat(AT_FDCWD,\n    "a",\n    AT_FDCWD, "b");
a call after "http://" on its line|unlink|const char* link = "http://example.invalid/"; return ::unlink(link);
unlinkat|unlinkat|return ::unlinkat(AT_FDCWD, "a", 0);
renameat2|renameat2|return ::renameat2(AT_FDCWD, "a", AT_FDCWD, "b", RENAME_NOREPLACE);
openat with O_CREAT|openat|return ::openat(AT_FDCWD, "a", O_WRONLY | O_CREAT | O_TRUNC, 0644);
open to read|open|return ::open("a", O_RDONLY);
creat|creat|return ::creat("a", 0644);
fopen to read|fopen|return std::fopen("a", "r") != nullptr;
mkdir|mkdir|return ::mkdir("a", 0755);
mkdirat|mkdirat|return ::mkdirat(AT_FDCWD, "a", 0755);
rmdir|rmdir|return ::rmdir("a");
symlink|symlink|return ::symlink("a", "b");
symlinkat|symlinkat|return ::symlinkat("a", AT_FDCWD, "b");
link|link|return ::link("a", "b");
linkat|linkat|return ::linkat(AT_FDCWD, "a", AT_FDCWD, "b", 0);
truncate|truncate|return ::truncate("a", 0);
ftruncate|ftruncate|return ::ftruncate(3, 0);
chmod|chmod|return ::chmod("a", 0600);
fchmod|fchmod|return ::fchmod(3, 0600);
fchmodat|fchmodat|return ::fchmodat(AT_FDCWD, "a", 0600, 0);
chown|chown|return ::chown("a", 0, 0);
fchown|fchown|return ::fchown(3, 0, 0);
lchown|lchown|return ::lchown("a", 0, 0);
mkfifo|mkfifo|return ::mkfifo("a", 0600);
mknod|mknod|return ::mknod("a", S_IFIFO | 0600, 0);
mkstemp|mkstemp|char name[] = "aXXXXXX"; return ::mkstemp(name);
mkdtemp|mkdtemp|char name[] = "aXXXXXX"; return ::mkdtemp(name) != nullptr;
utimensat|utimensat|return ::utimensat(AT_FDCWD, "a", nullptr, 0);
a system call by number|syscall|return static_cast<int>(::syscall(SYS_unlink, "a"));
fs::rename|std::filesystem::rename(|std::filesystem::rename("a", "b"); return 0;
fs::remove|std::filesystem::remove(|return std::filesystem::remove("a");
fs::remove_all|std::filesystem::remove_all(|return static_cast<int>(std::filesystem::remove_all("a"));
fs::create_directory|std::filesystem::create_directory(|return std::filesystem::create_directory("a");
fs::create_directories|std::filesystem::create_directories(|return std::filesystem::create_directories("a");
fs::copy|std::filesystem::copy(|std::filesystem::copy("a", "b"); return 0;
fs::copy_file|std::filesystem::copy_file(|return std::filesystem::copy_file("a", "b");
fs::permissions|std::filesystem::permissions(|std::filesystem::permissions("a", std::filesystem::perms::owner_all); return 0;
fs::resize_file|std::filesystem::resize_file(|std::filesystem::resize_file("a", 0); return 0;
fs::create_symlink|std::filesystem::create_symlink(|std::filesystem::create_symlink("a", "b"); return 0;
fs::create_hard_link|std::filesystem::create_hard_link(|std::filesystem::create_hard_link("a", "b"); return 0;
fs::last_write_time set|std::filesystem::last_write_time(|std::filesystem::last_write_time("a", std::filesystem::file_time_type::clock::now()); return 0;
std::ofstream|std::basic_ofstream<|std::ofstream out("a"); out << "x"; return out.good();
std::ofstream opened later|std::basic_ofstream<|std::ofstream out; out.open("a"); return out.good();
std::fstream|std::basic_f|std::fstream both("a"); return both.good();
a status and a listing only||struct stat info {}; return ::fstatat(AT_FDCWD, "a", &info, 0) + static_cast<int>(std::filesystem::exists("a")) + static_cast<int>(std::filesystem::last_write_time("a").time_since_epoch().count() > 0) + (::opendir(".") != nullptr);
EOF
)

header='#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>'

# Each case is compiled on its own (the C++ library's headers only where it uses them), a few at
# a time, and checked alone.
index=0
while IFS='|' read -r name expected body; do
  index=$((index + 1))
  printf '%s|%s\n' "$name" "$expected" >"$scratch/case-$index.txt"
  {
    printf '%s\n' "$header"
    [[ $body == *std::filesystem* ]] && printf '#include <filesystem>\n'
    [[ $body == *stream* ]] && printf '#include <fstream>\n'
    printf 'int f();\nint f() {\n    %b\n}\n' "$body"
  } >"$scratch/case-$index.cpp"
done <<<"$cases"
compile() {
  "$compiler" -std=gnu++20 -O2 -w -c "$1.cpp" -o "$1.o" 2>"$1.compile.txt"
}
export -f compile
export compiler
seq 1 "$index" | sed "s|^|$scratch/case-|" | xargs -P 3 -I{} bash -c 'compile {}' || true

failures=0
for number in $(seq 1 "$index"); do
  IFS='|' read -r name expected <"$scratch/case-$number.txt"
  object="$scratch/case-$number.o"
  if [ ! -f "$object" ]; then
    echo "FAILED to compile: $name" >&2
    cat "$scratch/case-$number.compile.txt" >&2
    failures=$((failures + 1))
    continue
  fi
  status=0
  output=$(bash "$here/check-write-layer.sh" --objects "$object" 2>&1) || status=$?
  if [ -z "$expected" ]; then
    if [ "$status" -ne 0 ]; then
      echo "FAILED: $name was refused: $output" >&2
      failures=$((failures + 1))
    fi
  elif [ "$status" -ne 1 ] || [[ $output != *"calls $expected"* ]]; then
    echo "FAILED: $name passed the check, or was not named (exit $status): $output" >&2
    failures=$((failures + 1))
  fi
done

if [ "$failures" -ne 0 ]; then
  echo "$failures of $index cases failed" >&2
  exit 1
fi
echo "all $index cases held"
