#!/usr/bin/env bash
# The registry catalogue at a realistic size (500 apps, 2.1 MB, tests/support/registry/
# make_catalogue.py): the in-process read beside libyaml's bare event loop, the agent's own client,
# and the unchanged agent in the sandbox (answer times, peak resident memory): one entry, the whole
# list of 500 apps and the installed list of 20 apps, each against one entry's time. Prints a Markdown
# section for bench/RESULTS.md. Run as root: bench/catalogue.sh
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
build=$src/build-bench
cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DAGENT_BENCH=ON >/dev/null
ninja -C "$build" -j "${BENCH_JOBS:-4}" agent catalogue_bench standin_appmgr standin_systemctl \
  >/dev/null
exec "$src/scripts/sandbox.sh" --build "$build" -- bash -c '
set -euo pipefail
source "$SANDBOX_SOURCE/tests/support/sandbox/agent_lib.sh"
file=$SANDBOX_DIR/registry/apps
/usr/bin/python3 "$SANDBOX_SOURCE/tests/support/registry/make_catalogue.py" 500 >"$file"
installed="{"
for i in $(seq 1 25 500); do
  installed+="\"app$i\": {\"version\": \"1.5.0\", \"status\": \"RUNNING\", \"tor_address\": \"a.onion\", \"configured\": true},"
done
set_installed_apps "${installed%,}}"
declare -A m
while read -r k v; do m[$k]=$v; done < <("$SANDBOX_BUILD/bench/catalogue_bench" "$file" \
  "https://$REGISTRY_HOST:443/apps")

start_agent
wait_for_line "Kicking off self-updater daemon" 120
wait_for_agent 60
owner_register >/dev/null
sleep 2
rss() { awk "/$1/ {print \$2}" "/proc/$AGENT_PID/status"; }
idle=$(rss VmRSS)
host=$(agent_host)
req() {
  curl -sS --max-time 60 --cacert "$AGENT_CERT" --resolve "$host:$AGENT_PORT:127.0.0.1" \
    -o /dev/null -w "%{http_code} %{time_total}\n" "$@"
}
median() { sort -n | awk "{a[NR]=\$1} END {print a[int((NR+1)/2)]}"; }
entry=$(for i in $(seq 1 11); do req "https://$host:$AGENT_PORT/v0/apps/available/app250"; done |
  awk "\$1 == 200 {print \$2 * 1000}" | median)
owner_times() {
  local i
  for i in 1 2 3 4 5; do req -H "Authorization: Bearer $(owner_token)" "$1"; done |
    awk "\$1 == 200 {print \$2 * 1000}" | median
}
installed=$(owner_times "https://$host:$AGENT_PORT/v0/apps/installed")
six() {
  echo 5 >"/proc/$AGENT_PID/clear_refs"
  local pids=() i
  for i in 1 2 3 4 5 6; do req "$@" >>"$SANDBOX_DIR/six.out" & pids+=($!); done
  for p in "${pids[@]}"; do wait "$p"; done
  rss VmHWM
}
peak_entry=$(six "https://$host:$AGENT_PORT/v0/apps/available/app250")
# After the entries: what the lists leave behind would count in the peak of the entries.
list=$(owner_times "https://$host:$AGENT_PORT/v0/apps/available")
peak_list=$(six -H "Authorization: Bearer $(owner_token)" "https://$host:$AGENT_PORT/v0/apps/available")
grep -qv "^200 " "$SANDBOX_DIR/six.out" && echo "warning: $(grep -v "^200 " "$SANDBOX_DIR/six.out" | head -3)" >&2
ratio() { awk "BEGIN {printf \"%.2f\", $1 / $2}"; }
echo "## Registry catalogue"
echo
echo "One run of \`bench/catalogue.sh\` on $(date -u +%Y-%m-%d), release build: a catalogue of 500 apps"
echo "in ${m[body_bytes]} bytes of YAML (each app a 600-byte description and 15 versions), served by the"
echo "test registry (Python, TLS) in the sandbox. Times are medians."
echo
echo "| measure | figure | target |"
echo "|---|---|---|"
echo "| libyaml events only (yaml_parser_parse loop), in-process | ${m[events_only_ms]} ms | |"
echo "| streamed read, all 500 StoreApps, in 16 KiB parts | ${m[streamed_all_ms]} ms ($(ratio ${m[streamed_all_ms]} ${m[events_only_ms]})x events only) | at most 2x |"
echo "| streamed read, the one entry asked for | ${m[streamed_one_ms]} ms ($(ratio ${m[streamed_one_ms]} ${m[events_only_ms]})x events only) | at most 2x |"
echo "| bare transfer of the body by the agent'"'"'s client | ${m[bare_transfer_ms]} ms | |"
echo "| the entry through the registry client (transfer + read) | ${m[client_entry_ms]} ms | |"
sum=$(awk "BEGIN {print ${m[streamed_one_ms]} + ${m[bare_transfer_ms]}}")
echo "| \`GET /v0/apps/available/{id}\` end to end (curl, new TLS connection each) | ${entry} ms ($(ratio $entry $sum)x read + transfer) | at most 1.5x |"
echo "| \`GET /v0/apps/available\` end to end, all 500 apps (owner) | ${list} ms ($(ratio $list $entry)x one entry) | at most 3x |"
echo "| \`GET /v0/apps/installed\` end to end, 20 apps installed (owner) | ${installed} ms ($(ratio $installed $entry)x one entry) | at most 1.5x |"
echo "| resident memory, idle | ${idle} kB | |"
echo "| peak resident, six \`GET /v0/apps/available/{id}\` at once | ${peak_entry} kB (idle + $(( (peak_entry - idle) / 1024 )) MB) | idle + 8 MB |"
echo "| peak resident, six \`GET /v0/apps/available\` at once (owner) | ${peak_list} kB (idle + $(( (peak_list - idle) / 1024 )) MB) | idle + 24 MB |"
'
