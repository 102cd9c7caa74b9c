#!/usr/bin/env bash
# Demo: builds dizidodurozava and runs it as a foreground daemon under a fresh private
# root, watching the loopback interface with debug output on; then reloads it (HUP, and
# -reload through the PID file), asks for statistics (USR1), shows that INT is ignored
# and ends it with TERM.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j2 --target dizidodurozava

bin="$PWD/build/dizidodurozava"
root=$(mktemp -d /tmp/dzdemo.XXXXXX)
export DIZIDODUROZAVA_ROOT="$root"
mkdir -p "$root/var/log" "$root/var/run" "$root/tmp"
daemon=""
cleanup() {
  [ -n "$daemon" ] && kill -TERM "$daemon" 2>/dev/null || true
  rm -rf "$root"
}
trap cleanup EXIT

step() { printf '\n\033[1m== %s\033[0m\n' "$*"; }

step "Private root: $root"
step "$bin -v"
"$bin" -v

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
