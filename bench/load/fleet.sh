#!/usr/bin/env bash
# Fleet: ten daemons on one CrowdSec local API (the real one, unpacked by
# scripts/install-deps.sh into build-cache/crowdsec, its database in a throw-away PostgreSQL
# reached through its socket directory), each daemon in a namespace of its own joined to
# the local API's by a bridge, each in stream mode (a bouncer key of its own, poll
# DZ_FLEET_POLL) with its kernel ipset on. Daemon 1 also pushes its detections as alerts,
# logged in as a machine made with cscli machines add, and lists DZ_FLEET_N new addresses
# in a source list; its capture link takes a flood of exactly those sources. Every set is
# polled every 100 ms. Figures:
#   - idle: CPU of the local API and of PostgreSQL (all its processes) per second while ten
#     streams poll;
#   - stream: N ban decisions imported with cscli; seconds from the import's start and end
#     until all ten sets hold every one; after cscli decisions delete --all, seconds until
#     all ten are empty;
#   - push: seconds from the flood's first and last packet until all ten sets hold every
#     address, and until the sets stopped filling (the same, unless some set never gets an
#     address); alerts daemon 1 sent (its metrics), its requests in the local API's access
#     log, and the alerts and decisions the local API stored (none lost, none twice); CPU
#     of the local API and of PostgreSQL until the sets stopped filling, in all and per
#     alert; daemon 1's CPU;
#   - what the local API and PostgreSQL logged as errors and warnings.
# Without the push in the executable (no -crowdsec-push-on) the push rows read "not
# available" and the stream rows stand alone.
#
# Environment: DZ_FLEET_N (1000), DZ_FLEET_RATE (flood packets per second, 1000),
# DZ_FLEET_POLL (the daemons' poll period, 1 s), DZ_FLEET_WAIT (longest wait for the sets
# after the import or the last packet, 120 s).
set -euo pipefail
source "$(dirname "$0")/common.sh"

N=${DZ_FLEET_N:-1000}
RATE=${DZ_FLEET_RATE:-1000}
POLL=${DZ_FLEET_POLL:-1}
WAIT=${DZ_FLEET_WAIT:-120}
MEMBERS=10
IPSET=dzfleet
# The flooded (and listed) sources, and the decisions of the stream step.
FLOOD_FIRST=100.64.0.0
STREAM_FIRST=100.80.0.0
PORT=8089
KEY=load-$RANDOM$RANDOM
MACHINE=dzfleet1
PASSWORD=$(head -c 24 /dev/urandom | base64 | tr -dc 'A-Za-z0-9')
# The local API's namespace (its bridge holds API_ADDR/24, member i member_addr i) and the
# flood's sender.
NSC=dzload-flapi-$$
NSS=dzload-flsend-$$
API_ADDR=198.18.0.1
PG_SOCK=""
MEMBER_NS=()
MEMBER_PID=()

require_crowdsec
print_figures_as_they_come 72

member_root() { printf '%s/member%s' "$RUN_ROOT" "$1"; }

has_push() {
  local help
  help=$(DIZIDODUROZAVA_ROOT="$ROOT" "$BIN" -help 2>&1 || true)
  grep -q -- '-crowdsec-push-on' <<<"$help"
}

secret() {
  setting "$1" "$2"
  chmod 600 "$ROOT/etc/brimta-postfix/settings/Daemons/$1"
}

# PostgreSQL for the local API: scripts/pg-test-server.sh's server under the run's root, with
# a database and role of crowdsec's own.
start_postgres() {
  PG_SOCK=$("$REPO/scripts/pg-test-server.sh" start "$RUN_ROOT") || die "PostgreSQL did not start"
  AT_EXIT+=(stop_postgres)
  psql -X -q -v ON_ERROR_STOP=1 -h "$PG_SOCK" -U postgres -d postgres \
    -c 'CREATE ROLE crowdsec LOGIN' -c 'CREATE DATABASE crowdsec OWNER crowdsec' >/dev/null ||
    die "cannot create crowdsec's database"
}
stop_postgres() { "$REPO/scripts/pg-test-server.sh" stop "$RUN_ROOT" >/dev/null 2>&1; }
pg_sql() { psql -X -qAt -F ' ' -h "$PG_SOCK" -U postgres -d crowdsec -c "$1"; }

