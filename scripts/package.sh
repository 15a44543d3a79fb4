#!/usr/bin/env bash
# Builds the packages a person installs, into dist/:
#   scripts/package.sh [--deb-only | --zip-only] [--no-setup] [--no-check]
# - circuva_<version>_amd64.deb: a Release build of the planner and its solvers in
#   build-package/ (no tests, installed under /usr), packed by CPack (cmake/package.cmake), then
#   checked by tests/package/check_deb.sh (unpacked, started, asked for two solves, stopped);
# - circuva-<version>-windows-x86_64.zip: the Windows cross build (scripts/build-windows.sh,
#   build-windows/) installed into a folder circuva-<version>/ and zipped.
# The version is the VERSION file's. scripts/setup.sh package installs what this needs, unless
# --no-setup. Builds wait for the shared build lock (/tmp/circuva-build.lock).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD

DEB=1
ZIP=1
SETUP=1
CHECK=1
usage() {
  echo "usage: scripts/package.sh [--deb-only | --zip-only] [--no-setup] [--no-check]" >&2
  exit 2
}
for arg in "$@"; do
  case "$arg" in
    --deb-only) ZIP=0 ;;
    --zip-only) DEB=0 ;;
    --no-setup) SETUP=0 ;;
    --no-check) CHECK=0 ;;
    *) usage ;;
  esac
done
[ "$DEB" = 1 ] || [ "$ZIP" = 1 ] || usage

VERSION=$(head -n 1 VERSION | tr -d '[:space:]')
if ! [[ "$VERSION" =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]]; then
  echo "package: VERSION holds '$VERSION', not a version such as 0.9.0" >&2
  exit 1
fi
DIST=$ROOT/dist
LOCK=/tmp/circuva-build.lock
JOBS=${JOBS:-2}
now_ms() { echo $(($(date +%s%N) / 1000000)); }
since() { local ms=$(($(now_ms) - $1)); printf '%d.%03d' $((ms / 1000)) $((ms % 1000)); }
started=$(now_ms)

if [ "$SETUP" = 1 ]; then scripts/setup.sh package; fi
mkdir -p "$DIST"

if [ "$DEB" = 1 ]; then
  BUILD=build-package
  DEB_FILE=circuva_${VERSION}_$(dpkg --print-architecture).deb
  cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCIRCUVA_TESTS=OFF -DCMAKE_INSTALL_PREFIX=/usr >/dev/null
  start=$(now_ms)
  flock "$LOCK" cmake --build "$BUILD" -j"$JOBS"
  echo "package: built $BUILD/ in $(since "$start") s (waiting for the build lock included)"
  rm -rf "$BUILD/cpack"
  cpack --config "$BUILD/CPackConfig.cmake" -B "$BUILD/cpack" >"$BUILD/cpack.log" ||
    { cat "$BUILD/cpack.log" >&2; exit 1; }
  [ -f "$BUILD/cpack/$DEB_FILE" ] || { echo "package: CPack wrote no $DEB_FILE" >&2; cat "$BUILD/cpack.log" >&2; exit 1; }
  cp "$BUILD/cpack/$DEB_FILE" "$DIST/"
  echo "package: dist/$DEB_FILE $(stat -c %s "$DIST/$DEB_FILE") bytes"
  if [ "$CHECK" = 1 ]; then tests/package/check_deb.sh "$DIST/$DEB_FILE"; fi
fi

if [ "$ZIP" = 1 ]; then
  ZIP_FILE=circuva-${VERSION}-windows-x86_64.zip
  # Its setup is part of scripts/setup.sh package (or was declined by --no-setup).
  scripts/build-windows.sh --no-setup --no-smoke
  STAGE=$(mktemp -d /tmp/circuva-zip.XXXXXX)
  trap 'rm -rf "$STAGE"' EXIT
  FOLDER=$STAGE/circuva-$VERSION
  cmake --install build-windows --prefix "$FOLDER" --strip >/dev/null
  # The folder the planner needs to start: the checks of the Debian package's tree, for Windows.
  for file in circuva.exe README.txt templates/index.html static/vendor/leaflet/leaflet.js \
    static/LKH-3.0.10/LKH-3.exe runtime/solver/refined_tsp_cli.exe; do
    [ -f "$FOLDER/$file" ] || {
      echo "package: the Windows install lacks $file (is build-windows/ a build of the whole planner?)" >&2
      exit 1
    }
  done
  rm -f "$DIST/$ZIP_FILE"
  (cd "$STAGE" && cmake -E tar cf "$DIST/$ZIP_FILE" --format=zip "circuva-$VERSION")
  echo "package: dist/$ZIP_FILE $(stat -c %s "$DIST/$ZIP_FILE") bytes"
fi
echo "package: done in $(since "$started") s"
