#!/usr/bin/env bash
# Busy link: the daemon as set up by -quick-defaults (white domains, download sources that
# stay unreachable here, and the two DNS blocklist zones) plus one small source list,
# capturing on a veth pair, with a resolver of ours in its namespace (slowdns on
# 127.53.0.1:53, named by the private root's resolv.conf) that answers NXDOMAIN late or
# never. Figures:
#   (a) new sources decided per second with a resolver answering after DZ_BUSY_DNS_DELAY ms;
#   (b) the same with a silent resolver (each question waits for the DNS time-out);
#   (c) packets/s from already-decided, listed sources that the daemon reads with at most
#       0.1% lost, while a FortiGate that accepts connections and never answers is the
#       enabled firewall, against a bare libpcap reader on the same link (block ring, and
#       immediate mode for comparison).
# Each of (a), (b) and (c) runs a fresh daemon on the same private root.
#
# Environment: DZ_BUSY_SOURCES (2000 new sources) at DZ_BUSY_RATE (500/s) for (a) and (b),
# counted until all are decided or DZ_BUSY_DRAIN (10) seconds after the last was sent;
# DZ_BUSY_DNS_DELAY (20 ms); DZ_BUSY_DECIDED (500 listed sources decided before (c), waited
# for at most DZ_BUSY_DECIDE_WAIT seconds, 15);
# DZ_BUSY_REPEAT_RATES ("100000 200000 0": frames/s of (c), 0 = full speed) for
# DZ_BUSY_REPEAT_SECONDS (5) each (DZ_BUSY_FULL_COUNT frames, 1000000, at full speed).
set -euo pipefail
source "$(dirname "$0")/common.sh"

SOURCES=${DZ_BUSY_SOURCES:-2000}
RATE=${DZ_BUSY_RATE:-500}
DRAIN=${DZ_BUSY_DRAIN:-10}
DNS_DELAY=${DZ_BUSY_DNS_DELAY:-20}
DECIDED=${DZ_BUSY_DECIDED:-500}
DECIDE_WAIT=${DZ_BUSY_DECIDE_WAIT:-15}
REPEAT_RATES=${DZ_BUSY_REPEAT_RATES:-100000 200000 0}
REPEAT_SECONDS=${DZ_BUSY_REPEAT_SECONDS:-5}
FULL_COUNT=${DZ_BUSY_FULL_COUNT:-1000000}
KEY=load-$RANDOM$RANDOM
PORT=8089
RESOLVER=127.53.0.1
FORTI_PORT=8443
NSD=dzload-busyd-$$
NSS=dzload-busys-$$
DNS_PID=""
# Background helpers in the daemon's namespace run through nsenter, which execs them (ip
# netns exec forks): $! is then the helper itself, for signals.
IN_NSD=()

print_figures_as_they_come 72

prepare_tools rawflood pcapcount slowdns
new_root
echo "nameserver $RESOLVER" >"$ROOT/etc/resolv.conf"
capture_link "$NSD" "$NSS"
IN_NSD=(nsenter --net="/var/run/netns/$NSD" --)

setting DizidoDUrozavaInterface vd0
setting DizidoDUrozavaEnableHTTP 1
setting DizidoDUrozavaHTTPInterface lo
setting DizidoDUrozavaHTTPPort "$PORT"
setting DizidoDUrozavaHTTPApi "$KEY"
DIZIDODUROZAVA_ROOT="$ROOT" in_ns "$NSD" "$BIN" -quick-defaults >"$ROOT/quick.out" 2>&1 ||
  die "-quick-defaults failed: $(tail -3 "$ROOT/quick.out")"
# The sources of (c); those of (a) and (b) are outside it.
printf '# busy link\n100.127.0.0/20\n' | source_list 100

# The resolver fake in the daemon's namespace: DELAY_MS or "silent".
start_resolver() {
  start_until_ready DNS_PID slowdns "$ROOT/dns.out" "$ROOT/dns.err" \
    "${IN_NSD[@]}" "$TOOLS/slowdns" "$RESOLVER" 53 "$1"
}

# Stops the resolver fake; sets DNS_questions and DNS_answered.
stop_resolver() {
  kill -TERM "$DNS_PID" 2>/dev/null || true
  wait "$DNS_PID" 2>/dev/null || true
  read_figures DNS <"$ROOT/dns.out"
}


