#!/usr/bin/env bash
# A walk through the agent as its owner sees it: the unchanged build/agent runs in the sandbox
# (scripts/sandbox.sh) with a few stand-in apps and a registry catalogue; the owner registers a
# key, then lists, installs, starts and stops an app with curl. Every request and answer is
# printed. Run as root:
#   scripts/demo.sh [BUILD_DIR]      (default: installs the packages and builds into build/)
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
if [ $# -eq 0 ]; then
  "$src/scripts/install-deps.sh"
  "$src/scripts/build.sh" build >/dev/null
fi
build=${1:-$src/build}
[ -x "$build/agent" ] || { echo "demo: no agent in $build (run scripts/build.sh first)" >&2; exit 2; }
exec "$src/scripts/sandbox.sh" --build "$build" -- bash -c '
set -euo pipefail
source "$SANDBOX_SOURCE/tests/support/sandbox/agent_lib.sh"

set_installed_apps "{
  \"bitcoind\": {\"version\": \"0.18.1\", \"status\": \"RUNNING\", \"tor_address\": \"bitcoind7zxz.onion\", \"configured\": true}}"
cat >"$APPMGR_STATE/installable.json" <<JSON
{"btcpayserver": {"version": "1.0.3", "status": "STOPPED", "tor_address": "btcpay3r.onion", "configured": true}}
JSON
set_sample_catalogue

show() {  # show METHOD PATH [JSON BODY]: prints the request, sends it as the owner, prints the answer
  local method=$1 path=$2 data=${3:-}
  printf "\n\033[1m> %s %s\033[0m%s\n" "$method" "$path" "${data:+  $data}"
  local args=(-X "$method")
  [ -n "$data" ] && args+=(-H "Content-Type: application/json" -d "$data")
  local body
  body=$(owner_curl "${args[@]}" "$path")
  printf "< %s %s\n" "$(last_status)" "$body"
}

echo "Starting the agent (its start-up lines follow)..."
start_agent
wait_for_line "Kicking off self-updater daemon" 120
wait_for_agent 60
grep -v "^Migrating: " "$AGENT_OUT" | sed -n "1,40p"

echo
echo "The owner makes a secp256k1 key and registers it with the product key:"
pub=$(/usr/bin/python3 "$OWNER_KEY_TOOL" new "$SANDBOX_DIR/owner.pem")
data="{\"productKey\":\"$SANDBOX_PRODUCT_KEY\",\"pubKey\":\"$pub\"}"
printf "\n\033[1m> POST /v0/register\033[0m  %s\n" "$data"
body=$(agent_curl -X POST -H "Content-Type: application/json" -d "$data" /v0/register)
printf "< %s %s\n" "$(last_status)" "$body"

echo
echo "Every further request carries \"Authorization: Bearer <ES256K token signed by that key>\"."
show GET /version
show GET /v0/apps/installed
show GET /v0/apps/available
show POST /v0/apps/install "{\"id\":\"btcpayserver\",\"version\":\"1.0.3\"}"
show POST /v0/apps/installed/btcpayserver/start
show GET /v0/apps/installed
show POST /v0/apps/installed/btcpayserver/stop
show GET /v0/apps/installed
echo
echo "Demo done; the sandbox and everything in it ends now."
'
