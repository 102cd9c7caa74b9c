#!/usr/bin/env bash
# Real DNS: new spoofed sources through the capture while the daemon's resolver is a stock
# Debian unbound in its namespace and one DNS blocklist zone, bl.realdns.test (listed
# answer 127.0.0.2, the daemon's only zone, set with -add-source), is served by Debian's
# rbldnsd (tests/fakes/real_dns.sh starts both). Reverse names are answered by unbound at
# once. Two runs, each with a fresh daemon and a fresh unbound (cold cache):
#   (a) rbldnsd beside unbound in the daemon's namespace;
#   (b) rbldnsd in a namespace of its own, DZ_REALDNS_DELAY ms (round trip) away from
#       unbound: the kernel here has no netem, so the link between them is a delay line
#       (delaylink) in a namespace between two veth pairs.
# Figures per run: listed sources found BAD (detections in the log), new sources decided
# per second (growth of the hot cache), unbound's own dropped questions and UDP receive
# buffer errors, the daemon's DNS requests, time-outs and shed sources.
#
# Environment: DZ_REALDNS_SOURCES (20000 new sources) at DZ_REALDNS_RATE (5000/s), of
# which DZ_REALDNS_LISTED (200) are listed, spread evenly; counted until all are decided
# or DZ_REALDNS_DRAIN (15) seconds after the last was sent; DZ_REALDNS_DELAY (20 ms);
# DZ_REALDNS_GOAL (decided per second the check asks for, 4/5 of the rate: 4000).
set -euo pipefail
source "$(dirname "$0")/common.sh"

SOURCES=${DZ_REALDNS_SOURCES:-20000}
RATE=${DZ_REALDNS_RATE:-5000}
LISTED=${DZ_REALDNS_LISTED:-200}
DRAIN=${DZ_REALDNS_DRAIN:-15}
DELAY=${DZ_REALDNS_DELAY:-20}
# Decided per second wanted: four fifths of the sending rate (4000 at full speed).
GOAL=${DZ_REALDNS_GOAL:-$((RATE > 0 ? RATE * 4 / 5 : 4000))}
ZONE=bl.realdns.test
KEY=load-$RANDOM$RANDOM
PORT=8089
RESOLVER=127.53.0.1
NEAR_ZONE=127.53.0.2
# The far zone's link: the daemon's end and rbldnsd's.
FAR_LOCAL=198.51.100.1
FAR_ZONE=198.51.100.2
REAL_DNS=$REPO/tests/fakes/real_dns.sh
NSD=dzload-rdnsd-$$
NSS=dzload-rdnss-$$
NSZ=dzload-rdnsz-$$
NSM=dzload-rdnsm-$$
SERVERS=""
LINK_PID=""

[ -f "$REAL_DNS" ] || die "no $REAL_DNS"
if ! command -v unbound >/dev/null || ! command -v rbldnsd >/dev/null; then die "unbound and rbldnsd are needed"; fi
if [ "$LISTED" -lt 1 ] || [ "$LISTED" -gt "$SOURCES" ]; then die "DZ_REALDNS_LISTED must be 1..DZ_REALDNS_SOURCES"; fi

print_figures_as_they_come 64

# Servers still up when the run ends are stopped before the namespaces go.
stop_servers() {
  [ -n "$SERVERS" ] || return 0
  in_ns "$NSD" bash "$REAL_DNS" stop "$SERVERS" >/dev/null 2>&1 || true
  SERVERS=""
}
stop_link() {
  [ -n "$LINK_PID" ] || return 0
  kill -TERM "$LINK_PID" 2>/dev/null || true
  wait "$LINK_PID" 2>/dev/null || true
  LINK_PID=""
}
trap 'stop_servers; stop_link; cleanup' EXIT

prepare_tools rawflood delaylink
new_root
echo "nameserver $RESOLVER" >"$ROOT/etc/resolv.conf"
capture_link "$NSD" "$NSS"

setting DizidoDUrozavaInterface vd0
setting DizidoDUrozavaEnableHTTP 1
setting DizidoDUrozavaHTTPInterface lo
setting DizidoDUrozavaHTTPPort "$PORT"
setting DizidoDUrozavaHTTPApi "$KEY"
# The zone table is exactly this one zone.
DIZIDODUROZAVA_ROOT="$ROOT" in_ns "$NSD" "$BIN" -add-source "rbl://$ZONE/127.0.0.2" >"$ROOT/zone.out" 2>&1 ||
  die "-add-source failed: $(tail -3 "$ROOT/zone.out")"
