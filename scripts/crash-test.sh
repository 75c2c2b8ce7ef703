#!/usr/bin/env bash
# Crash harness: drives a real tarsk-index node through cycles that each end
# in a kill -9 at a random instant, and after every kill checks what the node
# promises to keep:
#
#   load      kill -9 while edge nodes write and delete
#   shutdown  a stop (the stop command, SIGTERM, SIGINT or SIGQUIT), then
#             kill -9 at a random instant of the shutdown
#   upgrade   kill -9 (the upgrade command and the node) at a random instant
#             of a self-upgrade to an archive served over local HTTPS
#   failover  with the shared store: kill -9 a Redis master under load
#
# After each: the node starts and serves (every store opens); every write seen
# readable before the kill is readable, every delete seen done stays done;
# data/node-status.cache is the old file or a complete new one; bin/tarsk-index
# runs (-v). With the shared store what a failover lost is measured and
# reported, not failed on (Redis replicates asynchronously).
#
#   scripts/crash-test.sh [--cycles N] [--phases load,shutdown,upgrade,failover]
#       [--seed S] [--build DIR] [--work DIR] [--epoch N] [--rate R]
#       [--edge-ips A,B] [--redis-port P]
#
#   --cycles      cycles to run (20); each picks one of --phases at random
#   --build       the build directory (build); --work the work directory
#                 (BUILD/crash), wiped at start
#   --epoch       a fresh data directory and ledger every N cycles of a node
#                 (20), so that reading every entry back stays short
#   --rate        operations a second of the load (400)
#   --edge-ips    addresses of the two edge nodes that hold the entries
#                 (127.0.0.211,127.0.0.212); --redis-port the first of the six
#                 ports of the failover phase's Redis Cluster (7460)
#
# The seed is printed first; giving it back replays the same phases and
# instants. Exit status: 0 when every promise held, 1 when one broke (the line
# names the cycle, phase and seed; the work directory is kept), 2 for a usage
# error, 77 when it cannot run here (not root: the edge nodes' health ports
# 80 and 443).
set -uo pipefail

usage() {
  sed -n '2,/^set -uo/p' "$0" | sed '$d; s/^# \{0,1\}//' >&2
  exit 2
}

TOP="$(cd "$(dirname "$0")/.." && pwd)"
CYCLES=20
PHASES="load,shutdown,upgrade,failover"
SEED=""
BUILD="$TOP/build"
WORK=""
EPOCH=20
RATE=400
EDGE_IPS="127.0.0.211,127.0.0.212"
REDIS_PORT=7460
while [ $# -gt 0 ]; do
  case "$1" in
    --cycles) CYCLES="${2:-}"; shift 2 ;;
    --phases) PHASES="${2:-}"; shift 2 ;;
    --seed) SEED="${2:-}"; shift 2 ;;
    --build) BUILD="${2:-}"; shift 2 ;;
    --work) WORK="${2:-}"; shift 2 ;;
    --epoch) EPOCH="${2:-}"; shift 2 ;;
    --rate) RATE="${2:-}"; shift 2 ;;
    --edge-ips) EDGE_IPS="${2:-}"; shift 2 ;;
    --redis-port) REDIS_PORT="${2:-}"; shift 2 ;;
    -h|--help) usage ;;
    *) echo "crash-test: unknown option '$1'" >&2; usage ;;
  esac
done
number() { [[ "$2" =~ ^[0-9]+$ ]] && [ "$2" -ge "$3" ] || { echo "crash-test: $1 must be a whole number of at least $3, got '$2'" >&2; exit 2; }; }
number --cycles "$CYCLES" 1
number --epoch "$EPOCH" 1
number --rate "$RATE" 1
number --redis-port "$REDIS_PORT" 1024
[ -z "$SEED" ] && SEED=$(( $(od -An -N4 -tu4 /dev/urandom) % 2147483647 ))
number --seed "$SEED" 0
IFS=, read -r -a PHASE_LIST <<< "$PHASES"
for p in "${PHASE_LIST[@]}"; do
  case "$p" in load|shutdown|upgrade|failover) ;; *) echo "crash-test: unknown phase '$p'" >&2; exit 2 ;; esac
