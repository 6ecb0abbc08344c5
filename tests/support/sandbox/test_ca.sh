#!/usr/bin/env bash
# Makes a throw-away certificate authority and one server certificate signed by it:
#   test_ca.sh DIR HOST...
# DIR gets ca.pem, ca.key, server.pem, server.key; the server certificate names every HOST
# (and 127.0.0.1) as subject alternative names.
set -euo pipefail
dir=$1
shift
mkdir -p "$dir"
san="IP:127.0.0.1"
for h in "$@"; do san="$san,DNS:$h"; done
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Sandbox Test CA" \
  -keyout "$dir/ca.key" -out "$dir/ca.pem" -addext "basicConstraints=critical,CA:TRUE" \
  -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
openssl req -newkey rsa:2048 -nodes -subj "/CN=${1:-localhost}" \
  -keyout "$dir/server.key" -out "$dir/server.csr" 2>/dev/null
printf 'subjectAltName=%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' "$san" \
  >"$dir/server.ext"
openssl x509 -req -in "$dir/server.csr" -CA "$dir/ca.pem" -CAkey "$dir/ca.key" \
  -CAcreateserial -days 2 -extfile "$dir/server.ext" -out "$dir/server.pem" 2>/dev/null
rm -f "$dir/server.csr" "$dir/server.ext" "$dir/ca.srl"
