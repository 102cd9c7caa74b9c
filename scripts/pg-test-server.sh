#!/usr/bin/env bash
# A throw-away PostgreSQL 15 server for the tests: data and socket under DIR/pg, no TCP,
# database proxydb owned by role BrimtaStats, with the tables the system reads.
#   pg-test-server.sh start DIR   starts it and prints the socket directory
#   pg-test-server.sh stop DIR    stops it (the files stay for the caller to remove)
#   pg-test-server.sh resume DIR  starts a stopped one again with its data
set -euo pipefail

bin=/usr/lib/postgresql/15/bin
cmd="${1:?start or stop}"
dir="${2:?run directory}"
pg="$dir/pg"

# The server refuses to run as root: as root it runs as the postgres user.
as_owner() {
  if [ "$(id -u)" -eq 0 ]; then runuser -u postgres -- "$@"; else "$@"; fi
}

sql() {
  psql -X -q -v ON_ERROR_STOP=1 -h "$pg/sock" "$@" >/dev/null
}

run_server() {
  as_owner "$bin/pg_ctl" -D "$pg/data" -l "$pg/server.log" -w \
    -o "-c listen_addresses='' -c unix_socket_directories='$pg/sock' -c fsync=off" start >/dev/null \
    || { cat "$pg/server.log" >&2; exit 1; }
}

start() {
  if [ "$(id -u)" -eq 0 ]; then
    chmod o+x "$dir"  # the postgres user must reach its own directory
    install -d -o postgres -g postgres -m 0700 "$pg"
    install -d -o postgres -g postgres -m 0755 "$pg/sock"
  else
    install -d -m 0700 "$pg" "$pg/sock"
  fi
  as_owner "$bin/initdb" -D "$pg/data" --auth-local=trust -U postgres -E UTF8 --locale=C.UTF-8 --no-sync \
    >"$pg/initdb.log" 2>&1 || { cat "$pg/initdb.log" >&2; exit 1; }
  run_server
  sql -U postgres -d postgres -c 'CREATE ROLE "BrimtaStats" LOGIN' \
    -c 'CREATE DATABASE proxydb OWNER "BrimtaStats"'
  sql -U BrimtaStats -d proxydb <<'SQL'
CREATE TABLE ipset_auto (ipaddr text, category text, ztype text);
CREATE INDEX ipset_auto_category_ztype ON ipset_auto (category, ztype);
CREATE TABLE ipset_categories (
  id serial PRIMARY KEY,
  category text NOT NULL UNIQUE,
  ztype text NOT NULL DEFAULT '',
  enabled integer NOT NULL DEFAULT 1,
  items integer NOT NULL DEFAULT 0
);
CREATE TABLE ipset_whitelists (ipaddr text NOT NULL);
SQL
  echo "$pg/sock"
}

stop() {
  [ -f "$pg/data/postmaster.pid" ] || return 0
  as_owner "$bin/pg_ctl" -D "$pg/data" -m fast -w stop >/dev/null
}

case "$cmd" in
  start) start ;;
  stop) stop ;;
  resume) run_server; echo "$pg/sock" ;;
  *) echo "usage: $0 start|stop|resume DIR" >&2; exit 2 ;;
esac
