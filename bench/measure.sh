#!/usr/bin/env bash
# The measurements of bench/run.sh; runs inside scripts/sandbox.sh (it needs the sandbox's
# variables). The agent, nginx and a bare Node.js server (bench/node_server.js) answer the same
# GET /version with the same certificate on the same cores. Prints the result table (Markdown) on
# standard output and progress on standard error. Environment:
#   BENCH_SERVER_CORES  cores the agent, nginx and Node.js each run on (default 2; nginx and
#                       Node.js get one worker per core)
#   BENCH_SECONDS       length of each wrk and h2load run (default 10)
set -euo pipefail
source "$SANDBOX_SOURCE/tests/support/sandbox/agent_lib.sh"

server_cores=${BENCH_SERVER_CORES:-2}
seconds=${BENCH_SECONDS:-10}
total=$(nproc)
[ "$total" -gt "$server_cores" ] || { echo "bench: needs more than $server_cores cores" >&2; exit 2; }
client_cores=$((total - server_cores))
[ "$client_cores" -gt 4 ] && client_cores=4
server_set="0-$((server_cores - 1))"
client_set="$server_cores-$((server_cores + client_cores - 1))"
client_threads=$client_cores
NGINX_PORT=8443
NODE_PORT=8444
work=$SANDBOX_DIR/bench
mkdir -p "$work"

note() { echo "bench: $*" >&2; }
rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }
# Private dirty memory: the pages only this process has written, which is what it really costs.
pd_kb() { awk '/^Private_Dirty:/ {print $2}' "/proc/$1/smaps_rollup"; }
# mem_pair PID: "resident / private dirty" in MB.
mem_pair() { echo "$(fmt_mb "$(rss_kb "$1")") / $(fmt_mb "$(pd_kb "$1")")"; }
# The first child of a server's master process (one nginx or Node.js worker).
first_worker() { pgrep -P "$1" | head -n 1; }
fmt_mb() { awk -v k="$1" 'BEGIN {printf "%.1f MB", k / 1024}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {if (b == 0) print "n/a"; else printf "%.2f", a / b}'; }

# wrk_run NAME URL CONNECTIONS [WRK ARGS...]: a wrk run on the client cores; its output goes to
# $work/NAME.wrk.
wrk_run() {
  local name=$1 url=$2 conns=$3
  shift 3
  local threads=$client_threads
  [ "$conns" -lt "$threads" ] && threads=$conns
  taskset -c "$client_set" wrk -t "$threads" -c "$conns" -d "${seconds}s" --latency "$@" "$url" \
    >"$work/$name.wrk" 2>&1 || true
}
wrk_rps() { awk '/^Requests\/sec:/ {print $2}' "$work/$1.wrk"; }
# The latency at a percentile of wrk's distribution ("50%" or "99%"), in milliseconds.
wrk_ms() {
  awk -v p="$2" '$1 == p {
      v = $2; u = v; sub(/[0-9.]+/, "", u); sub(/[a-z]+$/, "", v)
      if (u == "us") v /= 1000; else if (u == "s") v *= 1000; else if (u == "m") v *= 60000
      printf "%.2f", v }' "$work/$1.wrk"
}
# Socket errors and answers that were not 2xx or 3xx, as one text ("none" when there were none).
wrk_errors() {
  local e
  e=$(grep -E "Socket errors|Non-2xx" "$work/$1.wrk" | sed 's/^ *//' | paste -sd ';' || true)
  echo "${e:-none}"
}

# ---- the agent: a first start makes its key and certificate; the second start is timed from
# "Internet Connected" to the first answered request ----
# The build has just written the executable: until its pages are written back, the kernel counts
# the mapped ones as the process's private dirty memory. A device runs a file written long ago.
sync
taskset -c "$server_set" "$SANDBOX_BUILD/agent" >>"$AGENT_OUT" 2>&1 &
AGENT_PID=$!
wait_for_line "Kicking off self-updater daemon" 60
kill "$AGENT_PID"
wait "$AGENT_PID" 2>/dev/null || true
[ -f "$AGENT_CERT" ] || fail "the first start made no certificate"
: >"$AGENT_OUT"
taskset -c "$server_set" "$SANDBOX_BUILD/agent" > >(
  while IFS= read -r line; do
    printf '%s %s\n' "$EPOCHREALTIME" "$line" >>"$work/startup.ts"
    printf '%s\n' "$line" >>"$AGENT_OUT"
  done
) 2>&1 &
AGENT_PID=$!
first_answer=
for _ in $(seq 6000); do
  if curl -sk --max-time 1 -o /dev/null "https://127.0.0.1:$AGENT_PORT/version" 2>/dev/null; then
    first_answer=$EPOCHREALTIME
    break
  fi
  agent_alive || fail "the agent ended during start-up"
  sleep 0.005