done
IFS=, read -r IP1 IP2 <<< "$EDGE_IPS"
[ -n "${IP1:-}" ] && [ -n "${IP2:-}" ] || { echo "crash-test: --edge-ips needs two addresses" >&2; exit 2; }
BUILD="$(cd "$BUILD" 2>/dev/null && pwd)" || { echo "crash-test: no build directory" >&2; exit 2; }
WORK="${WORK:-$BUILD/crash}"
has_phase() { [[ ",$PHASES," == *",$1,"* ]]; }

EXE="$BUILD/tarsk-index"
CRASH="$BUILD/tools/crash/tarsk-crash"
EDGE="$BUILD/tools/edge/tarsk-edge"
DEVCP="$BUILD/tools/devcp/tarsk-devcp"
for f in "$EXE" "$CRASH" "$EDGE" "$DEVCP"; do
  [ -x "$f" ] || { echo "crash-test: $f is missing; cmake --build $BUILD --target tarsk-index tarsk-crash tarsk-edge tarsk-devcp" >&2; exit 2; }
done
[ "$(id -u)" = 0 ] || { echo "crash-test: needs root (edge nodes answer health checks on ports 80 and 443)"; exit 77; }
if has_phase upgrade; then
  for tool in openssl zip unzip curl; do
    command -v "$tool" >/dev/null || { echo "crash-test: the upgrade phase needs '$tool'"; exit 77; }
  done
fi
if has_phase failover; then
  command -v redis-server >/dev/null || { echo "crash-test: the failover phase needs redis-server (scripts/install-deps.sh)"; exit 77; }
fi

# The work directory is wiped at start, so it must be one of ours.
if [ -e "$WORK" ] && [ -n "$(ls -A "$WORK" 2>/dev/null)" ] && [ ! -e "$WORK/.tarsk-crash" ]; then
  echo "crash-test: $WORK is not empty and not a work directory of this harness" >&2
  exit 2
fi
rm -rf "$WORK" && mkdir -p "$WORK" && touch "$WORK/.tarsk-crash"
WORK="$(cd "$WORK" && pwd)"
LOG="$WORK/harness.log"

GROUP=7
MARKER_GROUP=8
READER=999
HOLDERS=(--holder "1:$IP1" --holder "2:$IP2")
RANDOM=$SEED

declare -A FIG=()   # the figures, by name
declare -A PORT=() NODE_PID=() MARKER=()
HELPERS=()          # background processes of the harness, ended at exit
LIFE=0
CYCLE=0
PHASE=setup
START_US=${EPOCHREALTIME/./}

say() { echo "$*" | tee -a "$LOG"; }
add() { FIG[$1]=$(( ${FIG[$1]:-0} + $2 )); }
# Keeps the largest and the sum of a duration, to print the mean and maximum.
note_ms() { add "$1_n" 1; add "$1_sum" "$2"; [ "$2" -gt "${FIG[$1_max]:-0}" ] && FIG[$1_max]=$2; return 0; }
now_ms() { NOW=$(( ${EPOCHREALTIME/./} / 1000 )); }
# R = a random whole number in [lo, hi]; in this shell, so the seed replays.
rnd() { R=$(( $1 + ((RANDOM << 15) | RANDOM) % ($2 - $1 + 1) )); }
sleep_ms() { sleep "$(( $1 / 1000 )).$(printf %03d $(( $1 % 1000 )))"; }

broken() {
  say "PROMISE BROKEN: cycle $CYCLE, phase $PHASE, seed $SEED: $*"
  say "replay: $0 --cycles $CYCLES --phases $PHASES --seed $SEED --epoch $EPOCH --rate $RATE --build $BUILD --edge-ips $EDGE_IPS --redis-port $REDIS_PORT; work directory kept: $WORK"
  print_figures
  exit 1
}
fail() {
  say "crash-test: cycle $CYCLE, phase $PHASE, seed $SEED: $*"
  exit 1
}