# CPU seconds of every PostgreSQL process: the postmaster with the children it reaped, and
# those alive now.
postgres_cpu_seconds() {
  local postmaster child
  postmaster=$(head -1 "$RUN_ROOT/pg/data/postmaster.pid")
  {
    awk '{sub(/^.*\) /, ""); print $12 + $13 + $14 + $15}' "/proc/$postmaster/stat"
    for child in $(pgrep -P "$postmaster" || true); do
      awk '{sub(/^.*\) /, ""); print $12 + $13}' "/proc/$child/stat" 2>/dev/null || true
    done
  } | awk -v hz="$(getconf CLK_TCK)" '{t += $1} END {printf "%.2f", t / hz}'
}

member_addr() { printf '198.18.0.%d' $((10 + $1)); }

# Member $1's namespace on the local API's bridge: its end lapi0 holds member_addr.
join_bridge() {
  local ns=${MEMBER_NS[$1]}
  ip -n "$NSC" link add "m$1" type veth peer name lapi0 netns "$ns" || die "cannot create a veth pair"
  ip -n "$NSC" link set "m$1" master br0 up
  ip -n "$ns" addr add "$(member_addr "$1")/24" dev lapi0
  ip -n "$ns" link set lapi0 up
}

# Member $1's private root: stream mode with its own bouncer key and its ipset; member 1
# also captures the flood, lists its sources, serves its metrics and, when it can, pushes.
configure_member() {
  local i=$1 ROOT key
  ROOT=$(member_root "$i")
  root_layout
  key=$(cscli bouncers add "dizidodurozava$i" -o raw) || die "cscli bouncers add failed"
  setting DizidoDUrozavaIpSetEnabled 1
  setting DizidoDUrozavaIpSetObject "$IPSET"
  setting DizidoDUrozavaCrowdSecStream 1
  setting DizidoDUrozavaCrowdSecURL "http://$API_ADDR:8080/"
  secret DizidoDUrozavaCrowdSecKey "$key"
  setting DizidoDUrozavaCrowdSecPoll "$POLL"
  if [ "$i" -ne 1 ]; then
    setting DizidoDUrozavaInterface dz0
    return
  fi
  setting DizidoDUrozavaInterface vd0
  setting DizidoDUrozavaEnableHTTP 1
  setting DizidoDUrozavaHTTPInterface lo
  setting DizidoDUrozavaHTTPPort "$PORT"
  secret DizidoDUrozavaHTTPApi "$KEY"
  { echo '# fleet load'; cat "$RUN_ROOT/flood.addresses"; } | source_list 9
  if [ -n "$PUSH" ]; then
    setting DizidoDUrozavaCrowdSecPush 1
    setting DizidoDUrozavaCrowdSecMachine "$MACHINE"
    secret DizidoDUrozavaCrowdSecPassword "$PASSWORD"
  fi
}

start_member() {
  local ROOT DAEMON_PID
  ROOT=$(member_root "$1")
  launch_daemon "${MEMBER_NS[$1]}"
  MEMBER_PID[$1]=$DAEMON_PID
  DAEMON_PIDS+=("$DAEMON_PID")
}

# wait_log for member $1.
member_wait_log() {
  local ROOT DAEMON_PID=${MEMBER_PID[$1]}
  ROOT=$(member_root "$1")
  wait_log "$2" "${3:-30}"
}

# COUNT consecutive addresses from FIRST, one a line, into FILE.
addresses() {
  python3 - "$1" "$2" <<'EOF' >"$3"
import ipaddress, sys
first = int(ipaddress.IPv4Address(sys.argv[1]))
for n in range(int(sys.argv[2])):
    print(ipaddress.IPv4Address(first + n))
EOF
}

us_seconds() {
  local us=$1 sign=""
  [ "$us" -lt 0 ] && sign=- us=$((-us))
  printf '%s%d.%02d' "$sign" $((us / 1000000)) $((us % 1000000 / 10000))
}

