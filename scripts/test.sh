#!/usr/bin/env bash
# The test command: installs the dependencies, builds with sanitizers, starts the real
# services the tests talk to, runs ctest and stops the services again.
#   scripts/test.sh          AddressSanitizer + UndefinedBehaviorSanitizer
#   scripts/test.sh --tsan   ThreadSanitizer
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

mode=asan
[ "${1:-}" = "--tsan" ] && mode=tsan
build="build-test-$mode"
flags=(-DDZ_SANITIZE=ON)
[ "$mode" = tsan ] && flags=(-DDZ_TSAN=ON)

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Debug -DDZ_BENCH=ON -DDZ_TEST_HOOKS=ON "${flags[@]}" >/dev/null
cmake --build "$build" -j2

rundir=$(mktemp -d /tmp/dztest.XXXXXX)
source scripts/services.sh
trap 'services_stop "$rundir"; rm -rf "$rundir"' EXIT
services_start "$rundir"

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
export TSAN_OPTIONS="${TSAN_OPTIONS:-suppressions=$PWD/tests/tsan.supp}"
cd "$build"
ctest --output-on-failure -j2 --timeout 600

# The README's command reference matches the option table; the package installs and runs
# on a throw-away Debian root.
cd ..
scripts/check-layers.sh
scripts/gen-reference.sh "$build/dizidodurozava" --check
[ "$mode" = asan ] && scripts/package.sh --test
# Every fuzz target for 30 seconds: a smoke check (long runs: scripts/fuzz.sh 600).
[ "$mode" = asan ] && scripts/fuzz.sh 30
exit 0
