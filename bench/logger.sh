#!/usr/bin/env bash
# The application logger's throughput, the landed logger beside this tree's, in one run on one
# machine: bench/logger_bench.cpp compiled (as the release build does, -O2) once against the
# logger sources of REV (default: where this branch left main) and once against src/, then run
# alternately ROUNDS times (default 5). Prints the figures of each round and the range of each.
# Usage: bench/logger.sh [REV] [ROUNDS] [THREADS] [LINES]
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
rev=${1:-$(git -C "$src" merge-base HEAD main)}
rounds=${2:-5}
threads=${3:-8}
lines=${4:-200000}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/landed"
git -C "$src" archive "$rev" src/sys/app_logger.hpp src/sys/app_logger.cpp src/sys/logger.hpp |
  tar -x -C "$work/landed"
flags=(-std=c++20 -O2 -g -DNDEBUG -pthread)
g++ "${flags[@]}" -I"$work/landed/src" "$src/bench/logger_bench.cpp" \
  "$work/landed/src/sys/app_logger.cpp" -o "$work/bench-landed"
g++ "${flags[@]}" -DLOGGER_QUEUED -I"$src/src" "$src/bench/logger_bench.cpp" "$src/src/sys/app_logger.cpp" \
  -o "$work/bench-now"
echo "landed: $(git -C "$src" log -1 --format='%h %s' "$rev" | cut -c1-70)"
echo "now:    $(git -C "$src" log -1 --format='%h' HEAD)$(git -C "$src" diff --quiet HEAD -- src/sys || echo ' + changes')"
echo "$threads threads x $lines lines; lines/s written, lines dropped, calls/s"
for ((i = 1; i <= rounds; i++)); do
  for which in landed now; do
    "$work/bench-$which" "$threads" "$lines" | sed "s/^/$which /" | tee -a "$work/all"
  done
done
echo "ranges (M lines/s written; M calls/s):"
for which in landed now; do
  for sink in dev-null pipe dev-null-room-for-all pipe-room-for-all; do
    awk -v w="$which" -v s="$sink" '$1 == w && $2 == s {
        v = $3 / 1e6; if (n == 0 || v < lo) lo = v; if (n == 0 || v > hi) hi = v; d += $4
        c = $5 / 1e6; if (n == 0 || c < clo) clo = c; if (n == 0 || c > chi) chi = c; n++ }
      END { printf "  %-6s %-21s written %.2f-%.2f, %d dropped in all, calls %.2f-%.2f\n",
            w, s, lo, hi, d, clo, chi }' "$work/all"
  done
done
