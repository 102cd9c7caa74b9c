#!/usr/bin/env bash
# Real DNS software for tests and load runs: rbldnsd serving blocklist zones and a stock
# unbound resolving them, both in the caller's network namespace (rbldnsd in $ZONE_NETNS
# when that is set). The caller adds RESOLVER_ADDR and ZONE_ADDR to an interface first.
#
#   real_dns.sh start DIR RESOLVER_ADDR ZONE_ADDR ZONESPEC...
#       ZONESPEC is ZONE=FILE (an ip4set, one address or CIDR a line, listed addresses
#       answered A 127.0.0.2 with a TXT) or ZONE=dead (asked at a port of ZONE_ADDR whose
#       questions are dropped unanswered, as when a server vanished behind a firewall:
#       unbound 1.17 answers none of its first ~17 s of questions, not even late, then
#       SERVFAIL at once, but for a probe question now and then that again gets nothing).
#       REAL_DNS_PTRS may hold lines "ADDRESS NAME": reverse names unbound answers itself;
#       every other reverse name is NXDOMAIN at once.
#   real_dns.sh stats DIR
#       exceeded N, overwritten N, queries N (unbound's request list and questions since
#       start) and rcvbuf_errors N (UDP receive buffer drops in this namespace).
#   real_dns.sh stop DIR
#       from the namespace start ran in; waits until both servers ended.
set -euo pipefail

# Where dead zones are asked; an input rule drops what reaches it, so no port-unreachable
# tells unbound at once.
readonly DEAD_PORT=5399
readonly WAIT_TENTHS=100

fail() {
  echo "real_dns.sh: $*" >&2
  exit 1
}

usage() {
  fail "usage: real_dns.sh start DIR RESOLVER_ADDR ZONE_ADDR ZONE=FILE|ZONE=dead... | stats DIR | stop DIR"
}

# The namespace rbldnsd and the dead zones' rule live in: $ZONE_NETNS at start, as
# recorded in DIR afterwards.
zone_netns="${ZONE_NETNS:-}"

in_zone_netns() {
  if [ -n "$zone_netns" ]; then
    ip netns exec "$zone_netns" "$@"
  else
    "$@"
  fi
}

check_address() {
  [[ "$1" =~ ^[0-9]{1,3}(\.[0-9]{1,3}){3}$ ]] || fail "not an IPv4 address: '$1'"
}

check_zone() {
  [[ "$1" =~ ^[A-Za-z0-9]([A-Za-z0-9.-]*[A-Za-z0-9])?$ ]] || fail "not a zone name: '$1'"
}

alive() {
  [ -n "$1" ] && kill -0 "$1" 2>/dev/null
}

pid_in() {
  if [ -s "$1" ]; then tr -dc '0-9' <"$1"; fi
}

# The PTR lines of REAL_DNS_PTRS as unbound local data.
ptr_lines() {
  local address name
  while read -r address name; do
    [ -z "$address" ] && continue
    check_address "$address"
    [[ "$name" =~ ^[A-Za-z0-9.-]+$ ]] || fail "not a host name in REAL_DNS_PTRS: '$name'"
    printf '  local-data-ptr: "%s %s"\n' "$address" "$name"
  done <<<"${REAL_DNS_PTRS:-}"
}

# rbldnsd refuses to run as root and reads its data as its own user: the data lives in
# a chroot of its own, readable whatever the permissions of the directories above DIR.
# The default answer applies to the lines below it in the same file only, so the list
# is copied under it.
write_zone_data() {
  local jail="$1" zone="$2" file="$3"
  [ -r "$file" ] || fail "zone $zone: cannot read $file"
  {
    echo "\$SOA 60 ns.$zone. hostmaster.$zone. 0 600 300 86400 60"
    echo ":127.0.0.2:Listed in $zone: \$"
    cat "$file"
  } >"$jail/$zone.data"
  chmod 0644 "$jail/$zone.data"
}

start_rbldnsd() {
  local dir="$1" zoneAddr="$2"
  shift 2
  local jail="$dir/rbldnsd"
  # Forks into the background once its socket is bound and every zone loaded.
  if ! in_zone_netns timeout 10 rbldnsd -u rbldns -r "$jail" -w / -p "$dir/rbldnsd.pid" \
    -b "$zoneAddr/53" "$@" >"$dir/rbldnsd.out" 2>&1 </dev/null; then
    fail "rbldnsd did not start on $zoneAddr:53: $(tail -n 5 "$dir/rbldnsd.out")"
  fi
  for _ in $(seq "$WAIT_TENTHS"); do
    alive "$(pid_in "$dir/rbldnsd.pid")" && return 0
    sleep 0.1
  done
  fail "rbldnsd wrote no live pid within 10 s: $(tail -n 5 "$dir/rbldnsd.out")"
}

drop_dead_port() {
  local dir="$1" zoneAddr="$2" table="real_dns_$$"
  in_zone_netns nft -f - <<EOF || fail "cannot add the input rule for dead zones (nft)"
table ip $table {
  chain input {
    type filter hook input priority 0; policy accept;
    ip daddr $zoneAddr udp dport $DEAD_PORT drop
    ip daddr $zoneAddr tcp dport $DEAD_PORT drop
  }
}
EOF
  echo "$table" >"$dir/nft.table"
}