done
[ -n "$first_answer" ] || fail "the agent never answered"
connected=$(awk '$2 == "Internet" && $3 == "Connected" {print $1; exit}' "$work/startup.ts")
startup_ms=$(awk -v a="$connected" -v b="$first_answer" 'BEGIN {printf "%.0f", (b - a) * 1000}')
wait_for_line "Kicking off self-updater daemon" 60
# The agent of the measurements writes its output straight to a file, like the real service.
kill "$AGENT_PID"
wait "$AGENT_PID" 2>/dev/null || true
: >"$AGENT_OUT"
taskset -c "$server_set" "$SANDBOX_BUILD/agent" >>"$AGENT_OUT" 2>&1 &
AGENT_PID=$!
wait_for_line "Kicking off self-updater daemon" 60
wait_for_agent 30
body=$(agent_curl /version)
note "agent up (pid $AGENT_PID), GET /version: $body"

# ---- nginx with the same certificate and body, on the same number of cores ----
mkdir -p "$work/nginx"
cat >"$work/nginx/nginx.conf" <<CONF
worker_processes $server_cores;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 4096; }
http {
  access_log $work/nginx/access.log;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  keepalive_requests 100000000;
  keepalive_timeout 30s;
  server {
    listen 127.0.0.1:$NGINX_PORT ssl http2;
    ssl_certificate $AGENT_CERT;
    ssl_certificate_key /root/agent/ssl/key.pem;
    ssl_protocols TLSv1.2 TLSv1.3;
    location = /version {
      default_type application/json;
      return 200 '$body';
    }
  }
}
CONF
# same_body_as_agent NAME PORT TRIES: waits (TRIES x 50 ms at most) until the server on PORT
# answers GET /version, and fails unless it answers the agent's body.
same_body_as_agent() {
  local name=$1 port=$2 tries=$3 answer
  for _ in $(seq "$tries"); do
    curl -sk --max-time 1 -o /dev/null "https://127.0.0.1:$port/version" && break
    sleep 0.05
  done
  answer=$(curl -sk "https://127.0.0.1:$port/version")
  [ "$answer" = "$body" ] || fail "$name answers \"$answer\", the agent \"$body\""
}

taskset -c "$server_set" nginx -c "$work/nginx/nginx.conf" -e "$work/nginx/error.log" &
NGINX_PID=$!
same_body_as_agent nginx "$NGINX_PORT" 100

# ---- the bare Node.js server: node:https under node:cluster, one worker per core ----
taskset -c "$server_set" node "$SANDBOX_SOURCE/bench/node_server.js" "$NODE_PORT" "$AGENT_CERT" \
  /root/agent/ssl/key.pem "$body" "$server_cores" &
NODE_PID=$!
same_body_as_agent Node.js "$NODE_PORT" 200

agent_url=https://127.0.0.1:$AGENT_PORT/version
nginx_url=https://127.0.0.1:$NGINX_PORT/version
node_url=https://127.0.0.1:$NODE_PORT/version

# ---- memory idle, then the keep-alive runs (64 connections) side by side ----
rss_idle=$(rss_kb "$AGENT_PID")
pd_idle=$(pd_kb "$AGENT_PID")
nginx_idle=$(mem_pair "$(first_worker "$NGINX_PID")")
node_idle=$(mem_pair "$(first_worker "$NODE_PID")")

# ---- 256 open idle connections, each after one request ----
note "256 idle connections"
idle_in=$work/idle.in
rm -f "$idle_in"
mkfifo "$idle_in"
taskset -c "$client_set" node "$SANDBOX_SOURCE/bench/idle_connections.js" "$agent_url" 256 \
  <"$idle_in" >"$work/idle.out" 2>&1 &
idle_pid=$!
exec {idle_fd}>"$idle_in"
for _ in $(seq 300); do
  [ -s "$work/idle.out" ] && break
  sleep 0.1
done
idle_state=$(head -n 1 "$work/idle.out" 2>/dev/null || true)
# Read once the connections have been idle a second (the agent gives the heap's free pages back
# after a burst of connections), not while the last handshakes' state is still being freed.
sleep 1
rss_idle_conns=$(rss_kb "$AGENT_PID")
pd_idle_conns=$(pd_kb "$AGENT_PID")
exec {idle_fd}>&-
wait "$idle_pid" 2>/dev/null || true
rm -f "$idle_in"

note "keep-alive runs"
wrk_run agent_ka "$agent_url" 64
wrk_run nginx_ka "$nginx_url" 64
wrk_run node_ka "$node_url" 64
note "one request per connection"
wrk_run agent_close "$agent_url" 16 -H "Connection: close"
wrk_run nginx_close "$nginx_url" 16 -H "Connection: close"
wrk_run node_close "$node_url" 16 -H "Connection: close"
note "one keep-alive connection"
wrk_run agent_one "$agent_url" 1
wrk_run nginx_one "$nginx_url" 1
wrk_run node_one "$node_url" 1