# Polls every member's set every 100 ms until each holds $1 entries (or, with 0, none), at
# most until the time $3 (microseconds); times count from $2 (microseconds). Calls $4 (when
# given) after each round in which a set changed. Sets REACHED_US[i] (empty when it never
# did), ENTRIES_AT[i], SLOWEST_US (empty when one never did) and SETTLED_US (the last change).
wait_fleet() {
  local want=$1 from=$2 until=$3 progress=${4:-} i round seen rest pending before changed
  REACHED_US=() ENTRIES_AT=() SLOWEST_US="" SETTLED_US=""
  while :; do
    round=${EPOCHREALTIME/./}
    pending=0 changed=""
    for ((i = 1; i <= MEMBERS; i++)); do
      [ -n "${REACHED_US[$i]:-}" ] && continue
      before=${ENTRIES_AT[$i]:-}
      ENTRIES_AT[$i]=$(set_entries "${MEMBER_NS[$i]}" "$IPSET")
      seen=${EPOCHREALTIME/./}
      [ "${ENTRIES_AT[$i]}" != "$before" ] && changed=1 SETTLED_US=$((seen - from))
      if { [ "$want" -gt 0 ] && [ "${ENTRIES_AT[$i]}" -ge "$want" ]; } ||
        { [ "$want" -eq 0 ] && [ "${ENTRIES_AT[$i]}" -eq 0 ]; }; then
        REACHED_US[$i]=$((seen - from))
        [ -z "$SLOWEST_US" ] || [ "${REACHED_US[$i]}" -gt "$SLOWEST_US" ] && SLOWEST_US=${REACHED_US[$i]}
      else
        pending=$((pending + 1))
      fi
    done
    [ -n "$changed" ] && [ -n "$progress" ] && "$progress"
    [ "$pending" -eq 0 ] && return 0
    [ "${EPOCHREALTIME/./}" -ge "$until" ] && break
    for ((i = 1; i <= MEMBERS; i++)); do
      kill -0 "${MEMBER_PID[$i]}" 2>/dev/null || die "daemon $i ended"
    done
    rest=$((100000 - (${EPOCHREALTIME/./} - round)))
    [ "$rest" -gt 0 ] && sleep "$(printf '0.%06d' "$rest")"
  done
  SLOWEST_US=""
}

# One line for the figures: each member's time in seconds (or its entries when it never
# got there).
fleet_times() {
  local i out=()
  for ((i = 1; i <= MEMBERS; i++)); do
    if [ -n "${REACHED_US[$i]:-}" ]; then
      out+=("$(us_seconds "${REACHED_US[$i]}")")
    else
      out+=("(${ENTRIES_AT[$i]:-0})")
    fi
  done
  echo "${out[*]}"
}

# Addresses of FILE missing from the members' sets, and set entries not in FILE, over all
# ten: MISSING, EXTRA, and MISSING_WHERE ("member: first addresses" for each short one).
compare_sets() {
  local file=$1 i got lost
  MISSING=0 EXTRA=0 MISSING_WHERE=""
  sort "$file" >"$file.sorted"
  for ((i = 1; i <= MEMBERS; i++)); do
    got=$RUN_ROOT/set$i
    { nsenter --net="/var/run/netns/${MEMBER_NS[$i]}" -- ipset list "$IPSET" 2>/dev/null || true; } |
      awk 'members {print $1} /^Members:/ {members = 1}' | sort >"$got"
    comm -23 "$file.sorted" "$got" >"$got.missing"
    lost=$(wc -l <"$got.missing")
    MISSING=$((MISSING + lost))
    EXTRA=$((EXTRA + $(comm -13 "$file.sorted" "$got" | wc -l)))
    [ "$lost" -gt 0 ] && MISSING_WHERE+="${MISSING_WHERE:+; }$i: $(head -3 "$got.missing" | paste -sd ' ')"
  done
  return 0
}

api_cpu() { cpu_seconds "$LAPI_PID"; }
# CPU of the local API, PostgreSQL and daemon 1 when the sets last changed.
cpu_snapshot() {
  api_at=$(api_cpu) pg_at=$(postgres_cpu_seconds) daemon_at=$(cpu_seconds "${MEMBER_PID[1]}")
}
alert_metric() {
  local sum
  sum=$(metric_sum "dizidodurozava_crowdsec_$1" "" <"$ROOT/metrics")
  echo "${sum:-?}"
}
diff_of() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", b - a}'; }
per_alert_ms() { awk -v c="$1" -v n="$2" 'BEGIN {if (n > 0) printf "%.2f", c * 1000 / n; else print "-"}'; }