alive() {  # a process that exists and is not a zombie
  local state
  state=$(awk '{print $3}' "/proc/$1/stat" 2>/dev/null) || return 1
  [ -n "$state" ] && [ "$state" != Z ]
}
wait_gone() {  # pid, limit in ms
  local until=$(( ${EPOCHREALTIME/./} / 1000 + $2 ))
  while alive "$1"; do
    [ $(( ${EPOCHREALTIME/./} / 1000 )) -ge "$until" ] && return 1
    sleep 0.01
  done
}
wait_line() {  # file, pattern, limit in ms
  local until=$(( ${EPOCHREALTIME/./} / 1000 + $3 ))
  until grep -q -- "$2" "$1" 2>/dev/null; do
    [ $(( ${EPOCHREALTIME/./} / 1000 )) -ge "$until" ] && return 1
    sleep 0.01
  done
}
# Processes running this root's executable (the node, and the upgrade or stop
# command, whose executable may have been replaced meanwhile).
root_pids() {
  local exe="$WORK/$1/bin/tarsk-index"
  find /proc -mindepth 2 -maxdepth 2 -name exe \( -lname "$exe" -o -lname "$exe (deleted)" \) \
    2>/dev/null | cut -d/ -f3
}

cleanup() {
  local name p
  for name in "${!NODE_PID[@]}"; do
    for p in $(root_pids "$name"); do kill -9 "$p" 2>/dev/null; done
  done
  for p in "${HELPERS[@]}"; do kill "$p" 2>/dev/null; done
  [ -d "$WORK/redis" ] && bash "$TOP/scripts/redis-cluster.sh" stop "$WORK/redis" >/dev/null 2>&1
  return 0
}
trap cleanup EXIT
trap 'fail "interrupted"' INT TERM

# ---- nodes ----------------------------------------------------------------

node() {  # name, command words...: the node's own command line, as an operator runs it
  local name=$1; shift
  env -u TarskBackground -u MOXROOT TMPDIR="$WORK/$name/tmp" TARSK_LINK_PREFIX="$WORK/links" \
    "$WORK/$name/bin/tarsk-index" "$@"
}

