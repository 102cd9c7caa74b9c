#!/usr/bin/env bash
# Load runs of the real daemon (not part of the test command): each starts the release
# executable in the foreground with -debug under a fresh private root, inside network
# namespaces made for the run, drives it, and prints a table of figures and checks.
#
#   bench/load/run.sh [syslog|capture|rest|busylink|realdns|enforce|crowdsec|fleet|xdp|all|soak]
#   (as root; default all)
#
# Environment: DZ_BIN (an executable to use instead of building one), DZ_BUILD_DIR
# (build directory, default build), DZ_LOAD_DEBUG=0 (foreground without -debug, logs to
# files), DZ_KEEP_ROOT=1 (keep the private root), and per run:
#   syslog:  DZ_SYSLOG_COUNT (1000000), DZ_SYSLOG_RATE (0 = full speed), DZ_SYSLOG_ROUNDS (1)
#   capture: DZ_CAPTURE_COUNT (1000000), DZ_CAPTURE_RATE (0), DZ_CAPTURE_ROUNDS (2),
#            DZ_CAPTURE_HOT_BOUND (200000)
#   rest:    DZ_REST_SECONDS (60), DZ_REST_CONNECTIONS (100), DZ_REST_RELOAD_EVERY (5)
#   busylink: DZ_BUSY_SOURCES (2000), DZ_BUSY_RATE (500), DZ_BUSY_DNS_DELAY (20 ms),
#            DZ_BUSY_DRAIN (10 s), DZ_BUSY_DECIDED (500), DZ_BUSY_REPEAT_RATES
#            ("100000 200000 0"), DZ_BUSY_REPEAT_SECONDS (5); see busylink.sh
#   realdns: DZ_REALDNS_SOURCES (20000), DZ_REALDNS_RATE (5000), DZ_REALDNS_LISTED (200),
#            DZ_REALDNS_DRAIN (15 s), DZ_REALDNS_DELAY (20 ms), DZ_REALDNS_GOAL (4000);
#            see realdns.sh
#   enforce: DZ_ENFORCE_SOURCES (5000), DZ_ENFORCE_RATE (1000), DZ_ENFORCE_WAIT (120 s),
#            DZ_ENFORCE_FLUSH_WAIT (30 s), DZ_FAKE_FIREWALLS (stand-in executable); see
#            enforce.sh
#   crowdsec: DZ_CROWDSEC_DECISIONS (20000), DZ_CROWDSEC_MEMORY_DECISIONS (100000),
#            DZ_CROWDSEC_FEED_LINES (1000), DZ_CROWDSEC_POLL (1 s), DZ_CROWDSEC_WAIT (120 s);
#            see crowdsec.sh
#   fleet:   DZ_FLEET_N (1000), DZ_FLEET_RATE (1000/s), DZ_FLEET_POLL (1 s), DZ_FLEET_WAIT (120 s);
#            see fleet.sh
#   xdp:     DZ_XDP_SOURCES (256), DZ_XDP_COUNT (2000000), DZ_XDP_MODE (auto), DZ_XDP_ROUNDS (1);
#            see xdp.sh
#   soak (not in all):  DZ_SOAK_MINUTES (32), DZ_SOAK_OUT (samples and summary, kept),
#            DZ_SOAK_NEW_RATE (200), DZ_SOAK_REPEAT_RATE (1000), DZ_SOAK_SYSLOG_RATE (200),
#            DZ_SOAK_REST_RATE (20), DZ_SOAK_DNS_DELAY (2 ms); see soak.sh
# Exit status 0 when every check of every run passed.
set -euo pipefail
cd "$(dirname "$0")/../.."

[ "$(id -u)" -eq 0 ] || { echo "load: run as root (network namespaces, raw sockets)" >&2; exit 1; }
scripts/install-deps.sh

runs=()
case "${1:-all}" in
  syslog | capture | rest | busylink | realdns | enforce | crowdsec | fleet | xdp | soak) runs=("$1") ;;
  all) runs=(syslog capture rest busylink realdns enforce crowdsec fleet xdp) ;;
  *)
    echo "usage: $0 [syslog|capture|rest|busylink|realdns|enforce|crowdsec|fleet|xdp|all|soak]" >&2
    exit 2
    ;;
esac

# One build for all runs.
if [ -z "${DZ_BIN:-}" ]; then
  build=$(realpath -m "${DZ_BUILD_DIR:-build}")
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$build" -j2 --target dizidodurozava >/dev/null
  export DZ_BIN=$build/dizidodurozava
fi

status=0
for run in "${runs[@]}"; do
  echo "== $run (load average $(cut -d' ' -f1-3 /proc/loadavg))"
  bash "bench/load/$run.sh" || status=1
done
exit "$status"
