#!/usr/bin/env bash
# Configures and builds everything under build/.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE:-Release} -DCIRCUVA_TESTS=ON >/dev/null
cmake --build "$BUILD_DIR" -j "${JOBS:-$(nproc)}"
