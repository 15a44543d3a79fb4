#!/usr/bin/env bash
# Sets up, builds and starts the planner; it opens the browser on itself.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh
exec build/circuva
