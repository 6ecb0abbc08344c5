#!/usr/bin/env bash
# Installs every Debian 12 package the agent, its tests, benchmarks and fuzzing need.
set -euo pipefail
pkgs=(
  cmake ninja-build g++ pkg-config git
  libboost1.74-dev libssl-dev zlib1g-dev libnghttp2-dev
  nlohmann-json3-dev libyaml-dev libsqlite3-dev libsecp256k1-dev
  libc-ares-dev libfmt-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang-14 libclang-rt-14-dev clang-format
  curl openssl ca-certificates iproute2 util-linux procps sqlite3 file
  python3 python3-cryptography python3-yaml
  nghttp2-client wrk nginx-light nodejs testssl.sh
)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO=sudo
  $SUDO apt-get update
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi
