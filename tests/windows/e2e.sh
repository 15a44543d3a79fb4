#!/usr/bin/env bash
# The Windows planner as a person gets it, under Wine: the zip unpacked into the Downloads folder
# of a user whose name has a space and umlauts, circuva.exe started from there, its page driven
# from the Linux Chromium (tests/windows/e2e.test.mjs), Quit, and Ctrl+C during running solves.
# After each stop: the program has exited 0, none of circuva.exe, LKH-3.exe, refined_tsp_cli.exe
# is left in the prefix, and the prefix's wineserver ends.
#
#   tests/windows/e2e.sh [zip]    default dist/circuva-<VERSION>-windows-x86_64.zip; without it,
#                                 the folder `cmake --install build-windows` lays out
#   KEEP=1 keeps the scratch folder (prefix, logs, screenshots).
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/../.." && pwd)
VERSION=$(tr -d '[:space:]' <"$ROOT/VERSION")
ZIP=${1:-$ROOT/dist/circuva-$VERSION-windows-x86_64.zip}
WINE=/usr/lib/wine/wine64
WINESERVER=/usr/lib/wine/wineserver
WIN_USER="Jürgen Müller"
SOLVER_NAMES='circuva\.exe|LKH-3\.exe|refined_tsp_cli\.exe'

fail() {
  echo "e2e: FAIL: $*" >&2
  exit 1
}
T0=$EPOCHREALTIME
PHASE_START=$T0
# Prints the time since the last call (or the start) under a name.
timing() {
  local now=$EPOCHREALTIME
  awk -v name="$1" -v s="$(awk -v a="$now" -v b="$PHASE_START" 'BEGIN { print a - b }')" \
    'BEGIN { printf "e2e: %-56s %7.1f s\n", name, s }'
  PHASE_START=$now
}

for needed in "$WINE" "$WINESERVER" /usr/bin/chromium "$ROOT/node_modules/playwright-core/package.json"; do
  [ -e "$needed" ] || fail "missing $needed (scripts/setup.sh installs it)"
