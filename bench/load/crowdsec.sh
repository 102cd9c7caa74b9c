#!/usr/bin/env bash
# CrowdSec: the real CrowdSec local API (Debian's crowdsec, unpacked by
# scripts/install-deps.sh into build-cache/crowdsec, SQLite database) in a namespace of its
# own, holding DZ_CROWDSEC_DECISIONS ban decisions (cscli decisions import), and its
# bouncers, each in a namespace of its own joined to it by a veth pair, side by side:
#   (a) Debian's crowdsec-firewall-bouncer in ipset mode (unpacked here into
#       build-cache/crowdsec-firewall-bouncer on first use): seconds from its start until
#       its set holds every decision;
#   (b) the daemon in stream mode: seconds from its start until its kernel set holds every
#       decision (goal <= 3 s and >= 10x faster than (a)); after "cscli decisions delete
#       --all", seconds until the set is empty (goal <= 3 s after the poll that reports the
#       deletions: the poll period + 3 s); then, with a fresh daemon, its resident set
#       before and after DZ_CROWDSEC_MEMORY_DECISIONS active decisions (goal <= 60 MB more);
#   (c) "dizidodurozava bouncer-feed" fed DZ_CROWDSEC_FEED_LINES JSON lines as
#       crowdsec-custom-bouncer writes them with feed_via_stdin (a decision and
#       "action":"add"): seconds until it ends (goal <= 2 s); against the old path, as many
#       "dizidodurozava add" processes one after another.
# A row whose feature the executable lacks (stream mode, bouncer-feed) reads "not
# available" and the run goes on.
#
# Environment: DZ_CROWDSEC_DECISIONS (20000), DZ_CROWDSEC_MEMORY_DECISIONS (100000),
# DZ_CROWDSEC_FEED_LINES (1000), DZ_CROWDSEC_POLL (the daemon's and the firewall bouncer's
# poll period, 1 s), DZ_CROWDSEC_WAIT (longest wait for a set, 120 s).
set -euo pipefail
source "$(dirname "$0")/common.sh"

DECISIONS=${DZ_CROWDSEC_DECISIONS:-20000}
MEMORY_DECISIONS=${DZ_CROWDSEC_MEMORY_DECISIONS:-100000}
FEED_LINES=${DZ_CROWDSEC_FEED_LINES:-1000}
POLL=${DZ_CROWDSEC_POLL:-1}
WAIT=${DZ_CROWDSEC_WAIT:-120}
FIREWALL_BOUNCER_DIR=$REPO/build-cache/crowdsec-firewall-bouncer
FIREWALL_BOUNCER=$FIREWALL_BOUNCER_DIR/usr/bin/crowdsec-firewall-bouncer
FIREWALL_SET=crowdsec-blacklists
IPSET=dzcs
# Address ranges: the decisions of (b), those of the memory step, the feed and the old path.
FIRST=100.80.0.0
MEMORY_FIRST=100.96.0.0
FEED_FIRST=100.112.0.0
ADD_FIRST=100.113.0.0
# The local API's namespace and its two links: to the firewall bouncer's and to the daemon's.
NSC=dzload-csapi-$$
NSF=dzload-csfw-$$
NSD=dzload-csd-$$
API_TO_FIREWALL=198.18.0.1
FIREWALL_ADDR=198.18.0.2
API_TO_DAEMON=198.18.0.5
DAEMON_ADDR=198.18.0.6

require_crowdsec

print_figures_as_they_come 72

