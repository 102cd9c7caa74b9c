#!/usr/bin/env bash
# Package test: a clean Debian root receives the .deb through apt, which brings its
# runtime dependencies, then the installed program runs (-list-sources before anything
# else, -v, the CrowdSec bouncer's `add`, the unit's command lines with the options of
# /etc/default/dizidodurozava), the manual page and the bash completion are checked
# against the program's option listing, and the package is purged again. The root is
# made by debootstrap (minbase, the host's release) from Debian's mirror in a temporary
# directory, and every mount lives in a private mount namespace, so nothing of the host
# is touched. Needs root and debootstrap.
#   tests/package/deb_install_test.sh build-pkg/dizidodurozava_1.0.42_amd64.deb
set -euo pipefail

mirror=http://deb.debian.org/debian
security=http://deb.debian.org/debian-security

passed=0
failed=0
check() {
  local what="$1"
  shift
  if "$@"; then
    passed=$((passed + 1))
    echo "ok: $what"
  else
    failed=$((failed + 1))
    echo "FAILED: $what"
  fi
}

# Runs a command inside the root with a clean environment: nothing of the caller's
# (such as DIZIDODUROZAVA_ROOT) reaches the installed program.
in_root() {
  chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 \
    DEBIAN_FRONTEND=noninteractive "$@"
}

# Prints the tail of a log and fails.
fail_with_log() {
  echo "$1; last lines of $2:" >&2
  tail -25 "$2" >&2
  exit 1
}

make_root() {
  echo "== debootstrap --variant=minbase $suite from $mirror"
  debootstrap --variant=minbase "$suite" "$root" "$mirror" >"$work/debootstrap.log" 2>&1 ||
    fail_with_log "debootstrap failed" "$work/debootstrap.log"
  cat >"$root/etc/apt/sources.list" <<EOF
deb $mirror $suite main
deb $mirror $suite-updates main
deb $security $suite-security main
EOF
  cp -L /etc/resolv.conf "$root/etc/resolv.conf"
  mount -t proc proc "$root/proc"
  # A small /dev of its own: maintainer scripts need only these.
  mount -t tmpfs -o mode=0755 dev "$root/dev"
  for node in null zero full random urandom; do
    touch "$root/dev/$node"
    mount --bind "/dev/$node" "$root/dev/$node"
  done
}

install_package() {
  local name
  name=$(basename "$deb")
  install -d -m 0755 "$root/tmp/pkg"
  install -m 0644 "$deb" "$root/tmp/pkg/$name"
  echo "== apt-get install ./$name"
  in_root apt-get update -q >"$work/apt.log" 2>&1 || fail_with_log "apt-get update failed" "$work/apt.log"
  in_root apt-get install -y -q --no-install-recommends "/tmp/pkg/$name" >>"$work/apt.log" 2>&1 ||
    fail_with_log "apt-get install failed" "$work/apt.log"
}

installed() {
  [ "$(in_root dpkg-query -W -f='${Status}' dizidodurozava)" = "install ok installed" ]
}

libraries_resolve() {
  ! in_root ldd /usr/bin/dizidodurozava | grep "not found"
}

# The package made the local database: the first command run after the install, before
# any -v, finds its tables.
first_run_finds_database() {
  local out
  out=$(in_root dizidodurozava -list-sources 2>&1) || { echo "$out"; return 1; }
  [ -s "$root/home/brimta/SQLITE/dizidodurozava.db" ] && ! grep -q "no such table" <<<"$out" ||
    { echo "$out" | grep -i "panic\|no such table"; return 1; }
}

version_runs() {
  local out
  out=$(in_root dizidodurozava -v 2>&1) || { echo "$out"; return 1; }
  echo "$out" | sed 's/^/  | /'
  grep -qx "Version: $version" <<<"$out"
}

files_in_place() {
  [ -x "$root/usr/bin/dizidodurozava" ] &&
    [ -f "$root/lib/systemd/system/dizidodurozava.service" ] &&
    [ -f "$root/usr/share/doc/dizidodurozava/README.md" ] &&
    [ -f "$root/usr/share/doc/dizidodurozava/examples/crowdsec-custom-bouncer.yaml" ] &&
    [ -f "$root/etc/default/dizidodurozava" ] &&
    [ -f "$root/usr/share/man/man8/dizidodurozava.8.gz" ] &&
    [ -f "$root/usr/share/bash-completion/completions/dizidodurozava" ] &&
    in_root dpkg-query --showformat='${Conffiles}' -W dizidodurozava | grep -q " /etc/default/dizidodurozava "
}

