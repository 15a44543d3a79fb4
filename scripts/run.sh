#!/usr/bin/env bash
# Sets up, builds and starts the planner; it opens the browser on itself.
# Only the planner and its solver executables are built here, so a fresh clone is up
# quickly; scripts/test.sh builds the tests and benchmarks.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh planner
BUILD_DIR=${BUILD_DIR:-build}
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE:-Release} >/dev/null
targets=(circuva LKH)
if cmake --build "$BUILD_DIR" --target help | grep -qE '(^|/)refined_tsp_cli: '; then targets+=(refined_tsp_cli); fi
cmake --build "$BUILD_DIR" -j "${JOBS:-$(nproc)}" --target "${targets[@]}"
exec "$BUILD_DIR/circuva"