write_unbound_conf() {
  local dir="$1" resolverAddr="$2" locals="$3" stubs="$4"
  cat >"$dir/unbound.conf" <<EOF
# Stock tuning: only what running here needs.
server:
  interface: $resolverAddr
  port: 53
  # It listens on a namespace's own address only.
  access-control: 0.0.0.0/0 allow
  do-not-query-localhost: no
  module-config: "iterator"
  chroot: ""
  username: ""
  directory: "$dir"
  pidfile: "$dir/unbound.pid"
  use-syslog: no
  logfile: "$dir/unbound.log"
  # Spoofed sources' reverse names cost no recursion.
  local-zone: "in-addr.arpa." static
$(ptr_lines)
$locals
remote-control:
  control-enable: yes
  control-interface: "$dir/unbound.ctl"
  control-use-cert: no
$stubs
EOF
}

start_unbound() {
  local dir="$1" resolverAddr="$2"
  unbound -d -c "$dir/unbound.conf" >"$dir/unbound.out" 2>&1 </dev/null &
  local pid=$!
  for _ in $(seq "$WAIT_TENTHS"); do
    if unbound-control -c "$dir/unbound.conf" status >/dev/null 2>&1; then
      return 0
    fi
    alive "$pid" || fail "unbound ended at start: $(tail -q -n 5 "$dir/unbound.out" "$dir/unbound.log" 2>/dev/null)"
    sleep 0.1
  done
  fail "unbound did not answer on $resolverAddr:53 within 10 s: $(tail -n 5 "$dir/unbound.log" 2>/dev/null)"
}

cmd_start() {
  [ $# -ge 4 ] || usage
  local dir="$1" resolverAddr="$2" zoneAddr="$3"
  shift 3
  check_address "$resolverAddr"
  check_address "$zoneAddr"
  command -v unbound >/dev/null || fail "unbound is not installed"
  command -v rbldnsd >/dev/null || fail "rbldnsd is not installed"
  mkdir -p "$dir/rbldnsd"
  dir="$(cd "$dir" && pwd)"
  chmod 0755 "$dir/rbldnsd"
  echo "$zone_netns" >"$dir/zone.netns"
  # A start that fails leaves nothing running.
  trap 'cmd_stop "$dir" >/dev/null 2>&1 || true' EXIT

  local spec zone source locals="" stubs="" live=() dead=0
  for spec in "$@"; do
    [[ "$spec" == *=* ]] || fail "not ZONE=FILE or ZONE=dead: '$spec'"
    zone="${spec%%=*}"
    source="${spec#*=}"
    check_zone "$zone"
    # Transparent, so that a zone under a name unbound serves itself ("test.") recurses.
    locals+="  local-zone: \"$zone.\" transparent"$'\n'
    stubs+=$'\n'"stub-zone:"$'\n'"  name: \"$zone.\""$'\n'
    if [ "$source" = dead ]; then
      stubs+="  stub-addr: $zoneAddr@$DEAD_PORT"$'\n'
      dead=1
    else
      write_zone_data "$dir/rbldnsd" "$zone" "$source"
      live+=("$zone:ip4set:$zone.data")
      stubs+="  stub-addr: $zoneAddr@53"$'\n'
    fi
  done

  if [ ${#live[@]} -gt 0 ]; then start_rbldnsd "$dir" "$zoneAddr" "${live[@]}"; fi
  if [ "$dead" -eq 1 ]; then drop_dead_port "$dir" "$zoneAddr"; fi
  write_unbound_conf "$dir" "$resolverAddr" "$locals" "$stubs"
  start_unbound "$dir" "$resolverAddr"
  trap - EXIT
}

cmd_stats() {
  [ $# -eq 1 ] || usage
  local dir="$1" out
  out="$(unbound-control -c "$dir/unbound.conf" stats_noreset)" || fail "unbound-control stats_noreset failed"
  awk -F= '
    $1 == "total.requestlist.exceeded" { exceeded = $2 }
    $1 == "total.requestlist.overwritten" { overwritten = $2 }
    $1 == "total.num.queries" { queries = $2 }
    END { printf "exceeded %d\noverwritten %d\nqueries %d\n", exceeded, overwritten, queries }' <<<"$out"
  awk '$1 == "Udp:" {
         if (!named) { for (i = 2; i <= NF; i++) column[$i] = i; named = 1; next }
         printf "rcvbuf_errors %d\n", $(column["RcvbufErrors"]); exit
       }' /proc/net/snmp
}

# Ends a process and waits for it; false when it outlives ten seconds and a KILL.
end_process() {
  local pid="$1"
  alive "$pid" || return 0
  kill -TERM "$pid" 2>/dev/null || true
  for _ in $(seq "$WAIT_TENTHS"); do
    alive "$pid" || return 0
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
  sleep 0.2
  ! alive "$pid"
}

cmd_stop() {
  [ $# -eq 1 ] || usage
  local dir="$1" failed=0 name
  if [ -f "$dir/zone.netns" ]; then zone_netns="$(cat "$dir/zone.netns")"; fi
  for name in unbound rbldnsd; do
    end_process "$(pid_in "$dir/$name.pid")" || {
      echo "real_dns.sh: $name did not end" >&2
      failed=1
    }
  done
  if [ -s "$dir/nft.table" ]; then
    in_zone_netns nft delete table ip "$(cat "$dir/nft.table")" 2>/dev/null || true
    rm -f "$dir/nft.table"
  fi
  return "$failed"
}

[ $# -ge 1 ] || usage
command="$1"
shift
case "$command" in
  start) cmd_start "$@" ;;
  stats) cmd_stats "$@" ;;
  stop) cmd_stop "$@" ;;
  *) usage ;;
esac
