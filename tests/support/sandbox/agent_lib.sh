# Helpers for scripts that run inside scripts/sandbox.sh (integration tests and the demo).
# Source it; it expects the sandbox's variables (SANDBOX_DIR, SANDBOX_BUILD, SANDBOX_SOURCE, ...).

AGENT_PORT=${YESOD_PORT:-3000}
AGENT_OUT=${AGENT_OUT:-$SANDBOX_DIR/agent.out}
AGENT_CERT=/root/agent/ssl/certificate.pem
OWNER_KEY_TOOL=$SANDBOX_SOURCE/tests/support/sandbox/owner_key.py
# 1 when the build runs under the sanitizers: their shadow memory and quarantine make the resident
# size a figure of the sanitizers, not of the agent, and they slow every step down about threefold.
SANITIZED=0
grep -q "^AGENT_SANITIZE:BOOL=ON" "$SANDBOX_BUILD/CMakeCache.txt" 2>/dev/null && SANITIZED=1

fail() {
  echo "FAIL: $*" >&2
  if [ -f "$AGENT_OUT" ]; then
    echo "---- agent output ----" >&2
    tail -n 60 "$AGENT_OUT" >&2
  fi
  exit 1
}

# start_agent [EXECUTABLE [ARG...]]: starts the agent (default: the build's) in the background,
# its standard output and error appended to $AGENT_OUT; sets AGENT_PID.
start_agent() {
  local exe=${1:-$SANDBOX_BUILD/agent}
  [ $# -gt 0 ] && shift
  "$exe" "$@" >>"$AGENT_OUT" 2>&1 &
  AGENT_PID=$!
}

# put_executable SOURCE TARGET: puts a copy of SOURCE at TARGET as the agent's own update does, a
# copy beside TARGET renamed over it. Writing into TARGET in place fails with "Text file busy"
# while an agent still runs it, and for some milliseconds after one that ran it was reaped.
put_executable() {
  cp "$1" "$2.put" && mv -f "$2.put" "$2"
}

# True while the agent started last runs (or when none was started).
agent_alive() { [ -z "${AGENT_PID:-}" ] || kill -0 "$AGENT_PID" 2>/dev/null; }

# wait_for_line TEXT [SECONDS]: waits until $AGENT_OUT holds a line that is exactly TEXT.
wait_for_line() {
  local text=$1 limit=${2:-60} i
  for ((i = 0; i < limit * 10; i++)); do
    grep -qxF -- "$text" "$AGENT_OUT" 2>/dev/null && return 0
    agent_alive || fail "the agent ended before the line \"$text\""
    sleep 0.1
  done
  fail "no line \"$text\" within ${limit}s"
}

# wait_for_prefix PREFIX [SECONDS]: the same for a line that begins with PREFIX.
wait_for_prefix() {
  local text=$1 limit=${2:-60} i
  for ((i = 0; i < limit * 10; i++)); do
    grep -qF -- "$text" "$AGENT_OUT" 2>/dev/null && return 0
    agent_alive || fail "the agent ended before a line beginning \"$text\""
    sleep 0.1
  done
  fail "no line beginning \"$text\" within ${limit}s"
}

# The host name in the agent's self-signed certificate (quobel-xxxxxxxx.local).
agent_host() {
  openssl x509 -in "$AGENT_CERT" -noout -subject -nameopt multiline |
    awk -F' = ' '/commonName/ {print $2}'
}

# agent_curl [CURL ARGS...] PATH: an HTTPS request to the agent that trusts exactly its certificate
# and reaches it under its own name on the loopback interface. Prints the body; the status goes to
# the file $SANDBOX_DIR/last_status.
agent_curl() {
  local host
  host=$(agent_host)
  local path=${*: -1}
  local args=("${@:1:$#-1}")
  rm -f "$SANDBOX_DIR/last_body"
  curl -sS --max-time 30 --cacert "$AGENT_CERT" --resolve "$host:$AGENT_PORT:127.0.0.1" \
    -w '%{http_code}' -o "$SANDBOX_DIR/last_body" "${args[@]}" "https://$host:$AGENT_PORT$path" \
    >"$SANDBOX_DIR/last_status" || true
  cat "$SANDBOX_DIR/last_body" 2>/dev/null || true
}
last_status() { cat "$SANDBOX_DIR/last_status"; }

# wait_for_agent [SECONDS]: until GET /version answers 200.
wait_for_agent() {
  local limit=${1:-60} i
  for ((i = 0; i < limit * 5; i++)); do
    if [ -f "$AGENT_CERT" ]; then
      agent_curl /version >/dev/null 2>&1
      [ "$(last_status)" = 200 ] && return 0
      agent_alive || fail "the agent ended before it served"
    fi
    sleep 0.2
  done
  fail "the agent did not answer GET /version within ${limit}s"
}

# The owner: a secp256k1 key in $SANDBOX_DIR/owner.pem, registered with the product key.
owner_register() {
  local pub
  pub=$(/usr/bin/python3 "$OWNER_KEY_TOOL" new "$SANDBOX_DIR/owner.pem")
  agent_curl -X POST -H 'Content-Type: application/json' \
    -d "{\"productKey\":\"$SANDBOX_PRODUCT_KEY\",\"pubKey\":\"$pub\"}" /v0/register
}
owner_token() { /usr/bin/python3 "$OWNER_KEY_TOOL" token "$SANDBOX_DIR/owner.pem"; }
# owner_curl [CURL ARGS...] PATH: agent_curl with the owner's bearer token.
owner_curl() { agent_curl -H "Authorization: Bearer $(owner_token)" "$@"; }

# The stand-in appmgr's installed apps (JSON object keyed by app id).
set_installed_apps() { printf '%s\n' "$1" >"$APPMGR_STATE/apps.json"; }

# registry_fault JSON: the test registry's faults from the next request on (see registry.py). The
# file is put in place whole: a request that read it half-written would fail in the registry.
registry_fault() {
  printf "%s\n" "$1" >"$SANDBOX_DIR/registry/faults.json.new" &&
    mv -f "$SANDBOX_DIR/registry/faults.json.new" "$SANDBOX_DIR/registry/faults.json"
}

# A registry catalogue of two apps, bitcoind and btcpayserver (the installed apps must be in it).
set_sample_catalogue() {
  cat >"$SANDBOX_DIR/registry/apps" <<'YAML'
bitcoind:
  title: "Bitcoin Core"
  icon-type: png
  description:
    short: "A full Bitcoin node"
    long: "Validates and relays blocks and transactions."
  version-info:
    - version: "0.18.1"
      release-notes: "Rescans faster."
btcpayserver:
  title: "BTCPay Server"
  icon-type: png
  description:
    short: "Accept bitcoin payments"
    long: "A self-hosted payment processor."
  version-info:
    - version: "1.0.3"
      release-notes: "First release for the device."
YAML
}
