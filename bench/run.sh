#!/usr/bin/env bash
# The agent's benchmarks: builds a release build in build-bench/ (with the Google Benchmark
# programs), runs the unchanged agent, nginx and a bare Node.js server (bench/node_server.js) side
# by side in the sandbox and prints one table.
# Run as root:
#   bench/run.sh [--results] [--testssl]
#     --results   also writes the table (and the testssl.sh summary, with --testssl) to
#                 bench/RESULTS.md
#     --testssl   also runs bench/testssl.sh against the agent (a few minutes)
# Environment: BENCH_SERVER_CORES (default 2), BENCH_SECONDS (default 10), BENCH_JOBS (ninja -j,
# default 4).
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
build=$src/build-bench
results=0
testssl=0
for a in "$@"; do
  case $a in
    --results) results=1 ;;
    --testssl) testssl=1 ;;
    *) echo "usage: bench/run.sh [--results] [--testssl]" >&2; exit 2 ;;
  esac
done

cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DAGENT_BENCH=ON >/dev/null
ninja -C "$build" -j "${BENCH_JOBS:-4}" agent auth_bench standin_appmgr standin_systemctl >/dev/null

export LOAD_AT_START
LOAD_AT_START=$(cut -d' ' -f1-3 /proc/loadavg)
table=$("$src/scripts/sandbox.sh" --build "$build" -- "$src/bench/measure.sh")
printf '%s\n' "$table"

ssl_summary=
if [ "$testssl" -eq 1 ]; then
  # A finding makes testssl.sh exit non-zero; the summary names it and goes into the results.
  ssl_summary=$("$src/bench/testssl.sh" "$build") || true
  printf '\n%s\n' "$ssl_summary"
fi

if [ "$results" -eq 1 ]; then
  {
    echo "# Benchmark results"
    echo
    flags="--results"
    [ "$testssl" -eq 1 ] && flags="$flags --testssl"
    echo "One run of \`bench/run.sh $flags\` on $(date -u +%Y-%m-%d), release build."
    echo "Figures are ratios measured side by side in the same run; absolute numbers depend on the"
    echo "machine and its load."
    echo
    printf '%s\n' "$table"
    if [ -n "$ssl_summary" ]; then
      echo
      echo "## testssl.sh against the agent"
      echo
      printf '%s\n' "$ssl_summary"
    fi
  } >"$src/bench/RESULTS.md"
  echo "bench: wrote bench/RESULTS.md" >&2
fi
