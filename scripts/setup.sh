#!/usr/bin/env bash
# Installs what the planner needs on a Debian machine (`setup.sh planner`), or that and what its
# tests need as well (`setup.sh`, the default). `setup.sh windows` installs only what the cross
# build of the solver executables for Windows needs (scripts/build-windows.sh); `setup.sh package`
# what scripts/package.sh needs: the planner's packages, Debian's packaging tools and the Windows
# cross build. Idempotent and non-interactive: packages already present are not touched.
set -euo pipefail
cd "$(dirname "$0")/.."
WHAT=${1:-all}

# The planner: its build, its HTTP and JSON libraries, Node.js for the page's packages, and
# the browser opener.
APT_PACKAGES=(
  build-essential cmake ninja-build pkg-config
  ca-certificates nlohmann-json3-dev libcpp-httplib-dev libssl-dev zlib1g-dev libbrotli-dev
  nodejs
  xdg-utils
)
# The tests: GoogleTest, the format check and the sanitizer builds, Chromium for the page tests,
# and the run-time libraries of the real OSRM server that road tests start (../shared/osrm).
TEST_PACKAGES=(
  libgtest-dev libgmock-dev
  clang clang-format
  chromium
  libboost-filesystem1.74.0 libboost-iostreams1.74.0 libboost-program-options1.74.0 libboost-thread1.74.0
  libbz2-1.0 liblzma5 libzstd1
)
# The Windows solvers: CMake, the JSON headers, the MinGW-w64 cross compiler with POSIX threads
# (std::thread) and Wine to run the console executables headless, without recommends (no fonts,
# no graphics stack, no Mono or Gecko).
# GoogleTest's sources (the tests of the Windows build are built from them) and dpkg-source,
# which unpacks cpp-httplib's source package (fetch_httplib_source below).
WINDOWS_PACKAGES=(
  cmake make nlohmann-json3-dev
  g++-mingw-w64-x86-64-posix
  wine64
  googletest dpkg-dev
)
# The Debian package: dpkg-shlibdeps reads the executables' library dependencies (it needs
# `file` to tell the executables apart); its check (tests/package/check_deb.sh) asks the
# unpacked planner with curl and reads the answers with jq.
PACKAGE_PACKAGES=(
  dpkg-dev file
  curl jq
)
case "$WHAT" in
  planner) ;;
  all) APT_PACKAGES+=("${TEST_PACKAGES[@]}" "${PACKAGE_PACKAGES[@]}" "${WINDOWS_PACKAGES[@]}") ;;
  windows) APT_PACKAGES=("${WINDOWS_PACKAGES[@]}") ;;
  package) APT_PACKAGES+=("${PACKAGE_PACKAGES[@]}" "${WINDOWS_PACKAGES[@]}") ;;
  *) echo "usage: scripts/setup.sh [planner|all|windows|package]" >&2; exit 2 ;;
esac

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

missing=()
for p in "${APT_PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
# Node.js builds that bundle npm conflict with Debian's npm package: add it only when missing.
[ "$WHAT" = windows ] || command -v npm >/dev/null 2>&1 || missing+=(npm)
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# cpp-httplib for the Windows build: Debian's binary package holds only declarations and a Linux
# library, its source package the whole header-only library (with Debian's security patches).
# The source lists are made from the binary ones; the unpacked source goes to .deps/.
fetch_httplib_source() {
  local dest=.deps/cpp-httplib
  [ -f "$dest/httplib.h" ] && return 0
  local list=/etc/apt/sources.list.d/circuva-deb-src.sources
  if ! apt-get source --print-uris cpp-httplib >/dev/null 2>&1; then
    {
      for f in /etc/apt/sources.list.d/*.sources; do
        [ "$f" = "$list" ] || sed 's/^Types: deb$/Types: deb-src/' "$f"
        echo
      done
      if [ -f /etc/apt/sources.list ]; then sed -n 's/^deb /deb-src /p' /etc/apt/sources.list; fi
    } | $SUDO tee "$list" >/dev/null
    $SUDO apt-get update -qq
  fi
  local work
  work=$(mktemp -d)
  (cd "$work" && apt-get source --download-only -qq cpp-httplib >/dev/null 2>&1 &&
    dpkg-source -x --no-check ./*.dsc src >/dev/null)
  mkdir -p .deps
  rm -rf "$dest"
  mv "$work/src" "$dest"
  rm -rf "$work"
  echo "setup: cpp-httplib source in $dest"
}
case "$WHAT" in
  windows | package | all) fetch_httplib_source ;;
esac

# The cross build needs neither the page's packages nor its vendored files.
[ "$WHAT" = windows ] && exit 0

# Browser-side packages: Leaflet for maps and Papa Parse for CSV; for the tests also
# playwright-core and axe-core (the development packages).
# A package ships the planner's packages only.
NPM_WHAT=$WHAT
[ "$WHAT" = package ] && NPM_WHAT=planner
if [ -f package.json ]; then
  NPM_FLAGS=(--no-audit --no-fund --loglevel=error)
  STAMP=node_modules/.circuva-$NPM_WHAT
  if [ "$NPM_WHAT" = planner ]; then
    NPM_FLAGS+=(--omit=dev)
    # Installed with the development packages already: that serves the planner as well.
    [ -f node_modules/.circuva-all ] && STAMP=node_modules/.circuva-all
  fi
  if [ ! -f "$STAMP" ] || [ package-lock.json -nt "$STAMP" ]; then
    echo "setup: installing npm packages"
    npm ci "${NPM_FLAGS[@]}"
    touch "node_modules/.circuva-$NPM_WHAT"
  fi
fi

# Third-party browser code is served from our static files, never from node_modules.
VENDOR=static/vendor
mkdir -p "$VENDOR/leaflet" "$VENDOR/papaparse"
cp -u node_modules/leaflet/dist/leaflet.js node_modules/leaflet/dist/leaflet.css "$VENDOR/leaflet/"
cp -ru node_modules/leaflet/dist/images "$VENDOR/leaflet/"
cp -u node_modules/papaparse/papaparse.min.js "$VENDOR/papaparse/"
