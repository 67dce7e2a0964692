#!/usr/bin/env bash
# diff.sh measures the differential download of the host library against the full one
# on loopback, with Electron-sized bundles from gen.py, for the app laid out as the
# packagers do by default (its code in Contents/Resources/app.asar) and unpacked
# (Contents/Resources/app/):
#   bash bench/diff.sh [--scale S] [--runs N]
#   - a one-file fix: one line of one of the app's files and package.json changed
#     (2.0.0 -> 2.0.1);
#   - a typical release: the web app's code and package.json changed (2.0.0 -> 2.1.0);
#   - a framework release: every framework file changed as well (2.1.0 -> 2.2.0).
# For each layout: the time vorn-release pack takes and the archive's size against
# Info-ZIP's zip -ry of the same tree. For each release: the bytes fetched (everything
# the server sent, block map included) against the compressed size of the changed
# records, the directory, the block map and the whole archive; the time from
# checkForUpdates to a verified bundle.zip, differential and full (median of N runs);
# the host process's peak RSS; and how long the main thread was held at a time.
# Everything it makes stays under $work (VORN_BENCH_DIR, default /tmp/vorn-bench-diff).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(dirname "$here")
work=${VORN_BENCH_DIR:-/tmp/vorn-bench-diff}
build=$work/build

. "$here/common.sh"
need cmake g++ python3 node openssl curl sha256sum zip
[ -d "$repo/host/node_modules/@electron/asar" ] ||
  { echo "bench: @electron/asar is missing: run npm ci in host/ first" >&2; exit 1; }
options diff.sh 3 "$@"

mkdir -p "$work"
releasekey

step "building vorn-release (Release) in $build"
quiet cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release -DVORN_TESTS=OFF -DVORN_RELEASE_KEY="$pub"
quiet cmake --build "$build" --target vorn-release -j "$(nproc 2>/dev/null || echo 2)"
quiet g++ -std=c++20 -O2 -Wall -Wextra -o "$build/bench-measure" "$here/measure.cc"
release=$build/vorn-release

# Four releases of one app in each layout, remade only when the generator, the packer
# or the scale changed.
releases() {
  local layout=$1
  data=$work/releases-$scale-$layout
  local stamp
  stamp="gen $(sha256sum "$here/gen.py" | cut -d' ' -f1) release $(sha256sum "$release" | cut -d' ' -f1) scale $scale"
  [ "$(cat "$data/stamp" 2>/dev/null)" = "$stamp" ] && return
  rm -rf "$data"
  mkdir -p "$data"
  local asar=()
  [ "$layout" = asar ] && asar=(--asar)
  for release_of in "2.0.0 0 0 0" "2.0.1 0 0 1" "2.1.0 1 0 0" "2.2.0 1 1 0"; do
    read -r version app framework fix <<<"$release_of"
    step "generating and packing $version ($layout) at scale $scale"
    python3 "$here/gen.py" --out "$data/tree-$version" --scale "$scale" --version "$version" \
      --app-release "$app" --framework-release "$framework" --fix "$fix" "${asar[@]}"
    local start end
    start=$(date +%s.%N)
    quiet "$release" pack "$data/tree-$version/Fenly.app" "$data/$version.zip"
    end=$(date +%s.%N)
    if [ "$version" = 2.0.0 ]; then
      (cd "$data/tree-$version" && zip -qry ../infozip.zip Fenly.app)
      echo "$start $end $(stat -c %s "$data/$version.zip") $(stat -c %s "$data/infozip.zip")" >"$data/pack"
      rm "$data/infozip.zip"
    fi
    rm -rf "$data/tree-$version"
    quiet "$release" sign --key "$key" --version "$version" "$data/$version.zip" \
      -o "$data/$version.json"
  done
  echo "$stamp" >"$data/stamp"
}

feed=$work/feed
rm -f "$work/port"
node "$here/diff.js" serve "$feed" "$work/port" &
server=$!
trap 'kill "$server" 2>/dev/null || true' EXIT
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.05; done
url="http://127.0.0.1:$(cat "$work/port")/"
sent() { curl -sf "${url}__sent"; }

