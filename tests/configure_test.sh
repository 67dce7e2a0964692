#!/bin/sh
# Configure refuses what would build an installer that can never be trusted: a release
# key that is not an Ed25519 public key or is a weak one, and a Release build without
# one. The release tool alone configures without a key. Each case configures a fresh build folder.
#   sh tests/configure_test.sh SOURCE_DIR SCRATCH_DIR
set -u
src=$1
work=$2
rm -rf "$work"
mkdir -p "$work"
good=$(tr -d '\r\n' <"$src/tests/testdata/test-key.pub")
status=0
# want NAME EXIT-STATUS TEXT cmake-options...: configure, check its status and output.
want() {
  name=$1 code=$2 text=$3
  shift 3
  cmake -S "$src" -B "$work/$name" -DVORN_TESTS=OFF "$@" >"$work/$name.log" 2>&1
  got=$?
  if [ "$got" -ne "$code" ] || ! grep -q -- "$text" "$work/$name.log"; then
    echo "configure_test: $name: exit $got (want $code), output:" >&2
    cat "$work/$name.log" >&2
    status=1
    return 1
  else
    echo "configure_test: $name: ok"
  fi
}
want not-a-key 1 "is not an Ed25519 public key" -DVORN_RELEASE_KEY=abcd
want wrong-last-bits 1 "is not an Ed25519 public key" "-DVORN_RELEASE_KEY=${good%?=}5="
# Keys of small order or encoded non-canonically: each would accept a forged signature.
n=0
grep -v '^#' "$src/tests/testdata/weak-keys.txt" | while read -r key what; do
  n=$((n + 1))
  echo "configure_test: weak key $n: $what"
  want "weak-key-$n" 1 "is a weak Ed25519 public key" "-DVORN_RELEASE_KEY=$key" || exit 1
done || status=1
want release-without-key 1 "needs its release key" -DCMAKE_BUILD_TYPE=Release
want tool-alone 0 "Generating done" -DCMAKE_BUILD_TYPE=Release -DVORN_INSTALLER=OFF
want release-with-key 0 "Generating done" -DCMAKE_BUILD_TYPE=Release "-DVORN_RELEASE_KEY=$good"
rm -rf "$work"
exit $status
