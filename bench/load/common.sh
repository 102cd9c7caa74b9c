# Shared pieces of the load runs: the built executable and traffic tools, a private root,
# network namespaces, the daemon started in one, its statistics and memory, the figures
# table, the CrowdSec local API. Sourced by syslog.sh, capture.sh, rest.sh, busylink.sh,
# realdns.sh, soak.sh, enforce.sh, crowdsec.sh, fleet.sh and xdp.sh; every run cleans up
# what it made.

LOAD_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
REPO=$(cd "$LOAD_DIR/../.." && pwd)
BUILD_DIR=${DZ_BUILD_DIR:-$REPO/build}
BIN=${DZ_BIN:-$BUILD_DIR/dizidodurozava}
# The daemon runs with -debug (logs on standard error); DZ_LOAD_DEBUG=0 keeps the log files.
LOAD_DEBUG=${DZ_LOAD_DEBUG:-1}

ROOT=""
# The root new_root made, removed at the end even when a run points ROOT elsewhere.
RUN_ROOT=""
TOOLS=""
DAEMON_PID=""
# Further daemons of a run (a fleet), stopped like DAEMON_PID.
DAEMON_PIDS=()
NAMESPACES=()
BACKGROUND=()
# Functions called at the end, after the background processes are gone (a server to stop).
AT_EXIT=()
FIGURES=()
FAILED=0

cleanup() {
  local pid daemons=("${DAEMON_PIDS[@]}")
  for pid in "${BACKGROUND[@]}"; do kill "$pid" 2>/dev/null || true; done
  [ -n "$DAEMON_PID" ] && daemons+=("$DAEMON_PID")
  # All told first, so they stop side by side.
  for pid in "${daemons[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${daemons[@]}"; do wait "$pid" 2>/dev/null || true; done
  local hook
  for hook in "${AT_EXIT[@]}"; do "$hook" || true; done
  local ns
  for ns in "${NAMESPACES[@]}"; do ip netns del "$ns" 2>/dev/null || true; done
  [ -n "$RUN_ROOT" ] && [ -z "${DZ_KEEP_ROOT:-}" ] && rm -rf "$RUN_ROOT"
  [ -n "$TOOLS" ] && rm -rf "$TOOLS"
}
trap cleanup EXIT

die() {
  echo "load: $*" >&2
  [ -n "$ROOT" ] && [ -f "$ROOT/daemon.err" ] && tail -20 "$ROOT/daemon.err" >&2
  exit 1
}

# The release executable (built unless DZ_BIN names one) and the C traffic tools.
prepare_tools() {
  if [ -z "${DZ_BIN:-}" ]; then
    cmake -S "$REPO" -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=Release >/dev/null
    cmake --build "$BUILD_DIR" -j2 --target dizidodurozava >/dev/null
  fi
  [ -x "$BIN" ] || die "no executable at $BIN"
  TOOLS=$(mktemp -d /tmp/dzload-tools.XXXXXX)
  local tool
  for tool in "$@"; do
    cc -O2 -Wall -Wextra -o "$TOOLS/$tool" "$LOAD_DIR/$tool.c" -lpcap -lpthread || die "cannot compile $tool.c"
  done
}

# The stand-in for the remote firewalls (dz_fake_firewalls), built in the build directory
# unless DZ_FAKE_FIREWALLS names one; sets FAKE_FIREWALLS.
prepare_fake_firewalls() {
  FAKE_FIREWALLS=${DZ_FAKE_FIREWALLS:-$BUILD_DIR/dz_fake_firewalls}
  if [ -z "${DZ_FAKE_FIREWALLS:-}" ]; then
    cmake -S "$REPO" -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=Release -DDZ_BENCH=ON >/dev/null
    cmake --build "$BUILD_DIR" -j2 --target dz_fake_firewalls >/dev/null || die "cannot build dz_fake_firewalls"
  fi
  [ -x "$FAKE_FIREWALLS" ] || die "no stand-in firewalls at $FAKE_FIREWALLS"
}

# A fresh private root. Without a resolver file the resolver list is empty, so reverse
# lookups answer "Unknown" at once and the figures measure the daemon, not DNS (an empty
# file would mean the public fall-back servers). DZ_LOAD_RESOLVER names a server instead.
new_root() {
  ROOT=$(mktemp -d /tmp/dzload.XXXXXX)
  RUN_ROOT=$ROOT
  root_layout
}

