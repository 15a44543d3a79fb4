#!/usr/bin/env bash
# Runs the Windows build's unit and HTTP tests under Wine:
#   scripts/test-windows.sh [--no-build] [ctest arguments...]
# 1. unless --no-build, scripts/build-windows.sh --no-setup --tests (the whole tree with the
#    tests into build-windows/, then the solvers' Wine smoke checks);
# 2. a throwaway Wine prefix under /tmp (no Mono, no Gecko, no menu entries, no X display);
# 3. ctest --test-dir build-windows --output-on-failure under that prefix; the test executables
#    run through the build's emulator (wine64) and are listed when CTest starts;
# 4. the end-to-end check (tests/windows/e2e.sh) when it exists.
# Exits non-zero when anything fails. JOBS sets CTest's parallelism (default 2).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD

BUILD=1
CTEST_ARGS=()
for arg in "$@"; do
  case "$arg" in
    --no-build) BUILD=0 ;;
    *) CTEST_ARGS+=("$arg") ;;
  esac
done
JOBS=${JOBS:-2}
now_ms() { echo $(($(date +%s%N) / 1000000)); }
since() { local ms=$(($(now_ms) - $1)); printf '%d.%03d' $((ms / 1000)) $((ms % 1000)); }
started=$(now_ms)

if [ "$BUILD" = 1 ]; then
  scripts/build-windows.sh --no-setup --tests
fi
[ -f build-windows/CTestTestfile.cmake ] || { echo "test-windows: build-windows/ has no tests (build with --tests)" >&2; exit 1; }

WINE=$(command -v wine64 || command -v wine || echo /usr/lib/wine/wine64)
[ -x "$WINE" ] || { echo "test-windows: Wine not found (scripts/setup.sh windows)" >&2; exit 1; }
WORK=$(mktemp -d /tmp/circuva-windows-tests.XXXXXX)
export WINEPREFIX=$WORK/prefix WINEDEBUG=-all WINEARCH=win64
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
unset DISPLAY WAYLAND_DISPLAY
WINESERVER=$(dirname "$WINE")/wineserver64
[ -x "$WINESERVER" ] || WINESERVER=$(dirname "$WINE")/wineserver
# The prefix's own Wine server (and whatever a test left running in it) ends with the prefix.
cleanup() {
  "$WINESERVER" -k 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT
start=$(now_ms)
# One Wine server for the whole run, started before anything else runs in the prefix: left to
# itself it ends a few seconds after its last program, and a test starting just then fails with
# "wine client error ... Connection reset".
mkdir -p "$WINEPREFIX"
"$WINESERVER" -p
"$WINE" wineboot --init >"$WORK/wineboot.log" 2>&1 || true
echo "test-windows: Wine prefix ready in $(since "$start") s"

status=0
start=$(now_ms)
ctest --test-dir build-windows --output-on-failure -j"$JOBS" "${CTEST_ARGS[@]}" || status=$?
echo "test-windows: ctest under Wine took $(since "$start") s (exit status $status)"

# ---- end-to-end check -------------------------------------------------------------------
# tests/windows/e2e.sh starts the Windows planner under Wine and drives it over HTTP. It runs
# in the same Wine environment (WINEPREFIX and the rest are exported above).
if [ -f tests/windows/e2e.sh ]; then
  start=$(now_ms)
  bash tests/windows/e2e.sh || status=$?
  echo "test-windows: end-to-end check took $(since "$start") s"
fi
# -------------------------------------------------------------------------------------------

echo "test-windows: $([ "$status" = 0 ] && echo passed || echo FAILED) in $(since "$started") s"
exit "$status"
