#!/usr/bin/env bash
# The packaged node under a real systemd. A Debian 12 container boots its own
# systemd (tests/deploy/systemd_container.sh); the package made from this
# build tree is installed in it with apt, and the unit goes through what an
# operator and the package manager do to it:
#
#   1 install  apt install, api_index.yaml naming a tarsk-devcp, enable and
#              start: a node serves under the unit
#   2 restart  systemctl restart: the unit is active and a new node serves
#   3 reload   systemctl reload: done by the node or refused by systemd; the
#              same node serves on
#   4 upgrade  apt install of a newer package while the node runs: the newer
#              version serves
#   5 kill     SIGKILL of the node (the daemon brings it back), then of the
#              daemon (systemd brings the unit back)
#   6 stop     every write acknowledged up to a systemctl stop reads back
#              after the next start
#   7 purge    apt remove stops the node and keeps configs/, data/ and logs/;
#              apt purge leaves nothing of it
#
# Each step runs on what the earlier ones left (one that needs a serving node
# starts the unit first); a failed step says what it expected, what it got,
# and what systemd says of the unit.
#
#   tests/deploy/systemd_test.sh [--build DIR] [--next EXE] [--cache DIR]
#       [--work DIR] [--keep]
#
#   --build  the build tree whose node and tools are packaged (build)
#   --next   the node of the newer package (BUILD/tests/release/tarsk-index-next)
#   --cache  where the container image is kept (/var/cache/tarsk-index-test)
#   --work   where each run's packages and container layer go
#            (BUILD/systemd-test); a run removes its own when it ends
#   --keep   keep the run's directory (not the container) for a look inside
#
# Exit status: 0 when every step held, 1 when one failed, 2 for a usage
# error, 77 when no container boots here (not root, no systemd-nspawn, no
# Debian mirror answering, ...). TARSK_SYSTEMD_TEST_MIRROR names the mirror
# instead of this machine's apt sources.
set -uo pipefail

TOP="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
usage() {
  sed -n '/^#   tests\/deploy\/systemd_test.sh/,/^#   --keep/p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
}
skip() {
  echo "skipped: $*"
  exit 77
}

BUILD="$TOP/build"
NEXT=""
CACHE=/var/cache/tarsk-index-test
WORK=""
CT_KEEP=0
while [ $# -gt 0 ]; do
  case "$1" in
    --build) BUILD="${2:-}"; shift 2 || usage ;;
    --next) NEXT="${2:-}"; shift 2 || usage ;;
    --cache) CACHE="${2:-}"; shift 2 || usage ;;
    --work) WORK="${2:-}"; shift 2 || usage ;;
    --keep) CT_KEEP=1; shift ;;
    -h | --help) usage ;;
    *) echo "systemd_test.sh: unknown argument '$1'" >&2; usage ;;
  esac
done
[ -d "$BUILD" ] || { echo "systemd_test.sh: no build directory '$BUILD'" >&2; usage; }
BUILD="$(cd "$BUILD" && pwd)"
NEXT="${NEXT:-$BUILD/tests/release/tarsk-index-next}"
WORK="${WORK:-$BUILD/systemd-test}"

# shellcheck source=tests/deploy/systemd_container.sh
source "$TOP/tests/deploy/systemd_container.sh"

[ "$(id -u)" -eq 0 ] || skip "booting a container needs root"
for tool in systemd-nspawn debootstrap nsenter unshare setpriv flock curl python3 dpkg-deb strip; do
  command -v "$tool" >/dev/null || skip "'$tool' is missing (scripts/install-deps.sh installs it)"
done
MIRROR="$(ct_mirror)"
[ -n "$MIRROR" ] || skip "no Debian mirror for $CT_SUITE in /etc/apt/sources.list or sources.list.d"
# apt in the container fetches the package's dependencies from it on every run.
curl -fsS --max-time 20 -o /dev/null "$MIRROR/dists/$CT_SUITE/Release" 2>/dev/null ||
  skip "the Debian mirror $MIRROR does not answer"

