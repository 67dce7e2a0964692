#!/usr/bin/env bash
# fuzz/run.sh [SECONDS]: build the libFuzzer targets into BUILD-fuzz with clang-14, replay
# every input kept under fuzz/regress/<target>/, then fuzz each target for SECONDS (60 by
# default) on a copy of its seed corpus. Exits non-zero on any crash, leak, timeout or
# sanitizer report; the failing inputs are left in BUILD-fuzz/run/artifacts/<target>/.
set -euo pipefail
cd "$(dirname "$0")/.."

secs=${1:-60}
case "$secs" in
  '' | *[!0-9]*) echo "usage: bash fuzz/run.sh [SECONDS]" >&2; exit 2 ;;
esac

packages=(clang-14 libclang-rt-14-dev cmake make pkg-config libssl-dev libisal-dev zlib1g-dev
  openssl)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -eq 0 ]; then
    echo "fuzz: installing ${missing[*]}" >&2
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
  else
    echo "fuzz: missing packages; run: sudo apt-get install -y ${missing[*]}" >&2
    exit 1
  fi
fi
command -v python3 >/dev/null || { echo "fuzz: python3 is needed for the seeds" >&2; exit 1; }
command -v node >/dev/null || { echo "fuzz: Node.js is needed for the host library's run (./dev test installs it)" >&2; exit 1; }

targets=()
for src in fuzz/fuzz_*.cc; do
  name=${src#fuzz/}
  targets+=("${name%.cc}")
done

build=BUILD-fuzz
cmake -S . -B "$build" -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORN_FUZZ=ON -DVORN_TESTS=OFF \
  -DVORN_RELEASE_KEY="$(tr -d '\r\n' <tests/testdata/test-key.pub)" >/dev/null
cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)" --target "${targets[@]}" json_decode

# Everything the fuzzers write (new corpus entries, artifacts, their temporary
# directories) stays under $work, never in the repository.
work=$build/run
rm -rf "$work"
mkdir -p "$work/tmp"
python3 fuzz/seeds.py "$work/corpus"
for t in "${targets[@]}"; do
  name=${t#fuzz_}
  mkdir -p "$work/corpus/$name" "$work/artifacts/$name"
  if [ -d "fuzz/corpus/$name" ]; then cp -R "fuzz/corpus/$name/." "$work/corpus/$name/"; fi
done
export TMPDIR=$PWD/$work/tmp
export UBSAN_OPTIONS=print_stacktrace=1

failed=()
for t in "${targets[@]}"; do
  name=${t#fuzz_}
  flags=(-timeout=10 -rss_limit_mb=2048 -detect_leaks=1 -artifact_prefix="$work/artifacts/$name/")
  log=$work/$name.log

  # A crash found once must stay fixed: replay every kept input first, one by one, since
  # libFuzzer stops at the first that fails.
  while IFS= read -r -d '' input; do
    replay=$work/$name.regress.${input##*/}.log
    if "$build/fuzz/$t" "${flags[@]}" "$input" >"$replay" 2>&1; then
      echo "fuzz: $t: $input passes"
    else
      echo "fuzz: $t: $input fails again; see $replay" >&2
      grep -E '^(SUMMARY|fuzz:|==[0-9]+==ERROR)' "$replay" | head -n 3 >&2 || true
      failed+=("$input")
    fi
  done < <(find "fuzz/regress/$name" -type f -print0 2>/dev/null | sort -z)

  dict=()
  case $name in
    json | verify | asar) dict=(-dict=fuzz/json.dict) ;;
    zip | unpack) dict=(-dict=fuzz/zip.dict) ;;
  esac
  if "$build/fuzz/$t" "${flags[@]}" "${dict[@]}" -max_total_time="$secs" -print_final_stats=1 \
    "$work/corpus/$name" >"$log" 2>&1; then
    echo "fuzz: $t: $(grep -E '^#[0-9]+[[:space:]]+DONE' "$log" | tail -n 1)"
  else
    echo "fuzz: $t failed; see $log" >&2
    grep -E '^(SUMMARY|fuzz:|==[0-9]+==ERROR)|Test unit written to' "$log" | tail -n 5 >&2 || true
    failed+=("$t")
  fi
done

# The host library's readers of the same untrusted bytes: its JSON decoder against the
# installer's on the corpus fuzz_json grew and mutations of it, its block-map scanner and
# multipart reader on mutated input, all under an event-loop watch. Its findings are left in
# $work/differential/findings/.
if node fuzz/differential.js --decoder "$build/fuzz/json_decode" --corpus fuzz/corpus/json \
  --corpus "$work/corpus/json" --corpus "$work/corpus/verify" --seconds "$secs" \
  --work "$work/differential" >"$work/differential.log" 2>&1; then
  echo "fuzz: $(tail -n 1 "$work/differential.log")"
else
  echo "fuzz: the host library's differential run failed; see $work/differential.log" >&2
  tail -n 5 "$work/differential.log" >&2 || true
  failed+=(differential)
fi

if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: FAILED: ${failed[*]}" >&2
  exit 1
fi
echo "fuzz: all targets ran ${secs}s without a finding"