DIZIDODUROZAVA_ROOT="$ROOT" in_ns "$NSD" "$BIN" -list-sources >"$ROOT/sources.out" 2>/dev/null || true
# A small list outside the flooded range, so the full load has a file to report.
printf '# real dns\n100.127.0.0/20\n' | source_list 100

# The far zone: NSD's rd0 and NSZ's rz0, joined through NSM by delaylink at half the
# round trip each way.
far_link() {
  new_netns "$NSZ"
  new_netns "$NSM"
  ip -n "$NSD" link add rd0 type veth peer name rm0 netns "$NSM" || die "cannot create the veth pair"
  ip -n "$NSZ" link add rz0 type veth peer name rm1 netns "$NSM" || die "cannot create the veth pair"
  ip -n "$NSD" addr add "$FAR_LOCAL/24" dev rd0
  ip -n "$NSZ" addr add "$FAR_ZONE/24" dev rz0
  ip -n "$NSD" link set rd0 up
  ip -n "$NSZ" link set rz0 up
  ip -n "$NSM" link set rm0 up
  ip -n "$NSM" link set rm1 up
}

start_link() {
  start_until_ready LINK_PID delaylink "$ROOT/link.out" "$ROOT/link.err" \
    nsenter --net="/var/run/netns/$NSM" -- "$TOOLS/delaylink" rm0 rm1 $((DELAY * 500))
}

