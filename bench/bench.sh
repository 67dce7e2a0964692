#!/usr/bin/env bash
# bench.sh times a whole vorn-install run against sha256sum + unzip and bsdtar
# on an Electron-sized bundle.
#   bash bench/bench.sh [--scale S] [--runs N]      (or: ./dev bench ...)
# It builds a release vorn-install into BUILD-bench with a release key of its
# own (and the small measure helper beside it), generates Fenly.app and
# bundle.zip once per scale, signs the manifest and leaves the timing to run.py.
# Everything else it makes stays under $work (VORN_BENCH_DIR, default /tmp/vorn-bench).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(dirname "$here")
work=${VORN_BENCH_DIR:-/tmp/vorn-bench}
build=$repo/BUILD-bench
version=2.0.0

usage() { echo "usage: bench/bench.sh [--scale S] [--runs N]" >&2; }

scale=1.0
runs=5
while [ $# -gt 0 ]; do
  case $1 in
    --scale) scale=${2-}; shift 2 || { usage; exit 2; } ;;
    --scale=*) scale=${1#*=}; shift ;;
    --runs) runs=${2-}; shift 2 || { usage; exit 2; } ;;
    --runs=*) runs=${1#*=}; shift ;;
    -h | --help) usage; exit 0 ;;
    *) usage; exit 2 ;;
  esac
done

missing=()
for tool in cmake g++ zip unzip openssl python3 sha256sum; do
  command -v "$tool" >/dev/null || missing+=("$tool")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "bench: missing ${missing[*]}; ./dev bench installs all but openssl" \
    "(Debian: apt-get install -y openssl)" >&2
  exit 1
fi

[[ $runs =~ ^[1-9][0-9]*$ ]] || { echo "bench: --runs must be a positive integer" >&2; exit 2; }
# One spelling per scale (1, 1.0 and 1.00 share their cached bundle).
scale=$(python3 -c 'import sys; s = float(sys.argv[1]); assert 0 < s <= 10; print(s)' "$scale" \
  2>/dev/null) || { echo "bench: --scale must be a number in (0, 10]" >&2; exit 2; }

step() { echo "bench: $*" >&2; }

# quiet runs a command with its output kept in a log, shown only if it fails.
quiet() {
  local log=$work/log
  if ! "$@" >"$log" 2>&1; then
    cat "$log" >&2
    echo "bench: failed: $*" >&2
    exit 1
  fi
}

mkdir -p "$work"
key=$work/release-key.pem
if [ ! -s "$key" ]; then
  openssl genpkey -algorithm ed25519 -out "$key.tmp" 2>/dev/null
  mv "$key.tmp" "$key"
fi
pub=$(openssl pkey -in "$key" -pubout -outform DER | base64 -w0)

step "building vorn-install (Release) in $build"
quiet cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release -DVORN_TESTS=OFF \
  -DVORN_RELEASE_KEY="$pub"
quiet cmake --build "$build" --target vorn-install -j "$(nproc 2>/dev/null || echo 2)"
quiet g++ -std=c++20 -O2 -Wall -Wextra -o "$build/bench-measure" "$here/measure.cc"

# The bundle is made again only when the generator or the scale changed.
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

step "signing the manifest"
python3 - "$data/bundle.zip" "$version" >"$data/payload" <<'EOF'
import hashlib, json, os, sys
zip, version = sys.argv[1:]
h = hashlib.sha256()
with open(zip, "rb") as f:
    while block := f.read(1 << 20):
        h.update(block)
release = {"Version": version,
           "Files": {"darwin-x64": {"Size": os.path.getsize(zip), "SHA256": h.hexdigest()}}}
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
  --version "$version" --runs "$runs"