# Lays out a node root with its own development control plane, which serves
# the configuration with index port PORT[name].
layout() {  # name, store.yaml text ("" for the default)
  local r="$WORK/$1" secret cp_port
  mkdir -p "$r/bin" "$r/configs" "$r/tmp"
  install -m 0755 "$EXE" "$r/bin/tarsk-index"
  printf 'metrics.listen: "off"\n' > "$r/configs/metrics.yaml"
  [ -n "$2" ] && printf '%s\n' "$2" > "$r/configs/store.yaml"
  PORT[$1]=$("$CRASH" free-port) || fail "no free port"
  secret=$(openssl rand -hex 16)
  TARSK_DEVCP_SECRET="$secret" "$DEVCP" --node-id "crash-$1" --port 0 --config-id 1 \
    --config-port "${PORT[$1]}" > "$r/devcp.log" 2>&1 < /dev/null &
  HELPERS+=($!)
  wait_line "$r/devcp.log" '^listening 127.0.0.1:' 10000 || fail "tarsk-devcp did not start: $(cat "$r/devcp.log")"
  cp_port=$(sed -n 's/^listening 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$r/devcp.log")
  (umask 077 && printf 'rpc.endpoints: [http://127.0.0.1:%s]\nnodeId: "crash-%s"\nsecret: "%s"\n' \
    "$cp_port" "$1" "$secret" > "$r/configs/api_index.yaml")
}

# Starts the node, then begins its life (see begin_life).
start_node() {  # name
  local out t0
  now_ms; t0=$NOW
  out=$(node "$1" start 2>&1)
  now_ms
  [[ "$out" =~ started\ ok,\ pid:\ ([0-9]+) ]] ||
    broken "the node does not start again: $out; run log: $(tail -n 5 "$WORK/$1/logs/run.log" 2>/dev/null)"
  note_ms start_ms $(( NOW - t0 ))
  begin_life "$1"
}

# A life of a node: the pid, the registry cache file as it was before it, and
# what it registered (the holders and a marker node unique to the life),
# which a shutdown of this life writes into the cache file. Verifies the
# ledger through it.
begin_life() {  # name
  local out cache="$WORK/$1/data/node-status.cache"
  out=$(node "$1" status)
  [[ "$out" =~ running,\ pid:\ ([0-9]+) ]] || broken "no node answers after start: $out"
  NODE_PID[$1]=${BASH_REMATCH[1]}
  rm -f "$WORK/$1/cache.old"
  [ -e "$cache" ] && cp "$cache" "$WORK/$1/cache.old"
  if compgen -G "$cache.tmp-*" > /dev/null; then add cache_temp_files_after_start 1; fi
  LIFE=$(( LIFE + 1 ))
  MARKER[$1]="$(( 100000 + LIFE )):$MARKER_GROUP:$IP1"
  verify "$1"
}

verify() {  # name
  local out rc accept=() t0
  [ "$1" = shared ] && accept=(--accept-losses)
  now_ms; t0=$NOW
  out=$("$CRASH" verify -t "127.0.0.1:${PORT[$1]}" --ledger "$WORK/$1/ledger" --group "$GROUP" \
    "${HOLDERS[@]}" --reader "$READER" --register "${MARKER[$1]}" "${accept[@]}" 2>&1)
  rc=$?
  now_ms; note_ms "verify_${1}_ms" $(( NOW - t0 ))
  echo "$out" >> "$LOG"
  parse V "$out" verify
  [ "$rc" -eq 0 ] || broken "verification failed (status $rc): $out"
  add "${1}_verified" "$V_checked"
  add "${1}_lost" "$V_lost"
  add "${1}_resurrected" "$V_resurrected"
  add "${1}_uncertain" "$V_uncertain"
  add "${1}_uncertain_present" "$V_uncertain_present"
}

# Reads "WORD name=value ..." from the line starting with WORD into PREFIX_name.
parse() {  # prefix, text, word
  local line kv stale
  stale=$(compgen -v "$1_")
  [ -n "$stale" ] && unset $stale
  line=$(grep "^$3 " <<< "$2" | tail -n 1)
  [ -n "$line" ] || return 0
  for kv in $line; do
    [[ "$kv" =~ ^([a-z0-9_]+)=(-?[0-9]+)$ ]] && printf -v "$1_${BASH_REMATCH[1]}" '%s' "${BASH_REMATCH[2]}"
  done
  return 0
}

start_load() {  # name, extra options...
  local name=$1; shift
  LOAD_OUT="$WORK/load.out"
  : > "$LOAD_OUT"
  rnd 1 2000000000
  "$CRASH" load -t "127.0.0.1:${PORT[$name]}" --ledger "$WORK/$name/ledger" --group "$GROUP" \
    "${HOLDERS[@]}" --reader "$READER" --rate "$RATE" --seed "$R" "$@" \
    > "$LOAD_OUT" 2>&1 < /dev/null &
  LOAD_PID=$!
  wait_line "$LOAD_OUT" '^ready$' 10000 || broken "the load could not start: $(cat "$LOAD_OUT")"
}
finish_load() {  # name
  local rc
  wait "$LOAD_PID"
  rc=$?
  cat "$LOAD_OUT" >> "$LOG"
  parse L "$(cat "$LOAD_OUT")" load
  [ "$rc" -eq 0 ] || broken "the load failed (status $rc): $(tail -n 3 "$LOAD_OUT")"
  add "${1}_sent" "$L_sent"
  add "${1}_confirmed_writes" "$L_confirmed_writes"
  add "${1}_confirmed_deletes" "$L_confirmed_deletes"
  add "${1}_unconfirmed_at_end" "$L_uncertain"
  add "${1}_never_applied" "$L_never_applied"
  [ "$L_max_visible_ms" -gt "${FIG[${1}_max_visible_ms]:-0}" ] && FIG[${1}_max_visible_ms]=$L_max_visible_ms
  return 0
}

# The registry cache after a kill: the old file or a complete new one.
check_cache() {  # name
  local out rc reg=() r
  for r in "1:$GROUP:$IP1" "2:$GROUP:$IP2" "${MARKER[$1]}"; do reg+=(--registered "$r"); done
  out=$("$CRASH" check-cache --file "$WORK/$1/data/node-status.cache" --old "$WORK/$1/cache.old" "${reg[@]}")
  rc=$?
  [[ "$out" =~ ^cache=([a-z]+) ]] || fail "check-cache said: $out"
  add "cache_${PHASE}_${BASH_REMATCH[1]}" 1
  [ "$rc" -eq 0 ] || broken "data/node-status.cache: $out"
  if compgen -G "$WORK/$1/data/node-status.cache.tmp-*" > /dev/null; then add cache_temp_files_left 1; fi
  return 0
}

# The executable must run whatever happened to it.
check_exe() {
  local out
  out=$("$WORK/local/bin/tarsk-index" -v 2>&1) || broken "bin/tarsk-index -v fails: $out"
  [[ "$out" == "Tembrel-Index v1.0.1"* ]] || broken "bin/tarsk-index -v says: $out"
}

kill_node() {  # name
  kill -9 "${NODE_PID[$1]}" 2>/dev/null
  wait_gone "${NODE_PID[$1]}" 10000 || fail "the node outlived kill -9"
  add kills_node 1
}

# A fresh data directory and ledger every EPOCH cycles of a node, so that
# reading every entry back stays short.
maybe_new_epoch() {  # name, cycles of this node so far
  [ $(( $2 % EPOCH )) -eq 0 ] && [ "$2" -gt 0 ] || return 0
  if [ "$1" = local ]; then
    node local stop > /dev/null
    wait_gone "${NODE_PID[local]}" 30000 || fail "the node did not stop"
    rm -rf "$WORK/local/data" "$WORK/local/ledger"
    start_node local
  else
    rm -f "$WORK/shared/ledger"
  fi
  add "epochs_$1" 1
}

# ---- phases ---------------------------------------------------------------

phase_load() {
  start_load local
  rnd 50 1500
  sleep_ms "$R"
  kill_node local
  finish_load local
  check_cache local
  check_exe
  start_node local
}

SHUTDOWN_MS=500
phase_shutdown() {
  local how stop_pid="" t0
  start_load local
  rnd 100 1000
  sleep_ms "$R"
  rnd 0 3
  how=(stop TERM INT QUIT)
  how=${how[$R]}
  add "shutdown_by_$how" 1
  now_ms; t0=$NOW
  if [ "$how" = stop ]; then
    node local stop > "$WORK/stop.out" 2>&1 &
    stop_pid=$!
  else
    kill "-$how" "${NODE_PID[local]}"
  fi
  rnd 0 "$SHUTDOWN_MS"
  sleep_ms "$R"
  if alive "${NODE_PID[local]}"; then
    kill_node local
    add shutdown_killed_midway 1
  else
    now_ms
    note_ms shutdown_ended_ms $(( NOW - t0 ))
    add shutdown_ended_before_kill 1
  fi
  [ -n "$stop_pid" ] && wait "$stop_pid"
  finish_load local
  check_cache local
  check_exe
  start_node local
}

# The releases: the built executable with a different tail each (an ELF file
# runs with bytes after its end), so that old and new can be told apart.
UPGRADE_TO=a
upgrade_setup() {
  local d="$WORK/releases" v
  mkdir -p "$d/www"
  for v in a b; do
    mkdir -p "$d/$v/tarsk-index/bin"
    cp "$EXE" "$d/$v/tarsk-index/bin/tarsk-index"
    printf '\ntarsk-crash release %s\n' "$v" >> "$d/$v/tarsk-index/bin/tarsk-index"
    (cd "$d/$v" && zip -qr "$d/www/release-$v.zip" tarsk-index) || fail "zip failed"
    sha256sum < "$d/$v/tarsk-index/bin/tarsk-index" | cut -d' ' -f1 > "$d/$v.sha256"
  done
  # A CA of this run and a certificate for 127.0.0.1 that it signed; the
  # upgrading node trusts this CA alone (upgrade.caFile), so certificate and
  # address verification stay on.
  (cd "$d" &&
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
      -subj /CN=tarsk-crash-ca -keyout ca.key -out ca.pem &&
    openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=127.0.0.1 \
      -keyout server.key -out server.csr &&
    printf 'subjectAltName=IP:127.0.0.1\n' > server.ext &&
    openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 \
      -extfile server.ext -out server.pem) > "$d/openssl.log" 2>&1 || fail "openssl: $(cat "$d/openssl.log")"
  printf 'upgrade.caFile: "%s"\n' "$d/ca.pem" > "$WORK/local/configs/upgrade.yaml"
  HTTPS_PORT=$("$CRASH" free-port)
  (cd "$d/www" && exec openssl s_server -accept "127.0.0.1:$HTTPS_PORT" -cert ../server.pem \
    -key ../server.key -WWW -quiet) > "$d/s_server.log" 2>&1 < /dev/null &
  HELPERS+=($!)
  local tries=0
  until curl -sf --cacert "$d/ca.pem" -o /dev/null "https://127.0.0.1:$HTTPS_PORT/release-a.zip"; do
    tries=$(( tries + 1 ))
    [ "$tries" -ge 100 ] && fail "the release server does not answer: $(cat "$d/s_server.log")"
    sleep 0.05
  done
}

# Runs the upgrade command in a session of its own; UPGRADE_PID leads its
# process group.
launch_upgrade() {
  : > "$WORK/upgrade.out"
  env -u TarskBackground -u MOXROOT TMPDIR="$WORK/local/tmp" TARSK_LINK_PREFIX="$WORK/links" \
    setsid "$WORK/local/bin/tarsk-index" upgrade \
    --url="https://127.0.0.1:$HTTPS_PORT/release-$UPGRADE_TO.zip" > "$WORK/upgrade.out" 2>&1 < /dev/null &
  UPGRADE_PID=$!
  # Not a job of this shell: its kill is no news.
  disown "$UPGRADE_PID"
  # Its process group exists once setsid ran; a kill before would miss it.
  local until=$(( ${EPOCHREALTIME/./} / 1000 + 5000 ))
  until [ "$(awk '{print $5}' "/proc/$UPGRADE_PID/stat" 2>/dev/null)" = "$UPGRADE_PID" ]; do
    alive "$UPGRADE_PID" || break
    [ $(( ${EPOCHREALTIME/./} / 1000 )) -ge "$until" ] && fail "the upgrade did not get a session of its own"
    sleep 0.001
  done
}

# One whole upgrade, to learn how long its steps take here.
UPGRADE_INSTALLED_MS=0 UPGRADE_TOTAL_MS=0
calibrate_upgrade() {
  local t0
  now_ms; t0=$NOW
  launch_upgrade
  wait_line "$WORK/upgrade.out" 'finished!' 60000 || fail "the upgrade failed: $(cat "$WORK/upgrade.out")"
  now_ms; UPGRADE_INSTALLED_MS=$(( NOW - t0 ))
  wait_gone "$UPGRADE_PID" 60000 || fail "the upgrade did not end"
  now_ms; UPGRADE_TOTAL_MS=$(( NOW - t0 ))
  grep -q "started ok" "$WORK/upgrade.out" || fail "the upgrade did not restart the node: $(cat "$WORK/upgrade.out")"
  [ "$(sha256sum < "$WORK/local/bin/tarsk-index" | cut -d' ' -f1)" = "$(cat "$WORK/releases/a.sha256")" ] ||
    fail "the upgrade did not install release a"
  UPGRADE_TO=b
  begin_life local
  say "upgrade: installed after ${UPGRADE_INSTALLED_MS} ms, node restarted after ${UPGRADE_TOTAL_MS} ms"
}

phase_upgrade() {
  local old new now_sha p out how at
  old=$(sha256sum < "$WORK/local/bin/tarsk-index" | cut -d' ' -f1)
  new=$(cat "$WORK/releases/$UPGRADE_TO.sha256")
  start_load local
  # A third of the kills fall anywhere while it downloads, unpacks and
  # installs; a third while it copies the new files over the installation,
  # which takes a few milliseconds, too short to aim at by a delay measured
  # in advance: the killer waits for the cp process instead and kills 0 to
  # 40 ms after it started; a third while it restarts the node.
  rnd 0 2
  how=$R
  case "$how" in
    0) rnd 0 "$UPGRADE_INSTALLED_MS"; at="$R ms after the upgrade began"; add upgrade_kills_while_installing 1 ;;
    1) rnd 0 40000; at="$R us after cp started"; add upgrade_kills_while_copying 1 ;;
    2) rnd "$UPGRADE_INSTALLED_MS" "$UPGRADE_TOTAL_MS"; at="$R ms after the upgrade began"; add upgrade_kills_while_restarting 1 ;;
  esac
  launch_upgrade
  if [ "$how" -eq 1 ]; then
    out=$("$CRASH" kill-when --group "$UPGRADE_PID" --program cp --delay-us "$R") ||
      fail "kill-when: $out"
    [[ "$out" == *"killed=1"* ]] && add upgrade_kills_copying_hit 1
  else
    sleep_ms "$R"
  fi
  kill -9 -- "-$UPGRADE_PID" 2>/dev/null
  for p in $(root_pids local); do kill -9 "$p" 2>/dev/null; done
  for p in $(root_pids local) "$UPGRADE_PID"; do wait_gone "$p" 10000 || fail "process $p outlived kill -9"; done
  [ -z "$(root_pids local)" ] || fail "processes of the root run after the kill: $(root_pids local)"
  add kills_upgrade 1
  grep -q 'finished!' "$WORK/upgrade.out" && add upgrade_installed_before_kill 1
  grep -q 'started ok' "$WORK/upgrade.out" && add upgrade_restarted_before_kill 1
  finish_load local
  now_sha=$(sha256sum < "$WORK/local/bin/tarsk-index" 2>/dev/null | cut -d' ' -f1)
  if [ "$now_sha" = "$old" ]; then
    add upgrade_exe_old 1
  elif [ "$now_sha" = "$new" ]; then
    add upgrade_exe_new 1
    UPGRADE_TO=$([ "$UPGRADE_TO" = a ] && echo b || echo a)
  else
    out=$(stat -c '%s bytes' "$WORK/local/bin/tarsk-index" 2>&1)
    broken "bin/tarsk-index is neither the old nor the new executable after a kill $at: $out, the new one has $(stat -c %s "$WORK/releases/$UPGRADE_TO/tarsk-index/bin/tarsk-index"); the upgrade said: $(tr '\n' '|' < "$WORK/upgrade.out")"
  fi
  check_exe
  check_cache local
  [ -e "$WORK/local/tmp/tarsk-index-tmp" ] && add upgrade_extract_dir_left 1
  if compgen -G "$WORK/local/tmp/tarsk-index-??????/release-*.zip" > /dev/null; then
    add upgrade_archive_left 1
    # Each download has a directory of its own; one a kill left behind is
    # nobody's any more.
    rm -rf "$WORK"/local/tmp/tarsk-index-??????
  fi
  start_node local
}

