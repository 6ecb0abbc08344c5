#!/usr/bin/env bash
# testssl.sh (Debian's package) against the unchanged agent in the sandbox: protocols, cipher
# categories, server preferences and the known vulnerabilities. Prints a Markdown summary and
# exits non-zero when a protocol below TLS 1.2 is offered, a weak cipher category is offered or a
# vulnerability check reports the agent vulnerable. Takes a few minutes; run as root:
#   bench/testssl.sh [BUILD_DIR]      (default build-bench)
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$src/build-bench}" && pwd)
exec "$src/scripts/sandbox.sh" --build "$build" -- bash -c '
set -euo pipefail
source "$SANDBOX_SOURCE/tests/support/sandbox/agent_lib.sh"
start_agent
wait_for_line "Kicking off self-updater daemon" 120
wait_for_agent 60
out=$SANDBOX_DIR/testssl.csv
testssl --quiet --color 0 --warnings off --csvfile "$out" --protocols --standard \
  --server-preference --vulnerable "127.0.0.1:$AGENT_PORT" >"$SANDBOX_DIR/testssl.txt" 2>&1 || true
[ -s "$out" ] || { cat "$SANDBOX_DIR/testssl.txt" >&2; echo "testssl produced no result" >&2; exit 1; }
# CSV columns: "id","fqdn/ip","port","severity","finding","cve","cwe"
field() { awk -F"\",\"" -v id="$1" "{gsub(/^\"|\"$/, \"\")} \$1 == id {print \$5; exit}" "$out"; }
echo "testssl.sh $(testssl --version 2>/dev/null | grep -o "3\.[0-9.a-z+~-]*" | head -n1) against 127.0.0.1:$AGENT_PORT:"
echo
echo "| check | finding |"
echo "|---|---|"
for id in SSLv2 SSLv3 TLS1 TLS1_1 TLS1_2 TLS1_3 cipherlist_NULL cipherlist_aNULL cipherlist_EXPORT \
          cipherlist_LOW cipherlist_3DES_IDEA cipherlist_AVERAGE cipherlist_STRONG \
          cipher_order; do
  echo "| $id | $(field "$id") |"
done
bad=$(awk -F"\",\"" "{gsub(/^\"|\"$/, \"\")} \$4 ~ /^(MEDIUM|HIGH|CRITICAL)$/ {print \$1 \" (\" \$4 \"): \" \$5}" "$out")
vulns=$(awk -F"\",\"" "{gsub(/^\"|\"$/, \"\")} \$5 ~ /VULNERABLE/ && \$5 !~ /not vulnerable/ {print \$1 \": \" \$5}" "$out")
checked=$(awk -F"\",\"" "{gsub(/^\"|\"$/, \"\")} \$5 ~ /not vulnerable/ {n++} END {print n + 0}" "$out")
echo
echo "Vulnerability checks reported not vulnerable: $checked."
if [ -n "$vulns" ]; then
  echo "Reported vulnerable:"; printf "%s\n" "$vulns" | sed "s/^/- /"
else
  echo "Reported vulnerable: none."
fi
if [ -n "$bad" ]; then
  echo "Findings of severity MEDIUM or above:"; printf "%s\n" "$bad" | sed "s/^/- /"
else
  echo "Findings of severity MEDIUM or above: none."
fi
[ -z "$vulns" ] && [ -z "$bad" ]
'
