#!/usr/bin/env bash
# Sets up, builds and runs every test: the Linux build's tests (ctest; extra arguments go to
# it), then the packages (scripts/package.sh: the Debian package, installed in a scratch root
# and started, and the Windows zip), then the Windows build's tests and the end-to-end check of
# the zip under Wine (scripts/test-windows.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
now() { date +%s; }
scripts/setup.sh all
scripts/build.sh
# Road tests against the real OSRM server fail here when it is missing (CIRCUVA_REQUIRE_REAL_OSRM=0 skips them).
export CIRCUVA_REQUIRE_REAL_OSRM="${CIRCUVA_REQUIRE_REAL_OSRM:-1}"
start=$(now)
(cd "${BUILD_DIR:-build}" && ctest --output-on-failure -j "${JOBS:-$(nproc)}" "$@")
echo "test: Linux tests in $(($(now) - start)) s"

start=$(now)
"$ROOT/scripts/package.sh" --no-setup
echo "test: packages in $(($(now) - start)) s"

start=$(now)
"$ROOT/scripts/test-windows.sh"
echo "test: Windows tests under Wine in $(($(now) - start)) s"
