#!/usr/bin/env bash
# REST load: wrk with DZ_REST_CONNECTIONS connections for DZ_REST_SECONDS seconds on
# "/scan/<ip>", "/debug/<ip>" and "/dump/hotcache" in turn, with the API key, against
# the daemon in a namespace of its own, while a loop reloads it every
# DZ_REST_RELOAD_EVERY seconds, by HUP and by "/service/reload" in turn.
set -euo pipefail
source "$(dirname "$0")/common.sh"

SECONDS_RUN=${DZ_REST_SECONDS:-60}
CONNECTIONS=${DZ_REST_CONNECTIONS:-100}
RELOAD_EVERY=${DZ_REST_RELOAD_EVERY:-5}
ADDRESSES=500
PORT=8089
KEY=load-$RANDOM$RANDOM$RANDOM
NS=dzload-rest-$$
URL=http://192.0.2.1:$PORT

prepare_tools
new_root
new_netns "$NS"
idle_link "$NS"

setting DizidoDUrozavaInterface dz0
setting DizidoDUrozavaEnableHTTP 1
setting DizidoDUrozavaHTTPInterface dz0
setting DizidoDUrozavaHTTPPort "$PORT"
setting DizidoDUrozavaHTTPApi "$KEY"
chmod 600 "$ROOT/etc/brimta-postfix/settings/Daemons/DizidoDUrozavaHTTPApi"
# Half of the addresses wrk asks about are listed; 100000 more entries give each reload
# real work.
python3 - "$ROOT/home/brimta/sniffer/sources/9" <<'EOF'
import ipaddress, random, sys
random.seed(9)
base = int(ipaddress.IPv4Address("100.64.0.0"))
with open(sys.argv[1], "w") as out:
    out.write("# load test\n198.51.100.0/24\n")
    for n in random.sample(range(1 << 22), 100000):
        out.write(f"{ipaddress.IPv4Address(base + n)}\n")
EOF

# Client and server share the namespace but not 127.0.0.1, so every request needs the key.
# GET with the key: prints the status, leaves the body in $2 (default $ROOT/answer).
get() { in_ns "$NS" curl -s -o "${2:-$ROOT/answer}" -w '%{http_code}' -H "X-Auth-Token: $KEY" "$URL$1"; }

figure "load average at start" "$(loadavg)"
start_daemon "$NS"
wait_log "Listen REST API service on"
wait_loaded 9
refused=$(in_ns "$NS" curl -s "$URL/scan/198.51.100.7")
check "a request without the key is refused" '[ "$refused" = "Authentication API Key Required" ]' "$refused"
[ "$(get /scan/198.51.100.7)" = 200 ] && grep -q '"Result": "BAD"' "$ROOT/answer" || die "a listed address is not BAD"
memory
figure "RSS after start (MB)" "$RSS_MB"
cpu_start=$(cpu_seconds)

# Reloads in turn by HUP and through the REST path until wrk ends; one line per reload.
reload_loop() {
  local n=0 code
  while :; do
    sleep "$RELOAD_EVERY"
    n=$((n + 1))
    if ((n % 2)); then
      kill -HUP "$DAEMON_PID" && echo "hup ok" || echo "hup failed"
    else
      code=$(get /service/reload "$ROOT/reload.answer")
      if [ "$code" = 200 ] && grep -q "Reloading the daemon" "$ROOT/reload.answer"; then echo "rest ok"; else echo "rest failed $code"; fi
    fi
  done
}
reload_loop >"$ROOT/reloads" &
BACKGROUND+=("$!")
reloader=$!

out=$(in_ns "$NS" wrk -t2 -c"$CONNECTIONS" -d"${SECONDS_RUN}s" --latency -s "$LOAD_DIR/rest.lua" "$URL" -- "$KEY" "$ADDRESSES") ||
  die "wrk failed: $out"
kill "$reloader" 2>/dev/null || true
wait "$reloader" 2>/dev/null || true
read_figures WRK <<<"$(grep -E '^[a-z_0-9]+=' <<<"$out")"

alive=yes
kill -0 "$DAEMON_PID" 2>/dev/null || alive=no
final=$(get /)
statistics
memory
reloads_ok=$(grep -c " ok" "$ROOT/reloads" || true)
reloads_failed=$(grep -c "failed" "$ROOT/reloads" || true)
cpu_used=$(awk -v a="$cpu_start" -v b="$(cpu_seconds)" 'BEGIN {printf "%.2f", b - a}')

figure "connections, seconds" "$CONNECTIONS, $SECONDS_RUN"
figure "requests" "$WRK_requests"
figure "requests/s" "$WRK_rps"
figure "latency p50 / p99 / max (ms)" "$WRK_p50_ms / $WRK_p99_ms / $WRK_max_ms"
figure "non-2xx answers" "$WRK_non2xx"
figure "socket errors (connect/read/write/timeout)" "$WRK_socket_errors ($WRK_err_connect/$WRK_err_read/$WRK_err_write/$WRK_err_timeout)"
figure "answers refusing the key" "$WRK_key_refused"
figure "scans answered LOADING_DATABASE (during reloads)" "$WRK_loading_answers"
figure "reloads done / failed (HUP and REST in turn)" "$reloads_ok / $reloads_failed"
figure "daemon CPU time during the run (s)" "$cpu_used"
figure "peak RSS VmHWM (MB)" "$HWM_MB"
figure "RSS at end VmRSS (MB)" "$RSS_MB"
figure "load average at end" "$(loadavg)"

check "no non-2xx answers" "[ $WRK_non2xx -eq 0 ]" "$WRK_non2xx"
check "no socket errors" "[ $WRK_socket_errors -eq 0 ]" "$WRK_socket_errors"
check "no refused key" "[ $WRK_key_refused -eq 0 ]" "$WRK_key_refused"
check "every reload went through" "[ $reloads_failed -eq 0 ] && [ $reloads_ok -gt 0 ]" "$reloads_failed failed"
check "daemon alive, status answered" '[ $alive = yes ] && [ "$final" = 200 ]' "alive=$alive status=$final"

print_table "REST under wrk ($CONNECTIONS connections, ${SECONDS_RUN}s, reload every ${RELOAD_EVERY}s)"
exit "$FAILED"