# ---- 256 concurrent keep-alive connections: the highest resident memory while they run ----
note "256 connections"
wrk_run agent_256 "$agent_url" 256 &
wrk_pid=$!
rss_peak=0
pd_peak=0
while kill -0 "$wrk_pid" 2>/dev/null; do
  r=$(rss_kb "$AGENT_PID")
  [ "$r" -gt "$rss_peak" ] && rss_peak=$r
  d=$(pd_kb "$AGENT_PID")
  [ "$d" -gt "$pd_peak" ] && pd_peak=$d
  sleep 0.2
done
wait "$wrk_pid" || true
sleep 3
rss_after=$(rss_kb "$AGENT_PID")
pd_after=$(pd_kb "$AGENT_PID")

# ---- HTTP/2: h2load over TLS with ALPN h2 ----
note "h2load"
h2_run() {
  taskset -c "$client_set" h2load -D "$seconds" -c 16 -m 10 -t "$client_threads" "$2" \
    >"$work/$1.h2" 2>&1 || true
}
h2_rps() { awk '/^finished in/ {gsub(/,/, ""); print $4}' "$work/$1.h2"; }
h2_failed() { awk '/^requests:/ {for (i = 1; i <= NF; i++) if ($(i + 1) ~ /^(failed|errored)/) s = s $i " " $(i + 1) " "; print s}' "$work/$1.h2"; }
h2_run agent_h2 "$agent_url"
h2_run nginx_h2 "$nginx_url"
kill "$NGINX_PID" "$NODE_PID" 2>/dev/null || true
wait "$NGINX_PID" "$NODE_PID" 2>/dev/null || true

# ---- an authenticated GET /v0/apps/installed with a stand-in appmgr that lists no apps ----
note "authenticated requests"
set_installed_apps "{}"
owner_register >/dev/null
[ "$(last_status)" = 200 ] || fail "registration answered $(last_status)"
token=$(/usr/bin/python3 "$OWNER_KEY_TOOL" token "$SANDBOX_DIR/owner.pem" 3600)
apps_url=https://127.0.0.1:$AGENT_PORT/v0/apps/installed
got=$(curl -sk -H "Authorization: Bearer $token" "$apps_url")
[ "$got" = "[]" ] || fail "GET /v0/apps/installed answered $got"
wrk_run auth_one "$apps_url" 1 -H "Authorization: Bearer $token"
wrk_run auth_many "$apps_url" $((server_cores * 4)) -H "Authorization: Bearer $token"
wrk_run unauth_one "$apps_url" 1

# ---- the parts an authenticated request cannot avoid, on the agent's cores ----
# On the same cores as the agent, so the stand-in's spawn meets the same cross-core wake-ups. The
# sum takes verification and key read as a request meets them, right after a tool run; the
# figures from a tight loop (warm caches) are shown beside them.
note "auth_bench"
taskset -c "$server_set" "$SANDBOX_BUILD/bench/auth_bench" --benchmark_format=csv \
  >"$work/auth_bench.csv" 2>/dev/null
bench_us() { awk -F, -v n="\"$1\"" '$1 == n {printf "%.1f", $3 / 1000}' "$work/auth_bench.csv"; }
verify_warm_us=$(bench_us BM_Es256kVerify)
keyread_warm_us=$(bench_us BM_KeyTableRead)
verify_us=$(bench_us BM_Es256kVerifyAfterToolRun)
keyread_us=$(bench_us BM_KeyTableReadAfterToolRun)
spawn_us=$(bench_us BM_SpawnAppmgrList/real_time)

kill "$AGENT_PID" 2>/dev/null || true
wait "$AGENT_PID" 2>/dev/null || true

# ---- the table ----
a_rps=$(wrk_rps agent_ka) n_rps=$(wrk_rps nginx_ka) j_rps=$(wrk_rps node_ka)
ac_rps=$(wrk_rps agent_close) nc_rps=$(wrk_rps nginx_close) jc_rps=$(wrk_rps node_close)
a1_rps=$(wrk_rps agent_one) n1_rps=$(wrk_rps nginx_one) j1_rps=$(wrk_rps node_one)
h2a=$(h2_rps agent_h2) h2n=$(h2_rps nginx_h2)
auth1=$(wrk_rps auth_one) authn=$(wrk_rps auth_many)
auth_us=$(awk -v r="$auth1" 'BEGIN {printf "%.1f", 1e6 / r}')
version_us=$(awk -v r="$a1_rps" 'BEGIN {printf "%.1f", 1e6 / r}')
parts_us=$(awk -v a="$verify_us" -v b="$keyread_us" -v c="$spawn_us" 'BEGIN {printf "%.1f", a + b + c}')
auth_overhead_us=$(awk -v a="$auth_us" -v b="$version_us" -v c="$spawn_us" 'BEGIN {printf "%.1f", a - b - c}')