# Member 1's POST /v1/alerts in the local API's access log: requests, the seconds they took
# in all and the slowest.
alert_posts() {
  { grep -F "$(member_addr 1) - " "$CS/log/crowdsec_api.log" 2>/dev/null || true; } | awk '
    match($0, /POST \/v1\/alerts HTTP\/1\.1 [0-9]+ [0-9.]+(ms|µs|us|ns|s)/) {
      split(substr($0, RSTART, RLENGTH), part, " ")
      d = part[5] + 0
      if (part[5] ~ /ms$/) d /= 1e3; else if (part[5] ~ /(µs|us)$/) d /= 1e6; else if (part[5] ~ /ns$/) d /= 1e9
      n++; total += d; if (d > slowest) slowest = d
    }
    END {printf "%d / %.2f / %.2f", n, total, slowest}'
}

# Errors and warnings in a log: their counts and the most frequent message (numbers folded).
log_summary() {
  local file=$1 error=$2 warning=$3 errors warnings top
  errors=$(grep -c -- "$error" "$file" 2>/dev/null || true)
  warnings=$(grep -c -- "$warning" "$file" 2>/dev/null || true)
  top=$({ grep -h -e "$error" -e "$warning" "$file" 2>/dev/null || true; } |
    sed -e 's/^.*msg="\([^"]*\)".*$/\1/' -e 's/[0-9][0-9]*/N/g' | sort | uniq -c | sort -rn | head -1 |
    sed 's/^ *//' | cut -c1-110)
  echo "${errors:-0} / ${warnings:-0}${top:+; most: $top}"
}

prepare_tools rawflood
new_root
PUSH=""
has_push && PUSH=1
addresses "$FLOOD_FIRST" "$N" "$RUN_ROOT/flood.addresses"
addresses "$STREAM_FIRST" "$N" "$RUN_ROOT/stream.addresses"

new_netns "$NSC"
ip -n "$NSC" link add br0 type bridge || die "cannot create the bridge"
ip -n "$NSC" addr add "$API_ADDR/24" dev br0
ip -n "$NSC" link set br0 up
for ((i = 1; i <= MEMBERS; i++)); do
  MEMBER_NS[$i]=dzload-fl$i-$$
  if [ "$i" -eq 1 ]; then
    capture_link "${MEMBER_NS[1]}" "$NSS"
  else
    new_netns "${MEMBER_NS[$i]}"
    idle_link "${MEMBER_NS[$i]}"
  fi
  join_bridge "$i"
done

start_postgres
write_crowdsec_config "$PG_SOCK"
cscli machines add --auto --force -f "$CS/etc/local_api_credentials.yaml" --url http://127.0.0.1:8080/ \
  >"$ROOT/machine.out" 2>&1 || die "cscli machines add failed: $(tail -3 "$ROOT/machine.out")"
if [ -n "$PUSH" ]; then
  cscli machines add "$MACHINE" --password "$PASSWORD" --force -f "$ROOT/$MACHINE.yaml" \
    --url "http://$API_ADDR:8080/" >"$ROOT/machine.out" 2>&1 ||
    die "cscli machines add $MACHINE failed: $(tail -3 "$ROOT/machine.out")"
fi
for ((i = 1; i <= MEMBERS; i++)); do configure_member "$i"; done
start_local_api

figure "load average at start" "$(loadavg)"
start=$(now)
for ((i = 1; i <= MEMBERS; i++)); do start_member "$i"; done
for ((i = 1; i <= MEMBERS; i++)); do member_wait_log "$i" "PCAP Capture starting"; done
member_wait_log 1 "Listen REST API service on"
member_wait_log 1 "9 (" 60
figure "ten daemons started (capturing; daemon 1 with its list), seconds" "$(since "$start")"

# Idle: ten streams polling an empty local API.
sleep $((POLL * 2 + 1))
api_before=$(api_cpu) pg_before=$(postgres_cpu_seconds) idle_start=$(now)
sleep 5
idle_seconds=$(since "$idle_start")
figure "idle: local API / PostgreSQL CPU per second, ten streams" \
  "$(awk -v a="$(diff_of "$api_before" "$(api_cpu)")" -v p="$(diff_of "$pg_before" "$(postgres_cpu_seconds)")" \
    -v s="$idle_seconds" 'BEGIN {printf "%.3f / %.3f", a / s, p / s}')"