STARTED=$SECONDS
FAILED=()
STEP=""
WRITER=""
cleanup() {
  [ -n "$WRITER" ] && kill "$WRITER" 2>/dev/null
  ct_destroy
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP

# The version line of a node executable ("Tembrel-Index v1.0.1 (build: ...)").
exe_version() {
  "$1" -v 2>/dev/null | sed -n 's/^[^ ]* v\([^ ]*\) .*/\1/p'
}

# A TCP port on 127.0.0.1 that was free a moment ago; the container shares
# this machine's network.
free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# The package of this build, and a newer one: the same package with the node
# replaced by tarsk-index-next and the version by its own.
make_packages() {
  local out="$CT_RUN/packages" log="$CT_RUN/package.log" tree="$CT_RUN/next-tree"
  mkdir -p "$out"
  if ! bash "$TOP/scripts/package.sh" --build-dir "$BUILD" "$out" >"$log" 2>&1; then
    echo "FAIL packaging: scripts/package.sh --build-dir $BUILD failed:"
    sed 's/^/     /' "$log"
    exit 1
  fi
  VERSION="$(exe_version "$BUILD/tarsk-index")"
  DEB="tarsk-index_${VERSION}_amd64.deb"
  [ -f "$out/$DEB" ] || { echo "FAIL packaging: no $DEB in $out"; exit 1; }
  NEXT_VERSION="$(exe_version "$NEXT")"
  [ -n "$NEXT_VERSION" ] || { echo "FAIL packaging: no newer node at $NEXT (build tarsk-index-next)"; exit 1; }
  dpkg --compare-versions "$NEXT_VERSION" gt "$VERSION" ||
    { echo "FAIL packaging: $NEXT is version $NEXT_VERSION, not newer than $VERSION"; exit 1; }
  NEXT_DEB="tarsk-index_${NEXT_VERSION}_amd64.deb"
  dpkg-deb -R "$out/$DEB" "$tree"
  install -m 0755 "$NEXT" "$tree/opt/tarsk-index/bin/tarsk-index"
  strip --remove-section=.comment --remove-section=.note "$tree/opt/tarsk-index/bin/tarsk-index"
  sed -i "s/^Version: .*/Version: $NEXT_VERSION/" "$tree/DEBIAN/control"
  (cd "$tree" && find . -path ./DEBIAN -prune -o -type f -printf '%P\0' | sort -z |
    xargs -0 md5sum) >"$tree/DEBIAN/md5sums"
  dpkg-deb --root-owner-group -Zgzip -z1 --build "$tree" "$out/$NEXT_DEB" >/dev/null ||
    { echo "FAIL packaging: dpkg-deb could not make $NEXT_DEB"; exit 1; }
  rm -rf "$tree"
}

# apt-get install of a package file in the container. The image's package
# lists may have aged past what the mirror still holds: then once more after
# an update.
apt_install() {
  ct_run 300 apt-get install -y -q --no-install-recommends "$1" 2>&1 && return 0
  ct_run 120 apt-get update -q >/dev/null 2>&1
  ct_run 300 apt-get install -y -q --no-install-recommends "$1" 2>&1
}

unit_prop() {
  ct_run 10 systemctl show -p "$1" --value tarsk-index.service 2>/dev/null
}
unit_state() {
  echo "$(unit_prop ActiveState)/$(unit_prop SubState), main pid $(unit_prop MainPID)"
}

# What `tarsk-index info --json` says of the node answering on the control
# socket: INFO_PID, INFO_VERSION, INFO_STATE; 1 when none answers.
node_info() {
  local json
  INFO_PID="" INFO_VERSION="" INFO_STATE=""
  json="$(ct_run 10 tarsk-index info --json 2>/dev/null)" || return 1
  read -r INFO_PID INFO_VERSION INFO_STATE < <(python3 -c '
import json, sys
d = json.load(sys.stdin)
print(d.get("pid", ""), d.get("version", ""), d.get("state", ""))' <<<"$json" 2>/dev/null)
  [ -n "$INFO_PID" ]
}

port_answers() {
  ct_run 5 bash -c "exec 3<>/dev/tcp/127.0.0.1/$1" 2>/dev/null
}

# The pids of the processes running the node's executable (a deleted one
# included).
node_processes() {
  # shellcheck disable=SC2016  # expanded in the container
  ct_run 10 bash -c 'for p in /proc/[0-9]*; do
    case "$(readlink "$p/exe" 2>/dev/null)" in /opt/tarsk-index/bin/tarsk-index*) echo "${p#/proc/}" ;; esac
  done' | tr '\n' ' ' | sed 's/ $//'
}

# serving [NOT_PID] [VERSION]: a node serves under the unit (its process in
# the unit's control group), answers on the index port, is not NOT_PID and is
# of VERSION.
serving() {
  node_info && [ "$INFO_STATE" = serving ] && [ "$INFO_PID" != "${1:-}" ] &&
    { [ -z "${2:-}" ] || [ "$INFO_VERSION" = "$2" ]; } &&
    ct_run 5 grep -q '/tarsk-index\.service$' "/proc/$INFO_PID/cgroup" 2>/dev/null &&
    port_answers "$INDEX_PORT"
}

# wait_for SECONDS COMMAND...: polls COMMAND until it succeeds, at most SECONDS.
wait_for() {
  local deadline=$((SECONDS + $1))
  shift
  until "$@"; do
    [ $SECONDS -lt $deadline ] || return 1
    sleep 0.2
  done
}

# The unit is in none of the states it only passes through.
unit_settled() {
  case "$(unit_prop ActiveState)" in activating | deactivating | reloading) return 1 ;; esac
}