unit_names_installed_program() {
  grep -qx 'ExecStart=/usr/bin/dizidodurozava $DIZIDODUROZAVA_OPTS' \
    "$root/lib/systemd/system/dizidodurozava.service" &&
    grep -qx "EnvironmentFile=-/etc/default/dizidodurozava" \
      "$root/lib/systemd/system/dizidodurozava.service" &&
    grep -qx "bin_path: /usr/bin/dizidodurozava" \
      "$root/usr/share/doc/dizidodurozava/examples/crowdsec-custom-bouncer.yaml"
}

# The bouncer's own call; no enforcement point is switched on in a fresh install, so
# the decision log says so and the status tells the bouncer nothing holds the decision.
bouncer_add_runs() {
  local status=0
  in_root dizidodurozava add 203.0.113.7 3600 ban \
    '{"id":1,"type":"ban","scenario":"test","scope":"Ip","value":"203.0.113.7"}' >/dev/null 2>&1 || status=$?
  [ "$status" -eq 1 ] &&
    grep -q "Cannot block 203.0.113.7 No remediation was defined" "$root/var/log/crowdsec-custom-bouncer.log"
}

# Option names of the installed program's -h listing, one a line with their dash.
option_names() {
  in_root dizidodurozava -h 2>&1 >/dev/null | awk '/^Flags:/{on=1} /^Additional Information:/{on=0}
    on && /^  -/ {print $1}' | sort
}

# The page renders without a warning (groff of the host: minbase has no man) and names
# every option of the listing.
manpage_names_options() {
  local text missing
  text=$(zcat "$root/usr/share/man/man8/dizidodurozava.8.gz" |
    groff -man -ww -Tascii -P -cbou 2>"$work/groff.log") || return 1
  [ ! -s "$work/groff.log" ] || { cat "$work/groff.log"; return 1; }
  grep -q "^NAME" <<<"$text" && grep -q "dizidodurozava - network reputation daemon" <<<"$text" ||
    { echo "no NAME section"; return 1; }
  missing=$(option_names | while read -r option; do
    grep -qE -- "^ +$option( |$)" <<<"$text" || echo "$option"
  done)
  [ -z "$missing" ] && [ "$(option_names | wc -l)" -gt 100 ] || { echo "not on the page: $missing"; return 1; }
}

# What bash offers for WORDS (the last one being completed), through the installed file.
complete_words() {
  in_root bash -c '. /usr/share/bash-completion/completions/dizidodurozava
    COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); _dizidodurozava
    printf "%s\n" "${COMPREPLY[@]}"' complete "$@" | sed '/^$/d' | sort
}

completion_offers_options() {
  local want
  want=$(option_names | grep -- '^-enable-')
  [ -n "$want" ] && [ "$(complete_words dizidodurozava -enable-)" = "$want" ] ||
    { echo "-enable- completes to: $(complete_words dizidodurozava -enable-)"; return 1; }
  # After an option that takes a value, no option is offered; all of them after a switch.
  [ -z "$(complete_words dizidodurozava -syslog-udp-port -)" ] &&
    [ "$(complete_words dizidodurozava -debug -)" = "$(option_names)" ]
}

# Runs one Exec line of the installed unit as systemd does: the default file's variables
# in the environment, $VAR split into words. In a network namespace of its own with only
# loopback, so the daemon sees none of the host's interfaces.
run_unit_line() {
  local line
  line=$(sed -n "s/^$1=//p" "$root/lib/systemd/system/dizidodurozava.service")
  [ -n "$line" ] || { echo "the unit has no $1"; return 1; }
  unshare --net -- sh -c 'ip link set lo up && exec "$@"' sh \
    chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 \
    sh -c "set -a; [ ! -r /etc/default/dizidodurozava ] || . /etc/default/dizidodurozava; exec $line"
}

setting() { in_root cat "/etc/brimta-postfix/settings/Daemons/$1" 2>/dev/null; }

