#!/usr/bin/env bash
# demo.sh: a whole update of Fenly.app from version 1.0.0 to 2.0.0, played in a
# throw-away sandbox with a fresh release key. With --rollback the new version fails
# its trial and the previous one comes back. Run through ./dev demo [--rollback].
set -euo pipefail
cd "$(dirname "$0")/.."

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
launches=$sandbox/launches  # every launched version appends "pid version trial"
id=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
update=$sandbox/vorn-$id
backup=$installed.previous-$id
host=
installer=

say() { printf '%s\n' "$*"; }
step() { printf '  %-22s %s\n' "$1" "$2"; }
fail() {
  printf 'demo: %s\n' "$*" >&2
  if [ -s "$sandbox/installer.err" ]; then sed 's/^/demo: vorn-install said: /' "$sandbox/installer.err" >&2; fi
  exit 1
}

# finish stops whatever the demo started that still runs, the launched versions included.
finish() {
  local status=$?
  [ -n "$host" ] && kill "$host" 2>/dev/null || true
  [ -n "$installer" ] && kill "$installer" 2>/dev/null || true
  if [ -f "$launches" ]; then
    while read -r pid _; do kill "$pid" 2>/dev/null || true; done <"$launches"
  fi
  say ""
  say "The sandbox stays for a look: $sandbox"
  [ "$status" -eq 0 ] || say "demo: the $story story did not end as expected" >&2
  exit "$status"
}
trap finish EXIT
trap 'exit 130' INT TERM HUP

# app writes a Fenly.app at version $2 whose executable records each launch and then
# runs $3 on its trial launch (not when it is relaunched after a rollback).
app() {
  local bundle=$1 version=$2 trial=$3
  mkdir -p "$bundle/Contents/MacOS" "$bundle/Contents/Resources/app"
  printf '{"name":"fenly","version":"%s"}\n' "$version" >"$bundle/Contents/Resources/app/package.json"
  cat >"$bundle/Contents/MacOS/Electron" <<EOF
#!/bin/sh
echo "\$\$ $version \${VORN_TRIAL:-none}" >>"$launches"
case "\${VORN_TRIAL:-}" in
  ""|rollback) ;;
  *) $trial ;;
esac
exec sleep 600
EOF
  chmod 755 "$bundle/Contents/MacOS/Electron"
}

# version prints the version of the bundle at $1.
version() {
  sed -n 's/.*"version":"\([^"]*\)".*/\1/p' "$1/Contents/Resources/app/package.json" 2>/dev/null ||
    true
}

# await waits until the test $1 holds, as long as the installer runs (up to 120 s).
await() {
  local i
  for ((i = 0; i < 2400; i++)); do
    eval "$1" && return 0
    kill -0 "$installer" 2>/dev/null || { eval "$1" && return 0 || return 1; }
    sleep 0.05
  done
  return 1
}

launched() { grep -q " $1 $2\$" "$launches" 2>/dev/null; }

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

# The user's machine: version 1 installed.
app "$installed" 1.0.0 ":"
step "installed" "$installed, version $(version "$installed")"

# Version 2, packed, signed and checked the way a release is made.
if [ "$story" = update ]; then
  app "$release/Fenly.app" 2.0.0 "touch \"$sandbox/vorn-\$VORN_TRIAL/healthy\""
else
  app "$release/Fenly.app" 2.0.0 "exit 1"
fi
"$tool" pack "$release/Fenly.app" "$release/bundle.zip"
"$tool" sign --key "$sandbox/release-key.pem" --version 2.0.0 "$release/bundle.zip" \
  -o "$release/manifest.json"
"$tool" check "$release/bundle.zip" --version 2.0.0 >/dev/null 2>"$sandbox/check.log" ||
  { cat "$sandbox/check.log" >&2; fail "vorn-release check refused the release"; }
step "release" "2.0.0 packed, signed and checked: $(wc -c <"$release/bundle.zip" | tr -d ' ') bytes"

# The host's side: the update directory, the host itself, and the installer run.
mkdir -p "$update"
cp "$build/vorn-install" "$release/manifest.json" "$release/bundle.zip" "$update/"
step "update directory" "$update"
sh -c 'while [ ! -e "$1/ready" ]; do sleep 0.05; done; touch "$1/commit"' host "$update" &
host=$!
step "host" "running as pid $host, waiting for \"ready\""
started=${EPOCHREALTIME:-}
"$update/vorn-install" "$installed" "$id" "$host" >"$sandbox/installer.out" 2>"$sandbox/installer.err" &
installer=$!
say ""
say "  vorn-install $installed $id $host"

await '[ -e "$update/ready" ]' || fail "the installer never wrote \"ready\""
say "    verified and staged: signature and archive checked, version 2.0.0 unpacked"
say "    beside the installed app; \"ready\" written"
await '! kill -0 "$host" 2>/dev/null' || fail "the host did not quit"
say "    host wrote \"commit\" and quit"
await 'launched 2.0.0 "$id"' || fail "version 2.0.0 was never launched on trial"
say "    swapped: 1.0.0 moved to $(basename "$backup"), 2.0.0 launched with VORN_TRIAL=$id"
if [ "$story" = update ]; then
  await '[ -e "$update/healthy" ]' || fail "the new version never wrote \"healthy\""
  say "    trial healthy: the new version wrote \"healthy\""
else
  await 'launched 1.0.0 rollback' || fail "the previous version was not launched again"
  say "    trial failed: 2.0.0 exited at once; 1.0.0 put back and launched with VORN_TRIAL=rollback"
fi
status=0
wait "$installer" || status=$?
installer=
[ "$status" -eq 0 ] && [ "$(cat "$sandbox/installer.out")" = finished ] ||
  fail "the installer exited with status $status"
took=
[ -z "$started" ] || took=$(awk "BEGIN { printf \" after %.1f s\", ${EPOCHREALTIME/,/.} - ${started/,/.} }")
say "    finished: the installer printed \"finished\" and exited with status 0$took"
say ""

# What the story left, checked.
step "installed now" "$installed, version $(version "$installed")"
for stage in "$apps"/.vorn-stage-*; do
  [ ! -e "$stage" ] || fail "a stage directory was left behind: $stage"
done
if [ "$story" = update ]; then
  step "backup" "$backup, version $(version "$backup")"
  [ "$(version "$installed")" = 2.0.0 ] && [ "$(version "$backup")" = 1.0.0 ] ||
    fail "want 2.0.0 installed and 1.0.0 as the backup"
  say ""
  say "Version 2.0.0 runs; the host removes the update directory and, later, the backup."
else
  [ "$(version "$installed")" = 1.0.0 ] && [ ! -e "$backup" ] ||
    fail "want 1.0.0 installed again and no backup"
  say ""
  say "Version 1.0.0 runs again; it sees VORN_TRIAL=rollback and can tell the user."
fi
