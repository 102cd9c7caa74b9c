#!/usr/bin/env bash
# Leak soak: the daemon as -quick-defaults sets it up plus one source list, capturing on a
# veth pair, taking syslog and REST requests, with a resolver of ours (slowdns on
# 127.53.0.1, answering NXDOMAIN after DZ_SOAK_DNS_DELAY ms), under a steady mixed load for
# DZ_SOAK_MINUTES (or the first argument; 32) minutes:
#   - DZ_SOAK_NEW_RATE (200) frames/s, each from a new spoofed source (about 5% listed),
#     and DZ_SOAK_REPEAT_RATE (1000) frames/s from 1000 known sources (64 listed);
#   - DZ_SOAK_SYSLOG_RATE (200) datagrams/s of udpflood's mix (FortiGate lines with new
#     and repeated sources, KATA events, some naming listed addresses, garbage);
#   - DZ_SOAK_REST_RATE (20) requests/s of restmix.py ("/scan/<ip>" listed and unlisted,
#     with and without the key, "/" status), each on a new connection;
#   - HUP every 30 s (at 15 s past the samples) and USR1 every 60 s.
# Every 30 s it samples the daemon's VmRSS, open files, threads and its REST status into
# samples.csv in DZ_SOAK_OUT (default /tmp/dzsoak-<time>, kept); at the end it prints the
# first and last samples, the least-squares slope per hour of each figure over the samples
# after the warm-up (10 minutes, at most a third of the run) and the daemon's own counts.
# The daemon logs to its files as a service does unless DZ_LOAD_DEBUG=1.
set -euo pipefail
DZ_LOAD_DEBUG=${DZ_LOAD_DEBUG:-0}
source "$(dirname "$0")/common.sh"

MINUTES=${1:-${DZ_SOAK_MINUTES:-32}}
DURATION=$(awk -v m="$MINUTES" 'BEGIN {printf "%d", m * 60}')
[ "$DURATION" -ge 60 ] || die "a soak lasts at least one minute (asked: $MINUTES)"
NEW_RATE=${DZ_SOAK_NEW_RATE:-200}
REPEAT_RATE=${DZ_SOAK_REPEAT_RATE:-1000}
SYSLOG_RATE=${DZ_SOAK_SYSLOG_RATE:-200}
REST_RATE=${DZ_SOAK_REST_RATE:-20}
DNS_DELAY=${DZ_SOAK_DNS_DELAY:-2}
OUT=${DZ_SOAK_OUT:-/tmp/dzsoak-$(date +%Y%m%d-%H%M%S)}
SAMPLE_EVERY=30
HUP_EVERY=30
USR1_EVERY=60
WARMUP=$((DURATION / 3 < 600 ? DURATION / 3 : 600))
KEY=load-$RANDOM$RANDOM$RANDOM
PORT=8089
SYSLOG_PORT=5514
RESOLVER=127.53.0.1
URL=http://192.0.2.1:$PORT
NSD=dzload-soakd-$$
NSS=dzload-soaks-$$
# Helpers in the namespaces through nsenter, which execs them: $! is the helper, for signals.
IN_NSD=(nsenter --net="/var/run/netns/$NSD" --)
IN_NSS=(nsenter --net="/var/run/netns/$NSS" --)

mkdir -p "$OUT" || die "cannot create $OUT"
prepare_tools rawflood udpflood slowdns
new_root
echo "nameserver $RESOLVER" >"$ROOT/etc/resolv.conf"
capture_link "$NSD" "$NSS"

setting DizidoDUrozavaInterface vd0
setting DizidoDUrozavaEnableHTTP 1
setting DizidoDUrozavaHTTPInterface vd0
setting DizidoDUrozavaHTTPPort "$PORT"
setting DizidoDUrozavaHTTPApi "$KEY"
chmod 600 "$ROOT/etc/brimta-postfix/settings/Daemons/DizidoDUrozavaHTTPApi"
setting DizidoDUrozavaSyslogEnabled 1
setting DizidoDUrozavaSyslogUDPPort "$SYSLOG_PORT"
setting DizidoDUrozavaFortigateEnable 1
setting DizidoDUrozavaFortigateMethod src
DIZIDODUROZAVA_ROOT="$ROOT" in_ns "$NSD" "$BIN" -quick-defaults >"$ROOT/quick.out" 2>&1 ||
  die "-quick-defaults failed: $(tail -3 "$ROOT/quick.out")"

