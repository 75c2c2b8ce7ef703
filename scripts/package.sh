#!/usr/bin/env bash
# Makes the Debian package of the node and its tools,
# OUT_DIR/tarsk-index_VERSION_amd64.deb:
#
#   /opt/tarsk-index/bin/tarsk-index         the node; /opt/tarsk-index is its root
#   /opt/tarsk-index/scripts/tarsk-index     the init-script template of the root
#   /opt/tarsk-index/{configs,data,logs}/    made on install; kept on remove, gone on purge
#   /usr/bin/tarsk-index                     a link to the node
#   /usr/bin/tarsk-edge, tarsk-index-bench, tarsk-devcp
#   /lib/systemd/system/tarsk-index.service  the unit "tarsk-index service" writes, neither
#                                            enabled nor started by the package
#   /usr/share/tarsk-index/                  prometheus/alerts.yml, grafana/tarsk-index.json
#   /usr/share/doc/tarsk-index/              README.md, docs/ (as in the source tree, so
#                                            the README's links hold), copyright, changelog
#
# Its dependencies are the packages of the shared libraries the executables
# link (dpkg-shlibdeps), so "apt install ./tarsk-index_VERSION_amd64.deb"
# brings what they need.
#
# The package does not list /opt itself, only /opt/tarsk-index and below:
# /opt is the system's, and dpkg would otherwise try to remove it, and warn
# that it is not empty, when the package is purged.
#
# One build makes one file, byte for byte: every time in it is
# SOURCE_DATE_EPOCH (the last commit's time when not set; see
# release-common.sh), entries are sorted and owned by root, and the
# compressors run without time stamps and on one thread.
#
#   scripts/package.sh [--suffix .N] [--build-dir DIR] [OUT_DIR]
#
#   OUT_DIR      where the package goes (default: dist)
#   --suffix     appended to the version (TARSK_VERSION_SUFFIX: .1, .rc1)
#   --build-dir  package the executables built in DIR instead of building
#                build-release
#
# Without --build-dir, build-release is configured as a Release tree and the
# node and the tools are built there. TARSK_DEB_MAINTAINER sets the package's
# Maintainer field. Exit status 2 for a usage error.
set -euo pipefail
PROG=package.sh
usage() { sed -n '/^#   scripts\/package.sh/,/^#                build-release/p' "$0" | sed 's/^# \{0,1\}//'; }
source "$(dirname "$0")/release-common.sh"

OUT=""
SUFFIX=""
BUILD=""
while [ $# -gt 0 ]; do
  case "$1" in
    --suffix) SUFFIX="${2:-}"; shift 2 || usage_error "--suffix needs a value" ;;
    --build-dir) BUILD="${2:-}"; shift 2 || usage_error "--build-dir needs a value" ;;
    -h|--help) usage; exit 0 ;;
    -*) usage_error "unknown option '$1'" ;;
    *) [ -z "$OUT" ] || usage_error "one OUT_DIR only"; OUT="$1"; shift ;;
  esac
done
check_suffix "$SUFFIX"
[ -n "$SUFFIX" ] && [ -n "$BUILD" ] &&
  usage_error "--suffix builds build-release; a tree already built has its version"
OUT="${OUT:-$TOP/dist}"
MAINTAINER="${TARSK_DEB_MAINTAINER:-tarsk-index developers <tarsk-index@tarsk.example>}"

TOOLS=(tarsk-edge tarsk-index-bench tarsk-devcp)
if [ -z "$BUILD" ]; then
  BUILD="$TOP/build-release"
  build_release "$BUILD" "$SUFFIX" tarsk-index "${TOOLS[@]}"
fi
for tool in dpkg-deb dpkg-shlibdeps strip gzip md5sum tar xz ar; do
  command -v "$tool" >/dev/null || die "'$tool' is missing (scripts/install-deps.sh installs it)"
done
declare -A BUILT=(
  [tarsk-index]="$BUILD/tarsk-index"
  [tarsk-edge]="$BUILD/tools/edge/tarsk-edge"
  [tarsk-index-bench]="$BUILD/tools/bench/tarsk-index-bench"
  [tarsk-devcp]="$BUILD/tools/devcp/tarsk-devcp"
)
VERSION="$(node_version "${BUILT[tarsk-index]}")"
# One package, one build: a tool left from another version would say so.
for tool in "${TOOLS[@]}"; do
  v="$(tool_version "${BUILT[$tool]}")"
  [ "$v" = "$VERSION" ] || die "${BUILT[$tool]} is version '$v', the node '$VERSION'; build them together"
done
DEB="tarsk-index_${VERSION}_amd64.deb"
mkdir -p "$OUT"
OUT="$(cd "$OUT" && pwd)"

SOURCE_DATE_EPOCH="$(source_date_epoch)"
export SOURCE_DATE_EPOCH

umask 022
WORK="$(mktemp -d)"
trap 'rm -rf "$WORK"' EXIT
# dpkg-shlibdeps expects the tree where a Debian source package keeps it.
PKG="$WORK/debian/tarsk-index"
DOC="$PKG/usr/share/doc/tarsk-index"

stage_root "${BUILT[tarsk-index]}" "$PKG/opt/tarsk-index"
mkdir -p "$PKG/usr/bin"
ln -s /opt/tarsk-index/bin/tarsk-index "$PKG/usr/bin/tarsk-index"
for tool in "${TOOLS[@]}"; do install_binary "${BUILT[$tool]}" "$PKG/usr/bin/$tool"; done
install -D -m 0644 "$TOP/deploy/systemd/tarsk-index.service" \
  "$PKG/lib/systemd/system/tarsk-index.service"