# What runs, for a failure's "got", once the unit has settled.
describe() {
  local node="no node answers on the control socket"
  wait_for 10 unit_settled
  if node_info; then
    node="the node answering is pid $INFO_PID, version $INFO_VERSION, $INFO_STATE"
  fi
  echo "unit $(unit_state); $node; node processes: [$(node_processes)]"
}

# fail WHAT EXPECTED GOT: one failure of the current step, with what systemd
# says of the unit.
fail() {
  STEP_FAILED=1
  echo "FAIL step $STEP: $1"
  echo "     expected: $2"
  echo "     got:      ${3//$'\n'/$'\n'               }"
  echo "     --- systemctl status tarsk-index"
  ct_run 15 systemctl status tarsk-index.service --no-pager -l -n 0 2>&1 | sed 's/^/     /'
  echo "     --- journalctl -u tarsk-index -n 50"
  ct_run 15 journalctl -u tarsk-index.service -n 50 --no-pager -q 2>&1 | sed 's/^/     /'
}

# A node serving under the unit, for the steps that act on one: the unit is
# started when it is not.
ensure_serving() {
  wait_for 5 serving && return 0
  [ "$(unit_prop ActiveState)" = active ] || ct_run 60 systemctl start tarsk-index.service >/dev/null 2>&1
  wait_for 30 serving && return 0
  fail "before the step" "the unit started and a node serving under it" "$(describe)"
  return 1
}

run_step() {
  STEP="$1"
  STEP_FAILED=0
  STEP_NOTE=""
  local started=$SECONDS
  "$2"
  if [ "$STEP_FAILED" -eq 0 ]; then
    echo "ok   step $STEP ($((SECONDS - started)) s)${STEP_NOTE:+: $STEP_NOTE}"
  else
    FAILED+=("$STEP")
  fi
}

