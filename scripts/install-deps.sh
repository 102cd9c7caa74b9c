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

# Debian's CrowdSec agent and custom bouncer, for the end-to-end test that drives our
# add/del through them: unpacked into the project's cache, never installed (their
# post-install scripts need the internet and would leave dpkg half-configured). A failed
# fetch only warns: that test then skips.
fetch_crowdsec() {
  local cache="$1" debs deb
  [ -x "$cache/usr/bin/crowdsec" ] && [ -x "$cache/usr/bin/crowdsec-custom-bouncer" ] && return 0
  debs=$(mktemp -d)
  chown _apt "$debs" 2>/dev/null || true  # apt downloads as its own user
  if ! (cd "$debs" && apt-get download -q crowdsec crowdsec-custom-bouncer >/dev/null 2>&1); then
    local sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    if ! { $sudo apt-get update -q >/dev/null &&
      (cd "$debs" && apt-get download -q crowdsec crowdsec-custom-bouncer >/dev/null); }; then
      echo "warning: could not fetch crowdsec, crowdsec-custom-bouncer; their test will skip" >&2
      rm -rf "$debs"
      return 0
    fi
  fi
  rm -rf "$cache.new"
  mkdir -p "$cache.new"
  for deb in "$debs"/*.deb; do dpkg-deb -x "$deb" "$cache.new"; done
  rm -rf "$cache" "$debs"
  mv "$cache.new" "$cache"
}
fetch_crowdsec "$(cd "$(dirname "$0")/.." && pwd)/build-cache/crowdsec"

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
