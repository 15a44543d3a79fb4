#!/usr/bin/env bash
# Cross-builds the planner and its two solver executables for 64-bit Windows and tries the
# solvers under Wine:
#   scripts/build-windows.sh [--no-setup] [--no-smoke] [--tests]
# 1. scripts/setup.sh windows (MinGW-w64 with POSIX threads, Wine, cpp-httplib's and
#    GoogleTest's sources), unless --no-setup;
# 2. configures build-windows/ with cmake/mingw-w64-x86_64.cmake (with --tests: and the tests)
#    and builds circuva.exe, LKH-3.exe and refined_tsp_cli.exe (with --tests: everything) under
#    the shared build lock (/tmp/circuva-build.lock). build-windows/ is a bundle of its own: the
#    page's files are copied there and the solvers written to its static/LKH-3.0.10/ and
#    runtime/solver/, where build-windows/circuva.exe finds them;
# 3. copies the three executables (statically linked: no DLL needed) to dist/windows/;
# 4. unless --no-smoke, runs the solvers under Wine, headless, in a throwaway prefix under /tmp:
#    refined_tsp_cli.exe --self-check; LKH-3.exe on a 100-node TSPLIB problem, its tour checked
#    to visit every node once and compared with the Linux executable's (static/LKH-3.0.10/LKH,
#    when built); and a search stopped by Ctrl+C (Wine turns SIGINT into CTRL_C_EVENT) in each
#    executable, which must still answer its best tour.
# scripts/test-windows.sh runs the Windows build's tests and the end-to-end check under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD

SETUP=1
SMOKE=1
TESTS=0
for arg in "$@"; do
  case "$arg" in
    --no-setup) SETUP=0 ;;
    --no-smoke) SMOKE=0 ;;
    --tests) TESTS=1 ;;
    *) echo "usage: scripts/build-windows.sh [--no-setup] [--no-smoke] [--tests]" >&2; exit 2 ;;
  esac
done

BUILD=build-windows
DIST=dist/windows
LOCK=/tmp/circuva-build.lock
JOBS=${JOBS:-2}
now_ms() { echo $(($(date +%s%N) / 1000000)); }
since() { local ms=$(($(now_ms) - $1)); printf '%d.%03d' $((ms / 1000)) $((ms % 1000)); }

[ "$SETUP" = 1 ] && scripts/setup.sh windows

