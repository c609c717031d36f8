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
mapfile -t fuzzers < <(find "$root/build/fuzz" -type f -name 'fuzz_*' -perm -u+x | sort)
mkdir -p "$root/build/fuzz-logs"
run_fuzzer() {
  local f=$1 name corpus
  name=$(basename "$f")
  corpus=$(find "$root/libs" "$root/apps" -type d -path "*/fuzz/corpus/${name#fuzz_}" | head -n 1)
  if "$f" -max_total_time="$fuzz_seconds" ${corpus:+"$corpus"} > "$root/build/fuzz-logs/$name.log" 2>&1; then
    echo "-- $name: $(tail -n 1 "$root/build/fuzz-logs/$name.log")"
  else
    echo "-- $name FAILED:" >&2
    tail -n 40 "$root/build/fuzz-logs/$name.log" >&2
    return 1
  fi
}
# The targets run side by side, one per core.
failed=0
for f in "${fuzzers[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || failed=1; done
  run_fuzzer "$f" &
done
while [ "$(jobs -rp | wc -l)" -gt 0 ]; do wait -n || failed=1; done
[ "$failed" -eq 0 ] || { echo "a fuzz target failed" >&2; exit 1; }

echo "== sanitizer build and tests"
"$root/scripts/build.sh" asan
ASAN_OPTIONS=detect_leaks=0:alloc_dealloc_mismatch=0:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir "$root/build/asan" -j "$jobs" --output-on-failure --timeout 600

echo "== build and tests"
"$root/scripts/build.sh" release
ctest --test-dir "$root/build/release" -j "$jobs" --output-on-failure --timeout 600