cat <<TABLE
Machine: $total cores ($(grep -m1 'model name' /proc/cpuinfo | sed 's/.*: //')); agent, nginx and Node.js each
on $server_cores cores ($server_set), clients on $client_cores other cores ($client_set); load average at start
${LOAD_AT_START:-?}. Each run lasts ${seconds} s; the servers run one after the other in the same sandbox.
nginx writes its access log; Node.js ($(node --version)) is node:https under node:cluster with $server_cores workers.

| measurement | agent | nginx | Node.js | agent / nginx | agent / Node.js |
|---|---|---|---|---|---|
| GET /version, TLS keep-alive, 64 conn: requests/s | $a_rps | $n_rps | $j_rps | $(ratio "$a_rps" "$n_rps") | $(ratio "$a_rps" "$j_rps") |
| &nbsp;&nbsp;p50 latency (ms) | $(wrk_ms agent_ka 50%) | $(wrk_ms nginx_ka 50%) | $(wrk_ms node_ka 50%) | $(ratio "$(wrk_ms agent_ka 50%)" "$(wrk_ms nginx_ka 50%)") | $(ratio "$(wrk_ms agent_ka 50%)" "$(wrk_ms node_ka 50%)") |
| &nbsp;&nbsp;p99 latency (ms) | $(wrk_ms agent_ka 99%) | $(wrk_ms nginx_ka 99%) | $(wrk_ms node_ka 99%) | $(ratio "$(wrk_ms agent_ka 99%)" "$(wrk_ms nginx_ka 99%)") | $(ratio "$(wrk_ms agent_ka 99%)" "$(wrk_ms node_ka 99%)") |
| &nbsp;&nbsp;errors | $(wrk_errors agent_ka) | $(wrk_errors nginx_ka) | $(wrk_errors node_ka) | | |
| new TLS connection per request, 16 conn: requests/s | $ac_rps | $nc_rps | $jc_rps | $(ratio "$ac_rps" "$nc_rps") | $(ratio "$ac_rps" "$jc_rps") |
| GET /version, 1 keep-alive conn: requests/s | $a1_rps | $n1_rps | $j1_rps | $(ratio "$a1_rps" "$n1_rps") | $(ratio "$a1_rps" "$j1_rps") |
| GET /version over HTTP/2 (h2load, 16 conn x 10 streams): requests/s | $h2a | $h2n | (no h2) | $(ratio "$h2a" "$h2n") | |
| &nbsp;&nbsp;h2load failures | $(h2_failed agent_h2) | $(h2_failed nginx_h2) | | | |
| idle memory, resident / private dirty (agent: the process; nginx, Node.js: one worker) | $(fmt_mb "$rss_idle") / $(fmt_mb "$pd_idle") | $nginx_idle | $node_idle | | |

| authenticated GET /v0/apps/installed (stand-in appmgr, no apps) | value |
|---|---|
| 1 keep-alive connection: requests/s (time per request) | $auth1 ($auth_us us) |
| $((server_cores * 4)) connections: requests/s | $authn |
| without a token (401), 1 connection: requests/s | $(wrk_rps unauth_one) |
| one ES256K verification (parse + verify) right after a tool run, Google Benchmark (in a tight loop) | $verify_us us ($verify_warm_us us) |
| one read of the key table (own transaction, SQLite file) right after a tool run (in a tight loop) | $keyread_us us ($keyread_warm_us us) |
| one run of the stand-in appmgr "list -s --json" (spawn + wait) | $spawn_us us |
| sum of the unavoidable parts | $parts_us us |
| request time / sum of the parts | $(ratio "$auth_us" "$parts_us") |
| request time - GET /version time - appmgr run (cost of the token check in the server) | $auth_overhead_us us, $(ratio "$auth_overhead_us" "$(awk -v a="$verify_us" -v b="$keyread_us" 'BEGIN {print a + b}')") x (verify + key read) |

| agent memory | resident | private dirty |
|---|---|---|
| idle, after start-up | $(fmt_mb "$rss_idle") | $(fmt_mb "$pd_idle") |
| 256 open idle connections, each after one request ($idle_state) | $(fmt_mb "$rss_idle_conns") | $(fmt_mb "$pd_idle_conns") |
| highest under 256 concurrent keep-alive connections | $(fmt_mb "$rss_peak") | $(fmt_mb "$pd_peak") |
| 3 s after that load | $(fmt_mb "$rss_after") | $(fmt_mb "$pd_after") |
| a second start (key and certificate there): "Internet Connected" to the first answered request | $startup_ms ms |
TABLE