step_install() {
  local out
  if ! out="$(apt_install "/mnt/packages/$DEB")"; then
    fail "apt-get install ./$DEB" "the package installed, its dependencies from $MIRROR" "$(tail -n 20 <<<"$out")"
    return
  fi
  INDEX_PORT="$(free_port)"
  DEVCP_PORT="$(free_port)"
  NODE_ID=$((RANDOM + 1000))
  SECRET="$(head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n')"
  ct_run 30 systemd-run --quiet --unit=tarsk-devcp "--setenv=TARSK_DEVCP_SECRET=$SECRET" \
    /usr/bin/tarsk-devcp --node-id "$NODE_ID" --port "$DEVCP_PORT" --config-port "$INDEX_PORT" \
    >/dev/null 2>&1
  if ! wait_for 20 port_answers "$DEVCP_PORT"; then
    fail "tarsk-devcp as the unit tarsk-devcp" "it listening on 127.0.0.1:$DEVCP_PORT" \
      "$(ct_run 10 journalctl -u tarsk-devcp -n 20 --no-pager -q 2>&1)"
    return
  fi
  ct_run 10 sh -c 'umask 077 && cat >/opt/tarsk-index/configs/api_index.yaml' <<EOF
rpc.endpoints: [http://127.0.0.1:$DEVCP_PORT]
nodeId: "$NODE_ID"
secret: "$SECRET"
EOF
  # The default metrics address is a fixed port of the machine's network.
  echo 'metrics.listen: "127.0.0.1:0"' | ct_run 10 sh -c 'cat >/opt/tarsk-index/configs/metrics.yaml'
  if ! out="$(ct_run 60 systemctl enable tarsk-index.service 2>&1 &&
    ct_run 60 systemctl start tarsk-index.service 2>&1)"; then
    fail "systemctl enable and start tarsk-index" "both done" "$out"
    return
  fi
  if ! wait_for 30 serving "" "$VERSION"; then
    fail "systemctl start tarsk-index" "a node of version $VERSION serving under the unit on port $INDEX_PORT" "$(describe)"
    return
  fi
  local status
  status="$(ct_run 10 tarsk-index status 2>&1)"
  [[ "$status" == *"is running, pid: $INFO_PID"* ]] ||
    fail "tarsk-index status" "'is running, pid: $INFO_PID'" "$status"
  [ "$(unit_prop UnitFileState)" = enabled ] ||
    fail "systemctl enable tarsk-index" "the unit enabled" "$(unit_prop UnitFileState)"
}

step_restart() {
  ensure_serving || return
  local old=$INFO_PID out rc
  out="$(ct_run 120 systemctl restart tarsk-index.service 2>&1)"
  rc=$?
  if [ $rc -ne 0 ]; then
    fail "systemctl restart tarsk-index" "exit status 0, then the unit active and a node serving with a new pid (was $old)" \
      "exit status $rc: $out"$'\n'"$(describe)"
  elif ! wait_for 30 serving "$old"; then
    fail "systemctl restart tarsk-index" "the unit active and a node serving with a new pid (was $old)" "$(describe)"
  fi
}

step_reload() {
  ensure_serving || return
  local pid=$INFO_PID main out rc log
  main="$(unit_prop MainPID)"
  ct_run 10 journalctl -u tarsk-index.service -n 0 -q --cursor-file=/run/tarsk-test.cursor >/dev/null 2>&1
  out="$(ct_run 60 systemctl reload tarsk-index.service 2>&1)"
  rc=$?
  log="$(ct_run 10 journalctl -u tarsk-index.service -q --no-pager --cursor-file=/run/tarsk-test.cursor 2>&1)"
  # Either the node reloads, or the unit has no reload and systemd says so;
  # a reload command the node does not know only looks done.
  if [ $rc -eq 0 ] && grep -q "unknown command" <<<"$log"; then
    fail "systemctl reload tarsk-index" "a reload the node does, or systemd refusing it ('Job type reload is not applicable')" \
      "systemctl succeeded, but the unit's reload command is not one the node knows:"$'\n'"$log"
  elif [ $rc -ne 0 ] && [[ "$out" != *"Job type reload is not applicable"* ]]; then
    fail "systemctl reload tarsk-index" "a reload the node does, or systemd refusing it ('Job type reload is not applicable')" \
      "exit status $rc: $out"
  fi
  if ! serving "" || [ "$INFO_PID" != "$pid" ] || [ "$(unit_prop MainPID)" != "$main" ]; then
    fail "after systemctl reload" "the same node (pid $pid) serving on under the same main process ($main)" "$(describe)"
  fi
}

step_upgrade() {
  ensure_serving || return
  local old=$INFO_PID out installed
  if ! out="$(apt_install "/mnt/packages/$NEXT_DEB")"; then
    fail "apt-get install ./$NEXT_DEB with the node running" "the package upgraded" "$(tail -n 20 <<<"$out")"
    return
  fi
  # shellcheck disable=SC2016  # dpkg-query's own field syntax
  installed="$(ct_run 10 dpkg-query -W -f='${Version}' tarsk-index 2>&1)"
  [ "$installed" = "$NEXT_VERSION" ] ||
    fail "dpkg-query -W tarsk-index" "version $NEXT_VERSION installed" "$installed"
  if ! wait_for 30 serving "$old" "$NEXT_VERSION"; then
    fail "apt-get install ./$NEXT_DEB with the node running" \
      "a node of version $NEXT_VERSION serving under the unit, with a new pid (was $old)" \
      "$(describe)"$'\n'"apt said: $(grep -iv '^\(Reading\|Building\|Preparing\|Selecting\|(Reading\)' <<<"$out" | tail -n 6)"
  fi
}

