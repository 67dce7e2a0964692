#!/usr/bin/env bash
# download.sh times the host library's download of the benchmark bundle against
# curl -o of the same file from the same loopback server, and reports the host
# process's peak RSS.
#   bash bench/download.sh [--scale S] [--runs N]
# The bundle is the one bench.sh generates (Fenly.app from gen.py, zipped); it is
# signed with the test key and published into a feed with vorn-release, built in
# BUILD-bench-host. Work files stay under $VORN_BENCH_DIR (default /tmp/vorn-bench).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(dirname "$here")
work=${VORN_BENCH_DIR:-/tmp/vorn-bench}
build=$repo/BUILD-bench-host
version=2.0.0

usage() { echo "usage: bench/download.sh [--scale S] [--runs N]" >&2; }
scale=1.0
runs=5
while [ $# -gt 0 ]; do
  case $1 in
    --scale) scale=${2-}; shift 2 || { usage; exit 2; } ;;
    --runs) runs=${2-}; shift 2 || { usage; exit 2; } ;;
    -h | --help) usage; exit 0 ;;
    *) usage; exit 2 ;;
  esac
done
for tool in cmake g++ zip python3 node curl; do
  command -v "$tool" >/dev/null || { echo "bench: missing $tool (Debian: apt-get install -y $tool)" >&2; exit 1; }
done
[[ $runs =~ ^[1-9][0-9]*$ ]] || { echo "bench: --runs must be a positive integer" >&2; exit 2; }
scale=$(python3 -c 'import sys; s = float(sys.argv[1]); assert 0 < s <= 10; print(s)' "$scale" \
  2>/dev/null) || { echo "bench: --scale must be a number in (0, 10]" >&2; exit 2; }

step() { echo "bench: $*" >&2; }
mkdir -p "$work"

step "building vorn-release in $build"
cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release -DVORN_TESTS=OFF >"$work/log" 2>&1 &&
  cmake --build "$build" --target vorn-release -j "$(nproc 2>/dev/null || echo 2)" >>"$work/log" 2>&1 ||
  { cat "$work/log" >&2; exit 1; }

# The same cache as bench.sh: made again only when the generator or the scale changed.
data=$work/scale-$scale
stamp="gen $(sha256sum "$here/gen.py" | cut -d' ' -f1) scale $scale version $version"
if [ "$(cat "$data/stamp" 2>/dev/null)" != "$stamp" ]; then
  step "generating Fenly.app at scale $scale and zipping it"
  rm -rf "$data"
  mkdir -p "$data/tree"
  python3 "$here/gen.py" --out "$data/tree" --scale "$scale" --version "$version"
  (cd "$data/tree" && zip -qry ../bundle.zip Fenly.app)
  rm -rf "$data/tree"
  echo "$stamp" >"$data/stamp"
fi

step "signing and publishing it into a feed"
feed=$work/feed
rm -rf "$feed" "$work/host-manifest.json"
"$build/vorn-release" sign --key "$repo/tests/testdata/test-key.pem" --version "$version" \
  "$data/bundle.zip" -o "$work/host-manifest.json"
"$build/vorn-release" publish --public-key "$(cat "$repo/tests/testdata/test-key.pub")" \
  --feed "$feed" "$work/host-manifest.json" "$data/bundle.zip" 2>/dev/null

exec node "$here/download.js" --feed "$feed" --work "$work/download" --runs "$runs" \
  --public-key "$(cat "$repo/tests/testdata/test-key.pub")"
