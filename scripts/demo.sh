#!/usr/bin/env bash
# Demo: builds dizidodurozava and, under a fresh private root, checks addresses against a
# source list, then runs it as a foreground daemon watching the loopback interface with
# debug output on; reloads it (HUP, and -reload through the PID file), asks for
# statistics (USR1), shows that INT is ignored and ends it with TERM. Then the main job
# inside two network namespaces joined by a veth pair: a remote peer sends UDP packets,
# the daemon detects it from the bundled list and blocks it in the kernel ipset, and a
# FortiGate syslog line names another listed address; a stand-in FortiGate receives the
# blocked addresses in its address group; the REST API answers for both kinds of address.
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
fortigate=""
ns="dzdemo-host-$$"
peer="dzdemo-peer-$$"
cleanup() {
  [ -n "$daemon" ] && kill -TERM "$daemon" 2>/dev/null || true
  [ -n "$fortigate" ] && kill "$fortigate" 2>/dev/null || true
  ip netns del "$ns" 2>/dev/null || true
  ip netns del "$peer" 2>/dev/null || true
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

step "-status: the whole configuration at a glance (secrets masked, remote firewalls INACTIVE)"
"$bin" -status 2>/dev/null | sed -n '1,40p'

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

step "Main job: two network namespaces joined by a veth pair"
ip netns add "$ns"
ip netns add "$peer"
ip -n "$ns" link add veth0 type veth peer name veth1 netns "$peer"
ip -n "$ns" addr add 203.0.113.10/24 dev veth0
ip -n "$peer" addr add 203.0.113.9/24 dev veth1
ip -n "$ns" link set lo up
ip -n "$ns" link set veth0 up
ip -n "$peer" link set veth1 up
echo "daemon side: $ns veth0 203.0.113.10; remote peer: $peer veth1 203.0.113.9"

step "The bundled list (source 8) names the peer's network"
cp scripts/demo/sample-list.txt "$root/home/brimta/sniffer/sources/8"
cat "$root/home/brimta/sniffer/sources/8"

step "Settings: capture on veth0, local ipset 'dzdemo' (30 minutes), syslog receiver on 5514"
settings="$root/etc/brimta-postfix/settings/Daemons"
put() { printf '%s' "$2" > "$settings/$1"; echo "  $1 = $2"; }
put DizidoDUrozavaInterface veth0
put DizidoDUrozavaIpSetEnabled 1
put DizidoDUrozavaIpSetObject dzdemo
put DizidoDUrozavaIpSetTimeout 30
put DizidoDUrozavaSyslogEnabled 1
put DizidoDUrozavaSyslogUDPPort 5514
put DizidoDUrozavaFortigateEnable 1
put DizidoDUrozavaEnableHTTP 1
put DizidoDUrozavaHTTPInterface veth0
put DizidoDUrozavaHTTPPort 8089
rm -f "$root/var/run/dizidodurozava.pid"
: > "$root/var/log/dizidodurozava.log"

step "A stand-in FortiGate in $ns (127.0.0.1:80, plain HTTP) with the address group 'dzblocked'"
ip netns exec "$ns" python3 scripts/demo/fake_fortigate.py 127.0.0.1 80 demo-fortigate-key dzblocked &
fortigate=$!
put DizidoDUrozavaFortigateAPI 1
put DizidoDUrozavaFortigateAddr 127.0.0.1:80
put DizidoDUrozavaFortigateIPset dzblocked
printf '%s' demo-fortigate-key > "$settings/DizidoDUrozavaFortigateUser"
chmod 600 "$settings/DizidoDUrozavaFortigateUser"
echo "  DizidoDUrozavaFortigateUser = (the API key, mode 0600)"

step "Start the daemon inside $ns (logs to files this time)"
ip netns exec "$ns" "$bin" &
daemon=$!
for _ in $(seq 50); do
  grep -q "PCAP Capture starting" "$root/var/log/dizidodurozava-service.log" 2>/dev/null && break
  sleep 0.2
done
sleep 1

step "The peer sends three UDP packets to 203.0.113.10:5353"
ip netns exec "$peer" bash -c 'for i in 1 2 3; do echo probe > /dev/udp/203.0.113.10/5353; sleep 0.3; done'
sleep 1
echo "Main log:"
grep -h "203.0.113.9" "$root/var/log/dizidodurozava.log" || echo "  (nothing yet)"
echo "Kernel ipset in $ns:"
ip netns exec "$ns" ipset list dzdemo
echo "The FortiGate's objects, as -fortigate-list shows them:"
ip netns exec "$ns" "$bin" -fortigate-list 2>/dev/null

step "A FortiGate syslog line about 203.0.113.77 (listed) reaches the receiver"
line='<189>Dec 15 10:00:00 FGT-DEMO CEF:0|Fortinet|Fortigate|v7.2.5|00013|traffic:forward accept|3|src=203.0.113.77 spt=40022 dst=192.0.2.21 dpt=22 proto=6 act=accept app=SSH'
echo "$line"
ip netns exec "$ns" bash -c "echo -n '$line' > /dev/udp/127.0.0.1/5514"
sleep 1
echo "Main log:"
grep -h "203.0.113.77" "$root/var/log/dizidodurozava.log" || echo "  (nothing yet)"
echo "Kernel ipset entries:"
ip netns exec "$ns" ipset list dzdemo | sed -n '/Members:/,$p'

step "REST API: /scan/ for the bad peer and for a good address, with the key"
key=$(cat "$settings/DizidoDUrozavaHTTPApi")
for ip in 203.0.113.9 192.0.2.55; do
  echo "GET /scan/$ip"
  ip netns exec "$ns" curl -s -H "X-Auth-Token: $key" "http://203.0.113.10:8089/scan/$ip"; echo
done
echo "Without the key:"
ip netns exec "$ns" curl -s "http://203.0.113.10:8089/scan/203.0.113.9"; echo

step "TERM: end the daemon; the namespaces and the private root are removed"
kill -TERM "$daemon"
status=0; wait "$daemon" || status=$?
daemon=""
echo "daemon ended with status $status"