# The shared store: a Redis Cluster of this run, and a node on it.
failover_setup() {
  bash "$TOP/scripts/redis-cluster.sh" start "$WORK/redis" "$REDIS_PORT" >> "$LOG" 2>&1 ||
    fail "the Redis Cluster did not start on ports $REDIS_PORT-$(( REDIS_PORT + 5 )) (see $LOG)"
  layout shared "$(printf 'backend: redis-cluster\nredis.addrs: ["127.0.0.1:%s"]\nredis.prefix: crash' "$REDIS_PORT")"
  start_node shared
}

cluster_ok() {  # a port of a live instance
  redis-cli -p "$1" cluster info 2>/dev/null | grep -q '^cluster_state:ok'
}

phase_failover() {
  local line id addr port alive_port="" t0 masters=() replica_ok=""
  start_load shared --through-failures --drain 20 --confirm-limit 25
  rnd 200 1200
  sleep_ms "$R"
  while read -r line; do masters+=("$line"); done < <(redis-cli -p "$REDIS_PORT" cluster nodes |
    awk '$3 ~ /master/ && $3 !~ /fail/ && NF > 8 {print $1, $2}')
  [ "${#masters[@]}" -gt 0 ] || fail "no master to kill: $(redis-cli -p "$REDIS_PORT" cluster nodes)"
  rnd 0 $(( ${#masters[@]} - 1 ))
  read -r id addr <<< "${masters[$R]}"
  port=${addr#*:}; port=${port%@*}
  now_ms; t0=$NOW
  kill -9 "$(cat "$WORK/redis/$port/redis.pid")"
  kill -USR1 "$LOAD_PID"
  add kills_master 1
  for p in $(seq "$REDIS_PORT" $(( REDIS_PORT + 5 ))); do [ "$p" != "$port" ] && alive_port=$p && break; done
  # Failed over: a surviving instance sees the dead one as failed and the
  # cluster as whole again.
  local until=$(( t0 + 30000 ))
  until redis-cli -p "$alive_port" cluster nodes 2>/dev/null | grep "^$id " | grep -q fail && cluster_ok "$alive_port"; do
    now_ms; [ "$NOW" -ge "$until" ] && broken "the cluster did not fail over within 30 s"
    sleep 0.05
  done
  now_ms; note_ms failover_ms $(( NOW - t0 ))
  sleep 1
  kill -INT "$LOAD_PID"
  finish_load shared
  [ "$L_mark_to_visible_ms" -ge 0 ] && note_ms failover_write_visible_ms "$L_mark_to_visible_ms"
  [ "$L_probe_last_miss_ms" -ge 0 ] && note_ms failover_reads_missed_until_ms "$L_probe_last_miss_ms"
  note_ms failover_slowest_read_ms "$L_probe_max_ms"
  add failover_errors "$L_errors_after_mark"
  add failover_reads_found "$L_probe_found"
  add failover_reads_not_found "$L_probe_missing"
  add failover_reads_failed "$L_probe_errors"
  for v in $(compgen -v L_errors_after_mark_code_); do add "failover_errors_code_${v##*_}" "${!v}"; done
  # The dead master comes back (empty: the cluster keeps nothing on disk) as a
  # replica of the one that took over, and must have caught up before the
  # next kill, or that kill could take a shard with it.
  # Its own check of the cluster can meet the restarted instance while it
  # loads its master's data (it answers LOADING then); whether the instance
  # is back is judged by the wait below.
  bash "$TOP/scripts/redis-cluster.sh" start "$WORK/redis" "$REDIS_PORT" >> "$LOG" 2>&1 ||
    add redis_restart_check_failed 1
  until=$(( NOW + 30000 ))
  until redis-cli -p "$port" info replication 2>/dev/null | grep -q '^master_link_status:up'; do
    now_ms; [ "$NOW" -ge "$until" ] && fail "the restarted instance $port did not become a synced replica"
    sleep 0.05
  done
  verify shared
  if [ "$V_lost" -gt 0 ] || [ "$V_resurrected" -gt 0 ]; then add failover_cycles_with_loss 1; fi
}

# ---- the run --------------------------------------------------------------

print_figures() {
  local elapsed=$(( (${EPOCHREALTIME/./} - START_US) / 1000000 )) k mean
  say "---- figures (seed $SEED, $CYCLE of $CYCLES cycles, $(( elapsed / 60 )) min $(( elapsed % 60 )) s) ----"
  for k in $(printf '%s\n' "${!FIG[@]}" | sort); do
    case "$k" in
      *_n|*_sum) ;;
      *_max)
        mean=$(( ${FIG[${k%_max}_sum]} / ${FIG[${k%_max}_n]} ))
        say "$(printf '%-36s mean %s, max %s (%s)' "${k%_max}" "$mean" "${FIG[$k]}" "${FIG[${k%_max}_n]}")" ;;
      *) say "$(printf '%-36s %s' "$k" "${FIG[$k]}")" ;;
    esac
  done
}

say "crash-test: seed $SEED, $CYCLES cycles of $PHASES, build $BUILD, work $WORK"
for ip in "$IP1" "$IP2"; do
  "$EDGE" serve-health --ip "$ip" > "$WORK/health-$ip.log" 2>&1 < /dev/null &
  HELPERS+=($!)
  wait_line "$WORK/health-$ip.log" '^answering' 5000 || fail "cannot answer health checks: $(cat "$WORK/health-$ip.log")"
done
layout local ""
start_node local
# How long a shutdown takes here, to spread the kills over it.
start_load local --seconds 0.5
finish_load local
now_ms; t0=$NOW
kill -TERM "${NODE_PID[local]}"
wait_gone "${NODE_PID[local]}" 30000 || fail "the node did not stop on SIGTERM"
now_ms; SHUTDOWN_MS=$(( NOW - t0 ))
check_cache local
start_node local
say "shutdown: the node ended ${SHUTDOWN_MS} ms after SIGTERM"
if has_phase upgrade; then
  upgrade_setup
  calibrate_upgrade
fi
has_phase failover && failover_setup

declare -A DONE=()
for (( CYCLE = 1; CYCLE <= CYCLES; CYCLE++ )); do
  now_ms; cycle_t0=$NOW
  rnd 0 $(( ${#PHASE_LIST[@]} - 1 ))
  PHASE=${PHASE_LIST[$R]}
  if [ "$PHASE" = failover ]; then
    maybe_new_epoch shared "${DONE[failover]:-0}"
  else
    maybe_new_epoch local $(( ${DONE[load]:-0} + ${DONE[shutdown]:-0} + ${DONE[upgrade]:-0} ))
  fi
  "phase_$PHASE"
  DONE[$PHASE]=$(( ${DONE[$PHASE]:-0} + 1 ))
  add "cycles_$PHASE" 1
  now_ms
  note_ms "cycle_${PHASE}_ms" $(( NOW - cycle_t0 ))
  echo "cycle $CYCLE/$CYCLES $PHASE ok ($(( (NOW - START_US / 1000) / 1000 )) s)" >> "$LOG"
  [ $(( CYCLE % 50 )) -eq 0 ] && print_figures > /dev/null
done
CYCLE=$CYCLES
print_figures
say "every promise held: $CYCLES cycles, seed $SEED"