# The directories of a private root at ROOT (a fleet gives each daemon one under the run's).
root_layout() {
  mkdir -p "$ROOT/var/log" "$ROOT/var/run" "$ROOT/tmp" "$ROOT/etc" \
    "$ROOT/home/brimta/sniffer/sources" "$ROOT/etc/brimta-postfix/settings/Daemons"
  if [ -n "${DZ_LOAD_RESOLVER:-}" ]; then
    echo "nameserver $DZ_LOAD_RESOLVER" >"$ROOT/etc/resolv.conf"
  fi
}

setting() { printf '%s' "$2" >"$ROOT/etc/brimta-postfix/settings/Daemons/$1"; }

source_list() { cat >"$ROOT/home/brimta/sniffer/sources/$1"; }

# A network namespace with its loopback up and IPv6 off (no neighbour discovery noise
# in the packet counts).
new_netns() {
  ip netns add "$1" || die "cannot create namespace $1"
  NAMESPACES+=("$1")
  ip netns exec "$1" sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1
  ip -n "$1" link set lo up
}

# An idle link for the capture to watch (no dummy driver on every kernel): a veth pair
# inside the namespace, dz0 up with 192.0.2.1/24, its peer dz1 up without an address.
idle_link() {
  ip -n "$1" link add dz0 type veth peer name dz1 || die "cannot create a veth pair"
  ip -n "$1" addr add 192.0.2.1/24 dev dz0
  ip -n "$1" link set dz0 up
  ip -n "$1" link set dz1 up
}

# Two namespaces joined by a veth pair for the capture: $1 (the daemon's) holds vd0 up with
# 192.0.2.1/24, $2 (the sender's) its peer vs0 up without an address; sets MAC to vd0's.
capture_link() {
  new_netns "$1"
  new_netns "$2"
  ip -n "$1" link add vd0 type veth peer name vs0 netns "$2" || die "cannot create the veth pair"
  ip -n "$1" addr add 192.0.2.1/24 dev vd0
  ip -n "$1" link set vd0 up
  ip -n "$2" link set vs0 up
  MAC=$(in_ns "$1" cat /sys/class/net/vd0/address)
}

in_ns() { local ns=$1; shift; ip netns exec "$ns" "$@"; }

# Lines of the daemon's log holding a fixed text: standard error in debug mode, else the
# service log. Grepped raw (-a: garbage datagrams put binary bytes into the log).
log_lines() {
  local file=$ROOT/daemon.err
  [ "$LOAD_DEBUG" = 1 ] || file=$ROOT/var/log/dizidodurozava-service.log
  grep -aF -- "$1" "$file" 2>/dev/null
}

log_count() { { log_lines "$1" || true; } | wc -l; }

wait_log() {
  local text=$1 limit=${2:-30} i
  for ((i = 0; i < limit * 10; i++)); do
    log_lines "$text" >/dev/null && return 0
    kill -0 "$DAEMON_PID" 2>/dev/null || die "daemon ended while waiting for: $text"
    sleep 0.1
  done
  die "timed out waiting for: $text"
}

# Starts the daemon in namespace $1 and returns at once. With DAEMON_TRUST naming a PEM
# file, the daemon runs in a mount namespace of its own in which that file is the host's
# certificate bundle: it trusts a run's own authority, and no other process does. With
# DAEMON_PRIVATE_MOUNTS set, it runs in a mount namespace of its own all the same, so
# what it mounts (a bpf file system) goes with it.
launch_daemon() {
  local ns=$1 args=() trust=()
  [ "$LOAD_DEBUG" = 1 ] && args=(-debug)
  if [ -n "${DAEMON_TRUST:-}" ]; then
    trust=(unshare --mount --propagation private -- sh -c \
      'mount --bind "$0" /etc/ssl/certs/ca-certificates.crt && exec "$@"' "$DAEMON_TRUST")
  elif [ -n "${DAEMON_PRIVATE_MOUNTS:-}" ]; then
    trust=(unshare --mount --propagation private --)
  fi
  # nsenter, unshare and sh exec the daemon (ip netns exec forks): $! is the daemon itself,
  # for signals.
  DIZIDODUROZAVA_ROOT="$ROOT" nsenter --net="/var/run/netns/$ns" -- "${trust[@]}" "$BIN" "${args[@]}" \
    >"$ROOT/daemon.out" 2>"$ROOT/daemon.err" &
  DAEMON_PID=$!
}

