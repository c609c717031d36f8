#!/usr/bin/env bash
# Configures and builds one flavour of the tree into build/<flavour>.
# Usage: build.sh <release|asan|fuzz> [ninja targets...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
flavour=${1:?flavour}
shift
dir="$root/build/$flavour"
case "$flavour" in
  release) opts=(-DCMAKE_BUILD_TYPE=RelWithDebInfo) ;;
  asan) opts=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DLARKSPINE_SANITIZE=ON -DLARKSPINE_BENCH=OFF) ;;
  fuzz) opts=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DLARKSPINE_FUZZ=ON -DLARKSPINE_BENCH=OFF -DBUILD_TESTING=OFF) ;;
  *) echo "unknown flavour $flavour" >&2; exit 2 ;;
esac
cmake -S "$root" -B "$dir" -G Ninja -DLARKSPINE_WERROR=ON "${opts[@]}" >/dev/null
cmake --build "$dir" "$@"
