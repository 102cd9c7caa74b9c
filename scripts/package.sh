#!/usr/bin/env bash
# Builds the Debian package: a Release build in build-pkg (the executable, then its manual
# page and bash completion from its option listing), then cpack, which leaves
# build-pkg/dizidodurozava_<version>_<arch>.deb with its runtime Depends from dpkg-shlibdeps,
# and lintian, which must report no error.
#   scripts/package.sh          build the package
#   scripts/package.sh --test   then install it on a throw-away Debian root and run it
#                               (tests/package/deb_install_test.sh; root, Debian's mirror)
set -euo pipefail
cd "$(dirname "$0")/.."

test=0
case "${1:-}" in
  "") ;;
  --test) test=1 ;;
  *) echo "usage: $0 [--test]" >&2; exit 2 ;;
esac

scripts/install-deps.sh
build="build-pkg"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
  -DDZ_TESTS=OFF -DDZ_BENCH=OFF >/dev/null
cmake --build "$build" -j2 --target dizidodurozava dz_option_docs
rm -f "$build"/*.deb
(cd "$build" && cpack -G DEB >/dev/null)
deb=$(ls "$build"/*.deb)
echo "Package: $deb"
dpkg-deb --field "$deb" Package Version Architecture Depends Recommends
dpkg-deb --contents "$deb" | awk '{print "  " $6}'
# Errors fail the build; the warnings left are printed.
lintian --fail-on error "$deb"

if [ "$test" -eq 1 ]; then
  tests/package/deb_install_test.sh "$deb"
fi