# Starts the daemon in namespace $1 and waits until it captures.
start_daemon() {
  launch_daemon "$1"
  wait_log "PCAP Capture starting"
}

# Waits until the full load has read the source list with this ID.
wait_loaded() {
  wait_log "$1 (" 60
  sleep 1
}

# Statistics through USR1: sets STAT_MEMORY, STAT_PACKETS, STAT_SYSLOG, STAT_FORTI, STAT_BAD,
# STAT_SHED.
statistics() {
  local before after i text
  before=$(log_count "Number of bad addresses found")
  kill -USR1 "$DAEMON_PID" || die "daemon gone"
  for ((i = 0; i < 100; i++)); do
    after=$(log_count "Number of bad addresses found")
    [ "$after" -gt "$before" ] && break
    sleep 0.1
  done
  text=$(log_lines "Statistics: " | tail -7 || true)
  STAT_MEMORY=$(grep -o 'Memory usage: [0-9.]* MB' <<<"$text" | tail -1 | awk '{print $3}')
  STAT_PACKETS=$(grep -o 'captured packets: [0-9]*' <<<"$text" | tail -1 | awk '{print $3}')
  STAT_SYSLOG=$(grep -o 'Number received syslog messages: [0-9]*' <<<"$text" | tail -1 | awk '{print $5}')
  STAT_FORTI=$(grep -o 'Fortinet syslog messages: [0-9]*' <<<"$text" | tail -1 | awk '{print $4}')
  STAT_BAD=$(grep -o 'bad addresses found: [0-9]*' <<<"$text" | tail -1 | awk '{print $4}')
  STAT_SHED=$(grep -o 'shed by the full check queue: [0-9]*' <<<"$text" | tail -1 | awk '{print $7}')
}

# Peak and current resident set of the daemon, in MB.
memory() {
  local status=/proc/$DAEMON_PID/status
  HWM_MB=$(awk '/^VmHWM/ {printf "%.1f", $2 / 1024}' "$status")
  RSS_MB=$(awk '/^VmRSS/ {printf "%.1f", $2 / 1024}' "$status")
}

# Resident set (kB), open files and threads of the daemon: PROC_RSS_KB, PROC_FDS and
# PROC_THREADS; PROC_RSS_KB empty once it is gone (a zombie has no VmRSS either).
process_figures() {
  local status=/proc/$DAEMON_PID/status
  PROC_RSS_KB=$(awk '/^VmRSS:/ {print $2}' "$status" 2>/dev/null || true)
  PROC_THREADS=$(awk '/^Threads:/ {print $2}' "$status" 2>/dev/null || true)
  PROC_FDS=$(find "/proc/$DAEMON_PID/fd" -mindepth 1 -maxdepth 1 2>/dev/null | wc -l)
}

# CPU time the daemon (or process $1) used so far (user + system), in seconds.
cpu_seconds() {
  awk -v hz="$(getconf CLK_TCK)" '{sub(/^.*\) /, ""); printf "%.2f", ($12 + $13) / hz}' "/proc/${1:-$DAEMON_PID}/stat"
}

# Calls statistics until the counter named by $1 stops moving (the daemon has drained
# its queue), at most $2 seconds.
settle() {
  local name=$1 limit=${2:-120} last=-1 i
  for ((i = 0; i < limit; i++)); do
    statistics
    [ "${!name}" = "$last" ] && return 0
    last=${!name}
    sleep 1
  done
  echo "load: $name still moving after ${limit}s" >&2
}

# The sum of a metric's samples in Prometheus text read from standard input, over those whose
# labels contain the given text ("" for all); empty when the metric has none.
metric_sum() {
  awk -v name="$1" -v labels="$2" '
    { split($1, parts, "{") }
    parts[1] == name && (labels == "" || index($1, labels)) { sum += $NF; seen = 1 }
    END { if (seen) print sum + 0 }'
}