# The unit has a main process, and not OLD.
main_other_than() {
  local now
  now="$(unit_prop MainPID)"
  [ -n "$now" ] && [ "$now" != 0 ] && [ "$now" != "$1" ]
}

step_kill() {
  ensure_serving || return
  local node=$INFO_PID main
  main="$(unit_prop MainPID)"
  ct_run 10 bash -c "kill -KILL $node"
  if ! wait_for 30 serving "$node"; then
    fail "SIGKILL of the node (pid $node)" "the daemon (pid $main) starting a node that serves" "$(describe)"
    return
  fi
  [ "$(unit_prop MainPID)" = "$main" ] ||
    fail "SIGKILL of the node (pid $node)" "the same daemon ($main), the unit's main process" "$(describe)"
  node=$INFO_PID
  ct_run 10 bash -c "kill -KILL $main"
  if ! wait_for 30 main_other_than "$main" || ! wait_for 30 serving "$node"; then
    fail "SIGKILL of the daemon, the unit's main process (pid $main)" \
      "systemd restarting the unit (Restart=always) and a new node serving under it" "$(describe)"
  fi
}

edge() {
  ct_run 20 tarsk-edge -t "127.0.0.1:$INDEX_PORT" "$@"
}

# edge_finds HASH IP: a read by node 2 of group 7 answers IP.
edge_finds() {
  [[ "$(edge read --node-id 2 --group 7 --hash "$1" 2>&1)" == "found: $2"* ]]
}

writer_ended() {
  ! kill -0 "$WRITER" 2>/dev/null
}

# writer_acked N FILE: the writer has N acknowledged writes in FILE, or has
# ended.
writer_acked() {
  [ "$(wc -l <"$2")" -ge "$1" ] || writer_ended
}

step_stop() {
  ensure_serving || return
  # The holder of every write: an edge node that registers and keeps its
  # health ports open, at an address of its own on the loopback network.
  local ip="127.$((100 + RANDOM % 100)).$((RANDOM % 250 + 1)).$((RANDOM % 250 + 2))"
  local acked="$CT_RUN/acked" out rc
  ct_run 30 systemd-run --quiet --unit=tarsk-edge-health /usr/bin/tarsk-edge serve-health --ip "$ip" >/dev/null 2>&1
  if ! out="$(edge register --node-id 1 --group 7 --ip "$ip" 2>&1)"; then
    fail "tarsk-edge register" "'registered node 1 in group 7'" "$out"
    return
  fi
  # Writes go on while the unit stops: the writer records each write the node
  # acknowledged and ends at the first it refuses.
  : >"$acked"
  ct_run 120 bash -c "for i in \$(seq 1 200); do
      h=\$(printf '5e%04x' \$i)
      tarsk-edge -t 127.0.0.1:$INDEX_PORT write --node-id 1 --hash \$h --ttl 3600 >/dev/null 2>&1 || exit 0
      echo \$h
    done" >"$acked" 2>/dev/null &
  WRITER=$!
  wait_for 60 writer_acked 20 "$acked"
  if [ "$(wc -l <"$acked")" -lt 20 ]; then
    fail "writes before the stop" "20 writes acknowledged" "$(wc -l <"$acked") before the first refused"
    return
  fi
  out="$(ct_run 120 systemctl stop tarsk-index.service 2>&1)"
  rc=$?
  wait_for 60 writer_ended
  wait "$WRITER" 2>/dev/null
  WRITER=""
  local count
  count=$(wc -l <"$acked")
  if [ $rc -ne 0 ] || [ "$(unit_prop ActiveState)" != inactive ] || [ -n "$(node_processes)" ]; then
    fail "systemctl stop tarsk-index ($count writes acknowledged)" "exit status 0, the unit inactive, no node running" \
      "exit status $rc: $out"$'\n'"$(describe)"
    return
  fi
  if ! out="$(ct_run 60 systemctl start tarsk-index.service 2>&1)" || ! wait_for 30 serving; then
    fail "systemctl start tarsk-index after the stop" "a node serving under the unit" "$out"$'\n'"$(describe)"
    return
  fi
  # A live edge node registers again within 180 s; the reads wait for its
  # health check to pass.
  edge register --node-id 1 --group 7 --ip "$ip" >/dev/null 2>&1
  local first
  first="$(head -n 1 "$acked")"
  wait_for 30 edge_finds "$first" "$ip"
  local missing
  missing="$(ct_run 120 bash -c "while read -r h; do
      out=\$(tarsk-edge -t 127.0.0.1:$INDEX_PORT read --node-id 2 --group 7 --hash \$h 2>&1)
      case \"\$out\" in 'found: $ip'*) ;; *) echo \"\$h: \$out\" ;; esac
    done" <"$acked")"
  STEP_NOTE="$count writes acknowledged up to the stop, all read back after the start"
  if [ -n "$missing" ]; then
    local explain
    explain="$(ct_run 10 tarsk-index explain "${missing%%:*}" --node-id 2 --group 7 2>&1)"
    fail "reading back the $count writes acknowledged up to systemctl stop" "every one found at $ip" \
      "$(wc -l <<<"$missing") not: "$'\n'"$(head -n 10 <<<"$missing")"$'\n'"explain: $explain"
  fi
}

