#!/usr/bin/env bash
# demo.sh: a whole update of Fenly.app from version 1.0.0 to 2.0.0, played in a
# throw-away sandbox with a fresh release key and a local feed. The app's main
# process (demo/main.js, run by Node where the real app runs under Electron) uses
# vorn-host: the running 1.0.0 finds 2.0.0 in the feed, downloads it and hands it
# to vorn-install; 2.0.0 confirms its health on its trial launch. With --rollback
# the new version crashes on its trial and 1.0.0 comes back and sees why.
# Run through ./dev demo [--rollback].
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD

story=update
case "${1:-}" in
  "") ;;
  --rollback) story=rollback ;;
  *)
    echo "usage: ./dev demo [--rollback]" >&2
    exit 2
    ;;
esac

jobs=$(nproc 2>/dev/null || echo 2)
build=BUILD-demo
sandbox=$(mktemp -d "${TMPDIR:-/tmp}/vorn-demo.XXXXXX")
apps=$sandbox/Applications
installed=$apps/Fenly.app
release=$sandbox/release
feed=$sandbox/feed
updates=$sandbox/Updates # app.getPath('userData')/Updates in the real app
log=$sandbox/app.log     # every launched version appends "pid version what"
server=

say() { printf '%s\n' "$*"; }
step() { printf '  %-22s %s\n' "$1" "$2"; }
fail() {
  printf 'demo: %s\n' "$*" >&2
  for l in "$updates"/vorn-*/install.log; do
    [ -s "$l" ] && sed 's/^/demo: vorn-install said: /' "$l" >&2
  done
  exit 1
}

# finish stops whatever the demo started that still runs.
finish() {
  local status=$?
  [ -n "$server" ] && kill "$server" 2>/dev/null || true
  if [ -f "$log" ]; then
    while read -r pid _; do kill "$pid" 2>/dev/null || true; done <"$log"
  fi
  say ""
  say "The sandbox stays for a look: $sandbox"
  [ "$status" -eq 0 ] || say "demo: the $story story did not end as expected" >&2
  exit "$status"
}
trap finish EXIT
trap 'exit 130' INT TERM HUP

# app writes a Fenly.app at version $2 whose main process is demo/main.js with
# vorn-host beside it, as an app ships it; $3 is "true" when it crashes on trial.
app() {
  local bundle=$1 version=$2 crash=$3 res=$1/Contents/Resources
  mkdir -p "$bundle/Contents/MacOS" "$res/app/node_modules/vorn-host"
  printf '{"name":"fenly","version":"%s","main":"main.js"}\n' "$version" >"$res/app/package.json"
  cp demo/main.js "$res/app/main.js"
  cp -R host/package.json host/index.js host/index.d.ts host/lib "$res/app/node_modules/vorn-host/"
  cp "$build/vorn-install" "$res/vorn-install"
  cat >"$res/app/demo.json" <<EOF2
{"feedURL":"$url","publicKey":"$key","updatesDir":"$updates","log":"$log","crashOnTrial":$crash}
EOF2
  cat >"$bundle/Contents/MacOS/Electron" <<EOF2
#!/bin/sh
exec node "\$(dirname "\$0")/../Resources/app/main.js"
EOF2
  chmod 755 "$bundle/Contents/MacOS/Electron"
}

# version prints the version of the bundle at $1.
version() {
  sed -n 's/.*"version":"\([^"]*\)".*/\1/p' "$1/Contents/Resources/app/package.json" 2>/dev/null ||
    true
}

# await waits until the test $1 holds (up to 120 s).
await() {
  local i
  for ((i = 0; i < 2400; i++)); do
    eval "$1" && return 0
    sleep 0.05
  done
  return 1
}

said() { grep -q "^[0-9]* $1 $2" "$log" 2>/dev/null; }
# show prints what version $1 said, from line $2 of the log on.
show() { sed -n "$2,\$p" "$log" | awk -v v="$1" '$2 == v { $1 = ""; $2 = ""; sub(/^  /, ""); print "    " v ": " $0 }'; }