# key=value output of a tool into shell variables with a prefix.
read_figures() {
  local prefix=$1 line
  while IFS='=' read -r key value; do
    [ -n "$key" ] && printf -v "${prefix}_${key}" '%s' "$value"
  done
}

loadavg() { cut -d' ' -f1-3 /proc/loadavg; }

figure() { FIGURES+=("$1|$2"); }

# A mode whose figures are printed as they come too (a run cut short still shows what it
# measured) calls this with the width of its figure names.
print_figures_as_they_come() {
  FIGURE_WIDTH=$1
  figure() {
    FIGURES+=("$1|$2")
    printf '  %-*s %s\n' "$FIGURE_WIDTH" "$1" "$2"
  }
}

now() { date +%s.%N; }
since() { awk -v a="$1" -v b="$(now)" 'BEGIN {printf "%.2f", b - a}'; }

# Starts a helper in the background that writes "ready" on its standard error once it
# serves: VAR gets its PID (also kept for cleanup). Usage: start_until_ready VAR NAME
# OUT ERR COMMAND...
start_until_ready() {
  local var=$1 name=$2 out=$3 err=$4 pid i
  shift 4
  "$@" >"$out" 2>"$err" &
  pid=$!
  printf -v "$var" '%s' "$pid"
  BACKGROUND+=("$pid")
  for ((i = 0; i < 50; i++)); do
    grep -q ready "$err" 2>/dev/null && return 0
    sleep 0.1
  done
  die "$name did not start: $(cat "$err")"
}

# A daemon blocked in a check may take its time to stop: KILL after 5 seconds.
stop_daemon() {
  kill -TERM "$DAEMON_PID" 2>/dev/null || true
  local i
  for ((i = 0; i < 50; i++)); do
    kill -0 "$DAEMON_PID" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$DAEMON_PID" 2>/dev/null || true
  wait "$DAEMON_PID" 2>/dev/null || true
  DAEMON_PID=""
}

# A check is a figure too: "ok" or "FAILED (...)"; a failure makes the run end with 1.
check() {
  local name=$1 condition=$2 detail=$3
  if eval "$condition"; then
    figure "check: $name" "ok"
  else
    figure "check: $name" "FAILED ($detail)"
    FAILED=1
  fi
}

print_table() {
  local title=$1 row
  printf '\n%s\n' "$title"
  printf '%-48s %s\n' "figure" "value"
  printf '%-48s %s\n' "------" "-----"
  for row in "${FIGURES[@]}"; do
    printf '%-48s %s\n' "${row%%|*}" "${row#*|}"
  done
}

# The CrowdSec local API (crowdsec.sh, fleet.sh): Debian's crowdsec unpacked by
# scripts/install-deps.sh, run alone (no agent, no central API) in the run's namespace NSC.
CROWDSEC=$REPO/build-cache/crowdsec/usr/bin
CS=""
LAPI_PID=""

require_crowdsec() {
  [ -x "$CROWDSEC/crowdsec" ] && [ -x "$CROWDSEC/cscli" ] ||
    die "no crowdsec in $REPO/build-cache/crowdsec (scripts/install-deps.sh could not fetch it)"
}

# A veth pair between namespaces $1 and $2: its ends $5 and $6 with the addresses $3 and $4
# (/30).
link_pair() {
  ip -n "$1" link add "$5" type veth peer name "$6" netns "$2" || die "cannot create a veth pair"
  ip -n "$1" addr add "$3/30" dev "$5"
  ip -n "$2" addr add "$4/30" dev "$6"
  ip -n "$1" link set "$5" up
  ip -n "$2" link set "$6" up
}

# The database section: SQLite in $CS/data, or with $1 PostgreSQL's database crowdsec
# through the socket directory $1 (crowdsec takes a directory as host, but wants the port
# all the same: without it, it dials .s.PGSQL.0).
crowdsec_db_config() {
  if [ -z "${1:-}" ]; then
    printf '  type: sqlite\n  db_path: %s\n  use_wal: true\n' "$CS/data/crowdsec.db"
    return
  fi
  printf '  type: postgresql\n  user: crowdsec\n  password: unused\n  db_name: crowdsec\n  host: %s\n  port: 5432\n  sslmode: disable\n' "$1"
}

