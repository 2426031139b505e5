#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan + UBSan) outside the source
# tree and runs each for a bounded time.
# Usage: scripts/fuzz.sh [seconds-per-target] [target-name-filter] [build-dir]
# The build directory (else $VELMOR_FUZZ_DIR, else velmor-fuzz under
# ${TMPDIR:-/tmp}) also keeps each target's corpus and log; it may not lie
# inside the checkout.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd -P)
seconds=${1:-60}
filter=${2:-}
dir=$(realpath -m -- "${3:-${VELMOR_FUZZ_DIR:-${TMPDIR:-/tmp}/velmor-fuzz}}")
case $dir/ in
  "$here"/*)
    echo "fuzz.sh: build directory $dir lies inside the source tree $here" >&2
    exit 2
    ;;
esac
"$here/scripts/install-deps.sh"
CC=clang CXX=clang++ cmake -S "$here" -B "$dir" -G Ninja -DVELMOR_FUZZ=ON -DVELMOR_TESTS=OFF \
  -DVELMOR_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$dir" --target velmor_fuzz

status=0
for target in "$dir"/fuzz/fuzz_*; do
  name=$(basename "$target")
  [ -n "$filter" ] && [[ $name != *"$filter"* ]] && continue
  # The transport header is read as exactly 324 bytes: longer inputs add nothing.
  max_len=4096
  [ "$name" = fuzz_trans_tctl ] && max_len=324
  corpus=$dir/corpus/$name
  mkdir -p "$corpus"
  echo "== $name (${seconds}s) =="
  log=$dir/corpus/$name.log
  # Decoders report refused input on stderr (-close_fd_mask=2); libFuzzer's own
  # summary lines are kept in the log.
  if "$target" -max_total_time="$seconds" -max_len="$max_len" -close_fd_mask=2 "$corpus" \
    >"$log" 2>&1; then
    grep -E '^#[0-9]+[[:space:]]+DONE|^Done' "$log" || tail -n 2 "$log"
  else
    tail -n 30 "$log"
    echo "$name: FAILED (log: $log)"
    status=1
  fi
done
exit $status