say "vorn demo: the $story story, in $sandbox"
say ""

# The release side: the tool, a key, and an installer that carries the key.
step "build" "vorn-release (in $build; output in $sandbox/build.log)"
cmake -S . -B "$build" -DVORN_TESTS=OFF >"$sandbox/build.log" 2>&1 &&
  cmake --build "$build" -j "$jobs" --target vorn-release >>"$sandbox/build.log" 2>&1 ||
  { tail -20 "$sandbox/build.log" >&2; fail "building vorn-release failed"; }
tool=$build/vorn-release
key=$("$tool" keygen "$sandbox/release-key.pem" 2>/dev/null)
step "release key" "$key (private half: $sandbox/release-key.pem)"
cmake -S . -B "$build" -DVORN_TESTS=OFF -DVORN_RELEASE_KEY="$key" >>"$sandbox/build.log" 2>&1 &&
  cmake --build "$build" -j "$jobs" --target vorn-install >>"$sandbox/build.log" 2>&1 ||
  { tail -20 "$sandbox/build.log" >&2; fail "building vorn-install failed"; }
step "build" "vorn-install with that key built in"

# The feed: a static folder, served here on 127.0.0.1 (in production by a CDN).
mkdir -p "$feed"
exec 3< <(exec node demo/serve.js "$feed")
server=$!
read -r url <&3 || fail "the feed server did not start"
step "feed" "$feed, served at $url"

# The user's machine: version 1 installed.
app "$installed" 1.0.0 false
step "installed" "$installed, version $(version "$installed")"

# publish makes version $1 (crashing on its trial when $2 is "true") and packs, checks,
# signs and publishes it the way a release is made, in $release/$1.
publish() {
  local v=$1 dir=$release/$1
  app "$dir/Fenly.app" "$v" "$2"
  "$tool" pack "$dir/Fenly.app" "$dir/bundle.zip"
  "$tool" check "$dir/bundle.zip" --version "$v" >/dev/null 2>"$sandbox/check.log" ||
    { cat "$sandbox/check.log" >&2; fail "vorn-release check refused the release"; }
  printf 'Fenly %s: faster sync, and the lost-draft bug is fixed.\n' "$v" >"$dir/notes.txt"
  "$tool" sign --key "$sandbox/release-key.pem" --version "$v" "$dir/bundle.zip" \
    --notes "$dir/notes.txt" --minimum-system 11.0 -o "$dir/manifest.json"
  # The first release starts the feed; every later one must find it there.
  local start=()
  [ -e "$feed/latest.json" ] || start=(--new-feed)
  "$tool" publish --public-key "$key" --feed "$feed" "${start[@]}" "$dir/manifest.json" \
    "$dir/bundle.zip" 2>/dev/null || fail "vorn-release publish failed"
  step "release" "$v packed, checked, signed and published: $(cd "$feed" && find "$v" -type f | sort | tr '\n' ' ')"
  step "latest.json" "$(cat "$feed/latest.json")"
}

# Version 2.
publish 2.0.0 "$([ "$story" = rollback ] && echo true || echo false)"
say ""

# The running version: it finds the update, downloads it and hands it over.
say "  Fenly 1.0.0 starts and checks $url"
started=${EPOCHREALTIME:-}
"$installed/Contents/MacOS/Electron" || fail "the running version failed"
show 1.0.0 1
said 1.0.0 quit || fail "the running version did not hand the update over"
handover=$(cat "$updates"/vorn-*/handover.json)
installer=$(sed -n 's/.*"Pid":\([0-9]*\).*/\1/p' <<<"$handover")
say "    vorn-install (pid $installer) verified and staged 2.0.0, wrote \"ready\"; 1.0.0 wrote \"commit\" and quit"
mark=$(($(wc -l <"$log") + 1))
await '! kill -0 "$installer" 2>/dev/null' || fail "the installer did not finish"
if [ "$story" = update ]; then
  await 'said 2.0.0 "cleanup"' || fail "version 2.0.0 did not confirm its health"
  show 2.0.0 "$mark"
