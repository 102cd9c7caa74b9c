#!/usr/bin/env bash
# Syslog flood: the daemon in a namespace of its own receives DZ_SYSLOG_COUNT UDP
# datagrams (FortiGate lines, KATA events, garbage) from loopback at full speed, or at
# DZ_SYSLOG_RATE per second, in DZ_SYSLOG_ROUNDS rounds with new addresses each round.
# Every datagram must be either counted by the daemon or dropped by the kernel.
set -euo pipefail
source "$(dirname "$0")/common.sh"

COUNT=${DZ_SYSLOG_COUNT:-1000000}
RATE=${DZ_SYSLOG_RATE:-0}
ROUNDS=${DZ_SYSLOG_ROUNDS:-1}
PORT=5514
NS=dzload-syslog-$$

prepare_tools udpflood
new_root
new_netns "$NS"
idle_link "$NS"

setting DizidoDUrozavaInterface dz0
setting DizidoDUrozavaSyslogEnabled 1
setting DizidoDUrozavaSyslogUDPPort "$PORT"
setting DizidoDUrozavaFortigateEnable 1
setting DizidoDUrozavaFortigateMethod src
setting DizidoDUrozavaMaxBufferTTL 5
# The first 65536 new FortiGate sources and every KATA address are listed.
printf '# load test\n100.64.0.0/16\n100.114.0.0/16\n' | source_list 9

figure "load average at start" "$(loadavg)"
start_daemon "$NS"
wait_log "Syslog server started. Listening on"
wait_loaded 9
memory
figure "RSS after start (MB)" "$RSS_MB"
# What the kernel gave the receiver's socket (not logged by builds before the setting).
rcvbuf=$({ log_lines "Syslog receive buffer:" || true; } | grep -ao '[0-9]* bytes (asked [0-9]*)' | tail -1 || true)
figure "socket receive buffer" "${rcvbuf:-not logged}"
cpu_start=$(cpu_seconds)

# Kernel counters of the namespace: datagrams dropped for a full receive buffer.
udp_snmp() { in_ns "$NS" awk '/^Udp:/ && $2 ~ /^[0-9]/ {print $'"$1"'}' /proc/net/snmp; }
# The receiver socket's own drop count (last column of /proc/net/udp).
socket_drops() { in_ns "$NS" awk -v port="$(printf ':%04X' "$PORT")" '$2 ~ port"$" {print $NF}' /proc/net/udp; }

total_sent=0
forti_expected=0
for ((round = 1; round <= ROUNDS; round++)); do
  first=$(((round - 1) * COUNT))
  out=$(in_ns "$NS" "$TOOLS/udpflood" 127.0.0.1 "$PORT" "$COUNT" "$RATE" "$first") || die "udpflood failed"
  read_figures SEND <<<"$out"
  total_sent=$((total_sent + SEND_sent))
  forti_expected=$((forti_expected + SEND_forti_match))
  settle STAT_SYSLOG 300
  memory
  figure "round $round: datagrams sent" "$SEND_sent in ${SEND_seconds}s"
  figure "round $round: send rate (datagrams/s)" "$SEND_rate"
  figure "round $round: load average after" "$(loadavg)"
  figure "round $round: RSS after (MB)" "$RSS_MB"
done

drops=$(socket_drops)
rcvbuf_errors=$(udp_snmp 6)
memory
figure "datagrams sent, all rounds" "$total_sent"
figure "counted: received syslog messages" "$STAT_SYSLOG"
figure "counted: received Fortinet syslog messages" "$STAT_FORTI"
figure "counted: bad addresses found" "$STAT_BAD"
figure "kernel drops (socket / UdpRcvbufErrors)" "$drops / $rcvbuf_errors"
figure "share dropped by the kernel" "$(awk -v d="$drops" -v s="$total_sent" 'BEGIN {printf "%.1f%%", 100 * d / s}')"
cpu_used=$(awk -v a="$cpu_start" -v b="$(cpu_seconds)" 'BEGIN {printf "%.2f", b - a}')
figure "daemon CPU time during the rounds (s)" "$cpu_used"
figure "daemon CPU per datagram (us)" "$(awk -v c="$cpu_used" -v n="$STAT_SYSLOG" 'BEGIN {printf "%.1f", n ? c * 1e6 / n : 0}')"
figure "peak RSS VmHWM (MB)" "$HWM_MB"
figure "RSS at end VmRSS (MB)" "$RSS_MB"
figure "load average at end" "$(loadavg)"

check "received + dropped = sent" "[ $((STAT_SYSLOG + drops)) -eq $total_sent ]" \
  "$STAT_SYSLOG + $drops != $total_sent"
if [ "$drops" -eq 0 ]; then
  check "FortiGate matches = lines sent" "[ $STAT_FORTI -eq $forti_expected ]" "$STAT_FORTI != $forti_expected"
else
  # With drops the count can only be bounded: the matching lines are 11 in 20 of the mix.
  check "FortiGate matches <= lines sent" "[ $STAT_FORTI -le $forti_expected ]" "$STAT_FORTI > $forti_expected"
fi
check "daemon alive" "kill -0 $DAEMON_PID" "daemon ended"
# Error-level lines other than the expected ones for the corrupted KATA events.
errors=$({ log_lines $'\x1b[31mERR' || true; } | grep -avc "Kaspersky Kata decoded corrupted" || true)
figure "unexpected error lines in the log" "$errors"

print_table "Syslog flood ($ROUNDS x $COUNT datagrams, rate ${RATE:-0}/s, 0 = full speed)"
exit "$FAILED"