start_ready_daemon() {
  start_daemon "$NSD"
  wait_log "Listen REST API service on"
  wait_loaded 100
}

# REST status: sets REST_DECIDED (hot-cache records: a check counts once its verdict is
# stored) and REST_SHED.
rest_decided() {
  local status
  status=$(in_ns "$NSD" curl -sf -m 2 -H "X-Auth-Token: $KEY" "http://127.0.0.1:$PORT/") || die "REST status failed"
  read -r REST_DECIDED REST_SHED < <(python3 -c 'import json,sys; c = json.load(sys.stdin)["content"]
print(c["MemoryCacheRecords"], c.get("ShedIPs", 0))' <<<"$status")
}

# The shared statistics reader stops the run on a counter missing from the log: here a
# missing counter reads 0 and shows in the figures instead.
counters() {
  statistics || true
  STAT_PACKETS=${STAT_PACKETS:-0}
  STAT_BAD=${STAT_BAD:-0}
}


# (a) and (b): SOURCES new sources from FIRST at RATE; decided = growth of the hot cache
# until all are decided or DRAIN seconds after the last was sent.
decide_run() {
  local label=$1 first=$2 dns=$3 out start scanned0 limit decided=0 elapsed
  start_resolver "$dns"
  start_ready_daemon
  rest_decided
  scanned0=$REST_DECIDED
  start=$(now)
  out=$(in_ns "$NSS" "$TOOLS/rawflood" vs0 "$MAC" 192.0.2.1 "$SOURCES" "$first" "$RATE") || die "rawflood failed"
  read_figures SEND <<<"$out"
  limit=$(awk -v s="$SEND_seconds" -v d="$DRAIN" 'BEGIN {print s + d}')
  while :; do
    rest_decided
    decided=$((REST_DECIDED - scanned0))
    elapsed=$(since "$start")
    [ "$decided" -ge "$SOURCES" ] && break
    awk -v e="$elapsed" -v l="$limit" 'BEGIN {exit !(e >= l)}' && break
    sleep 0.2
  done
  stop_daemon
  stop_resolver
  figure "$label: sources sent, seconds" "$SEND_sent in ${SEND_seconds}s ($SEND_rate/s)"
  figure "$label: decided (hot-cache records), seconds" "$decided in ${elapsed}s"
  figure "$label: shed by the full check queue" "$REST_SHED"
  figure "$label: decided per second" "$(awk -v n="$decided" -v e="$elapsed" 'BEGIN {printf "%.1f", n / e}')"
  figure "$label: DNS questions asked / answered" "$DNS_questions / $DNS_answered"
}

# Frames of (c) for a rate: REPEAT_SECONDS worth, or FULL_COUNT at full speed.
frames_for() { if [ "$1" = 0 ]; then echo "$FULL_COUNT"; else echo $(($1 * REPEAT_SECONDS)); fi; }

# Repeat flood of the DECIDED listed sources; sets SEND_*.
repeat_flood() {
  local out
  out=$(in_ns "$NSS" "$TOOLS/rawflood" vs0 "$MAC" 192.0.2.1 "$(frames_for "$1")" 100.127.0.0 "$1" "$DECIDED") ||
    die "rawflood failed"
  read_figures SEND <<<"$out"
}

loss_percent() { awk -v s="$1" -v r="$2" 'BEGIN {printf "%.3f", s ? (s - r) * 100 / s : 0}'; }
within_loss() { awk -v s="$1" -v r="$2" 'BEGIN {exit !(s - r <= s / 1000)}'; }

# (c) with the daemon: one line per rate.
daemon_repeat_run() {
  local rate before lost
  setting DizidoDUrozavaFortigateAPI 1
  setting DizidoDUrozavaFortigateAddr "127.0.0.1:$FORTI_PORT"
  setting DizidoDUrozavaFortigateUser busylink-token
  setting DizidoDUrozavaFortigateIPset dzgroup
  # A FortiGate that takes every connection and never says a word.
  "${IN_NSD[@]}" python3 -c '
import socket, sys
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1])))
s.listen(4096)
held = []
while True:
    held.append(s.accept()[0])
    open(sys.argv[2], "w").write(str(len(held)))