CONFIGURE=(-DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mingw-w64-x86_64.cmake" -DCMAKE_BUILD_TYPE=Release)
TARGETS=(--target circuva LKH refined_tsp_cli)
if [ "$TESTS" = 1 ]; then
  CONFIGURE+=(-DCIRCUVA_TESTS=ON)
  TARGETS=()
fi
# A build directory left by the solvers-only configuration of earlier versions starts afresh.
if grep -qs '^CIRCUVA_SOLVERS_ONLY:BOOL=ON' "$BUILD/CMakeCache.txt"; then rm -rf "$BUILD"; fi
cmake -S . -B "$BUILD" "${CONFIGURE[@]}" >/dev/null
start=$(now_ms)
flock "$LOCK" cmake --build "$BUILD" -j"$JOBS" "${TARGETS[@]}"
build_seconds=$(since "$start")

mkdir -p "$DIST"
cp "$BUILD/circuva.exe" "$BUILD/static/LKH-3.0.10/LKH-3.exe" "$BUILD/runtime/solver/refined_tsp_cli.exe" "$DIST/"
echo "build-windows: built in ${build_seconds} s (waiting for the build lock included)"
for exe in "$DIST"/*.exe; do
  echo "build-windows: $exe $(stat -c %s "$exe") bytes"
done
# Nothing but Windows' own DLLs may be imported.
if command -v x86_64-w64-mingw32-objdump >/dev/null; then
  for exe in "$DIST"/*.exe; do
    imports=$(x86_64-w64-mingw32-objdump -p "$exe" | awk '/DLL Name:/ {print $3}' | sort -u | tr '\n' ' ')
    echo "build-windows: $(basename "$exe") imports $imports"
    if echo "$imports" | grep -qiE 'libstdc|libgcc|libwinpthread'; then
      echo "build-windows: $(basename "$exe") needs a MinGW DLL" >&2
      exit 1
    fi
  done
fi
[ "$SMOKE" = 1 ] || exit 0

# ---- smoke check under Wine ----
WINE=$(command -v wine64 || command -v wine || echo /usr/lib/wine/wine64)
[ -x "$WINE" ] || { echo "build-windows: Wine not found (scripts/setup.sh windows)" >&2; exit 1; }
WORK=$(mktemp -d /tmp/circuva-windows-smoke.XXXXXX)
trap 'rm -rf "$WORK"' EXIT
export WINEPREFIX=$WORK/prefix WINEDEBUG=-all WINEARCH=win64
# No Mono, no Gecko (their install would ask with a dialog), no menu entries; no X display.
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
unset DISPLAY WAYLAND_DISPLAY
wine_run() { "$WINE" "$@"; }
start=$(now_ms)
wine_run wineboot --init >"$WORK/wineboot.log" 2>&1 || true
echo "build-windows: Wine prefix ready in $(since "$start") s"
# fail <what> [output file to show]
fail() {
  echo "build-windows: FAILED: $1" >&2
  [ -n "${2:-}" ] && [ -f "$2" ] && tail -n 5 "$2" | cut -c1-300 >&2
  exit 1
}

# refined_tsp_cli.exe --self-check: one success line.
answer=$(wine_run "$DIST/refined_tsp_cli.exe" --self-check | tr -d '\r')
echo "build-windows: refined_tsp_cli.exe --self-check: $answer"
echo "$answer" | grep -q '"status":"success"' || fail "refined self-check"

# Checks a TSPLIB tour file: DIMENSION n, TOUR_SECTION of n distinct nodes 1..n, then -1.
check_tour() {
  awk -v n="$2" '
    /^TOUR_SECTION/ {in_section = 1; next}
    in_section && $1 == -1 {done = 1; exit}
    in_section {
      if ($1 < 1 || $1 > n || seen[$1]++) {bad = 1; exit}
      count++
    }
    END {exit !(done && !bad && count == n)}' "$1"
}
tour_length() { sed -n 's/^COMMENT : Length = \([0-9]*\).*/\1/p' "$1" | tr -d '\r'; }

# LKH-3.exe on a 100-node problem.
TSPLIB=${TSPLIB_DIR:-$ROOT/../shared/tsplib}
PROBLEM=kroA100
cp "$TSPLIB/$PROBLEM.tsp" "$WORK/"
printf 'PROBLEM_FILE = %s.tsp\nTOUR_FILE = %s.tour\nRUNS = 1\nMAX_TRIALS = 10\nSEED = 1\n' "$PROBLEM" "$PROBLEM" \
  >"$WORK/$PROBLEM.par"
(cd "$WORK" && wine_run "$ROOT/$DIST/LKH-3.exe" "$PROBLEM.par" >lkh-windows.out 2>&1) ||
  fail "LKH-3.exe exit status" "$WORK/lkh-windows.out"
check_tour "$WORK/$PROBLEM.tour" 100 || fail "LKH-3.exe tour is not a tour of the 100 nodes"
windows_length=$(tour_length "$WORK/$PROBLEM.tour")
echo "build-windows: LKH-3.exe $PROBLEM: every node once, length $windows_length"
if [ -x static/LKH-3.0.10/LKH ]; then
  mv "$WORK/$PROBLEM.tour" "$WORK/$PROBLEM.windows.tour"
  (cd "$WORK" && "$ROOT/static/LKH-3.0.10/LKH" "$PROBLEM.par" >lkh-linux.out) || fail "Linux LKH exit status"
  linux_length=$(tour_length "$WORK/$PROBLEM.tour")
  if cmp -s "$WORK/$PROBLEM.tour" "$WORK/$PROBLEM.windows.tour"; then
    echo "build-windows: the Linux LKH writes the same tour file (length $linux_length)"
  else
    echo "build-windows: WARNING: the Linux LKH's tour differs: length $linux_length (Windows $windows_length)"
  fi
fi

# Ctrl+C in a long search: the best tour so far is still written (LKH-3.exe) or answered
# (refined_tsp_cli.exe). Wine delivers the SIGINT sent to its process as CTRL_C_EVENT.
BIG=d2103
cp "$TSPLIB/$BIG.tsp" "$WORK/"
printf 'PROBLEM_FILE = %s.tsp\nTOUR_FILE = %s.tour\nRUNS = 1\nTIME_LIMIT = 120\n' "$BIG" "$BIG" >"$WORK/$BIG.par"
# Sends Ctrl+C to the solver `pid` (named `name`) once `pattern` shows in `progress` (waiting at
# most `tenths` tenths of a second), then expects it to end within 10 s with status 0; `output`
# is shown on failure.
stop_by_ctrl_c() {
  local name=$1 pid=$2 progress=$3 pattern=$4 tenths=$5 output=$6
  for _ in $(seq "$tenths"); do grep -q "$pattern" "$progress" 2>/dev/null && break; sleep 0.1; done
  kill -INT "$pid" 2>/dev/null || true  # already ended: the checks below say why
  for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  if kill -0 "$pid" 2>/dev/null; then
    kill -KILL "$pid"
    fail "$name still runs 10 s after Ctrl+C"
  fi
  wait "$pid" || fail "$name exit status after Ctrl+C" "$output"
}

(cd "$WORK" && exec "$WINE" "$ROOT/$DIST/LKH-3.exe" "$BIG.par" >lkh-stop.out 2>&1) &
stop_by_ctrl_c LKH-3.exe $! "$WORK/lkh-stop.out" '^\* ' 300 "$WORK/lkh-stop.out"
grep -q "Stopped by signal" "$WORK/lkh-stop.out" || fail "LKH-3.exe did not stop on Ctrl+C" "$WORK/lkh-stop.out"
check_tour "$WORK/$BIG.tour" 2103 || fail "LKH-3.exe wrote no valid tour on Ctrl+C"
echo "build-windows: LKH-3.exe $BIG stopped by Ctrl+C: $(grep -m1 '^Run 1' "$WORK/lkh-stop.out" | tr -d '\r')"

# The same problem's points as a refined request with a ten-minute budget.
awk 'BEGIN {printf "{\"schema_version\":1,\"job_id\":\"0123456789abcdef01234567\",\"problem\":{\"metric\":\"EXACT_2D\",\"points\":["}
     /^NODE_COORD_SECTION/ {in_section = 1; next}
     in_section && $1 != "EOF" {printf "%s[%s,%s]", (k++ ? "," : ""), $2, $3}
     END {printf "]},\"solver_mode\":\"refined\",\"profile\":\"fast\",\"overrides\":{},\"runtime\":{\"max_seconds\":600}}\n"}' \
  "$WORK/$BIG.tsp" >"$WORK/request.json"
"$WINE" "$DIST/refined_tsp_cli.exe" solve-json <"$WORK/request.json" >"$WORK/refined.out" 2>"$WORK/refined.err" &
stop_by_ctrl_c refined_tsp_cli.exe $! "$WORK/refined.err" '"improvement"' 600 "$WORK/refined.out"
grep -q '"stopped_early":true' "$WORK/refined.out" || fail "refined_tsp_cli.exe did not stop on Ctrl+C" "$WORK/refined.out"
grep -q '"status":"success"' "$WORK/refined.out" || fail "refined_tsp_cli.exe answered no tour on Ctrl+C"
echo "build-windows: refined_tsp_cli.exe $BIG stopped by Ctrl+C with its best tour answered"
echo "build-windows: all smoke checks passed"