done
command -v node >/dev/null || fail "missing node"
[ $# -eq 0 ] || [ -f "$ZIP" ] || fail "no zip at $ZIP"

WORK=$(mktemp -d /tmp/circuva-e2e.XXXXXX)
PREFIX=$WORK/prefix
PROFILE=$PREFIX/drive_c/users/$WIN_USER
APP_DIR=$PROFILE/Downloads/circuva-$VERSION
APP_WIN="C:\\users\\$WIN_USER\\Downloads\\circuva-$VERSION"
STATE_DIR=$PROFILE/AppData/Local/Veranto/Circuva
PLANNER_PID=
CLIENTS=()

# Wine programs get a clean environment: none of the caller's planner variables, no display, and
# the user name Wine takes for the profile (it follows USER, at prefix creation and every start).
WINE_ENV=(env -i PATH="$PATH" HOME="$HOME" LANG=C.UTF-8 USER="$WIN_USER" LOGNAME="$WIN_USER"
  WINEPREFIX="$PREFIX" WINEDEBUG=-all WINEARCH=win64 WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d")

# pid and name of every process of this prefix named like the planner or a solver.
leftovers() {
  local file pid name
  for file in $(grep -lzxF "WINEPREFIX=$PREFIX" /proc/[0-9]*/environ 2>/dev/null); do
    pid=${file#/proc/}
    pid=${pid%/environ}
    name=$(tr '\0' ' ' 2>/dev/null <"/proc/$pid/cmdline") || continue
    if [[ $name =~ ($SOLVER_NAMES) ]]; then echo "$pid ${BASH_REMATCH[1]}"; fi
  done
}

cleanup() {
  local status=$?
  for pid in $PLANNER_PID "${CLIENTS[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done
  if [ -d "$PREFIX" ]; then "${WINE_ENV[@]}" "$WINESERVER" -k 2>/dev/null || true; fi
  if [ $status -ne 0 ]; then
    for log in "$WORK"/planner-*.log; do
      [ -f "$log" ] && { echo "--- ${log##*/} (last lines)"; tail -n 20 "$log"; }
    done
  fi
  if [ "${KEEP:-0}" = 1 ]; then
    echo "e2e: scratch folder kept: $WORK"
  else
    rm -rf "$WORK"
  fi
}
trap cleanup EXIT

# 1. A prefix whose user is $WIN_USER, and the app unpacked into that user's Downloads.
"${WINE_ENV[@]}" "$WINE" wineboot --init >"$WORK/wineboot.log" 2>&1 || fail "wineboot failed: $(tail -5 "$WORK/wineboot.log")"
"${WINE_ENV[@]}" "$WINESERVER" -w
[ -d "$PROFILE" ] || fail "Wine made no profile for '$WIN_USER': $(ls "$PREFIX/drive_c/users")"
timing "prefix created (user '$WIN_USER')"

mkdir -p "$PROFILE/Downloads"
if [ -f "$ZIP" ]; then
  python3 -c 'import sys, zipfile; zipfile.ZipFile(sys.argv[1]).extractall(sys.argv[2])' "$ZIP" "$PROFILE/Downloads" ||
    fail "cannot unpack $ZIP"
  echo "e2e: unpacked $ZIP"
else
  echo "e2e: no $ZIP; laying out the app with cmake --install build-windows"
  cmake --install "$ROOT/build-windows" --prefix "$APP_DIR" >"$WORK/install.log" || fail "cmake --install failed"
fi
for file in circuva.exe templates/index.html static/vendor/leaflet/leaflet.js static/LKH-3.0.10/LKH-3.exe \
  runtime/solver/refined_tsp_cli.exe; do
  [ -f "$APP_DIR/$file" ] || fail "the app folder lacks $file ($APP_DIR)"
done
timing "app unpacked"

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# Starts circuva.exe from the user's profile folder, with a browser opener that does nothing and
# two solver slots (the Ctrl+C check runs an LKH-3 and a refined solve at once); returns once its
# page answers.
start_planner() {
  local log=$1
  PORT=$(free_port)
  URL=http://127.0.0.1:$PORT
  (
    cd "$PROFILE"
    exec "${WINE_ENV[@]}" TSP_DESKTOP_SERVER_URL="$URL" BROWSER="cmd.exe /c rem" TSP_DESKTOP_MAX_SOLVES=2 \
      "$WINE" "$APP_WIN\\circuva.exe"
  ) >"$log" 2>&1 &
  PLANNER_PID=$!
  local deadline=$((SECONDS + 60))
  while [ $SECONDS -lt $deadline ]; do
    curl -sf -o /dev/null --max-time 2 "$URL/" && return 0
    kill -0 "$PLANNER_PID" 2>/dev/null || fail "circuva.exe ended before serving: $(cat "$log")"
    sleep 0.2
  done
  fail "circuva.exe did not serve $URL within 60 s: $(cat "$log")"
}

# Waits for the planner to exit 0 and checks that nothing of it is left in the prefix.
check_ended() {
  local how=$1 log=$2 status=0
  for _ in $(seq 1 150); do
    kill -0 "$PLANNER_PID" 2>/dev/null || break
    sleep 0.1
  done
  kill -0 "$PLANNER_PID" 2>/dev/null && fail "circuva.exe still runs 15 s after $how"
  wait "$PLANNER_PID" || status=$?
  PLANNER_PID=
  [ $status -eq 0 ] || fail "circuva.exe exited $status after $how: $(cat "$log")"
  timing "circuva.exe exited 0 after $how"
  local left
  left=$(leftovers)
  [ -z "$left" ] || fail "left running after $how: $left"
  timeout 60 env WINEPREFIX="$PREFIX" "$WINESERVER" -w || fail "the prefix's wineserver did not end within 60 s after $how"
  timing "no process left, wineserver ended"
  local stale
  stale=$(ls "$STATE_DIR/lkh" | grep -E '^work_[0-9a-f]{8}$' || true)
  if [ -n "$stale" ]; then
    echo "e2e: note: LKH work folder left after $how: lkh/$stale (the start-up sweep takes it a day later)"
    (cd "$STATE_DIR/lkh" && rm -rf $stale)
  fi
}

json_field() { # json_field <json> <python expression on d>
  python3 -c 'import json, sys; d = json.loads(sys.argv[1]); print(eval(sys.argv[2]))' "$1" "$2"
}

# 2-4. The page, driven from Linux; Quit at its end.
start_planner "$WORK/planner-1.log"
timing "circuva.exe serving at $URL"
info=$(curl -sf "$URL/__debug/ui")
[ "$(json_field "$info" 'd["app_root"]')" = "$APP_WIN" ] || fail "the planner runs from $(json_field "$info" 'd["app_root"]'), not $APP_WIN"

(cd "$ROOT" && CIRCUVA_URL="$URL" CIRCUVA_STATE_DIR="$STATE_DIR" CIRCUVA_APP_ROOT="$APP_WIN" CIRCUVA_WORK="$WORK" \
  node --test tests/windows/e2e.test.mjs) || fail "the page checks failed (planner log: $WORK/planner-1.log)"
timing "page checks"
check_ended "Quit on the page during a solve" "$WORK/planner-1.log"
[ -z "$(ls -A "$PREFIX/drive_c/users" | grep -vxF -e "$WIN_USER" -e Public)" ] ||
  fail "Wine made other profiles: $(ls "$PREFIX/drive_c/users")"

# 4. Ctrl+C while an LKH-3 and a refined solve run: Wine turns SIGINT into CTRL_C_EVENT.
start_planner "$WORK/planner-2.log"
timing "circuva.exe serving again"
settings=$(curl -sf "$URL/api/refined/settings")
[ "$(json_field "$settings" 'd["settings"]["veranto_refined"]["runtime"]["max_seconds"]')" = 600 ] ||
  fail "the refined time limit saved on the page is gone after a restart"
python3 - "$WORK" <<'EOF'
import json, random, sys
random.seed(3)
points = [{"x": random.uniform(0, 10000), "y": random.uniform(0, 10000)} for _ in range(5000)]
json.dump({"method": "LKH-3.0.10", "points": points[:4000], "request_id": "e2e-ctrl-c-lkh", "runs": 20,
           "maxTrials": 1000000, "lkh_timeout": 600}, open(sys.argv[1] + "/lkh.json", "w"))
json.dump({"method": "Veranto Refined", "points": points, "request_id": "e2e-ctrl-c-refined"},
          open(sys.argv[1] + "/refined.json", "w"))
EOF
for solve in lkh refined; do
  curl -s -o "$WORK/$solve.answer" --max-time 300 -H 'Content-Type: application/json' \
    --data-binary "@$WORK/$solve.json" "$URL/calculate_route" &
  CLIENTS+=($!)
done
running=0
deadline=$((SECONDS + 120))
while [ $SECONDS -lt $deadline ]; do
  states=""
  for id in e2e-ctrl-c-lkh e2e-ctrl-c-refined; do
    states+="$(curl -s --max-time 2 "$URL/api/solve/$id" | python3 -c 'import json, sys; print(json.load(sys.stdin).get("state"))' 2>/dev/null) "
  done
  left=$(leftovers)
  if [ "$states" = "running running " ] && grep -q 'LKH-3.exe' <<<"$left" && grep -q 'refined_tsp_cli.exe' <<<"$left"; then
    running=1
    break
  fi
  sleep 0.2
done
[ $running = 1 ] || fail "the two solves did not both run within 120 s (states: $states; processes: $left)"
timing "both solvers running"
sleep 2
kill -INT "$PLANNER_PID"
check_ended "Ctrl+C (SIGINT)" "$WORK/planner-2.log"
for client in "${CLIENTS[@]}"; do
  for _ in $(seq 1 50); do kill -0 "$client" 2>/dev/null || break; sleep 0.1; done
  kill -0 "$client" 2>/dev/null && fail "a solve's client still waits after the planner ended"
  wait "$client" || true
done
CLIENTS=()

PHASE_START=$T0
timing "all passed in"