# Stream: decisions made with cscli reach every member.
api_before=$(api_cpu) pg_before=$(postgres_cpu_seconds)
import_decisions "$STREAM_FIRST" "$N"
import_end=${EPOCHREALTIME/./}
import_start=$((import_end - $(awk -v s="$IMPORT_SECONDS" 'BEGIN {printf "%d", s * 1000000}')))
figure "stream: $N decisions imported (cscli decisions import), seconds" "$IMPORT_SECONDS"
cpu_snapshot
wait_fleet "$N" "$import_start" $((import_end + WAIT * 1000000)) cpu_snapshot
api_used=$(diff_of "$api_before" "$api_at") pg_used=$(diff_of "$pg_before" "$pg_at")
if [ -n "$SLOWEST_US" ]; then
  figure "stream: seconds from the import's start / end until all ten hold all" \
    "$(us_seconds "$SLOWEST_US") / $(us_seconds $((SLOWEST_US - (import_end - import_start))))"
else
  figure "stream: seconds from the import's start / end until all ten hold all" "not within ${WAIT}s"
fi
figure "stream: each set, seconds from the import's start ((entries) if never)" "$(fleet_times)"
figure "stream: local API / PostgreSQL CPU from the import until the sets stopped filling (s)" "$api_used / $pg_used"
compare_sets "$RUN_ROOT/stream.addresses"
figure "stream: decisions missing from / entries extra in the ten sets" "$MISSING / $EXTRA${MISSING_WHERE:+ ($MISSING_WHERE)}"
check "stream: every set holds every decision, nothing else" "[ $MISSING -eq 0 ] && [ $EXTRA -eq 0 ]" \
  "$MISSING missing, $EXTRA extra"

delete_start=${EPOCHREALTIME/./}
cscli decisions delete --all >"$ROOT/delete.out" 2>&1 || die "cscli decisions delete failed: $(tail -3 "$ROOT/delete.out")"
wait_fleet 0 "$delete_start" $((${EPOCHREALTIME/./} + WAIT * 1000000))
if [ -n "$SLOWEST_US" ]; then
  figure "stream: seconds from cscli decisions delete --all until all ten are empty" "$(us_seconds "$SLOWEST_US")"
else
  figure "stream: seconds from cscli decisions delete --all until all ten are empty" \
    "not within ${WAIT}s ($(fleet_times))"
fi