# Debian's firewall bouncer, unpacked as install-deps.sh unpacks crowdsec; false when the
# package cannot be fetched.
fetch_firewall_bouncer() {
  [ -x "$FIREWALL_BOUNCER" ] && return 0
  local debs
  debs=$(mktemp -d)
  chown _apt "$debs" 2>/dev/null || true # apt downloads as its own user
  if ! (cd "$debs" && apt-get download -q crowdsec-firewall-bouncer >/dev/null 2>&1); then
    rm -rf "$debs"
    return 1
  fi
  rm -rf "$FIREWALL_BOUNCER_DIR.new"
  mkdir -p "$FIREWALL_BOUNCER_DIR.new"
  dpkg-deb -x "$debs"/*.deb "$FIREWALL_BOUNCER_DIR.new"
  rm -rf "$FIREWALL_BOUNCER_DIR" "$debs"
  mv "$FIREWALL_BOUNCER_DIR.new" "$FIREWALL_BOUNCER_DIR"
}

# Seconds from START until the set $2 in namespace $1 holds at least $3 entries (or, with
# $3 = 0, none), at most WAIT; sets REACHED (empty when it never did) and ENTRIES.
wait_entries() {
  local ns=$1 set=$2 want=$3 start=$4 elapsed
  REACHED=""
  while :; do
    elapsed=$(since "$start")
    ENTRIES=$(set_entries "$ns" "$set")
    if { [ "$want" -gt 0 ] && [ "$ENTRIES" -ge "$want" ]; } || { [ "$want" -eq 0 ] && [ "$ENTRIES" -eq 0 ]; }; then
      REACHED=$elapsed
      return 0
    fi
    awk -v e="$elapsed" -v l="$WAIT" 'BEGIN {exit !(e >= l)}' && return 0
    [ -n "$DAEMON_PID" ] && ! kill -0 "$DAEMON_PID" 2>/dev/null && return 0
    sleep 0.05
  done
}

# Whether the executable has bouncer-feed.
has_bouncer_feed() { grep -aq 'bouncer-feed' "$BIN"; }

prepare_tools
new_root
new_netns "$NSC"
new_netns "$NSF"
new_netns "$NSD"
link_pair "$NSC" "$NSF" "$API_TO_FIREWALL" "$FIREWALL_ADDR" cs0 fw0
link_pair "$NSC" "$NSD" "$API_TO_DAEMON" "$DAEMON_ADDR" cs1 cd0
idle_link "$NSD"
write_crowdsec_config
cscli machines add --auto --force -f "$CS/etc/local_api_credentials.yaml" --url http://127.0.0.1:8080/ \
  >"$ROOT/machine.out" 2>&1 || die "cscli machines add failed: $(tail -3 "$ROOT/machine.out")"
FIREWALL_KEY=$(cscli bouncers add firewall -o raw) || die "cscli bouncers add failed"
DAEMON_KEY=$(cscli bouncers add dizidodurozava -o raw) || die "cscli bouncers add failed"
start_local_api

setting DizidoDUrozavaInterface dz0
setting DizidoDUrozavaIpSetEnabled 1
setting DizidoDUrozavaIpSetObject "$IPSET"
setting DizidoDUrozavaCrowdSecStream 1
setting DizidoDUrozavaCrowdSecURL "http://$API_TO_DAEMON:8080/"
setting DizidoDUrozavaCrowdSecKey "$DAEMON_KEY"
chmod 600 "$ROOT/etc/brimta-postfix/settings/Daemons/DizidoDUrozavaCrowdSecKey"
setting DizidoDUrozavaCrowdSecPoll "$POLL"

figure "load average at start" "$(loadavg)"
import_decisions "$FIRST" "$DECISIONS"
figure "decisions imported (cscli decisions import), seconds" "$DECISIONS in ${IMPORT_SECONDS}s"

# (a) Debian's firewall bouncer. In ipset mode it fills a set it expects to exist.
FIREWALL_SECONDS=""
if fetch_firewall_bouncer; then
  in_ns "$NSF" ipset create "$FIREWALL_SET" hash:net timeout 0 maxelem $((DECISIONS * 2)) ||
    die "cannot create $FIREWALL_SET"
  mkdir -p "$ROOT/firewall-bouncer"
  cat >"$ROOT/firewall-bouncer/config.yaml" <<EOF
mode: ipset
pid_dir: $ROOT/firewall-bouncer/
update_frequency: ${POLL}s
daemonize: false
log_mode: file
log_dir: $ROOT/firewall-bouncer/
log_level: info
log_compression: false
api_url: http://$API_TO_FIREWALL:8080/
api_key: $FIREWALL_KEY
insecure_skip_verify: false
disable_ipv6: true
deny_action: DROP
deny_log: false
supported_decisions_types:
  - ban
blacklists_ipv4: $FIREWALL_SET
blacklists_ipv6: crowdsec6-blacklists
ipset_type: nethash
iptables_chains: []
prometheus:
  enabled: false
EOF
  start=$(now)
  nsenter --net="/var/run/netns/$NSF" -- "$FIREWALL_BOUNCER" -c "$ROOT/firewall-bouncer/config.yaml" \
    >"$ROOT/firewall-bouncer/out" 2>&1 &
  firewall_pid=$!
  BACKGROUND+=("$firewall_pid")
  wait_entries "$NSF" "$FIREWALL_SET" "$DECISIONS" "$start"
  FIREWALL_SECONDS=$REACHED
  kill -TERM "$firewall_pid" 2>/dev/null || true
  wait "$firewall_pid" 2>/dev/null || true
  figure "(a) firewall bouncer: seconds from start until its set holds all" \
    "${REACHED:-not within ${WAIT}s ($ENTRIES of $DECISIONS)}"
else
  figure "(a) firewall bouncer: seconds from start until its set holds all" \
    "not available (crowdsec-firewall-bouncer could not be fetched)"
fi

# (b) the daemon in stream mode.
if has_stream; then
  start=$(now)
  launch_daemon "$NSD"
  wait_entries "$NSD" "$IPSET" "$DECISIONS" "$start"
  STREAM_SECONDS=$REACHED
  figure "(b) daemon: seconds from start until its set holds all (goal <= 3)" \
    "${REACHED:-not within ${WAIT}s ($ENTRIES of $DECISIONS)}"
  check "(b) daemon holds all within 3 s of its start" \
    "[ -n '$REACHED' ] && awk -v s='${REACHED:-0}' 'BEGIN {exit !(s <= 3)}'" "${REACHED:-never}"
  if [ -n "$FIREWALL_SECONDS" ] && [ -n "$STREAM_SECONDS" ]; then
    ratio=$(awk -v a="$FIREWALL_SECONDS" -v b="$STREAM_SECONDS" 'BEGIN {printf "%.1f", (b > 0 ? a / b : 0)}')
    figure "(b) firewall bouncer time / daemon time (goal >= 10)" "$ratio"
    check "(b) daemon at least 10x faster than the firewall bouncer" \
      "awk -v r=$ratio 'BEGIN {exit !(r >= 10)}'" "$ratio"
  fi

  start=$(now)
  cscli decisions delete --all >"$ROOT/delete.out" 2>&1 || die "cscli decisions delete failed: $(tail -3 "$ROOT/delete.out")"
  figure "(b) cscli decisions delete --all, seconds" "$(since "$start")"
  if [ -n "$STREAM_SECONDS" ]; then
    wait_entries "$NSD" "$IPSET" 0 "$start"
    figure "(b) daemon: seconds from the delete until its set is empty (goal <= poll ${POLL} + 3)" \
      "${REACHED:-not within ${WAIT}s ($ENTRIES left)}"
    check "(b) deletions gone within 3 s of the poll that reports them" \
      "[ -n '$REACHED' ] && awk -v s='${REACHED:-0}' -v p=$POLL 'BEGIN {exit !(s <= p + 3)}'" "${REACHED:-never}"
  else
    figure "(b) daemon: seconds from the delete until its set is empty" "not measured (the set never held all)"
  fi
  stop_daemon

  # The memory step: a fresh daemon, no active decision, then MEMORY_DECISIONS of them.
  start_daemon "$NSD"
  sleep $((POLL * 2 + 1))
  memory
  rss_before=$RSS_MB
  import_decisions "$MEMORY_FIRST" "$MEMORY_DECISIONS"
  figure "memory: decisions imported, seconds" "$MEMORY_DECISIONS in ${IMPORT_SECONDS}s"
  start=$(now)
  wait_entries "$NSD" "$IPSET" "$MEMORY_DECISIONS" "$start"
  figure "memory: seconds from the import until the set holds all" \
    "${REACHED:-not within ${WAIT}s ($ENTRIES of $MEMORY_DECISIONS)}"
  # Whatever the set reached, the daemon has had the decisions for a few polls.
  sleep $((POLL * 2 + 1))
  memory
  figure "memory: set entries with the decisions active" "$(set_entries "$NSD" "$IPSET") of $MEMORY_DECISIONS"
  growth=$(awk -v a="$rss_before" -v b="$RSS_MB" 'BEGIN {printf "%.1f", b - a}')
  figure "memory: RSS before / after / growth (MB) (goal <= 60 more)" "$rss_before / $RSS_MB / $growth"
  check "memory: at most 60 MB more with $MEMORY_DECISIONS decisions" \
    "awk -v g=$growth 'BEGIN {exit !(g <= 60)}'" "$growth MB"
  stop_daemon
else
  figure "(b) daemon: seconds from start until its set holds all (goal <= 3)" "not available"
  figure "(b) daemon: seconds from the delete until its set is empty" "not available"
  figure "memory: RSS before / after $MEMORY_DECISIONS decisions" "not available"
fi

# (c) The one-shot commands, each from an empty set (made by the first add when missing).
feed_decision() {
  python3 - "$1" "$2" "$3" <<'EOF'
import ipaddress, json, sys
first, count, action = int(ipaddress.IPv4Address(sys.argv[1])), int(sys.argv[2]), sys.argv[3]
for n in range(count):
    decision = {"duration": "3h59m59s", "id": n + 1, "origin": "cscli", "scenario": "bench-load", "scope": "Ip",
                "type": "ban", "value": str(ipaddress.IPv4Address(first + n))}
    if action:
        decision["action"] = action
        print(json.dumps(decision, separators=(",", ":")))
    else:
        print(decision["value"], json.dumps(decision, separators=(",", ":")))
EOF
}

feed_seconds=""
if has_bouncer_feed; then
  in_ns "$NSD" ipset flush "$IPSET" 2>/dev/null || true
  feed_decision "$FEED_FIRST" "$FEED_LINES" add >"$ROOT/feed.lines"
  start=$(now)
  feed_status=0
  DIZIDODUROZAVA_ROOT="$ROOT" nsenter --net="/var/run/netns/$NSD" -- "$BIN" bouncer-feed \
    <"$ROOT/feed.lines" >"$ROOT/feed.out" 2>&1 || feed_status=$?
  feed_seconds=$(since "$start")
  feed_entries=$(set_entries "$NSD" "$IPSET")
  figure "(c) bouncer-feed: $FEED_LINES lines, seconds until done (goal <= 2)" "$feed_seconds (status $feed_status)"
  figure "(c) bouncer-feed: set entries after" "$feed_entries of $FEED_LINES"
  check "(c) bouncer-feed done within 2 s with every line in the set" \
    "[ $feed_status -eq 0 ] && [ $feed_entries -ge $FEED_LINES ] && awk -v s=$feed_seconds 'BEGIN {exit !(s <= 2)}'" \
    "$feed_seconds s, status $feed_status, $feed_entries entries"
else
  figure "(c) bouncer-feed: $FEED_LINES lines, seconds until done (goal <= 2)" "not available"
fi

# The old path: one add process per decision, as crowdsec-custom-bouncer runs them.
in_ns "$NSD" ipset flush "$IPSET" 2>/dev/null || true
feed_decision "$ADD_FIRST" "$FEED_LINES" "" >"$ROOT/add.args"
start=$(now)
in_ns "$NSD" env DIZIDODUROZAVA_ROOT="$ROOT" BIN="$BIN" bash -c '
  failed=0
  while read -r address decision; do
    "$BIN" add "$address" 14399 bench-load "$decision" >/dev/null 2>&1 || failed=$((failed + 1))
  done
  echo "$failed"' <"$ROOT/add.args" >"$ROOT/add.failed"
add_seconds=$(since "$start")
figure "(c) old path: $FEED_LINES add processes, seconds" "$add_seconds ($(cat "$ROOT/add.failed") failed)"
figure "(c) old path: set entries after" "$(set_entries "$NSD" "$IPSET") of $FEED_LINES"
if [ -n "$feed_seconds" ]; then
  figure "(c) add processes time / bouncer-feed time" \
    "$(awk -v a="$add_seconds" -v b="$feed_seconds" 'BEGIN {printf "%.1f", (b > 0 ? a / b : 0)}')"
fi
figure "load average at end" "$(loadavg)"

print_table "CrowdSec ($DECISIONS decisions; poll ${POLL}s; memory step $MEMORY_DECISIONS; feed $FEED_LINES lines)"
exit "$FAILED"
