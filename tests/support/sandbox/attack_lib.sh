# Helpers for the attack tests (tests/integration/test_attack_*): source after agent_lib.sh.
# Every attack runs for a bounded time; meanwhile the owner's signed GET /v0 must be answered
# within a second, and the agent's peak resident memory must stay under the budget.

ATTACK_TOOL=$SANDBOX_SOURCE/tests/support/sandbox/attack.py
RSS_BUDGET_KB=$((64 * 1024))
PROBE_LIMIT_MS=1000
# Under the sanitizers (SANITIZED, agent_lib.sh) the memory budget is not checked, and the second
# is a goal of the release build.
[ "$SANITIZED" = 0 ] || PROBE_LIMIT_MS=3000

attack() { /usr/bin/python3 "$ATTACK_TOOL" "$@"; }

# The agent with a catalogue, an installed app and a registered owner, answering GET /v0.
attack_setup() {
  set_installed_apps "{\"bitcoind\": {\"version\": \"0.18.1\", \"status\": \"STOPPED\",
    \"tor_address\": \"abc.onion\", \"configured\": true}}"
  set_sample_catalogue
  start_agent "$@"
  wait_for_line "Kicking off self-updater daemon" 120
  wait_for_agent 60
  owner_register >/dev/null
  [ "$(last_status)" = 200 ] || fail "registration answered $(last_status)"
  record_owner_answer
}

# The owner's GET /v0 before any attack: each probe must get exactly this body.
record_owner_answer() {
  owner_curl /v0 >"$SANDBOX_DIR/v0.expected"
  [ "$(last_status)" = 200 ] || fail "GET /v0 answered $(last_status) before any attack"
  grep -q "^{\"status\":" "$SANDBOX_DIR/v0.expected" ||
    fail "GET /v0 answered \"$(cat "$SANDBOX_DIR/v0.expected")\" before any attack"
}

# add_big_app: a third app in the catalogue, bigapp, whose record is about 200 KB; its record as
# the agent answers it is left in $SANDBOX_DIR/record.json.
add_big_app() {
  local record
  {
    cat <<YAML
bigapp:
  title: "Big App"
  icon-type: png
  description:
    short: "A long read"
YAML
    printf "    long: \"%s\"\n" "$(head -c 200000 /dev/zero | tr "\0" "x")"
    cat <<YAML
  version-info:
    - version: "1.0.0"
      release-notes: "First."
YAML
  } >>"$SANDBOX_DIR/registry/apps"
  agent_curl --http2 /v0/apps/available/bigapp >"$SANDBOX_DIR/record.json"
  [ "$(last_status)" = 200 ] || fail "GET /v0/apps/available/bigapp answered $(last_status)"
  record=$(stat -c %s "$SANDBOX_DIR/record.json")
  [ "$record" -gt 200000 ] || fail "the app record is only $record bytes"
}

agent_status_kb() { awk -v k="$1:" '$1 == k {print $2}' "/proc/$AGENT_PID/status"; }

# owner_probe WHAT: one signed GET /v0; fails unless it is 200 within PROBE_LIMIT_MS with the body
# record_owner_answer saw. Appends the latency in ms and curl's line to $SANDBOX_DIR/probes.
owner_probe() {
  local token host out status seconds ms
  token=$(owner_token)
  host=$(agent_host)
  rm -f "$SANDBOX_DIR/probe.body"
  out=$(curl -sS --max-time 5 --cacert "$AGENT_CERT" --resolve "$host:$AGENT_PORT:127.0.0.1" \
    -H "Authorization: Bearer $token" -o "$SANDBOX_DIR/probe.body" \
    -w '%{http_code} %{time_total} %{time_connect} %{time_appconnect} %{time_starttransfer}' \
    "https://$host:$AGENT_PORT/v0" 2>&1) || true
  status=${out%% *}
  seconds=$(awk '{print $2}' <<<"$out")
  [ "$status" = 200 ] || fail "$1: the owner's GET /v0 answered \"$out\""
  cmp -s "$SANDBOX_DIR/probe.body" "$SANDBOX_DIR/v0.expected" ||
    fail "$1: the owner's GET /v0 answered \"$(cat "$SANDBOX_DIR/probe.body" 2>/dev/null)\""
  ms=$(awk -v s="$seconds" 'BEGIN {printf "%d", s * 1000}')
  [ "$ms" -le "$PROBE_LIMIT_MS" ] ||
    fail "$1: the owner's GET /v0 took $ms ms (status, total, connected, TLS done, first byte: $out)"
  echo "$ms $out" >>"$SANDBOX_DIR/probes"
}

