#!/usr/bin/env bash
# Checks a built Debian package of the planner as a person would get it:
#   tests/package/check_deb.sh dist/circuva_<version>_amd64.deb
# 1. its file list: the planner, the /usr/bin/circuva link to it, both solvers, the page (with
#    the vendored Leaflet), the desktop entry and the icons; no build leftovers, nothing outside
#    /usr, every file root's;
# 2. its control fields: name, the version of the VERSION file, and Depends naming only packages
#    of Debian's archive (xdg-utils among them);
# 3. unpacked into a scratch root (dpkg -x): the desktop entry's command is the link, and the
#    planner started through it on a free loopback port, with a scratch HOME and no browser,
#    serves its page from the unpacked tree and solves a small air tour with each solver;
#    POST /shutdown then stops it, no process of the unpacked tree is left, and nothing was
#    written into that tree.
# Needs dpkg-deb, curl and jq (scripts/setup.sh package). Exits non-zero on the first failure.
set -euo pipefail
DEB=${1:?usage: tests/package/check_deb.sh <package.deb>}
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
[ -f "$DEB" ] || { echo "check_deb: no such file: $DEB" >&2; exit 2; }
DEB=$(cd "$(dirname "$DEB")" && pwd)/$(basename "$DEB")

WORK=$(mktemp -d /tmp/circuva-check-deb.XXXXXX)
PLANNER_PID=""
cleanup() {
  if [ -n "$PLANNER_PID" ] && kill -0 "$PLANNER_PID" 2>/dev/null; then kill -KILL "$PLANNER_PID" 2>/dev/null || true; fi
  rm -rf "$WORK"
}
trap cleanup EXIT
checks=0
pass() { checks=$((checks + 1)); }
fail() {
  echo "check_deb: FAILED: $1" >&2
  [ -n "${2:-}" ] && [ -f "$2" ] && tail -n 20 "$2" | cut -c1-300 >&2
  exit 1
}

# ---- 1. the file list ----
# "type owner path[ -> target]" a line, paths without the leading "."
dpkg-deb -c "$DEB" | awk '{
    path = $6; for (i = 7; i <= NF; i++) path = path " " $i
    sub(/^\./, "", path)
    print substr($1, 1, 1), $2, path
  }' >"$WORK/contents"
APP=/usr/lib/circuva
# type path: "-" a file, "l" a link
while read -r type path; do
  grep -qxF -- "$type root/root $path" "$WORK/contents" || fail "the package lacks $path (type $type)"
  pass
done <<EOF
- $APP/circuva
l /usr/bin/circuva -> ../lib/circuva/circuva
- $APP/static/LKH-3.0.10/LKH
- $APP/runtime/solver/refined_tsp_cli
- $APP/templates/index.html
- $APP/static/js/scripts.js
- $APP/static/vendor/leaflet/leaflet.js
- $APP/static/vendor/papaparse/papaparse.min.js
- /usr/share/applications/circuva.desktop
- /usr/share/icons/hicolor/scalable/apps/circuva.svg
- /usr/share/icons/hicolor/32x32/apps/circuva.png
EOF
# Exactly the executables above are executable files (no solver leftovers, no stray scripts).
executables=$(dpkg-deb -c "$DEB" | awk '$1 ~ /^-..x/ {print $6}' | sed 's/^\.//' | sort | tr '\n' ' ')
[ "$executables" = "$APP/circuva $APP/runtime/solver/refined_tsp_cli $APP/static/LKH-3.0.10/LKH " ] ||
  fail "executable files: $executables"
pass
awk '$3 !~ /^\/usr\// && $3 != "/" {print; bad = 1} END {exit bad}' "$WORK/contents" >&2 || fail "files outside /usr"
awk '$2 != "root/root" {print; bad = 1} END {exit bad}' "$WORK/contents" >&2 || fail "files not owned by root"
if grep -E 'last_problem|\.par$|\.tour$|node_modules|\.swp$' "$WORK/contents" >&2; then fail "build leftovers in the package"; fi
pass

