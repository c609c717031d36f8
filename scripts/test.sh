#!/usr/bin/env bash
# The whole test suite: set-up, the frontend's unit tests, one sanitizer build
# (AddressSanitizer and UndefinedBehaviorSanitizer) that runs every test and a
# time-boxed run of every fuzz target, then, when the machine has the cores for
# them, a ThreadSanitizer build that runs the store, custody and engine tests
# and an optimised build that runs the tests again. Ends with one line:
# "N passed, M failed". Re-running reuses the build directories under build/.
#
#   LARKSPINE_FUZZ_BUDGET   wall seconds for all fuzz targets together (180)
#   LARKSPINE_TSAN_TESTS    1 builds and runs the ThreadSanitizer tests on any
#                           machine, 0 skips them; by default they run with 4+ cores
#   LARKSPINE_RELEASE_TESTS 1 runs the optimised build's tests on any machine,
#                           0 skips them; by default they run with 4+ cores
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
jobs=$(nproc)
fuzz_budget=${LARKSPINE_FUZZ_BUDGET:-180}
tsan_tests=${LARKSPINE_TSAN_TESTS:-$([ "$jobs" -ge 4 ] && echo 1 || echo 0)}
release_tests=${LARKSPINE_RELEASE_TESTS:-$([ "$jobs" -ge 4 ] && echo 1 || echo 0)}
started=$(date +%s)
passed=0
failed=0

stage() { echo "== $* ($(( $(date +%s) - started ))s)"; }
die() { echo "$*" >&2; echo "$passed passed, $((failed + 1)) failed"; exit 1; }

# Runs ctest on one build and adds its counts to the totals.
run_ctest() {
  local dir=$1 log
  log=$(mktemp)
  ctest --test-dir "$dir" -j "$jobs" --output-on-failure --timeout 600 2>&1 | tee "$log"
  local line total bad
  line=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -n 1)
  if [ -z "$line" ]; then
    rm -f "$log"
    failed=$((failed + 1))
    echo "ctest in $dir ended without a summary" >&2
    return
  fi
  total=$(sed -E 's/.* out of ([0-9]+).*/\1/' <<<"$line")
  bad=$(sed -E 's/.* ([0-9]+) tests? failed.*/\1/' <<<"$line")
  # A window test (WebKitWebDriver driving the real window) whose web process
  # crashed or hung under the parallel load is run once more on its own; it
  # counts as passed only if it passes then, and is named as flaky.
  local name again
  while read -r name; do
    [ -n "$name" ] || continue
    again=$(ctest --test-dir "$dir" -R "^${name}\$" --output-on-failure --timeout 600 2>&1)
    if grep -qE '^100% tests passed, 0 tests failed out of 1$' <<<"$again"; then
      echo "flaky under load, passed on its own: $name"
      bad=$((bad - 1))
    else
      printf '%s\n' "$again"
    fi
  done < <(sed -n '/^The following tests FAILED:/,$p' "$log" | sed -nE 's/^\s*[0-9]+ - (\S+) \((Failed|Timeout)\)$/\1/p' |
             grep -E '^([A-Za-z/]*WindowTest|PageEndTest|AppLockByKeysTest)\.')
  rm -f "$log"
  passed=$((passed + total - bad))
  failed=$((failed + bad))
}

stage "set-up"
"$root/scripts/setup.sh" || die "set-up failed"

stage "frontend unit tests"
web_report=$(mktemp)
(cd "$root/apps/desktop/web" && npx vitest run --reporter=default --reporter=json --outputFile.json="$web_report")
if counts=$(node -e 'const r = JSON.parse(require("fs").readFileSync(process.argv[1], "utf8"));
                     console.log(r.numPassedTests, r.numFailedTests || (r.success ? 0 : 1))' "$web_report"); then
  read -r web_passed web_failed <<<"$counts"
  passed=$((passed + web_passed))
  failed=$((failed + web_failed))
else
  echo "the frontend unit tests ended without a report" >&2
  failed=$((failed + 1))
fi
rm -f "$web_report"

stage "sanitizer build (tests and fuzz targets)"
"$root/scripts/build.sh" asan || die "the sanitizer build failed"

# Every target starts from its seed corpus; the budget is shared out so that
# one target per core runs at a time and all of them end within it.
mapfile -t fuzzers < <(find "$root/build/asan" -type f -name 'fuzz_*' -perm -u+x | sort)
if [ ${#fuzzers[@]} -gt 0 ]; then
  rounds=$(( (${#fuzzers[@]} + jobs - 1) / jobs ))
  per_target=$(( fuzz_budget / rounds ))
  [ "$per_target" -ge 5 ] || per_target=5
  stage "fuzz targets: ${#fuzzers[@]}, ${per_target}s each, $jobs at a time"
  mkdir -p "$root/build/fuzz-logs"
  run_fuzzer() {
    local f=$1 name corpus
    name=$(basename "$f")
    corpus=$(find "$root/libs" "$root/apps" -type d -path "*/fuzz/corpus/${name#fuzz_}" | head -n 1)
    # Run in the log folder: a failing input is written there as crash-<pid>.bin.
    if (cd "$root/build/fuzz-logs" &&
        ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
        "$f" -max_total_time="$per_target" ${corpus:+"$corpus"} > "$name.log" 2>&1); then
      echo "-- $name: $(tail -n 1 "$root/build/fuzz-logs/$name.log")"
    else
      echo "-- $name FAILED:" >&2
      tail -n 40 "$root/build/fuzz-logs/$name.log" >&2
      return 1
    fi
  }
  for f in "${fuzzers[@]}"; do
    while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do
      wait -n && passed=$((passed + 1)) || failed=$((failed + 1))
    done
    run_fuzzer "$f" &
  done
  while [ "$(jobs -rp | wc -l)" -gt 0 ]; do
    wait -n && passed=$((passed + 1)) || failed=$((failed + 1))
  done
fi

stage "sanitizer tests"
ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 \
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_ctest "$root/build/asan"

# The suppressions (third-party code only) come with the build: see cmake/tsan/.
if [ "$tsan_tests" = 1 ]; then
  stage "ThreadSanitizer build (store, custody and engine tests)"
  "$root/scripts/build.sh" tsan || die "the ThreadSanitizer build failed"
  stage "ThreadSanitizer tests"
  run_ctest "$root/build/tsan"
else
  stage "ThreadSanitizer tests skipped ($jobs cores; LARKSPINE_TSAN_TESTS=1 runs them)"
fi

if [ "$release_tests" = 1 ]; then
  stage "optimised build (application, tests, benchmarks)"
  "$root/scripts/build.sh" release || die "the optimised build failed"
  stage "optimised tests"
  run_ctest "$root/build/release"
else
  # Below four cores the optimised build is left to the run command: the
  # sanitizer build compiled every source already, and on two cores the
  # optimised compile would add a fifth to the run.
  stage "optimised build and tests skipped ($jobs cores: the sanitizer build ran every test)"
fi

stage "done"
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
