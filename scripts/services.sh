# Starts and stops the real services the tests use, all under one run directory.
# Sourced by test.sh; exports the addresses the tests read.

# Absolute, as the caller changes directory before stopping the services.
DZ_SCRIPTS_DIR="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"

services_start() {
  local dir="$1"
  memcached -d -u root -s "$dir/memcached.sock" -a 0666 -P "$dir/memcached.pid" -m 64
  for _ in $(seq 50); do [ -S "$dir/memcached.sock" ] && break; sleep 0.1; done
  export DIZIDODUROZAVA_TEST_MEMCACHED="$dir/memcached.sock"
  DIZIDODUROZAVA_TEST_PGSOCKDIR="$("$DZ_SCRIPTS_DIR/pg-test-server.sh" start "$dir")"
  export DIZIDODUROZAVA_TEST_PGSOCKDIR
}

services_stop() {
  local dir="$1"
  [ -f "$dir/memcached.pid" ] && kill "$(cat "$dir/memcached.pid")" 2>/dev/null || true
  "$DZ_SCRIPTS_DIR/pg-test-server.sh" stop "$dir" || true
}