# ---- 2. the control fields ----
dpkg-deb -f "$DEB" Package Version Architecture Depends >"$WORK/control"
field() { sed -n "s/^$1: //p" "$WORK/control"; }
VERSION=$(head -n 1 "$ROOT/VERSION" | tr -d '[:space:]')
[ "$(field Package)" = circuva ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$VERSION" ] || fail "Version: $(field Version), the VERSION file says $VERSION"
[ "$(field Architecture)" = "$(dpkg --print-architecture)" ] || fail "Architecture: $(field Architecture)"
[ "$(basename "$DEB")" = "circuva_${VERSION}_$(field Architecture).deb" ] || fail "file name $(basename "$DEB")"
DEPENDS=$(field Depends)
echo "check_deb: Depends: $DEPENDS"
# Every alternative of every dependency must be a binary package of the archives apt reads.
names=$(echo "$DEPENDS" | sed 's/[,|]/\n/g' | sed 's/(.*)//; s/:any//' | tr -d ' ' | grep -v '^$' | sort -u)
# shellcheck disable=SC2086 # one look-up for all names
sources=$(apt-cache madison $names 2>/dev/null || true)
for name in $names; do
  awk -v name="$name" '$1 == name && / Packages$/ {found = 1} END {exit !found}' <<<"$sources" ||
    fail "dependency $name is no package of the archives apt knows (after apt-get update)"
done
for needed in libc6 xdg-utils; do
  echo "$names" | grep -qx "$needed" || fail "Depends lacks $needed"
done
pass

# ---- 3. unpacked and started ----
SCRATCH=$WORK/root
dpkg -x "$DEB" "$SCRATCH"
DESKTOP=$SCRATCH/usr/share/applications/circuva.desktop
entry() { sed -n "s/^$1=//p" "$DESKTOP" | head -n 1; }
[ "$(entry Type)" = Application ] || fail "desktop entry Type=$(entry Type)"
[ "$(entry Icon)" = circuva ] || fail "desktop entry Icon=$(entry Icon)"
if command -v desktop-file-validate >/dev/null; then desktop-file-validate "$DESKTOP" || fail "desktop-file-validate"; fi
# The entry's command (its first word, field codes aside) is found on PATH as /usr/bin/<it>.
EXEC=$(entry Exec)
COMMAND=${EXEC%% *}
if [ -z "$COMMAND" ] || [ "${COMMAND#/}" != "$COMMAND" ]; then fail "desktop entry Exec=$EXEC: not a command name"; fi
LAUNCHER=$SCRATCH/usr/bin/$COMMAND
[ -L "$LAUNCHER" ] || fail "desktop entry Exec=$EXEC: usr/bin/$COMMAND is not in the package"
[ "$(readlink -f "$LAUNCHER")" = "$SCRATCH$APP/circuva" ] || fail "usr/bin/$COMMAND leads to $(readlink -f "$LAUNCHER")"
pass
(cd "$SCRATCH" && find . -printf '%p %s %T@\n' | sort) >"$WORK/tree.before"

# A free loopback port: one that nothing answers on.
port_in_use() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
PORT=""
for _ in $(seq 50); do
  candidate=$((20000 + RANDOM % 40000))
  if ! port_in_use "$candidate"; then PORT=$candidate; break; fi
done
[ -n "$PORT" ] || fail "no free port found"
URL=http://127.0.0.1:$PORT
HOME_DIR=$WORK/home
mkdir -p "$HOME_DIR"
# Nothing of the caller's environment (solver paths, state folders) reaches the planner; it is
# started from an unrelated folder, so only its own path leads it to its files.
(cd "$WORK" && exec env -i PATH=/usr/bin:/bin HOME="$HOME_DIR" BROWSER=true TSP_DESKTOP_SERVER_URL="$URL" \
  "$LAUNCHER" >"$WORK/planner.log" 2>&1) &
PLANNER_PID=$!
up=0
for _ in $(seq 100); do
  if curl -sf -o /dev/null "$URL/__debug/ui"; then up=1; break; fi
  kill -0 "$PLANNER_PID" 2>/dev/null || fail "the planner ended at start" "$WORK/planner.log"
  sleep 0.1
done
[ "$up" = 1 ] || fail "the planner does not answer on $URL within 10 s" "$WORK/planner.log"

curl -sf "$URL/__debug/ui" >"$WORK/debug.json"
[ "$(jq -r .app_root "$WORK/debug.json")" = "$SCRATCH$APP" ] ||
  fail "the planner took its files from $(jq -r .app_root "$WORK/debug.json"), not from the unpacked package"
curl -sf "$URL/" >"$WORK/page.html" || fail "GET / failed"
grep -q '<title>Circuva route planner</title>' "$WORK/page.html" || fail "GET / is not the page"
grep -q '{{' "$WORK/page.html" && fail "GET / left template fields unfilled"
curl -sf -o "$WORK/leaflet.js" "$URL/static/vendor/leaflet/leaflet.js" || fail "GET /static/vendor/leaflet/leaflet.js failed"
cmp -s "$WORK/leaflet.js" "$SCRATCH$APP/static/vendor/leaflet/leaflet.js" || fail "leaflet.js differs from the packaged one"
pass

# A square of side 10, sent out of order with a repeated point: each solver must answer the
# closed tour round the square (length 40) through the four unique points. (Side 10, not 1: the
# default EUC_2D costs are rounded, and on a unit square they make the diagonals cost 1 too.)
BODY='"points":[{"x":0,"y":0},{"x":10,"y":10},{"x":10,"y":0},{"x":0,"y":10},{"x":0,"y":0}],"distance_type":"air"'
for method in "LKH-3.0.10" "Veranto Refined"; do
  code=$(curl -s -o "$WORK/answer.json" -w '%{http_code}' -H 'Content-Type: application/json' \
    --data "{$BODY,\"method\":\"$method\"}" "$URL/calculate_route") || fail "$method: POST /calculate_route"
  [ "$code" = 200 ] || fail "$method: status $code: $(head -c 300 "$WORK/answer.json")" "$WORK/planner.log"
  jq -e --arg m "$method" '
    .status == "success"
    and .route_details.method_used == $m
    and (.total_distance - 40 | fabs) < 1e-9
    and (.route | length) == 5
    and .route[0] == .route[4]
    and ([.route[0:4][] | "\(.x),\(.y)"] | unique | length) == 4
    and ([.route[0:4][] | (.x | IN(0, 10)) and (.y | IN(0, 10))] | all)' "$WORK/answer.json" >/dev/null ||
    fail "$method: not the tour round the square: $(head -c 400 "$WORK/answer.json")"
  echo "check_deb: $method solved the square: total_distance $(jq .total_distance "$WORK/answer.json")"
  pass
done
[ -d "$HOME_DIR/Veranto/Circuva" ] || fail "no state folder under HOME/Veranto/Circuva"

curl -sf --max-time 10 --data "" "$URL/shutdown" >/dev/null || fail "POST /shutdown"
for _ in $(seq 100); do kill -0 "$PLANNER_PID" 2>/dev/null || break; sleep 0.1; done
kill -0 "$PLANNER_PID" 2>/dev/null && fail "the planner still runs 10 s after POST /shutdown" "$WORK/planner.log"
status=0
wait "$PLANNER_PID" || status=$?
PLANNER_PID=""
[ "$status" = 0 ] || fail "the planner's exit status after POST /shutdown: $status" "$WORK/planner.log"
# No process of the unpacked tree (planner or solver) is left.
left=""
for exe in /proc/[0-9]*/exe; do
  target=$(readlink "$exe" 2>/dev/null) || continue
  case "$target" in "$SCRATCH"/*) left="$left ${exe#/proc/}:$target" ;; esac
done
[ -z "$left" ] || fail "processes left:$left"
port_in_use "$PORT" && fail "something still answers on $URL"
(cd "$SCRATCH" && find . -printf '%p %s %T@\n' | sort) >"$WORK/tree.after"
diff "$WORK/tree.before" "$WORK/tree.after" >&2 || fail "the planner wrote into its installed tree"
pass

echo "$(basename "$DEB") checked"
echo "check_deb: $checks passed, 0 failed"
