#!/usr/bin/env bash
# The whole test suite: set-up, a normal build with every test, the same tests
# under AddressSanitizer and UndefinedBehaviorSanitizer, and a bounded run of
# every fuzz target. Re-running reuses the build directories under build/.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
jobs=$(nproc)
fuzz_seconds=${LARKSPINE_FUZZ_SECONDS:-30}

"$root/scripts/setup.sh"

echo "== fuzz targets (${fuzz_seconds}s each)"
"$root/scripts/build.sh" fuzz --target fuzzers
mapfile -t fuzzers < <(find "$root/build/fuzz" -maxdepth 4 -type f -name 'fuzz_*' -perm -u+x | sort)
for f in "${fuzzers[@]}"; do
  name=$(basename "$f")
  corpus=$(find "$root/libs" -type d -path "*/fuzz/corpus/${name#fuzz_}" | head -n 1)
  echo "-- $name"
  "$f" -max_total_time="$fuzz_seconds" ${corpus:+"$corpus"} || { echo "$name failed" >&2; exit 1; }
done

echo "== sanitizer build and tests"
"$root/scripts/build.sh" asan
ASAN_OPTIONS=detect_leaks=0:alloc_dealloc_mismatch=0:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir "$root/build/asan" -j "$jobs" --output-on-failure --timeout 600

echo "== build and tests"
"$root/scripts/build.sh" release
ctest --test-dir "$root/build/release" -j "$jobs" --output-on-failure --timeout 600
