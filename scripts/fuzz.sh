#!/usr/bin/env bash
# Builds the libFuzzer targets (clang-14, AddressSanitizer + UBSan, in build-fuzz/) and runs each
# one for a while, starting from its seed corpus in fuzz/corpus/<name>/.
#   scripts/fuzz.sh [seconds-per-target] [target...]     (default 10 seconds, every target)
# New inputs found go to build-fuzz/corpus/<name>/ (the committed seeds are left as they are);
# a crash, leak, sanitizer report or timeout leaves its input in build-fuzz/artifacts/<name>/ and
# makes the script fail. Reproduce one with: build-fuzz/fuzz/fuzz_<name> <input file>
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-10}
shift || true
./scripts/install-deps.sh

dir=build-fuzz
CC=clang-14 CXX=clang++-14 cmake -S . -B "$dir" -G Ninja -DAGENT_FUZZ=ON -DAGENT_WERROR=ON \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$dir" --target fuzz

if [ $# -gt 0 ]; then
  targets=("$@")
else
  targets=()
  for src in fuzz/*.cpp; do
    targets+=("$(basename "$src" .cpp)")
  done
fi

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:allocator_may_return_null=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
failed=()
mkdir -p "$dir/logs"
for t in "${targets[@]}"; do
  corpus="$dir/corpus/$t"
  artifacts="$dir/artifacts/$t"
  log="$dir/logs/$t.log"
  mkdir -p "$corpus" "$artifacts"
  # Inputs found are written to the first corpus folder only, so the seeds stay untouched.
  if "$dir/fuzz/fuzz_$t" "$corpus" "fuzz/corpus/$t" -max_total_time="$seconds" -timeout=10 \
      -rss_limit_mb=2048 -max_len=8192 -print_final_stats=1 -print_funcs=0 \
      -artifact_prefix="$artifacts/" >"$log" 2>&1; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    echo "fuzz_$t: ok (${runs:-?} runs in ${seconds}s)"
  else
    echo "fuzz_$t: FAILED, log $log, input in $artifacts/"
    grep -E 'ERROR|SUMMARY|check failed|runtime error' "$log" | head -n 20 || true
    failed+=("$t")
  fi
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "failing fuzz targets: ${failed[*]}"
  exit 1
fi
