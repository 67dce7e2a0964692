# common.sh: what the benchmark scripts share. Sourced after here, repo and work are set.
#   options NAME RUNS "$@"   --scale S (default 1), --runs N (default RUNS) and --arch A
#                            (native, or arm64: built for aarch64, run under qemu) into
#                            scale, runs and arch, or the usage of bench/NAME and exit 2
#   need TOOL...             exit 1 naming every tool that is missing
#   step TEXT                a progress line on standard error
#   quiet COMMAND...         run it, its output kept in $work/log and shown only if it fails
#   releasekey               a release key of the benchmark's own: $key (file), $pub (text)
#   infozip VERSION          Fenly.app from gen.py at $scale, zipped with Info-ZIP, kept in
#                            $work/scale-$scale (made again only when gen.py or the scale
#                            changed): sets data, the folder holding its bundle.zip

options() {
  local name=$1
  runs=$2
  scale=1.0
  arch=native
  shift 2
  local usage="usage: bench/$name [--scale S] [--runs N] [--arch native|arm64]"
  while [ $# -gt 0 ]; do
    case $1 in
      --scale) scale=${2-}; shift 2 || { echo "$usage" >&2; exit 2; } ;;
      --scale=*) scale=${1#*=}; shift ;;
      --runs) runs=${2-}; shift 2 || { echo "$usage" >&2; exit 2; } ;;
      --runs=*) runs=${1#*=}; shift ;;
      --arch) arch=${2-}; shift 2 || { echo "$usage" >&2; exit 2; } ;;
      -h | --help) echo "$usage" >&2; exit 0 ;;
      *) echo "$usage" >&2; exit 2 ;;
    esac
  done
  [[ $arch =~ ^(native|arm64)$ ]] || { echo "$usage" >&2; exit 2; }
  [[ $runs =~ ^[1-9][0-9]*$ ]] || { echo "bench: --runs must be a positive integer" >&2; exit 2; }
  # One spelling per scale (1, 1.0 and 1.00 share their cached bundle).
  scale=$(python3 -c 'import sys; s = float(sys.argv[1]); assert 0 < s <= 10; print(s)' "$scale" \
    2>/dev/null) || { echo "bench: --scale must be a number in (0, 10]" >&2; exit 2; }
}

need() {
  local missing=() packages=()
  for tool in "$@"; do
    command -v "$tool" >/dev/null && continue
    missing+=("$tool")
    case $tool in
      bsdtar) packages+=(libarchive-tools) ;;
      node) packages+=(nodejs) ;;
      sha256sum) packages+=(coreutils) ;;
      *) packages+=("$tool") ;;
    esac
  done
  if [ ${#missing[@]} -gt 0 ]; then
    echo "bench: missing ${missing[*]} (Debian: apt-get install -y ${packages[*]})" >&2
    exit 1
  fi
}

step() { echo "bench: $*" >&2; }

quiet() {
  local log=$work/log
  if ! "$@" >"$log" 2>&1; then
    cat "$log" >&2
    echo "bench: failed: $*" >&2
    exit 1
  fi
}

releasekey() {
  key=$work/release-key.pem
  if [ ! -s "$key" ]; then
    openssl genpkey -algorithm ed25519 -out "$key.tmp" 2>/dev/null
    mv "$key.tmp" "$key"
  fi
  chmod 600 "$key"
  pub=$(openssl pkey -in "$key" -pubout -outform DER | base64 -w0)
}

infozip() {
  local version=$1
  data=$work/scale-$scale
  local stamp="gen $(sha256sum "$here/gen.py" | cut -d' ' -f1) scale $scale version $version"
  if [ "$(cat "$data/stamp" 2>/dev/null)" != "$stamp" ]; then
    step "generating Fenly.app at scale $scale and zipping it"
    rm -rf "$data"
    mkdir -p "$data/tree"
    python3 "$here/gen.py" --out "$data/tree" --scale "$scale" --version "$version"
    (cd "$data/tree" && zip -qry ../bundle.zip Fenly.app)
    rm -rf "$data/tree"
    echo "$stamp" >"$data/stamp"
  fi
}
