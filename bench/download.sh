#!/usr/bin/env bash
# download.sh times the host library's download of the benchmark bundle against
# curl -o of the same file from the same loopback server, and reports the host
# process's peak RSS.
#   bash bench/download.sh [--scale S] [--runs N]
# The bundle is the one bench.sh generates (Fenly.app from gen.py, zipped); it is
# signed with the test key and published into a feed with vorn-release, built in
# $work/build-host. Everything it makes stays under $work (VORN_BENCH_DIR, default
# /tmp/vorn-bench).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(dirname "$here")
work=${VORN_BENCH_DIR:-/tmp/vorn-bench}
build=$work/build-host
version=2.0.0

. "$here/common.sh"
need cmake g++ zip python3 node curl sha256sum
options download.sh 5 "$@"
mkdir -p "$work"

step "building vorn-release in $build"
quiet cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release -DVORN_TESTS=OFF -DVORN_INSTALLER=OFF
quiet cmake --build "$build" --target vorn-release -j "$(nproc 2>/dev/null || echo 2)"

# The same bundle as bench.sh makes, from the same cache.
infozip "$version"

step "signing and publishing it into a feed"
feed=$work/feed
rm -rf "$feed" "$work/host-manifest.json"
quiet "$build/vorn-release" sign --key "$repo/tests/testdata/test-key.pem" --version "$version" \
  "$data/bundle.zip" -o "$work/host-manifest.json"
quiet "$build/vorn-release" publish --public-key "$repo/tests/testdata/test-key.pub" \
  --feed "$feed" --new-feed "$work/host-manifest.json" "$data/bundle.zip"

exec node "$here/download.js" --feed "$feed" --work "$work/download" --runs "$runs" \
  --public-key "$(cat "$repo/tests/testdata/test-key.pub")"