step_purge() {
  ensure_serving || return
  local out kept=() path
  if ! out="$(ct_run 180 apt-get remove -y -q tarsk-index 2>&1)"; then
    fail "apt-get remove tarsk-index" "the package removed" "$(tail -n 20 <<<"$out")"
    return
  fi
  if [ "$(unit_prop ActiveState)" = active ] || [ -n "$(node_processes)" ]; then
    fail "apt-get remove tarsk-index" "the unit stopped and no node running" "$(describe)"
  fi
  for path in configs/api_index.yaml configs/store.yaml data/keys0.store logs/run.log; do
    ct_run 10 test -e "/opt/tarsk-index/$path" || kept+=("$path")
  done
  [ ${#kept[@]} -eq 0 ] ||
    fail "apt-get remove tarsk-index" "configs/, data/ and logs/ of /opt/tarsk-index kept" "gone: ${kept[*]}"
  if ! out="$(ct_run 180 apt-get purge -y -q tarsk-index 2>&1)"; then
    fail "apt-get purge tarsk-index" "the package purged" "$(tail -n 20 <<<"$out")"
    return
  fi
  local left
  left="$(ct_run 10 bash -c 'ls -d /opt/tarsk-index /lib/systemd/system/tarsk-index.service \
    /etc/systemd/system/tarsk-index.service /etc/systemd/system/*/tarsk-index.service 2>/dev/null')"
  [ -z "$left" ] || fail "apt-get purge tarsk-index" "nothing of the node left" "left: $left"
  local load
  load="$(unit_prop LoadState)"
  [ "$load" = not-found ] || fail "apt-get purge tarsk-index" "the unit unknown to systemd (not-found)" "$load"
  [ -z "$(node_processes)" ] || fail "apt-get purge tarsk-index" "no node running" "$(describe)"
}

ct_new_run "$WORK"
make_packages
IMAGE_STARTED=$SECONDS
ct_image "$CACHE" "$MIRROR"
ct_boot "--bind-ro=$CT_RUN/packages:/mnt/packages"
echo "container up in $((SECONDS - IMAGE_STARTED)) s; $DEB, $NEXT_DEB"

run_step "1 install" step_install
if [ ${#FAILED[@]} -eq 0 ]; then
  run_step "2 restart" step_restart
  run_step "3 reload" step_reload
  run_step "4 upgrade" step_upgrade
  run_step "5 kill" step_kill
  run_step "6 stop" step_stop
  run_step "7 purge" step_purge
fi

echo "$((SECONDS - STARTED)) s in all"
if [ ${#FAILED[@]} -gt 0 ]; then
  echo "failed: ${FAILED[*]}"
  exit 1
fi
