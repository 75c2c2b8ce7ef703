# Sourced by scripts/release.sh and scripts/package.sh, never run: the
# Release tree they build by default, and what they take from a build.
#
# The sourcing script sets PROG (its name, for messages) and defines usage().

TOP="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

die() {
  echo "$PROG: $*" >&2
  exit 1
}
usage_error() {
  echo "$PROG: $*" >&2
  usage >&2
  exit 2
}

# A suffix the build accepts (TARSK_VERSION_SUFFIX), checked before a
# configure that would take minutes to say the same.
check_suffix() {
  [[ "$1" =~ ^(\.[0-9A-Za-z]+)*$ ]] ||
    usage_error "--suffix must be parts of letters and digits, each after a dot (.1, .rc1), got '$1'"
}

# build_release DIR SUFFIX TARGET...: configures DIR as a Release tree of this
# source (no tests, no benchmarks) whose version ends in SUFFIX, and builds
# the TARGETs. Settings given to DIR earlier (TARSK_RELEASE_HOST, a compiler
# launcher) are kept.
build_release() {
  local dir="$1" suffix="$2"
  shift 2
  echo "$PROG: building $* in $dir (Release)" >&2
  cmake -S "$TOP" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARSK_BUILD_TESTS=OFF \
    -DTARSK_BUILD_BENCH=OFF "-DTARSK_VERSION_SUFFIX=$suffix" >/dev/null ||
    die "configuring $dir failed"
  cmake --build "$dir" --target "$@" >&2 || die "building $dir failed"
}

# The version a built node reports ("Tembrel-Index v1.0.1 (build: ...)"
# from -v), so that what a file is named always matches what it runs as.
node_version() {
  local line version
  [ -x "$1" ] || die "$1 is missing or not executable"
  line="$("$1" -v)" || die "$1 -v failed"
  version="$(sed -n 's/^[^ ]* v\([^ ]*\) .*/\1/p' <<< "$line")"
  [[ "$version" =~ ^[0-9][0-9A-Za-z.]*$ ]] || die "$1 -v tells no version: '$line'"
  echo "$version"
}

# The version a built tool reports ("tarsk-edge 1.0.1" from --version).
tool_version() {
  local line
  [ -x "$1" ] || die "$1 is missing or not executable"
  line="$("$1" --version)" || die "$1 --version failed"
  echo "${line##* }"
}

# The build option TARSK_RELEASE_HOST of a configured tree, "" when unknown.
configured_release_host() {
  sed -n 's/^TARSK_RELEASE_HOST:[A-Z]*=//p' "$1/CMakeCache.txt" 2>/dev/null || true
}

# The time every file of a package carries, so that one tree makes the same
# package byte for byte wherever and whenever it is packaged:
# SOURCE_DATE_EPOCH when set; else the time of the last commit when TOP is a
# git work tree of its own; else a fixed time (a copy of the source outside
# git has no better one that every copy agrees on).
source_date_epoch() {
  local epoch="${SOURCE_DATE_EPOCH:-}"
  if [ -z "$epoch" ] &&
    [ "$(git -C "$TOP" rev-parse --show-toplevel 2>/dev/null)" = "$(cd "$TOP" && pwd -P)" ]; then
    epoch="$(git -C "$TOP" log -1 --format=%ct 2>/dev/null || true)"
  fi
  epoch="${epoch:-1767225600}"
  [[ "$epoch" =~ ^[0-9]+$ ]] || die "SOURCE_DATE_EPOCH must be seconds since 1970-01-01, got '$epoch'"
  echo "$epoch"
}

# install_binary SRC DST: the executable SRC as DST, mode 0755, without its
# symbol table and debug sections (crash reports use the dynamic symbols
# only; the unstripped file stays in the build for symbolising addresses).
install_binary() {
  install -D -m 0755 "$1" "$2"
  strip --remove-section=.comment --remove-section=.note "$2"
}

# stage_root EXE DIR: the files of a node's root directory under DIR, as the
# self-upgrade copies them over a root and the package installs them in
# /opt/tarsk-index. Nothing under configs/, data/ or logs/: those are the
# node's own and an upgrade must never overwrite them.
stage_root() {
  install_binary "$1" "$2/bin/tarsk-index"
  install -D -m 0755 "$TOP/deploy/init.d/tarsk-index" "$2/scripts/tarsk-index"
}