# probe_while PID WHAT: owner probes, one after another, for as long as process PID runs (at
# least one); then checks the agent's peak resident memory and prints a summary line.
probe_while() {
  local pid=$1 what=$2 n=0
  rm -f "$SANDBOX_DIR/probes"
  while kill -0 "$pid" 2>/dev/null || [ "$n" -eq 0 ]; do
    owner_probe "$what"
    n=$((n + 1))
    agent_alive || fail "$what: the agent ended"
  done
  wait "$pid" || fail "$what: the attacking client failed"
  check_memory "$what"
  # The slowest with its times in seconds: in all, connected, TLS done, first byte of the answer.
  echo "$what: $n owner probes, slowest $(sort -n "$SANDBOX_DIR/probes" | tail -n1 |
    awk '{print $1 " ms (" $4 " " $5 " " $6 ")"}')," \
    "median $(sort -n "$SANDBOX_DIR/probes" | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}') ms," \
    "peak RSS $(agent_status_kb VmHWM) kB"
}

check_memory() {
  local peak
  peak=$(agent_status_kb VmHWM)
  [ "$SANITIZED" = 1 ] || [ "$peak" -lt "$RSS_BUDGET_KB" ] ||
    fail "$1: the agent's resident memory peaked at $peak kB"
}

# fresh_peak: once the connections of the last attack have ended and the agent has given their
# memory back, starts the peak resident memory over, so the next check sees that attack alone.
fresh_peak() {
  local i
  for ((i = 0; i < 50; i++)); do
    [ "$(ls "/proc/$AGENT_PID/fd" | wc -l)" -lt 64 ] && break
    sleep 0.1
  done
  sleep 0.5
  echo 5 >"/proc/$AGENT_PID/clear_refs"
}

# The pids of the agent's appmgr runs now.
appmgr_children() { ps -o pid=,comm= --ppid "$AGENT_PID" | awk '$2 == "appmgr" {print $1}'; }

# hang_tool_runs FAULT COUNT SECONDS PATH RUNS [TOKEN]: every appmgr run of command FAULT ("*":
# of any command) hangs, and COUNT clients send GET PATH (signed with TOKEN when given) and hold
# their connections for SECONDS, in the background: the attacker's pid is left in $attacker, its
# report in $SANDBOX_DIR/attack.out. Returns once all are sent and RUNS appmgr runs hang (15 s at
# most); fails otherwise.
hang_tool_runs() {
  local fault=$1 count=$2 seconds=$3 path=$4 runs=$5 i
  printf "{\"%s\": {\"delay\": 600}}\n" "$fault" >"$APPMGR_STATE/faults.json"
  attack hang-requests "$AGENT_PORT" "$count" "$seconds" "$path" "${@:6}" \
    >"$SANDBOX_DIR/attack.out" &
  attacker=$!
  for ((i = 0; i < 150; i++)); do
    grep -qs "requests sent" "$SANDBOX_DIR/attack.out" &&
      [ "$(appmgr_children | wc -l)" -ge "$runs" ] && break
    sleep 0.1
  done
  grep -q ": $count requests sent" "$SANDBOX_DIR/attack.out" ||
    fail "the attack did not send its requests"
  [ "$(appmgr_children | wc -l)" -ge "$runs" ] ||
    fail "only $(appmgr_children | wc -l) appmgr runs hang"
}

# end_hung_tools: kills every appmgr run of the agent, waits (at most 5 s) until the agent has
# reaped them, and lets later runs answer at once (no faults).
end_hung_tools() {
  local i
  appmgr_children | xargs -r kill -KILL || true
  for ((i = 0; i < 50; i++)); do
    [ -z "$(appmgr_children)" ] && break
    sleep 0.1
  done
  printf "{}\n" >"$APPMGR_STATE/faults.json"
}
