#!/usr/bin/env bash
# Runs a command as root in private mount, network and pid namespaces that look like the device:
#
#   scripts/sandbox.sh [options] [--] COMMAND [ARG...]
#
#   --build DIR        build folder whose stand-ins (DIR/standins) come first on PATH (default: build)
#   --dir DIR          state folder (created if missing, kept afterwards); default: a new temporary
#                      folder that is removed at the end unless --keep is given
#   --keep             keep the temporary state folder and print its path on standard error
#   --product-key KEY  the first line of /root/agent/product_key (default: a fixed test key)
#   --registry-host H  host name of the test registry, resolved to 127.0.0.1 (default: registry.test)
#
# Inside the namespaces: the loopback interface is up and is the only network; /etc and /var/lib are
# overlays whose changes land in the state folder, so nothing outside changes; /root is an empty
# tmpfs holding /root/agent/product_key; /etc/resolv.conf names a DNS stub on 127.0.0.1 that answers
# every A question with one address; a test CA is in the system trust store; the stand-in tools come
# first on PATH. The command starts in /root/agent with these variables set:
#
#   SANDBOX_DIR          the state folder (visible outside the sandbox too)
#   SANDBOX_BUILD        the build folder (absolute)
#   SANDBOX_SOURCE       the source tree (absolute)
#   SANDBOX_CA_DIR       ca.pem, ca.key and server.pem/server.key for the registry host, localhost
#                        and 127.0.0.1
#   SANDBOX_PRODUCT_KEY  the product key
#   REGISTRY_HOST        the registry host name, REGISTRY_PORT 443 (the agent's settings read them)
#   APPMGR_STATE         the stand-in appmgr's state folder ($SANDBOX_DIR/appmgr)
#   SYSTEMCTL_STANDIN_LOG  where the stand-in systemctl logs its calls
#
# The test registry (tests/support/registry/registry.py) listens on $REGISTRY_HOST:443 with a
# certificate of the test CA and serves the files the command puts in $SANDBOX_DIR/registry.
#
# The sandbox's exit status is the command's. The command runs as process 1 of the pid namespace's
# shell, so every process it leaves behind ends with the namespace; if the sandbox itself is
# killed, the namespace is killed with it.
set -euo pipefail

source_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

