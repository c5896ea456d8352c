#!/usr/bin/env bash
# Builds the JSON reader's fuzz target with clang (libFuzzer, AddressSanitizer,
# UndefinedBehaviorSanitizer) in build-fuzz/ and runs it for a bounded time from a seed corpus
# written here. Exits non-zero on any crash, time-out or sanitizer report.
# Usage: tools/fuzz/run.sh [seconds]   (default 30)
set -euo pipefail
cd "$(dirname "$0")/../.."
seconds=${1:-30}
build_dir=build-fuzz
mkdir -p "$build_dir/objects" "$build_dir/corpus" "$build_dir/crashes"

cxx=${FUZZ_CXX:-$(command -v clang++ || command -v clang++-14 || true)}
if [ -z "$cxx" ]; then
  echo "clang++ not found (tools/install-deps.sh installs clang and libclang-rt-14-dev)" >&2
  exit 1
fi

# Warnings are errors here as in the main build, so clang's own findings fail the run too.
flags=(-std=gnu++20 -O1 -g -Wall -Wextra -Werror -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all -I.)
# Objects made with other flags are made again.
if [ "$(cat "$build_dir/flags" 2>/dev/null)" != "${flags[*]}" ]; then
  rm -f "$build_dir"/objects/*.o
  echo "${flags[*]}" > "$build_dir/flags"
fi
sources=(
  core/base/core_error.cpp core/base/text.cpp
  core/json/reader.cpp core/json/writer.cpp core/json/value.cpp core/json/internal/number_text.cpp
  core/model/update_pack.cpp core/model/launcher_files.cpp core/model/lookup_replies.cpp
  tools/fuzz/json_fuzz.cpp
)
objects=()
pids=()
for source in "${sources[@]}"; do
  object="$build_dir/objects/$(echo "$source" | tr '/' '_').o"
  objects+=("$object")
  if [ ! -f "$object" ] || [ "$source" -nt "$object" ] || [ -n "$(find core/json core/model core/base -name '*.h' -newer "$object" -print -quit)" ]; then
    "$cxx" "${flags[@]}" -c "$source" -o "$object" &
    pids+=($!)
  fi
done
for pid in "${pids[@]}"; do wait "$pid"; done
"$cxx" -fsanitize=fuzzer,address,undefined "${objects[@]}" -lfmt -o "$build_dir/json_fuzz"

# Seeds: nesting far beyond the limit, huge and odd numbers, broken UTF-8, lone surrogates,
# truncated documents and well-formed records.
corpus="$build_dir/corpus"
seed() { printf '%b' "$2" > "$corpus/$1"; }
python3 - "$corpus" <<'PY'
import sys, pathlib
corpus = pathlib.Path(sys.argv[1])
(corpus / "deep_arrays").write_text("[" * 5000 + "]" * 5000)
(corpus / "deep_objects").write_text('{"a":' * 3000 + "1" + "}" * 3000)
(corpus / "deep_skipped").write_text('{"version":2,"x":' + "[" * 2000 + "]" * 2000 + "}")
(corpus / "unclosed_deep").write_text("[" * 200)
PY
seed huge_numbers '[18446744073709551615, 18446744073709551616, -9223372036854775809, 1e400, 1e-400, -0, 0.1e+5, 123456789012345678901234567890]'
seed broken_utf8 '["\xff\xfe", "\xc3", "\xed\xa0\x80", "\xf4\x90\x80\x80"]'
seed surrogates '["\\ud800", "\\udc00", "\\ud800\\u0041", "\\ud83d\\ude00", "\\ud800\\n"]'
seed control '{"id":"a\nb","description":"\x01\x1f"}'
seed truncated_manifest '{"version":2,"generated_at":"unix:1","source_path":"/s","baseline_path":"/b","changes":[{"kind":"added","file_'
seed manifest '{"version":2,"generated_at":"unix:1","source_path":"/s","baseline_path":"/b","changes":[{"kind":"updated","file_name":"a.jar","mod_id":"a","sha256":"ff","delivery":{"download":null},"download_url":"https://x"}]}'
seed manifest_array '[2,"g","s","b",[["removed","a.jar","a",null,"/t",null,null,"bundled",null,null]]]'
seed fabric '{"schemaVersion":1,"id":"m","depends":{"b":"*","a":[">=1"],"b":"1"},"quilt_loader":{"id":"q"}}'
seed fingerprint '{"data":{"exactMatches":[{"id":1,"file":{"downloadUrl":null}},{"id":2,"file":{"downloadUrl":"u","fileFingerprint":9}}]}}'
seed modrinth '{"aa":{"files":[{"url":"u","filename":"f","hashes":{"sha512":"aa"},"primary":true}]},"bb":{"url":"u","filename":"f","hashes":{}}}'
seed installers '[{"version":"1.0.1"},{"version":"1.0.0","stable":true}]'
seed escapes '"\\"\\\\\\/\\b\\f\\n\\r\\t\\u00e9\\u0000"'
seed empty ''

set +e
"$build_dir/json_fuzz" -max_total_time="$seconds" -timeout=5 -rss_limit_mb=2048 -max_len=65536 \
  -artifact_prefix="$build_dir/crashes/" -print_final_stats=1 "$corpus" > "$build_dir/fuzz.log" 2>&1
status=$?
set -e
tail -n 15 "$build_dir/fuzz.log"
if [ "$status" -ne 0 ]; then
  echo "fuzzing failed (exit $status); see $build_dir/fuzz.log and $build_dir/crashes/" >&2
  exit "$status"
fi
echo "fuzzing passed"
