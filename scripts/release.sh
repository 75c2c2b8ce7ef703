#!/usr/bin/env bash
# Makes a release that "tarsk-index upgrade" installs, and the release
# information that offers it, as files any static HTTPS server can serve:
#
#   OUT_DIR/tarsk-index-VERSION-linux-amd64.zip         the archive: tarsk-index/bin/tarsk-index
#                                                       and tarsk-index/scripts/tarsk-index
#   OUT_DIR/tarsk-index-VERSION-linux-amd64.zip.sha256  its SHA-256 (sha256sum -c reads it)
#   OUT_DIR/api/boot/versions                           the release information: the archive's
#                                                       address under --host, with its sha256
#
# Serve OUT_DIR as the document root of --host: a node asks
# HOST/api/boot/versions?os=linux&arch=amd64&version=V and installs the
# archive when its version is newer than V. The release information names
# this release only; older archives may stay in OUT_DIR.
#
#   scripts/release.sh [--host URL] [--suffix .N] [--build-dir DIR | --exe FILE] [OUT_DIR]
#
#   OUT_DIR      where the files go (default: dist)
#   --host       https://HOST[:PORT] serving OUT_DIR, the start of the archive's
#                address (default: the TARSK_RELEASE_HOST of the build)
#   --suffix     appended to the version (TARSK_VERSION_SUFFIX: .1, .rc1)
#   --build-dir  take the node built in DIR instead of building build-release
#   --exe        take this built node (its version is the one it reports)
#
# Without --build-dir or --exe, build-release is configured as a Release tree
# and tarsk-index built there. Exit status 2 for a usage error.
set -euo pipefail
PROG=release.sh
usage() { sed -n '/^#   scripts\/release.sh/,/^#   --exe/p' "$0" | sed 's/^# \{0,1\}//'; }
source "$(dirname "$0")/release-common.sh"

OUT=""
HOST=""
SUFFIX=""
BUILD=""
EXE=""
while [ $# -gt 0 ]; do
  case "$1" in
    --host) HOST="${2:-}"; shift 2 || usage_error "--host needs a value" ;;
    --suffix) SUFFIX="${2:-}"; shift 2 || usage_error "--suffix needs a value" ;;
    --build-dir) BUILD="${2:-}"; shift 2 || usage_error "--build-dir needs a value" ;;
    --exe) EXE="${2:-}"; shift 2 || usage_error "--exe needs a value" ;;
    -h|--help) usage; exit 0 ;;
    -*) usage_error "unknown option '$1'" ;;
    *) [ -z "$OUT" ] || usage_error "one OUT_DIR only"; OUT="$1"; shift ;;
  esac
done
check_suffix "$SUFFIX"
[ -n "$SUFFIX" ] && { [ -n "$BUILD" ] || [ -n "$EXE" ]; } &&
  usage_error "--suffix builds build-release; a node already built has its version"
[ -n "$BUILD" ] && [ -n "$EXE" ] && usage_error "--build-dir or --exe, not both"
OUT="${OUT:-$TOP/dist}"

if [ -n "$EXE" ]; then
  :
elif [ -n "$BUILD" ]; then
  EXE="$BUILD/tarsk-index"
else
  BUILD="$TOP/build-release"
  build_release "$BUILD" "$SUFFIX" tarsk-index
  EXE="$BUILD/tarsk-index"
fi
if [ -z "$HOST" ]; then
  HOST="$(configured_release_host "${BUILD:-$TOP/build-release}")"
  [ -n "$HOST" ] || usage_error "no --host, and no configured build tells TARSK_RELEASE_HOST"
fi
# Written into JSON as it is, and the node refuses anything but https.
host_pattern='^https://[][A-Za-z0-9.:-]+$'
[[ "$HOST" =~ $host_pattern ]] ||
  usage_error "--host must be https://HOST[:PORT], got '$HOST'"
for tool in zip sha256sum strip; do
  command -v "$tool" >/dev/null || die "'$tool' is missing (scripts/install-deps.sh installs it)"
done

VERSION="$(node_version "$EXE")"
NAME="tarsk-index-$VERSION-linux-amd64.zip"
mkdir -p "$OUT/api/boot"
OUT="$(cd "$OUT" && pwd)"

WORK="$(mktemp -d)"
trap 'rm -rf "$WORK"' EXIT
stage_root "$EXE" "$WORK/tarsk-index"
# zip lists each directory before what it holds, as the node's own extractor
# requires; -X leaves out owners and extra times.
(cd "$WORK" && zip -q -r -X "$WORK/$NAME" tarsk-index)
SHA256="$(sha256sum "$WORK/$NAME" | cut -d' ' -f1)"

# The archive first and the release information last, so that a server never
# offers an archive that is not there yet.
mv -f "$WORK/$NAME" "$OUT/$NAME"
echo "$SHA256  $NAME" > "$OUT/$NAME.sha256"
cat > "$WORK/versions" <<EOF
{
  "code": 200,
  "message": "",
  "data": {
    "host": "$HOST",
    "versions": [
      {
        "code": "index",
        "version": "$VERSION",
        "os": "linux",
        "arch": "amd64",
        "url": "/$NAME",
        "sha256": "$SHA256"
      }
    ]
  }
}
EOF
mv -f "$WORK/versions" "$OUT/api/boot/versions"

echo "$OUT/$NAME ($(stat -c %s "$OUT/$NAME") bytes, sha256 $SHA256)"
echo "$OUT/api/boot/versions (offers $VERSION at $HOST/$NAME)"
