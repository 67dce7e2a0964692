#!/usr/bin/env bash
# build-installer.sh: builds the vorn-install that MyApp ships, for the names its packagers
# give the bundle (productName: MyApp.app, Contents/MacOS/MyApp; the version read from
# app.asar) and for its release key, into vorn/vorn-install, where package.json's
# extraResources (and forge.config.js's extraResource) take it from.
#
#   bash build-installer.sh [--build DIR] [--out FILE]
#
# The key is package.json's vorn.publicKey, or VORN_RELEASE_KEY when set: the public key
# `vorn-release keygen` printed, the one main.js hands the Updater. VORN_SOURCE is the vorn
# checkout (default: the one this example is in). On a Mac this builds the slice of its
# own architecture; docs/building.md joins two into the universal installer.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source=${VORN_SOURCE:-$(cd "$here/../.." && pwd)}
build=$here/vorn/build
out=$here/vorn/vorn-install
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build=$2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    *) echo "usage: build-installer.sh [--build DIR] [--out FILE]" >&2; exit 2 ;;
  esac
done

name=$(node -p "require('$here/package.json').productName")
key=${VORN_RELEASE_KEY:-$(node -p "require('$here/package.json').vorn.publicKey")}
if [ -z "$key" ]; then
  echo "build-installer.sh: no release key: set vorn.publicKey in package.json to the key" \
    "that vorn-release keygen printed (or VORN_RELEASE_KEY)" >&2
  exit 1
fi

cmake -S "$source" -B "$build" -DCMAKE_BUILD_TYPE=Release -DVORN_TESTS=OFF -DVORN_TOOLS=OFF \
  -DVORN_BUNDLE_NAME="$name.app" -DVORN_EXECUTABLE="Contents/MacOS/$name" \
  -DVORN_RELEASE_KEY="$key" >/dev/null
cmake --build "$build" --target vorn-install -j "$(nproc 2>/dev/null || sysctl -n hw.ncpu)"
mkdir -p "$(dirname "$out")"
cp "$build/vorn-install" "$out.tmp"
strip "$out.tmp"
mv "$out.tmp" "$out"
echo "build-installer.sh: $out, for $name.app with the release key $key"