# The administrator's options in the default file reach the command line the unit runs:
# the daemon starts detached with the interface and the syslog port given there (the
# detached copy keeps the port) and ends on TERM.
default_file_reaches_unit() {
  local pid="" i
  sed -i 's/^DIZIDODUROZAVA_OPTS=.*/DIZIDODUROZAVA_OPTS="-interface lo -syslog-udp-port 5599"/' \
    "$root/etc/default/dizidodurozava"
  run_unit_line ExecStartPre >"$work/start.log" 2>&1 && run_unit_line ExecStart >>"$work/start.log" 2>&1 ||
    { cat "$work/start.log"; return 1; }
  for i in $(seq 100); do
    pid=$(in_root cat /var/run/dizidodurozava.pid 2>/dev/null) && [ -n "$pid" ] && break
    sleep 0.1
  done
  [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null || { echo "no daemon running"; cat "$work/start.log"; return 1; }
  local iface port
  iface=$(setting DizidoDUrozavaInterface)
  port=$(setting DizidoDUrozavaSyslogUDPPort)
  kill -TERM "$pid"
  while kill -0 "$pid" 2>/dev/null; do sleep 0.1; done
  [ "$iface" = lo ] || { echo "stored interface: '$iface'"; return 1; }
  [ "$port" = 5599 ] || { echo "stored syslog port: '$port'"; return 1; }
}

# Purge removes the package's files and what the program made (database, logs, its own
# settings), and leaves what an administrator put beside them.
purge_removes_files() {
  local mine=(/home/brimta/SQLITE/admin.db /etc/brimta-postfix/settings/Daemons/AdminNote
    /var/log/dizidodurozava-admin-notes.txt /home/brimta/sniffer/sources/12.txt)
  local f
  for f in "${mine[@]}"; do
    mkdir -p "$root${f%/*}" && echo kept >"$root$f"
  done
  [ -s "$root/home/brimta/SQLITE/dizidodurozava.db" ] && [ -n "$(setting DizidoDUrozavaInterface)" ] ||
    { echo "nothing to purge: the database or the settings are missing"; return 1; }
  in_root dpkg --purge dizidodurozava >"$work/purge.log" 2>&1 || { cat "$work/purge.log"; return 1; }
  [ ! -e "$root/usr/bin/dizidodurozava" ] && [ ! -e "$root/lib/systemd/system/dizidodurozava.service" ] &&
    [ ! -e "$root/etc/default/dizidodurozava" ] && [ ! -e "$root/home/brimta/SQLITE/dizidodurozava.db" ] &&
    [ ! -e "$root/var/log/dizidodurozava.log" ] && [ ! -e "$root/var/log/dizidodurozava-service.log" ] &&
    [ -z "$(ls "$root/etc/brimta-postfix/settings/Daemons" | grep '^DizidoDUrozava')" ] ||
    { echo "left: $(cd "$root" && ls -d home/brimta/SQLITE/* var/log/dizidodurozava* etc/default/dizidodurozava etc/brimta-postfix/settings/Daemons/DizidoDUrozava* 2>/dev/null | tr '\n' ' ')"; return 1; }
  for f in "${mine[@]}"; do
    [ "$(cat "$root$f" 2>/dev/null)" = kept ] || { echo "purge removed $f"; return 1; }
  done
}

# Inside the private mount namespace.
run_inside() {
  work="$1" deb="$2" suite="$3"
  root="$work/root"
  version=$(dpkg-deb --field "$deb" Version)
  make_root
  install_package
  check "package installed" installed
  check "every library resolves" libraries_resolve
  check "the first command finds the local database" first_run_finds_database
  check "dizidodurozava -v prints Version: $version" version_runs
  check "executable, unit, README and bouncer example installed" files_in_place
  check "unit and bouncer example name /usr/bin/dizidodurozava" unit_names_installed_program
  check "bouncer add runs and writes the decision log" bouncer_add_runs
  check "the manual page renders and names every option" manpage_names_options
  check "bash completes -enable- to the options starting with it" completion_offers_options
  check "the default file's options reach the unit's command line" default_file_reaches_unit
  check "purge removes what the package made and keeps the administrator's files" purge_removes_files
  echo "$passed passed, $failed failed"
  [ "$failed" -eq 0 ]
}

if [ "${1:-}" = --inside ]; then
  shift
  run_inside "$@"
  exit
fi

deb=$(realpath "${1:?usage: $0 PACKAGE.deb}")
[ "$(id -u)" -eq 0 ] || { echo "the package test needs root (debootstrap, chroot)" >&2; exit 1; }
command -v debootstrap >/dev/null || { echo "debootstrap is missing (scripts/install-deps.sh)" >&2; exit 1; }
suite=$(. /etc/os-release && echo "$VERSION_CODENAME")
work=$(mktemp -d /tmp/dzpkgtest.XXXXXX)
cleanup() {
  # The mounts ended with their namespace; never delete through one that did not.
  if awk -v w="$work" 'index($5, w) == 1 { found = 1 } END { exit !found }' /proc/self/mountinfo; then
    echo "left $work in place: something is still mounted below it" >&2
    return
  fi
  rm -rf --one-file-system "$work"
}
trap cleanup EXIT

start=$SECONDS
status=0
unshare --mount --propagation private -- "$0" --inside "$work" "$deb" "$suite" || status=$?
echo "package test took $((SECONDS - start)) s"
exit "$status"