# Listed: a 5% sample of 100.64.0.0/11 (the new sources of the capture from 100.64.0.0 and
# of the FortiGate lines from 100.80.0.0), the first 64 repeated capture sources
# (100.100.0.0), a fifth of the KATA addresses and the REST scans' 198.51.100.0/24. The
# REST scans' unlisted addresses are 203.0.113.0/24.
python3 - "$ROOT/home/brimta/sniffer/sources/100" <<'EOF'
import ipaddress, random, sys
random.seed(32)
base = int(ipaddress.IPv4Address("100.64.0.0"))
with open(sys.argv[1], "w") as out:
    out.write("# soak\n198.51.100.0/24\n100.100.0.0/26\n100.114.0.0/22\n")
    for n in sorted(random.sample(range(1 << 21), (1 << 21) // 20)):
        out.write(f"{ipaddress.IPv4Address(base + n)}\n")
EOF

"${IN_NSD[@]}" "$TOOLS/slowdns" "$RESOLVER" 53 "$DNS_DELAY" >"$OUT/dns.out" 2>"$ROOT/dns.err" &
DNS_PID=$!
BACKGROUND+=("$DNS_PID")
for ((i = 0; i < 50; i++)); do
  grep -q ready "$ROOT/dns.err" 2>/dev/null && break
  sleep 0.1
done
grep -q ready "$ROOT/dns.err" || die "slowdns did not start: $(cat "$ROOT/dns.err")"

start_daemon "$NSD"
wait_log "Listen REST API service on"
wait_log "Syslog server started. Listening on"
wait_loaded 100

# REST status: sets REST_HOT (hot-cache records), REST_SCANNED, REST_DNS, REST_HEAP
# (MemoryUsage) and REST_SHED; empty when the daemon did not answer.
rest_status() {
  local json
  REST_HOT="" REST_SCANNED="" REST_DNS="" REST_HEAP="" REST_SHED=""
  json=$(in_ns "$NSD" curl -sf -m 5 -H "X-Auth-Token: $KEY" "$URL/") || return 0
  read -r REST_HOT REST_SCANNED REST_DNS REST_HEAP REST_SHED < <(python3 -c 'import json,sys
c = json.load(sys.stdin)["content"]
print(c["MemoryCacheRecords"], c["ScannedIPs"], c["DNSRequests"], c["MemoryUsage"], c.get("ShedIPs", 0))' <<<"$json")
}

ALIVE=yes
DIED_AT=""
# One row of samples.csv at second $1; a daemon gone (or a zombie: no VmRSS) ends the run.
sample() {
  process_figures
  if [ -z "$PROC_RSS_KB" ]; then
    ALIVE=no
    DIED_AT=$1
    return 0
  fi
  rest_status
  echo "$1,$PROC_RSS_KB,$PROC_FDS,$PROC_THREADS,$REST_HEAP,$REST_HOT,$REST_SCANNED,$REST_DNS" >>"$OUT/samples.csv"
}

HUPS=0
USR1_SENT=0
USR1_ANSWERED=0
# USR1 through the shared statistics reader; counts whether the daemon wrote its lines.
usr1() {
  local before
  before=$(log_count "Received USR1 signal.")
  USR1_SENT=$((USR1_SENT + 1))
  statistics
  [ "$(log_count "Received USR1 signal.")" -gt "$before" ] && USR1_ANSWERED=$((USR1_ANSWERED + 1))
  return 0
}

sleep_until() { sleep "$(awk -v t="$1" -v now="$(date +%s.%N)" 'BEGIN {d = t - now; print (d > 0 ? d : 0)}')"; }

echo "seconds,rss_kb,open_files,threads,rest_memory_usage,hot_cache_records,scanned,dns_requests" >"$OUT/samples.csv"
figure "load average at start" "$(loadavg)"
figure "output folder" "$OUT"
sample 0
start=$(date +%s.%N)

# The load: each tool sends its rate for the whole run and then ends.
"${IN_NSS[@]}" "$TOOLS/rawflood" vs0 "$MAC" 192.0.2.1 $((NEW_RATE * DURATION)) 100.64.0.0 "$NEW_RATE" \
  >"$OUT/new.out" 2>&1 &
BACKGROUND+=("$!")
"${IN_NSS[@]}" "$TOOLS/rawflood" vs0 "$MAC" 192.0.2.1 $((REPEAT_RATE * DURATION)) 100.100.0.0 "$REPEAT_RATE" 1000 \
  >"$OUT/repeat.out" 2>&1 &
BACKGROUND+=("$!")
# Index 0x100000 of udpflood's 100.64.0.0/10: new FortiGate sources from 100.80.0.0.
"${IN_NSD[@]}" "$TOOLS/udpflood" 127.0.0.1 "$SYSLOG_PORT" $((SYSLOG_RATE * DURATION)) "$SYSLOG_RATE" $((0x100000)) \
  >"$OUT/syslog.out" 2>&1 &
BACKGROUND+=("$!")
"${IN_NSD[@]}" python3 "$LOAD_DIR/restmix.py" "$URL" "$KEY" "$DURATION" "$REST_RATE" 198.51.100 203.0.113 \
  >"$OUT/rest.out" 2>&1 &
BACKGROUND+=("$!")
LOAD_PIDS=("${BACKGROUND[@]:1}")

for ((t = 1; t <= DURATION; t++)); do
  sleep_until "$(awk -v s="$start" -v t="$t" 'BEGIN {printf "%.3f", s + t}')"
  if ! kill -0 "$DAEMON_PID" 2>/dev/null; then
    ALIVE=no DIED_AT=$t
    break
  fi
  if ((t % SAMPLE_EVERY == 0)); then
    sample "$t"
    [ "$ALIVE" = yes ] || break
  fi
  if ((t % HUP_EVERY == HUP_EVERY / 2)); then
    kill -HUP "$DAEMON_PID" 2>/dev/null && HUPS=$((HUPS + 1))
  fi
  if ((t % USR1_EVERY == USR1_EVERY - 10)); then usr1; fi
done

# A daemon gone ends the load too; its tools would run on to the planned end.
if [ "$ALIVE" = no ]; then kill "${LOAD_PIDS[@]}" 2>/dev/null || true; fi
load_failed=0
for pid in "${LOAD_PIDS[@]}"; do wait "$pid" || load_failed=$((load_failed + 1)); done
[ "$ALIVE" = yes ] && ! kill -0 "$DAEMON_PID" 2>/dev/null && ALIVE=no DIED_AT=end
kill -TERM "$DNS_PID" 2>/dev/null || true
wait "$DNS_PID" 2>/dev/null || true

# The daemon's own counts once the load has ended and its queues drained.
if [ "$ALIVE" = yes ]; then
  settle STAT_PACKETS 30
  rest_status
  memory
fi
read_figures NEW <"$OUT/new.out"
read_figures REPEAT <"$OUT/repeat.out"
read_figures SYSLOG <"$OUT/syslog.out"
read_figures REST <"$OUT/rest.out"
read_figures DNS <"$OUT/dns.out"

# Least-squares slope per hour of column $1 of the samples from the warm-up on, over $2.
slope() {
  awk -F, -v col="$1" -v from="$WARMUP" -v scale="$2" 'NR > 1 && $1 >= from && $col != "" {
      n++; x = $1 / 3600; y = $col / scale; sx += x; sy += y; sxx += x * x; sxy += x * y }
    END { d = n * sxx - sx * sx; if (n < 2 || d == 0) { print "n/a"; exit }
      v = (n * sxy - sx * sy) / d; printf "%+.2f\n", (v > -0.005 && v < 0.005) ? 0 : v }' \
    "$OUT/samples.csv"
}
samples=$(($(wc -l <"$OUT/samples.csv") - 1))
after=$(awk -F, -v from="$WARMUP" 'NR > 1 && $1 >= from' "$OUT/samples.csv" | wc -l)
row() { awk -F, -v r="$1" 'NR > 1 {last = $0; if (r == "first" && !seen++) {print; exit}} END {if (r == "last") print last}' "$OUT/samples.csv"; }
readable() { IFS=, read -r s rss fds threads _ hot _ <<<"$1"; echo "${s}s: RSS $((rss / 1024)) MB, $fds files, $threads threads, hot cache $hot"; }

figure "duration (s), warm-up left out of the slopes (s)" "$DURATION, $WARMUP"
figure "samples (every ${SAMPLE_EVERY}s), after the warm-up" "$samples, $after"
figure "first sample" "$(readable "$(row first)")"
figure "last sample" "$(readable "$(row last)")"
figure "slope VmRSS (MB/h)" "$(slope 2 1024)"
figure "slope open files (/h)" "$(slope 3 1)"
figure "slope threads (/h)" "$(slope 4 1)"
# MemoryUsage is the heap in use counted twice.
figure "slope heap in use, REST MemoryUsage / 2 (MB/h)" "$(slope 5 2097152)"
figure "slope hot-cache records (/h)" "$(slope 6 1)"
figure "peak RSS VmHWM (MB)" "${HWM_MB:-n/a}"
figure "daemon alive throughout" "$ALIVE${DIED_AT:+ (gone at ${DIED_AT}s)}"
figure "sent: new sources / repeat frames" "${NEW_sent:-0} at ${NEW_rate:-0}/s / ${REPEAT_sent:-0} at ${REPEAT_rate:-0}/s"
figure "sent: syslog datagrams (FortiGate / KATA)" "${SYSLOG_sent:-0} at ${SYSLOG_rate:-0}/s (${SYSLOG_forti_match:-0} / ${SYSLOG_kata:-0})"
figure "REST requests (ok/loading/unexpected/errors)" \
  "${REST_requests:-0} at ${REST_rate:-0}/s: ${REST_ok:-0} / ${REST_loading:-0} / ${REST_unexpected:-0} / ${REST_errors:-0}"
figure "REST latency p50 / p99 / max (ms)" "${REST_p50_ms:-} / ${REST_p99_ms:-} / ${REST_max_ms:-}"
figure "HUP sent / loads of list 100 after the first" "$HUPS / $(($(log_count "100 (") - 1))"
figure "USR1 sent / answered" "$USR1_SENT / $USR1_ANSWERED"
figure "daemon: captured packets" "${STAT_PACKETS:-n/a}"
figure "daemon: syslog messages (Fortinet)" "${STAT_SYSLOG:-n/a} (${STAT_FORTI:-n/a})"
figure "daemon: bad addresses found" "${STAT_BAD:-n/a}"
figure "daemon: DNS requests (slowdns asked / answered)" \
  "${REST_DNS:-n/a} (${DNS_questions:-0} / ${DNS_answered:-0})"
figure "daemon: scanned / shed by the full check queue" "${REST_SCANNED:-n/a} / ${REST_SHED:-n/a}"
figure "load average at end" "$(loadavg)"

check "daemon alive throughout" '[ "$ALIVE" = yes ]' "gone at ${DIED_AT}s"
check "every load tool ran to its end" "[ $load_failed -eq 0 ]" "$load_failed failed, see $OUT"
check "every USR1 answered with statistics" "[ $USR1_ANSWERED -eq $USR1_SENT ] && [ $USR1_SENT -gt 0 ]" \
  "$USR1_ANSWERED of $USR1_SENT"
check "every REST answer as expected" "[ ${REST_unexpected:-1} -eq 0 ] && [ ${REST_errors:-1} -eq 0 ]" \
  "${REST_first_unexpected:-no answers}"

column -t -s, "$OUT/samples.csv" >"$OUT/samples.txt"
{
  cat "$OUT/samples.txt"
  print_table "Soak ($MINUTES min: $NEW_RATE new sources/s, $REPEAT_RATE repeat frames/s, $SYSLOG_RATE syslog/s, $REST_RATE REST/s; HUP ${HUP_EVERY}s, USR1 ${USR1_EVERY}s)"
} | tee "$OUT/summary.txt"
exit "$FAILED"
