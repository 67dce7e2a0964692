#!/usr/bin/env bash
# bench.sh times a whole vorn-install run against sha256sum + unzip and bsdtar
# on an Electron-sized bundle.
#   bash bench/bench.sh [--scale S] [--runs N] [--arch arm64]      (or: ./dev bench ...)
# It builds a release vorn-install into BUILD-bench with a release key of its
# own (and the small measure and steps helpers beside it), generates Fenly.app and
# bundle.zip once per scale, signs the manifest and leaves the timing to run.py.
# Everything else it makes stays under $work (VORN_BENCH_DIR, default /tmp/vorn-bench).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(dirname "$here")
work=${VORN_BENCH_DIR:-/tmp/vorn-bench}
build=$repo/BUILD-bench
version=2.0.0

. "$here/common.sh"
need cmake g++ zip unzip openssl python3 sha256sum
options bench.sh 5 "$@"

mkdir -p "$work"
releasekey

platform=darwin-x64
strip=strip
cross=()
if [ "$arch" = arm64 ]; then
  # The aarch64 installer, run under qemu: its figures are for the record only.
  build=$repo/BUILD-bench-arm64
  platform=darwin-arm64
  strip=aarch64-linux-gnu-strip
  cd "$repo"
  . .ci/arm64-env
  arm64_setup
  arm64_binfmt
  cross=(-DCMAKE_TOOLCHAIN_FILE="$repo/cmake/aarch64-linux-gnu.cmake" -DVORN_SYSROOT="$sysroot")
fi

step "building vorn-install (Release) in $build"
quiet cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release -DVORN_TESTS=OFF \
  -DVORN_RELEASE_KEY="$pub" "${cross[@]}"
quiet cmake --build "$build" --target vorn-install bench-steps -j "$(nproc 2>/dev/null || echo 2)"
quiet g++ -std=c++20 -O2 -Wall -Wextra -o "$build/bench-measure" "$here/measure.cc"

infozip "$version"

step "signing the manifest"
python3 - "$data/bundle.zip" "$version" "$platform" >"$data/payload" <<'EOF'
import hashlib, json, os, sys
zip, version, platform = sys.argv[1:]
h = hashlib.sha256()
with open(zip, "rb") as f:
    while block := f.read(1 << 20):
        h.update(block)
release = {"Version": version,
           "Files": {platform: {"Size": os.path.getsize(zip), "SHA256": h.hexdigest()}}}
sys.stdout.write(json.dumps(release))
EOF
openssl pkeyutl -sign -rawin -inkey "$key" -in "$data/payload" -out "$data/signature"
openssl pkey -in "$key" -pubout -out "$data/public.pem"
quiet openssl pkeyutl -verify -rawin -pubin -inkey "$data/public.pem" -in "$data/payload" \
  -sigfile "$data/signature"
python3 - "$data/payload" "$data/signature" >"$data/manifest.json" <<'EOF'
import base64, json, sys
payload = open(sys.argv[1], encoding="utf-8").read()
signature = base64.b64encode(open(sys.argv[2], "rb").read()).decode()
sys.stdout.write(json.dumps({"Payload": payload, "Signature": signature}))
EOF

exec python3 "$here/run.py" --installer "$build/vorn-install" --measure "$build/bench-measure" \
  --bundle "$data/bundle.zip" --manifest "$data/manifest.json" --work "$data/run" \
  --version "$version" --runs "$runs" --strip "$strip" --steps "$build/bench-steps"
