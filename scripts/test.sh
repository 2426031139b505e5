#!/usr/bin/env bash
# Installs what is missing, builds with warnings as errors and runs the whole
# test suite; then does the same under AddressSanitizer + UBSan.
# Set VELMOR_SKIP_SANITIZE=1 to run the plain build only.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/install-deps.sh"

jobs=$(nproc)
run_suite() {
  local dir=$1
  shift
  "$here/scripts/build.sh" "$dir" -DVELMOR_WERROR=ON "$@"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs"
}

echo "== plain build =="
run_suite "$here/build"
if [ "${VELMOR_SKIP_SANITIZE:-0}" != 1 ]; then
  echo "== sanitizer build (ASan + UBSan) =="
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    run_suite "$here/build-asan" -DVELMOR_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
fi