# Push: daemon 1 detects the flood, the local API decides, every member enforces.
if [ -n "$PUSH" ]; then
  api_before=$(api_cpu) pg_before=$(postgres_cpu_seconds) daemon_before=$(cpu_seconds "${MEMBER_PID[1]}")
  flood_us=0
  [ "$RATE" -gt 0 ] && flood_us=$((N * 1000000 / RATE))
  first_packet=${EPOCHREALTIME/./}
  nsenter --net="/var/run/netns/$NSS" -- "$TOOLS/rawflood" vs0 "$MAC" 192.0.2.1 "$N" "$FLOOD_FIRST" "$RATE" >"$ROOT/flood.out" &
  flood_pid=$!
  BACKGROUND+=("$flood_pid")
  cpu_snapshot
  wait_fleet "$N" "$first_packet" $((first_packet + flood_us + WAIT * 1000000)) cpu_snapshot
  api_used=$(diff_of "$api_before" "$api_at") pg_used=$(diff_of "$pg_before" "$pg_at")
  daemon_used=$(diff_of "$daemon_before" "$daemon_at")
  wait "$flood_pid" || die "rawflood failed"
  read_figures SEND <"$ROOT/flood.out"
  figure "push: sources sent, seconds" "$SEND_sent in ${SEND_seconds}s ($SEND_rate/s)"
  last_packet_us=$(awk -v s="$SEND_seconds" 'BEGIN {printf "%d", s * 1000000}')
  if [ -n "$SLOWEST_US" ]; then
    figure "push: seconds from the first / last packet until all ten hold all" \
      "$(us_seconds "$SLOWEST_US") / $(us_seconds $((SLOWEST_US - last_packet_us)))"
  else
    figure "push: seconds from the first / last packet until all ten hold all" "not within ${WAIT}s"
  fi
  figure "push: seconds from the first / last packet until the sets stopped filling" \
    "$(us_seconds "$SETTLED_US") / $(us_seconds $((SETTLED_US - last_packet_us)))"
  figure "push: each set, seconds from the first packet ((entries) if never)" "$(fleet_times)"

  # A repeat or a late alert has a few polls to show.
  sleep $((POLL * 2 + 1))
  nsenter --net="/var/run/netns/${MEMBER_NS[1]}" -- curl -sf -m 5 -H "X-Auth-Token: $KEY" \
    "http://127.0.0.1:$PORT/metrics" >"$ROOT/metrics" || die "metrics failed"
  figure "push: daemon 1 alerts queued / sent / failed / dropped" \
    "$(alert_metric alerts_queued_total) / $(alert_metric alerts_sent_total) / $(alert_metric alerts_failed_total) / $(alert_metric alerts_dropped_total)"
  figure "push: daemon 1 login errors / push errors" \
    "$(alert_metric login_errors_total) / $(alert_metric push_errors_total)"
  figure "push: daemon 1's POST /v1/alerts: requests / seconds in all / slowest" "$(alert_posts)"
  read -r alerts alerted twice <<<"$(pg_sql "SELECT count(*), count(DISTINCT source_value),
    (SELECT count(*) FROM (SELECT 1 FROM alerts WHERE scenario LIKE 'dizidodurozava/%'
     GROUP BY source_value HAVING count(*) > 1) AS repeated)
    FROM alerts WHERE scenario LIKE 'dizidodurozava/%'")"
  read -r decisions decided <<<"$(pg_sql "SELECT count(*), count(DISTINCT d.value) FROM decisions d
    JOIN alerts a ON d.alert_decisions = a.id WHERE a.scenario LIKE 'dizidodurozava/%'")"
  alerts=${alerts:-0} alerted=${alerted:-0} twice=${twice:-0} decisions=${decisions:-0} decided=${decided:-0}
  figure "push: local API alerts / addresses alerted / alerted twice or more" "$alerts / $alerted / $twice"
  figure "push: local API decisions / addresses decided" "$decisions / $decided"
  compare_sets "$RUN_ROOT/flood.addresses"
  figure "push: addresses missing from / entries extra in the ten sets" \
    "$MISSING / $EXTRA${MISSING_WHERE:+ ($MISSING_WHERE)}"
  check "push: none lost on the way in (every address alerted and decided)" \
    "[ $alerted -eq $N ] && [ $decided -eq $N ]" "$alerted alerted, $decided decided"
  check "push: none lost on the way out (every set holds every address, nothing else)" \
    "[ $MISSING -eq 0 ] && [ $EXTRA -eq 0 ]" "$MISSING missing, $EXTRA extra"
  check "push: none twice (one alert and one decision per address)" \
    "[ $twice -eq 0 ] && [ $alerts -eq $alerted ] && [ $decisions -eq $decided ]" \
    "$twice alerted twice, $alerts alerts, $decisions decisions"
  figure "push: local API CPU until the sets stopped filling (s), per alert (ms)" \
    "$api_used, $(per_alert_ms "$api_used" "$alerts")"
  figure "push: PostgreSQL CPU until the sets stopped filling (s), per alert (ms)" \
    "$pg_used, $(per_alert_ms "$pg_used" "$alerts")"
  figure "push: daemon 1 CPU until the sets stopped filling (s)" "$daemon_used"
else
  figure "push: seconds from the first / last packet until all ten hold all" \
    "not available (the executable has no -crowdsec-push-on)"
fi

figure "local API log: errors / warnings" "$(log_summary "$CS/log/crowdsec.log" 'level=error' 'level=warning')"
figure "PostgreSQL log: errors / warnings" "$(log_summary "$RUN_ROOT/pg/server.log" 'ERROR:' 'WARNING:')"
gone=()
for ((i = 1; i <= MEMBERS; i++)); do kill -0 "${MEMBER_PID[$i]}" 2>/dev/null || gone+=("$i"); done
check "all ten daemons alive" "[ ${#gone[@]} -eq 0 ]" "ended: ${gone[*]}"
figure "load average at end" "$(loadavg)"

print_table "Fleet ($MEMBERS daemons on one local API with PostgreSQL; $N sources at $RATE/s; poll ${POLL}s)"
exit "$FAILED"