install -D -m 0644 "$TOP/deploy/prometheus/alerts.yml" \
  "$PKG/usr/share/tarsk-index/prometheus/alerts.yml"
install -D -m 0644 "$TOP/deploy/grafana/tarsk-index.json" \
  "$PKG/usr/share/tarsk-index/grafana/tarsk-index.json"
install -D -m 0644 "$TOP/README.md" "$DOC/README.md"
for doc in "$TOP"/docs/*.md; do install -D -m 0644 "$doc" "$DOC/docs/$(basename "$doc")"; done
install -D -m 0644 "$TOP/deploy/debian/copyright" "$DOC/copyright"
install -D -m 0644 "$TOP/deploy/debian/lintian-overrides" \
  "$PKG/usr/share/lintian/overrides/tarsk-index"

DATE="$(LC_ALL=C date -u -R -d "@$SOURCE_DATE_EPOCH")"
printf 'tarsk-index (%s) unstable; urgency=medium\n\n  * Release %s.\n\n -- %s  %s\n' \
  "$VERSION" "$VERSION" "$MAINTAINER" "$DATE" | gzip -9n > "$DOC/changelog.gz"

mkdir -p "$PKG/DEBIAN"
for script in preinst postinst prerm postrm; do
  install -m 0755 "$TOP/deploy/debian/$script" "$PKG/DEBIAN/$script"
done
touch "$WORK/debian/control"
DEPENDS="$(cd "$WORK" && dpkg-shlibdeps -O "$PKG/opt/tarsk-index/bin/tarsk-index" \
  "${TOOLS[@]/#/$PKG/usr/bin/}" | sed -n 's/^shlibs:Depends=//p')"
[ -n "$DEPENDS" ] || die "dpkg-shlibdeps found no dependencies"
# As dpkg-gencontrol counts it: each file's size in KiB, rounded up, and one
# KiB for every directory and link; unlike du, the same on every file system.
INSTALLED_KB="$(cd "$PKG" && find . -path ./DEBIAN -prune -o -type f -printf '%s\n' \
  -o -printf '1\n' | awk '{ kb += int(($1 + 1023) / 1024) } END { print kb }')"
cat > "$PKG/DEBIAN/control" <<EOF
Package: tarsk-index
Version: $VERSION
Architecture: amd64
Maintainer: $MAINTAINER
Installed-Size: $INSTALLED_KB
Depends: $DEPENDS
Section: net
Priority: optional
Description: index node of a content-delivery cluster
 Edge (cache) nodes tell the index node over gRPC which objects they hold
 and until when, and ask it which other live node of their own group holds
 an object.
 .
 The node runs from its root /opt/tarsk-index under the systemd unit
 tarsk-index.service, once /opt/tarsk-index/configs/api_index.yaml names its
 control plane. The tools tarsk-edge (an edge node's calls), tarsk-index-bench
 (load) and tarsk-devcp (a development control plane) come with it.
EOF
(cd "$PKG" && find . -path ./DEBIAN -prune -o -type f -printf '%P\0' | sort -z |
  xargs -0 md5sum) > "$PKG/DEBIAN/md5sums"
chmod 0644 "$PKG/DEBIAN/md5sums"

# dpkg-deb checks the control files and makes the control member; it cannot
# leave a directory out of the data member, so that one is made here as
# dpkg-deb makes it (GNU tar, sorted, links last, root's, no time after
# SOURCE_DATE_EPOCH), without ./opt/.
CONTROL="$WORK/control"
mkdir -p "$CONTROL"
cp -a "$PKG/DEBIAN" "$CONTROL/DEBIAN"
dpkg-deb --root-owner-group -Zxz --threads-max=1 --build "$CONTROL" "$WORK/control.deb" >/dev/null
(cd "$WORK" && ar p control.deb control.tar.xz > control.tar.xz)
printf '2.0\n' > "$WORK/debian-binary"
(cd "$PKG" && {
  find . -path ./DEBIAN -prune -o -path ./opt -o ! -type l -print0 | LC_ALL=C sort -z
  find . -path ./DEBIAN -prune -o -type l -print0 | LC_ALL=C sort -z
} | tar --create --format=gnu --null --no-recursion --files-from=- \
  --owner=root:0 --group=root:0 --mtime="@$SOURCE_DATE_EPOCH" --clamp-mtime) |
  xz -6 --threads=1 > "$WORK/data.tar.xz"

# ar_member NAME FILE: one member of the deb's ar archive, as dpkg-deb writes it.
ar_member() {
  local size
  size="$(stat -c %s "$2")"
  printf '%-16s%-12s%-6s%-6s%-8s%-10s`\n' "$1" "$SOURCE_DATE_EPOCH" 0 0 100644 "$size"
  cat "$2"
  if [ $((size % 2)) -ne 0 ]; then printf '\n'; fi
}
{
  printf '!<arch>\n'
  for member in debian-binary control.tar.xz data.tar.xz; do ar_member "$member" "$WORK/$member"; done
} > "$WORK/$DEB"
# Read back whole, as dpkg would read it.
dpkg-deb --info "$WORK/$DEB" >/dev/null && dpkg-deb --contents "$WORK/$DEB" >/dev/null ||
  die "dpkg-deb cannot read back the package made"
mv "$WORK/$DEB" "$OUT/$DEB"
echo "$OUT/$DEB ($(stat -c %s "$OUT/$DEB") bytes)"