if [ "${1:-}" = "--inside" ]; then
  shift
  # ---- inside the new namespaces (we are pid 1 here) ----
  state=$SANDBOX_DIR
  ip link set lo up
  for d in etc var/lib; do
    name=${d//\//-}
    mkdir -p "$state/upper-$name" "$state/work-$name"
    mount -t overlay overlay \
      -o "lowerdir=/$d,upperdir=$state/upper-$name,workdir=$state/work-$name" "/$d"
  done
  mount -t tmpfs -o mode=0700 tmpfs /root
  # /root/agent is also the working directory, as installed: with the web layer's config/ folder.
  mkdir -p /root/agent/config
  printf '%s\n' "$SANDBOX_PRODUCT_KEY" >/root/agent/product_key

  # The device's system services keep their folders (the Avahi daemon is not installed here).
  mkdir -p /etc/avahi/services /var/lib/tor

  # Name resolution: localhost and the registry from the hosts file, everything else from the stub.
  printf '127.0.0.1 localhost %s\n::1 localhost ip6-localhost\n' "$REGISTRY_HOST" >/etc/hosts
  printf 'nameserver 127.0.0.1\noptions timeout:1 attempts:1\n' >/etc/resolv.conf
  /usr/bin/python3 "$source_dir/tests/support/dns_stub.py" --mode a --address 127.0.0.1 --port 53 \
    >"$state/dns.port" 2>"$state/dns.log" &
  dns_pid=$!
  for _ in $(seq 100); do
    [ -s "$state/dns.port" ] && break
    sleep 0.05
  done
  [ -s "$state/dns.port" ] || { echo "sandbox: the DNS stub did not start" >&2; exit 1; }

  # The test CA joins the system trust store (only the overlay of /etc changes).
  ca_dir=$state/ca
  if [ ! -f "$ca_dir/ca.pem" ]; then
    "$source_dir/tests/support/test_ca.sh" "$ca_dir" "$REGISTRY_HOST"
  fi
  local_certs=$state/local-ca-certificates
  mkdir -p "$local_certs"
  cp /usr/local/share/ca-certificates/* "$local_certs/" 2>/dev/null || true
  cp "$ca_dir/ca.pem" "$local_certs/agent-sandbox-test-ca.crt"
  update-ca-certificates --localcertsdir "$local_certs" >/dev/null 2>&1
  export SANDBOX_CA_DIR=$ca_dir

  # The stand-in tools keep their state in the state folder.
  export APPMGR_STATE=$state/appmgr SYSTEMCTL_STANDIN_LOG=$state/systemctl.log
  mkdir -p "$APPMGR_STATE" "$state/registry"

  # The test registry on 127.0.0.1:443, serving what the command writes to $SANDBOX_DIR/registry.
  /usr/bin/python3 "$source_dir/tests/support/registry/registry.py" --dir "$state/registry" \
    --cert "$ca_dir/server.pem" --key "$ca_dir/server.key" --port 443 \
    >"$state/registry.port" 2>"$state/registry.err" &
  for _ in $(seq 100); do
    [ -s "$state/registry.port" ] && break
    sleep 0.05
  done
  [ -s "$state/registry.port" ] || { echo "sandbox: the test registry did not start" >&2; exit 1; }
  export REGISTRY_PORT=443

  export PATH=$SANDBOX_BUILD/standins:$PATH
  export HOME=/root
  cd /root/agent
  set +e
  "$@"
  rc=$?
  # A stand-in server that failed has failed the command too: what the command saw was not what
  # it asked for. (A command may end the test registry on purpose, but not the DNS stub.)
  for log in dns.log registry.err; do
    if grep -q "Traceback" "$state/$log"; then
      echo "sandbox: $log:" >&2
      cat "$state/$log" >&2
      [ "$rc" != 0 ] || rc=1
    fi
  done
  if ! kill -0 "$dns_pid" 2>/dev/null; then
    echo "sandbox: the DNS stub ended during the command" >&2
    [ "$rc" != 0 ] || rc=1
  fi
  exit $rc
fi

# ---- outside: parse options, prepare the state folder, enter the namespaces ----
build=build
state=
keep=0
product_key=1234567890abcdef1234567890abcdef
registry_host=registry.test
while [ $# -gt 0 ]; do
  case $1 in
    --build) build=$2; shift 2 ;;
    --dir) state=$2; keep=1; shift 2 ;;
    --keep) keep=1; shift ;;
    --product-key) product_key=$2; shift 2 ;;
    --registry-host) registry_host=$2; shift 2 ;;
    --) shift; break ;;
    -*) echo "sandbox: unknown option $1" >&2; exit 2 ;;
    *) break ;;
  esac
done
[ $# -gt 0 ] || { echo "usage: scripts/sandbox.sh [options] [--] COMMAND [ARG...]" >&2; exit 2; }
[ "$(id -u)" -eq 0 ] || { echo "sandbox: must run as root" >&2; exit 2; }

build=$(cd "$build" && pwd)
if [ -z "$state" ]; then
  state=$(mktemp -d "${TMPDIR:-/tmp}/agent-sandbox.XXXXXX")
fi
mkdir -p "$state"
state=$(cd "$state" && pwd)
if [ "$keep" -eq 0 ]; then
  trap 'rm -rf "$state"' EXIT
else
  echo "sandbox: state folder $state" >&2
fi

export SANDBOX_DIR=$state SANDBOX_BUILD=$build SANDBOX_SOURCE=$source_dir
export SANDBOX_PRODUCT_KEY=$product_key REGISTRY_HOST=$registry_host
set +e
unshare --mount --net --pid --fork --kill-child --mount-proc --propagation private \
  "$source_dir/scripts/sandbox.sh" --inside "$@"
rc=$?
exit $rc
