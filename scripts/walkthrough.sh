#!/usr/bin/env bash
# Runs the README's walkthrough exactly as written, so that it cannot drift
# from the code: every ```sh block marked "walkthrough" runs in order, in one
# shell, against a fresh development node (scripts/dev-node.sh) in a temporary
# directory. A trailing comment "# → TEXT" is an expectation: the command's
# output must contain TEXT, where "…" stands for anything. Reads are tried
# again for up to 5 s until their expectation holds, since writes reach the
# index a moment after they are acknowledged; every other command runs once.
#
#   BUILD   the build directory with the node and the tools (default: build)
set -euo pipefail
if [ "$(id -u)" -ne 0 ]; then
  echo "skipped: the walkthrough binds ports 80 and 443, which needs root" >&2
  exit 77
fi
REPO="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="$(cd "${BUILD:-$REPO/build}" && pwd)"
WORK="$(mktemp -d "${TMPDIR:-/tmp}/tarsk-walkthrough-XXXXXX")"
mkdir -p "$WORK/build"
ln -s "$BUILD/tools" "$WORK/build/tools"
ln -s "$BUILD/tarsk-index" "$WORK/build/tarsk-index"

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
export TMPDIR="$WORK" TARSK_LINK_PREFIX="$WORK/links"
export BUILD="$WORK/build" ROOT="$WORK/build/node-root"
export INDEX_PORT="$(free_port)" DEVCP_PORT=0
export TARSK_EDGE_TARGET="127.0.0.1:$INDEX_PORT"

cleanup() {
  local jobs_left
  jobs_left="$(jobs -p)"
  [ -n "$jobs_left" ] && kill $jobs_left 2>/dev/null || true
  bash "$REPO/scripts/dev-node.sh" down >/dev/null 2>&1 || true
  rm -rf "$WORK"
}
trap cleanup EXIT
bash "$REPO/scripts/dev-node.sh" up >/dev/null

# The walkthrough blocks, one command per line.
mapfile -t LINES < <(awk '/^```sh walkthrough/{on=1; next} /^```/{on=0} on' "$REPO/README.md")
[ "${#LINES[@]}" -gt 0 ] || { echo "no walkthrough in README.md" >&2; exit 1; }

cd "$WORK"
failed=0
for line in "${LINES[@]}"; do
  [ -z "${line// }" ] && continue
  cmd="$line"
  want=""
  if [[ "$line" == *"# → "* ]]; then
    cmd="${line%%# → *}"
    want="${line#*# → }"
    want="${want%%  *}"  # two blanks end it: a note may follow
  fi
  if [ -z "$want" ]; then
    eval "$cmd"
    continue
  fi
  pattern="${want//…/*}"
  tries=1
  [[ "$cmd" == *" read "* ]] && tries=50
  out=""
  for _ in $(seq 1 "$tries"); do
    out="$(eval "$cmd" 2>&1 || true)"
    # shellcheck disable=SC2053  # the pattern is a glob on purpose
    [[ "$out" == *$pattern* ]] && break
    sleep 0.1
  done
  if [[ "$out" == *$pattern* ]]; then
    echo "ok   $cmd"
  else
    echo "FAIL $cmd"
    echo "     wanted: $want"
    echo "     got:    ${out//$'\n'/$'\n'             }"
    failed=1
  fi
done
exit "$failed"
