#!/usr/bin/env bash
# Sets up, builds and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh all
scripts/build.sh
# Road tests against the real OSRM server fail here when it is missing (CIRCUVA_REQUIRE_REAL_OSRM=0 skips them).
export CIRCUVA_REQUIRE_REAL_OSRM="${CIRCUVA_REQUIRE_REAL_OSRM:-1}"
cd "${BUILD_DIR:-build}"
ctest --output-on-failure -j "${JOBS:-$(nproc)}" "$@"
