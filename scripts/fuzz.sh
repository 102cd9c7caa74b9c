#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with Debian's clang and runs each one for the
# given number of seconds, starting from its seeds in fuzz/corpus/<target>/.
# Prints one line per target (executions, findings) and exits 1 when any target found
# a crash, a sanitizer report, a leak or a hang. Crash inputs are kept in
# build-fuzz/artifacts/<target>/, each run's output in build-fuzz/logs/<target>.log.
# With RUNS, a target also stops after that many executions (whichever comes first).
# Usage: scripts/fuzz.sh SECONDS [RUNS]
set -euo pipefail

if [ $# -lt 1 ] || [ $# -gt 2 ] || ! [[ "$1" =~ ^[1-9][0-9]*$ ]] ||
   { [ $# -eq 2 ] && ! [[ "$2" =~ ^[1-9][0-9]*$ ]]; }; then
  echo "usage: $0 SECONDS [RUNS]" >&2
  exit 2
fi
DURATION=$1
RUNS=${2:--1}

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${DZ_FUZZ_BUILD:-$ROOT/build-fuzz}

"$ROOT/scripts/install-deps.sh"

cmake -S "$ROOT/fuzz" -B "$BUILD" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD" -j2 >&2

mapfile -t TARGETS < <(cd "$ROOT/fuzz" && ls ./*.cpp | sed 's|^\./||; s|\.cpp$||' | grep -vx fuzz_support | sort)

mkdir -p "$BUILD/logs" "$BUILD/artifacts" "$BUILD/corpus"
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

rows=()
failed=0
for target in "${TARGETS[@]}"; do
  log="$BUILD/logs/$target.log"
  artifacts="$BUILD/artifacts/$target"
  corpus="$BUILD/corpus/$target"
  seeds="$ROOT/fuzz/corpus/$target"
  mkdir -p "$artifacts" "$corpus" "$seeds"
  echo "fuzzing $target for ${DURATION}s" >&2
  stamp=$(mktemp)
  status=0
  # A hang of 25 s on one input counts as a finding (-timeout).
  # The first directory receives the new inputs, so the checked-in seeds stay as they are.
  "$BUILD/$target" -max_total_time="$DURATION" -runs="$RUNS" -timeout=25 -print_final_stats=1 \
    -artifact_prefix="$artifacts/" "$corpus" "$seeds" >"$log" 2>&1 || status=$?
  executions=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' | tail -1 || true)
  if [ -z "$executions" ]; then
    executions=$(grep -o '^#[0-9]*' "$log" | tr -d '#' | tail -1 || true)
  fi
  findings=$(find "$artifacts" -type f -newer "$stamp" | wc -l)
  rm -f "$stamp"
  rows+=("$(printf '%-22s %12s %9s' "$target" "${executions:-0}" "$findings")")
  if [ "$status" -ne 0 ] || [ "$findings" -ne 0 ]; then
    failed=1
    echo "---- $target: exit status $status; last lines of $log:" >&2
    tail -n 40 "$log" >&2
  fi
done

printf '%-22s %12s %9s\n' target executions findings
printf '%s\n' "${rows[@]}"
exit "$failed"