# The local API's configuration, every path under $ROOT/crowdsec; $1 as for crowdsec_db_config.
write_crowdsec_config() {
  CS=$ROOT/crowdsec
  mkdir -p "$CS/etc/notifications" "$CS/data" "$CS/hub" "$CS/log" "$CS/plugins"
  cat >"$CS/etc/config.yaml" <<EOF
common:
  daemonize: false
  log_media: file
  log_level: info
  log_dir: $CS/log/
  working_dir: $CS
config_paths:
  config_dir: $CS/etc/
  data_dir: $CS/data/
  simulation_path: $CS/etc/simulation.yaml
  hub_dir: $CS/hub/
  index_path: $CS/hub/.index.json
  notification_dir: $CS/etc/notifications/
  plugin_dir: $CS/plugins/
cscli:
  output: human
  color: no
db_config:
  log_level: info
$(crowdsec_db_config "${1:-}")
api:
  client:
    insecure_skip_verify: false
    credentials_path: $CS/etc/local_api_credentials.yaml
  server:
    log_level: info
    listen_uri: 0.0.0.0:8080
    profiles_path: $CS/etc/profiles.yaml
prometheus:
  enabled: false
EOF
  cat >"$CS/etc/profiles.yaml" <<'EOF'
name: default_ip_remediation
filters:
  - Alert.Remediation == true && Alert.GetScope() == "Ip"
decisions:
  - type: ban
    duration: 4h
on_success: break
EOF
  echo 'simulation: false' >"$CS/etc/simulation.yaml"
  echo '{"collections": {}, "parsers": {}, "postoverflows": {}, "scenarios": {}}' >"$CS/hub/.index.json"
}

cscli() { (cd "$CS" && in_ns "$NSC" "$CROWDSEC/cscli" -c "$CS/etc/config.yaml" "$@"); }

# Starts the local API and waits until it listens; sets LAPI_PID (nsenter execs it).
start_local_api() {
  (cd "$CS" && exec nsenter --net="/var/run/netns/$NSC" -- "$CROWDSEC/crowdsec" -c "$CS/etc/config.yaml" \
    -no-capi -no-cs >"$CS/crowdsec.out" 2>&1) &
  LAPI_PID=$!
  BACKGROUND+=("$LAPI_PID")
  local i
  for ((i = 0; i < 300; i++)); do
    grep -q "Local API listening" "$CS/log/crowdsec.log" 2>/dev/null && return 0
    sleep 0.1
  done
  die "the local API did not start: $(tail -5 "$CS/log/crowdsec.log" "$CS/crowdsec.out" 2>&1)"
}

# COUNT ban decisions for consecutive addresses from FIRST, as cscli imports them; sets
# IMPORT_SECONDS.
import_decisions() {
  local first=$1 count=$2 file=$ROOT/decisions-$1.json start
  python3 - "$first" "$count" "$file" <<'EOF'
import ipaddress, json, sys
first, count = int(ipaddress.IPv4Address(sys.argv[1])), int(sys.argv[2])
with open(sys.argv[3], "w") as out:
    json.dump([{"duration": "4h", "origin": "bench", "reason": "bench-load", "scope": "ip", "type": "ban",
                "value": str(ipaddress.IPv4Address(first + n))} for n in range(count)], out)
EOF
  start=$(now)
  cscli decisions import -i "$file" >"$ROOT/import.out" 2>&1 || die "cscli decisions import failed: $(tail -3 "$ROOT/import.out")"
  IMPORT_SECONDS=$(since "$start")
}

# Entries of set $2 in namespace $1; 0 while it does not exist. (nsenter: cheaper than ip
# netns exec, which a fleet run calls ten times per 100 ms.)
set_entries() {
  { nsenter --net="/var/run/netns/$1" -- ipset list -t "$2" 2>/dev/null || true; } | awk -F': ' '/^Number of entries/ {print $2; found = 1}
    END {if (!found) print 0}'
}

# Whether the executable has stream mode (its option is listed).
has_stream() {
  local help
  help=$(DIZIDODUROZAVA_ROOT="$ROOT" "$BIN" -help 2>&1 || true)
  grep -q -- '-enable-crowdsec' <<<"$help"
}
