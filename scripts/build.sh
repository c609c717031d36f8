#!/usr/bin/env bash
# Configures and builds one flavour of the tree into build/<flavour>.
# Usage: build.sh <release|asan|tsan> [cmake --build options and targets...]
#   release: optimised, with line tables; the application, tests and benchmarks.
#   asan:    AddressSanitizer and UndefinedBehaviorSanitizer, lightly optimised,
#            with the tests and the coverage-instrumented fuzz targets.
#   tsan:    ThreadSanitizer, lightly optimised: the store, custody and engine
#            with their tests only (no window, fuzz targets or benchmarks).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
flavour=${1:?flavour}
shift
dir="$root/build/$flavour"
case "$flavour" in
  release)
    opts=(-DCMAKE_BUILD_TYPE=RelWithDebInfo
          "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG") ;;
  asan)
    # -Og keeps the build several times cheaper than -O2 under the sanitizers
    # while the code stays fast enough for the timed protocol cases. Without
    # NDEBUG: the sanitizer run also checks every assert.
    opts=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DLARKSPINE_SANITIZE=ON -DLARKSPINE_FUZZ=ON -DLARKSPINE_BENCH=OFF
          "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-Og -g1" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-Og -g1") ;;
  tsan)
    opts=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DLARKSPINE_TSAN=ON -DLARKSPINE_BENCH=OFF
          "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG") ;;
  *) echo "unknown flavour $flavour" >&2; exit 2 ;;
esac
cmake -S "$root" -B "$dir" -G Ninja -DLARKSPINE_WERROR=ON "${opts[@]}" >/dev/null
cmake --build "$dir" "$@"
