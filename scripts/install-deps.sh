#!/usr/bin/env bash
# Installs every Debian package the project needs to build, test, benchmark and package.
# Idempotent: packages already present are left as they are.
set -euo pipefail

PACKAGES=(
  # toolchain
  build-essential cmake pkg-config clang libclang-rt-14-dev dpkg-dev file debootstrap
  # libraries
  libpcap-dev libsqlite3-dev libcurl4-openssl-dev libcpp-httplib-dev nlohmann-json3-dev
  libre2-dev libmaxminddb-dev libipset-dev libpq-dev libmemcached-dev libinih-dev
  libldns-dev libssl-dev zlib1g-dev libfmt-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
  # real components the tests and the demo talk to
  memcached postgresql postgresql-client sqlite3 ipset iproute2 iptables tcpdump
  tinyproxy wrk openssl ca-certificates procps util-linux
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

export DEBIAN_FRONTEND=noninteractive
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