else
  await 'said 1.0.0 "lastUpdate"' || fail "version 1.0.0 was not launched again"
  show 2.0.0 "$mark"
  show 1.0.0 "$mark"
  grep -qx finished "$updates"/vorn-*/install.log || fail "the installer did not finish"
fi
took=
[ -z "$started" ] || took=$(awk "BEGIN { printf \" after %.1f s\", ${EPOCHREALTIME/,/.} - ${started/,/.} }")
say "    vorn-install printed \"finished\" into install.log in the update directory$took"
say ""

# What the story left, checked.
step "installed now" "$installed, version $(version "$installed")"
for stage in "$apps"/.vorn-stage-*; do
  [ ! -e "$stage" ] || fail "a stage directory was left behind: $stage"
done
if [ "$story" = update ]; then
  [ "$(version "$installed")" = 2.0.0 ] || fail "want 2.0.0 installed"
  said 2.0.0 "lastUpdate installed 1.0.0 -> 2.0.0" || fail "2.0.0 does not see the update installed"
  [ -z "$(ls -d "$installed".previous-* "$updates"/vorn-* 2>/dev/null | grep -Ev '/vorn-(cache|processes)$')" ] ||
    fail "the confirmed version left the backup or the update directory"
  say ""
  say "Version 2.0.0 runs; once confirmed it removed the update directory and the backup,"
  say "and kept its own archive in $updates/vorn-cache for the next update."
  [ -n "$(ls "$updates"/vorn-cache/*.zip 2>/dev/null)" ] || fail "2.0.0 did not keep its archive"
  say ""

  # The second update: a release that changes the web app alone. The library fetches the
  # block map published beside its archive and only the records that differ from the
  # archive it kept, and assembles and verifies the rest from it.
  publish 3.0.0 false
  say ""
  say "  Fenly 2.0.0 starts again and checks $url"
  mark=$(($(wc -l <"$log") + 1))
  "$installed/Contents/MacOS/Electron" || fail "the running version failed"
  show 2.0.0 "$mark"
  said 2.0.0 quit || fail "2.0.0 did not hand the update over"
  mark=$(($(wc -l <"$log") + 1))
  await 'said 3.0.0 "cleanup"' || fail "version 3.0.0 did not confirm its health"
  show 3.0.0 "$mark"
  say ""
  [ "$(version "$installed")" = 3.0.0 ] || fail "want 3.0.0 installed"
  fetched=$(sed -n 's/.* 2\.0\.0 update-downloaded .*differentially: fetched \([0-9]*\) bytes.*/\1/p' "$log")
  [ -n "$fetched" ] || fail "the second update was not fetched differentially"
  size=$(wc -c <"$release/3.0.0/bundle.zip")
  step "installed now" "$installed, version $(version "$installed")"
  step "second update" "$fetched bytes fetched for an archive of $size bytes ($(awk "BEGIN { printf \"%.1f\", 100 * $fetched / $size }") %)"
  say ""
  say "Version 3.0.0 runs; 2.0.0 fetched only what changed: package.json, the directory"
  say "and the block map. The rest came from 2.0.0's own archive; every fetched block was"
  say "checked against the block map, and the whole against the signed SHA-256."
else
  [ "$(version "$installed")" = 1.0.0 ] && [ -z "$(ls -d "$installed".previous-* 2>/dev/null)" ] ||
    fail "want 1.0.0 installed again and no backup"
  said 1.0.0 "lastUpdate rolled-back 1.0.0 -> 2.0.0" || fail "1.0.0 does not see the rollback"
  say ""
  say "Version 1.0.0 runs again; lastUpdate() told it that 2.0.0 was rolled back."
fi
