#!/usr/bin/env bash
# Capture flood: a sender namespace writes DZ_CAPTURE_COUNT frames, each from its own
# spoofed IPv4 source (TCP SYN and UDP in turn), onto a veth pair whose other end the
# daemon captures in a namespace of its own; full speed, or DZ_CAPTURE_RATE frames per
# second; DZ_CAPTURE_ROUNDS rounds, each with sources the earlier ones did not use, to
# show that memory stops growing. The hot cache is bounded by DZ_CAPTURE_HOT_BOUND.
set -euo pipefail
source "$(dirname "$0")/common.sh"

COUNT=${DZ_CAPTURE_COUNT:-1000000}
RATE=${DZ_CAPTURE_RATE:-0}
ROUNDS=${DZ_CAPTURE_ROUNDS:-2}
HOT_BOUND=${DZ_CAPTURE_HOT_BOUND:-200000}
REPEAT_TTL=5
KEY=load-$RANDOM$RANDOM
PORT=8089
NSD=dzload-capd-$$
NSS=dzload-caps-$$

prepare_tools rawflood
new_root
capture_link "$NSD" "$NSS"

setting DizidoDUrozavaInterface vd0
setting DizidoDUrozavaMaxBufferRecords "$HOT_BOUND"
setting DizidoDUrozavaMaxBufferTTL "$REPEAT_TTL"
setting DizidoDUrozavaEnableHTTP 1
setting DizidoDUrozavaHTTPInterface lo
setting DizidoDUrozavaHTTPPort "$PORT"
setting DizidoDUrozavaHTTPApi "$KEY"
# The first 65536 sources of the first round are listed.
printf '# load test\n100.64.0.0/16\n' | source_list 9

# REST status: sets REST_SCANNED and REST_HOT (hot cache entries).
rest_status() {
  local json
  json=$(in_ns "$NSD" curl -sf -H "X-Auth-Token: $KEY" "http://127.0.0.1:$PORT/") || die "REST status failed"
  REST_SCANNED=$(python3 -c 'import json,sys; print(json.load(sys.stdin)["content"]["ScannedIPs"])' <<<"$json")
  REST_HOT=$(python3 -c 'import json,sys; print(json.load(sys.stdin)["content"]["MemoryCacheRecords"])' <<<"$json")
}

# The hot cache's size every half second while a round runs, into hot.samples.
sample_hot_cache() {
  while :; do
    in_ns "$NSD" curl -sf -m 2 -H "X-Auth-Token: $KEY" "http://127.0.0.1:$PORT/" |
      python3 -c 'import json,sys; print(json.load(sys.stdin)["content"]["MemoryCacheRecords"])' \
      >>"$ROOT/hot.samples" 2>/dev/null || true
    sleep 0.5
  done
}

# Frames the veth end received and dropped (before the capture's own buffer).
veth_counts() {
  in_ns "$NSD" ip -s -j link show vd0 |
    python3 -c 'import json,sys; s=json.load(sys.stdin)[0]["stats64"]["rx"]; print(s["packets"], s["dropped"])'
}

figure "load average at start" "$(loadavg)"
start_daemon "$NSD"
wait_log "Listen REST API service on"
wait_loaded 9
memory
figure "RSS after start (MB)" "$RSS_MB"
cpu_start=$(cpu_seconds)
figure "hot cache bound (DizidoDUrozavaMaxBufferRecords)" "$HOT_BOUND"
figure "repeat window (DizidoDUrozavaMaxBufferTTL, s)" "$REPEAT_TTL"

total_sent=0
hot_max=0
for ((round = 1; round <= ROUNDS; round++)); do
  # 100.64.0.0/10 holds four million sources: public to the checks, routed nowhere.
  first=$(python3 -c "import ipaddress; print(ipaddress.IPv4Address('100.64.0.0') + ($round - 1) * $COUNT)")
  sample_hot_cache &
  sampler=$!
  BACKGROUND+=("$sampler")
  out=$(in_ns "$NSS" "$TOOLS/rawflood" vs0 "$MAC" 192.0.2.1 "$COUNT" "$first" "$RATE") || die "rawflood failed"
  read_figures SEND <<<"$out"
  total_sent=$((total_sent + SEND_sent))
  settle STAT_PACKETS 300
  kill "$sampler" 2>/dev/null || true
  wait "$sampler" 2>/dev/null || true
  rest_status
  memory
  echo "$REST_HOT" >>"$ROOT/hot.samples"
  hot_max=$(sort -n "$ROOT/hot.samples" | tail -1)
  figure "round $round: frames sent (TCP/UDP)" "$SEND_sent ($SEND_tcp/$SEND_udp) in ${SEND_seconds}s"
  figure "round $round: send rate (frames/s)" "$SEND_rate"
  figure "round $round: captured packets so far" "$STAT_PACKETS"
  figure "round $round: hot cache entries" "$REST_HOT"
  figure "round $round: RSS after (MB), load average" "$RSS_MB, $(loadavg)"
done

read -r veth_rx veth_dropped <<<"$(veth_counts)"
memory
figure "frames sent, all rounds" "$total_sent"
figure "frames received by vd0 / dropped by vd0" "$veth_rx / $veth_dropped"
figure "counted: captured packets" "$STAT_PACKETS"
figure "lost before the daemon read them" "$((total_sent - STAT_PACKETS))"
figure "checks (REST ScannedIPs)" "$REST_SCANNED"
figure "counted: bad addresses found" "$STAT_BAD"
figure "largest hot cache sampled (entries, $(wc -l <"$ROOT/hot.samples") samples)" "$hot_max"
cpu_used=$(awk -v a="$cpu_start" -v b="$(cpu_seconds)" 'BEGIN {printf "%.2f", b - a}')
figure "daemon CPU time during the rounds (s)" "$cpu_used"
figure "daemon CPU per captured packet (us)" "$(awk -v c="$cpu_used" -v n="$STAT_PACKETS" 'BEGIN {printf "%.1f", n ? c * 1e6 / n : 0}')"
figure "peak RSS VmHWM (MB)" "$HWM_MB"
figure "RSS at end VmRSS (MB)" "$RSS_MB"
figure "load average at end" "$(loadavg)"

check "captured <= received <= sent" "[ $STAT_PACKETS -le $veth_rx ] && [ $veth_rx -le $total_sent ]" \
  "$STAT_PACKETS / $veth_rx / $total_sent"
# Every source is new, so every captured packet passes the repeat buffer and is checked.
check "one check per captured packet" "[ $REST_SCANNED -eq $STAT_PACKETS ]" "$REST_SCANNED != $STAT_PACKETS"
check "hot cache within its bound (+1)" "[ $hot_max -le $((HOT_BOUND + 1)) ]" "$hot_max"
listed=$((COUNT < 65536 ? COUNT : 65536))
if [ "$STAT_PACKETS" -eq "$total_sent" ]; then
  check "bad addresses = listed sources" "[ $STAT_BAD -eq $listed ]" "$STAT_BAD != $listed"
else
  check "bad addresses <= listed sources" "[ $STAT_BAD -le $listed ]" "$STAT_BAD > $listed"
fi
check "daemon alive" "kill -0 $DAEMON_PID" "daemon ended"

print_table "Capture flood ($ROUNDS x $COUNT distinct sources, rate $RATE/s, 0 = full speed)"
exit "$FAILED"