# The listed addresses of a run from FIRST: one every SOURCES/LISTED, on odd and even
# offsets alike (the flood sends TCP from even ones, UDP from odd ones).
listed_addresses() {
  python3 - "$1" "$SOURCES" "$LISTED" <<'EOF'
import ipaddress, sys
first, sources, listed = ipaddress.IPv4Address(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
step = sources // listed
for k in range(listed):
    print(first + k * step + (k % 2 if step > 1 else 0))
EOF
}

# Fresh unbound and rbldnsd (cold cache) for a run; ZONE_NETNS set puts rbldnsd there.
start_servers() {
  local zone_addr=$1 listed=$2
  SERVERS=$(mktemp -d "$ROOT/servers.XXXXXX")
  in_ns "$NSD" bash "$REAL_DNS" start "$SERVERS" "$RESOLVER" "$zone_addr" "$ZONE=$listed" \
    >"$SERVERS.start" 2>&1 || die "real_dns.sh start failed: $(tail -5 "$SERVERS.start")"
}

# unbound's figures into PREFIX_exceeded, PREFIX_overwritten, PREFIX_queries and
# PREFIX_rcvbuf_errors (empty when unbound did not tell).
server_stats() {
  local prefix=$1 key value
  for key in exceeded overwritten queries rcvbuf_errors; do printf -v "${prefix}_$key" '%s' ""; done
  while read -r key value; do
    [ -n "$key" ] && printf -v "${prefix}_${key}" '%s' "$value"
  done < <(in_ns "$NSD" bash "$REAL_DNS" stats "$SERVERS" 2>/dev/null || true)
}

# What a counter grew by during the run: the names of its value before and after.
grown() {
  local before=${!1} after=${!2}
  if [ -n "$before" ] && [ -n "$after" ]; then echo $((after - before)); else echo "?"; fi
}


rest_get() { in_ns "$NSD" curl -sf -m 2 -H "X-Auth-Token: $KEY" "http://127.0.0.1:$PORT$1"; }

# REST status: sets REST_DECIDED (hot-cache records: a check counts once its verdict is
# stored), REST_DNS and REST_SHED.
rest_status() {
  local status
  status=$(rest_get /) || die "REST status failed"
  read -r REST_DECIDED REST_DNS REST_SHED < <(python3 -c 'import json,sys; c = json.load(sys.stdin)["content"]
print(c["MemoryCacheRecords"], c["DNSRequests"], c.get("ShedIPs", 0))' <<<"$status")
}

# The daemon's DNS time-outs for the resolver, from /metrics.
dns_timeouts() {
  rest_get /metrics | awk -v r="resolver=\"$RESOLVER\"" \
    'index($0, "dizidodurozava_dns_timeouts_total{") == 1 && index($0, r) {n += $NF} END {print n + 0}'
}

# Addresses the daemon reported bad: main log, or standard error in debug mode.
detected() {
  local file=$ROOT/var/log/dizidodurozava.log
  [ "$LOAD_DEBUG" = 1 ] && file=$ROOT/daemon.err
  { grep -aoE 'Detected bad IP \[[0-9.]+\]' "$file" 2>/dev/null || true; } | tr -d '[]' | awk '{print $4}' | sort -u
}


# One run: SOURCES new sources from FIRST at RATE, the listed ones served from ZONE_ADDR.
decide_run() {
  local label=$1 first=$2 zone_addr=$3 listed=$ROOT/listed-$2 out start decided0 dns0 limit decided=0 elapsed
  listed_addresses "$first" | sort >"$listed"
  # Each daemon writes fresh logs: the waits and counts below see only its own lines.
  local log
  for log in "$ROOT"/var/log/*.log; do
    [ -f "$log" ] && mv "$log" "$log.before-$first"
  done
  start_servers "$zone_addr" "$listed"
  start_daemon "$NSD"
  wait_log "Listen REST API service on"
  wait_loaded 100
  server_stats UB0
  rest_status
  decided0=$REST_DECIDED
  dns0=$REST_DNS
  start=$(now)
  out=$(in_ns "$NSS" "$TOOLS/rawflood" vs0 "$MAC" 192.0.2.1 "$SOURCES" "$first" "$RATE") || die "rawflood failed"
  read_figures SEND <<<"$out"
  limit=$(awk -v s="$SEND_seconds" -v d="$DRAIN" 'BEGIN {print s + d}')
  while :; do
    rest_status
    decided=$((REST_DECIDED - decided0))
    elapsed=$(since "$start")
    [ "$decided" -ge "$SOURCES" ] && break
    awk -v e="$elapsed" -v l="$limit" 'BEGIN {exit !(e >= l)}' && break
    sleep 0.2
  done
  local timeouts down found others
  timeouts=$(dns_timeouts || echo "?")
  down=$(log_count "stopped answering")
  server_stats UB1
  stop_daemon
  stop_servers
  detected >"$ROOT/detected-$first"
  found=$(comm -12 "$listed" "$ROOT/detected-$first" | wc -l)
  others=$(comm -13 "$listed" "$ROOT/detected-$first" | wc -l)
  figure "$label: sources sent, seconds" "$SEND_sent in ${SEND_seconds}s ($SEND_rate/s)"
  figure "$label: listed found BAD (goal $LISTED of $LISTED)" "$found of $LISTED"
  figure "$label: decided (hot-cache records), seconds" "$decided in ${elapsed}s"
  figure "$label: new sources decided per second (goal >= $GOAL)" \
    "$(awk -v n="$decided" -v e="$elapsed" 'BEGIN {printf "%.1f", n / e}')"
  figure "$label: unbound exceeded / overwritten / queries" \
    "$(grown UB0_exceeded UB1_exceeded) / $(grown UB0_overwritten UB1_overwritten) / $(grown UB0_queries UB1_queries)"
  figure "$label: UDP receive buffer errors (daemon's namespace)" "$(grown UB0_rcvbuf_errors UB1_rcvbuf_errors)"
  figure "$label: daemon DNSRequests / time-outs / shed" "$((REST_DNS - dns0)) / $timeouts / $REST_SHED"
  figure "$label: resolver reported down (log lines)" "$down"
  figure "$label: bad sources outside the listed ones" "$others"
  check "$label: every listed source found" "[ $found -eq $LISTED ]" "$found of $LISTED"
  check "$label: no bad source outside the listed ones" "[ $others -eq 0 ]" "$others"
  check "$label: at least $GOAL new sources decided per second" \
    "awk -v n=$decided -v e=$elapsed -v g=$GOAL 'BEGIN {exit !(n / e >= g)}'" "$decided in ${elapsed}s"
}

figure "load average at start" "$(loadavg)"
ZONES=$(grep -o 'rbl://[^"]*' "$ROOT/sources.out" | paste -sd' ' || true)
figure "blocklist zones (-list-sources)" "${ZONES:-none}"
check "the zone table is the one zone" "[ '$ZONES' = 'rbl://$ZONE/127.0.0.2' ]" "${ZONES:-none}"
decide_run "(a) zone beside unbound" 100.64.0.0 "$NEAR_ZONE"
far_link
start_link
export ZONE_NETNS=$NSZ
decide_run "(b) zone ${DELAY} ms away" 100.72.0.0 "$FAR_ZONE"
stop_link
read_figures LINK <"$ROOT/link.out"
figure "(b) delay line frames to the zone / back / dropped" "${LINK_a_to_b:-?} / ${LINK_b_to_a:-?} / ${LINK_dropped:-?}"
figure "load average at end" "$(loadavg)"

print_table "Real DNS ($SOURCES new sources at $RATE/s, $LISTED listed in $ZONE; stock unbound, rbldnsd)"
exit "$FAILED"
