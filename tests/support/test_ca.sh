#!/usr/bin/env bash
# Makes a test certificate authority and a server certificate for localhost and 127.0.0.1 (and any
# further HOST given) with the openssl tool:
#   test_ca.sh DIR [HOST...]
# DIR gets ca.pem, ca.key, server.pem and server.key.
set -euo pipefail
dir=${1:?usage: test_ca.sh DIR [HOST...]}
shift
exec "$(dirname "$0")/sandbox/test_ca.sh" "$dir" localhost "$@"