' "$FORTI_PORT" "$ROOT/forti.accepted" &
  BACKGROUND+=("$!")
  start_resolver "$DNS_DELAY"
  start_ready_daemon
  rest_decided
  local scanned0=$REST_DECIDED
  in_ns "$NSS" "$TOOLS/rawflood" vs0 "$MAC" 192.0.2.1 "$DECIDED" 100.127.0.0 "$RATE" >/dev/null || die "rawflood failed"
  local start
  start=$(now)
  while awk -v e="$(since "$start")" -v l="$DECIDE_WAIT" 'BEGIN {exit !(e < l)}'; do
    rest_decided
    [ $((REST_DECIDED - scanned0)) -ge "$DECIDED" ] && break
    sleep 0.2
  done
  counters
  figure "(c) listed sources decided first / bad found" "$((REST_DECIDED - scanned0)) of $DECIDED / $STAT_BAD"
  for rate in $REPEAT_RATES; do
    counters
    before=$STAT_PACKETS
    repeat_flood "$rate"
    settle STAT_PACKETS 10 || true
    STAT_PACKETS=${STAT_PACKETS:-0}
    lost=$((SEND_sent - (STAT_PACKETS - before)))
    figure "(c) daemon at ${SEND_rate}/s: sent / read / lost %" \
      "$SEND_sent / $((STAT_PACKETS - before)) / $(loss_percent "$SEND_sent" $((STAT_PACKETS - before)))"
    if within_loss "$SEND_sent" $((STAT_PACKETS - before)); then DAEMON_BEST=$SEND_rate; fi
  done
  # 0 here means the packet counts above were never read (taken as 0).
  figure "(c) statistics lines with the captured-packet count" "$(log_count "captured packets: ")"
  figure "(c) FortiGate connections held unanswered" "$(cat "$ROOT/forti.accepted" 2>/dev/null || echo 0)"
  check "daemon alive after (c)" "kill -0 $DAEMON_PID" "daemon ended"
  stop_daemon
  stop_resolver
}

# (c) with the bare reader in MODE: one line per rate; sets BARE_BEST.
bare_repeat_run() {
  local mode=$1 rate
  BARE_BEST=0
  for rate in $REPEAT_RATES; do
    "${IN_NSD[@]}" "$TOOLS/pcapcount" vd0 300 "$mode" 32 5 >"$ROOT/bare.out" 2>"$ROOT/bare.err" &
    local reader=$! i
    for ((i = 0; i < 50; i++)); do
      grep -q ready "$ROOT/bare.err" 2>/dev/null && break
      sleep 0.1
    done
    repeat_flood "$rate"
    # What the ring still holds is read within the block time-out.
    sleep 0.5
    kill -TERM "$reader"
    wait "$reader" || die "pcapcount failed: $(cat "$ROOT/bare.err")"
    read_figures BARE <"$ROOT/bare.out"
    figure "(c) bare $mode reader at ${SEND_rate}/s: sent / read / lost %" \
      "$SEND_sent / $BARE_packets / $(loss_percent "$SEND_sent" "$BARE_packets")"
    figure "(c) bare $mode reader at ${SEND_rate}/s: CPU us/packet, drops" \
      "$BARE_cpu_us_per_packet, $BARE_ps_drop"
    if within_loss "$SEND_sent" "$BARE_packets"; then BARE_BEST=$SEND_rate; fi
  done
}

figure "load average at start" "$(loadavg)"
figure "blocklist zones (-quick-defaults)" "$(grep -c 'Adding Source list rbl://' "$ROOT/quick.out")"
decide_run "(a) ${DNS_DELAY} ms resolver" 100.66.0.0 "$DNS_DELAY"
decide_run "(b) silent resolver" 100.67.0.0 silent
DAEMON_BEST=0
daemon_repeat_run
bare_repeat_run block
figure "(c) highest rate read with <= 0.1% lost: daemon / bare block reader" "$DAEMON_BEST / $BARE_BEST"
bare_repeat_run immediate
figure "(c) highest rate read with <= 0.1% lost: bare immediate reader" "$BARE_BEST"
figure "load average at end" "$(loadavg)"

print_table "Busy link ($SOURCES new sources at $RATE/s; repeat floods at $REPEAT_RATES, 0 = full speed)"
exit "$FAILED"