# story FROM TO NAME measures the update from version FROM to TO.
story() {
  local from=$1 to=$2 name=$3
  local figures
  figures=$(node "$here/diff.js" changed "$feed/$from/bundle.zip.blockmap" "$feed/$to/bundle.zip.blockmap" \
    "$feed/$to/bundle.zip")
  local results=$work/results-$to
  : >"$results"
  for i in $(seq "$runs"); do
    for kind in differential full; do
      local updates=$work/updates
      rm -rf "$updates"
      mkdir -p "$updates"
      [ "$kind" = differential ] && quiet node "$here/diff.js" keep "$updates" "$feed/$from/bundle.zip"
      local options
      options=$(printf '{"version":"%s","feedURL":"%s","publicKey":"%s","updatesDir":"%s","installerPath":"%s"}' \
        "$from" "$url" "$pub" "$updates" "$build/vorn-release")
      sent >/dev/null
      local m
      m=$("$build/bench-measure" "$work/host.out" "$work/host.err" node "$here/diff.js" host "$options")
      read -r _ rss status <<<"$m"
      if [ "$status" != 0 ]; then
        cat "$work/host.err" >&2
        echo "bench: the host failed" >&2
        exit 1
      fi
      python3 - "$kind" "$rss" "$(sent)" "$work/host.out" "$feed/$to/bundle.zip" >>"$results" <<'EOF'
import hashlib, json, sys
kind, rss, sent, out, want = sys.argv[1:]
r = json.loads(open(out).read())
digest = lambda f: hashlib.file_digest(open(f, "rb"), "sha256").hexdigest()
correct = digest(r["dir"] + "/bundle.zip") == digest(want)
print(json.dumps({"kind": kind, "rss": int(rss), "sent": json.loads(sent)["sent"],
                  "seconds": r["seconds"], "differential": r["differential"], "correct": correct,
                  "loop": r["loop"]}))
EOF
    done
  done
  python3 - "$name" "$from" "$to" "$figures" "$results" <<'EOF'
import json, statistics, sys
name, a, b, figures, results = sys.argv[1:]
f = json.loads(figures)
rs = [json.loads(l) for l in open(results)]
MB = 1e6
def pick(kind):
    return [r for r in rs if r["kind"] == kind]
d, full = pick("differential"), pick("full")
assert all(r["correct"] for r in rs), "an assembled archive is wrong"
assert all(r["differential"] for r in d) and not any(r["differential"] for r in full)
sent = max(r["sent"] for r in d)
limit = f["records"] + f["map"] + 0.02 * f["size"]
print(f"{name}, {a} -> {b}: archive {f['size'] / MB:.2f} MB in {f['blocks']} blocks")
print(f"  fetched {sent / MB:.3f} MB ({100 * sent / f['size']:.2f} % of the archive): "
      f"{f['count']} changed blocks: records {f['records'] / MB:.3f} MB, directory {f['directory'] / MB:.3f} MB, "
      f"block map {f['map'] / MB:.3f} MB, the rest (index, manifest, multipart framing) "
      f"{(sent - f['records'] - f['directory'] - f['map']) / MB:.3f} MB")
print(f"  changed records + block map + 2 % of the archive = {limit / MB:.3f} MB: fetched is "
      f"{'within' if sent <= limit else 'OVER'} it; fetched beyond changed records and block map: "
      f"{100 * (sent - f['records'] - f['map']) / f['size']:.2f} % of the archive")
med = lambda rs, k: statistics.median(r[k] for r in rs)
print(f"  check + download to a verified bundle.zip: differential {med(d, 'seconds'):.3f} s, "
      f"full {med(full, 'seconds'):.3f} s (median of {len(d)})")
print(f"  host peak RSS: differential {max(r['rss'] for r in d) / 2**20:.1f} MiB, "
      f"full {max(r['rss'] for r in full) / 2**20:.1f} MiB")
loop = lambda rs, k: max(r["loop"][k] for r in rs)
print(f"  event-loop delay (worst run): differential p99 {loop(d, 'p99'):.1f} ms, max {loop(d, 'max'):.1f} ms; "
      f"full p99 {loop(full, 'p99'):.1f} ms, max {loop(full, 'max'):.1f} ms")
EOF
}

# publish puts releases into the feed; --new-feed first, to start it.
publish() {
  local new=()
  [ "$1" = --new-feed ] && new=(--new-feed) && shift
  for version in "$@"; do
    quiet "$release" publish --public-key "$pub" --feed "$feed" "${new[@]}" "$data/$version.json" \
      "$data/$version.zip"
    new=()
  done
}

for layout in asar unpacked; do
  releases "$layout"
  python3 - "$layout" "$data/pack" <<'EOF'
import sys
layout, figures = sys.argv[1:]
start, end, size, infozip = map(float, open(figures).read().split())
print(f"{layout}: vorn-release pack {end - start:.2f} s, archive {size / 1e6:.2f} MB, "
      f"{size / infozip:.4f} x zip -ry ({infozip / 1e6:.2f} MB)")
EOF
  # The feed holds this layout's releases alone, published as they come out.
  rm -rf "$feed"
  publish --new-feed 2.0.0 2.0.1
  story 2.0.0 2.0.1 "$layout: one-file fix (one line of one file and package.json)"
  publish 2.1.0
  story 2.0.0 2.1.0 "$layout: typical release (web app code and package.json)"
  publish 2.2.0
  story 2.1.0 2.2.0 "$layout: framework release (every framework file as well)"
done
