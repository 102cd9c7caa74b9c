#!/usr/bin/env bash
# Demo: builds dizidodurozava and, under a fresh private root, checks addresses against a
# source list, then runs it as a foreground daemon watching the loopback interface with
# debug output on; reloads it (HUP, and -reload through the PID file), asks for
# statistics (USR1), shows that INT is ignored and ends it with TERM.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j2 --target dizidodurozava

bin="$PWD/build/dizidodurozava"
root=$(mktemp -d /tmp/dzdemo.XXXXXX)
export DIZIDODUROZAVA_ROOT="$root"
mkdir -p "$root/var/log" "$root/var/run" "$root/tmp" "$root/etc" "$root/home/brimta/sniffer/sources"
# The demo's resolver is a loopback address where nothing listens: no query leaves.
echo "nameserver 127.53.0.254" > "$root/etc/resolv.conf"
daemon=""
cleanup() {
  [ -n "$daemon" ] && kill -TERM "$daemon" 2>/dev/null || true
  rm -rf "$root"
}
trap cleanup EXIT

step() { printf '\n\033[1m== %s\033[0m\n' "$*"; }

step "Private root: $root"
step "$bin -v   (on an empty host the first run reports the missing tables, then creates them)"
"$bin" -v

step "A source list (ID 7) holding 198.51.100.0/24 and an address"
printf '# demo list\n198.51.100.0/24\n203.0.113.66\nnot-an-address\n' > "$root/home/brimta/sniffer/sources/7"
"$bin" -load-data 2>&1 | tail -1
step "Check addresses: listed by network, listed exactly, private, unknown"
for ip in 198.51.100.7 203.0.113.66 192.168.1.10 203.0.113.67; do
  "$bin" -test-ip "$ip" 2>&1 | tail -1
done

step "Store a setting: -buffer-ttl 7 (the run ends after storing)"
"$bin" -buffer-ttl 7 || true
echo "Settings directory now holds:"
ls -l "$root/etc/brimta-postfix/settings/Daemons"

step "Start the daemon in the foreground on lo with debug output"
"$bin" -debug -interface lo &
daemon=$!
sleep 2
echo "PID file: $(cat "$root/var/run/dizidodurozava.pid")"

step "HUP: reload settings and data"
kill -HUP "$daemon"; sleep 1

step "USR1: statistics"
kill -USR1 "$daemon"; sleep 1

step "INT is ignored"
kill -INT "$daemon"; sleep 1
kill -0 "$daemon" && echo "daemon $daemon still running"

step "-reload: signal the running daemon through its PID file"
"$bin" -reload; sleep 1

step "TERM: end the daemon"
kill -TERM "$daemon"
status=0; wait "$daemon" || status=$?
daemon=""
echo "daemon ended with status $status"
