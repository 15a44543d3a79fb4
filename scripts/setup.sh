#!/usr/bin/env bash
# Installs everything the planner and its tests need on a Debian machine.
# Idempotent and non-interactive: packages already present are not touched.
set -euo pipefail
cd "$(dirname "$0")/.."

APT_PACKAGES=(
  build-essential cmake ninja-build pkg-config
  ca-certificates libgtest-dev libgmock-dev nlohmann-json3-dev libcpp-httplib-dev libssl-dev zlib1g-dev libbrotli-dev
  clang clang-format
  nodejs chromium
  xdg-utils
  # run-time libraries of the real OSRM server that road tests start (../shared/osrm)
  libboost-filesystem1.74.0 libboost-iostreams1.74.0 libboost-program-options1.74.0 libboost-thread1.74.0
  libbz2-1.0 liblzma5 libzstd1
)

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

missing=()
for p in "${APT_PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
# Node.js builds that bundle npm conflict with Debian's npm package: add it only when missing.
command -v npm >/dev/null 2>&1 || missing+=(npm)
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Browser-side packages (Leaflet for maps, Papa Parse for CSV, playwright-core and axe-core for page tests).
if [ -f package.json ]; then
  if [ ! -d node_modules ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
    echo "setup: installing npm packages"
    if [ -f package-lock.json ]; then npm ci --no-audit --no-fund --loglevel=error; else npm install --no-audit --no-fund --loglevel=error; fi
  fi
fi

# Third-party browser code is served from our static files, never from node_modules.
VENDOR=static/vendor
mkdir -p "$VENDOR/leaflet" "$VENDOR/papaparse"
cp -u node_modules/leaflet/dist/leaflet.js node_modules/leaflet/dist/leaflet.css "$VENDOR/leaflet/"
cp -ru node_modules/leaflet/dist/images "$VENDOR/leaflet/"
cp -u node_modules/papaparse/papaparse.min.js "$VENDOR/papaparse/"
