#!/usr/bin/env bash
# A node for development and demos: lays out a node root from the build, starts
# the development control plane and starts the node in the background.
#
#   scripts/dev-node.sh up     lay out, start tarsk-devcp and the node
#   scripts/dev-node.sh down   stop the node and tarsk-devcp
#
# Settings (environment):
#   BUILD        build directory (default: build)
#   ROOT         node root (default: $BUILD/node-root)
#   INDEX_PORT   port of the index service, every interface (default 8100)
#   DEVCP_PORT   port of tarsk-devcp on 127.0.0.1 (default 8003; 0 picks one)
# The node's control socket is $TMPDIR/tarsk-index.sock, as for any node; the
# links that `start` makes go under $ROOT/links instead of /usr/bin and /var/log.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD="${BUILD:-build}"
ROOT="${ROOT:-$BUILD/node-root}"
INDEX_PORT="${INDEX_PORT:-8100}"
DEVCP_PORT="${DEVCP_PORT:-8003}"
NODE_ID="dev-node"
mkdir -p "$ROOT"
ROOT="$(cd "$ROOT" && pwd)"
export TARSK_LINK_PREFIX="$ROOT/links"

up() {
  mkdir -p "$ROOT/bin" "$ROOT/configs"
  install -m 0755 "$BUILD/tarsk-index" "$ROOT/bin/tarsk-index"
  # One secret per root, generated once and kept with the node's configuration.
  local secret_file="$ROOT/configs/.devcp-secret"
  if [ ! -s "$secret_file" ]; then
    (umask 077 && openssl rand -hex 16 > "$secret_file")
  fi
  export TARSK_DEVCP_SECRET="$(cat "$secret_file")"
  # A control plane left by an earlier run of this root goes first.
  down_devcp
  : > "$ROOT/devcp.log"
  nohup "$BUILD/tools/devcp/tarsk-devcp" --node-id "$NODE_ID" --port "$DEVCP_PORT" \
    --config-id 1 --config-port "$INDEX_PORT" --out "$ROOT/devcp.jsonl" \
    > "$ROOT/devcp.log" 2>&1 < /dev/null &
  echo $! > "$ROOT/devcp.pid"
  local port=""
  for _ in $(seq 1 100); do
    port="$(sed -n 's/^listening 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$ROOT/devcp.log")"
    [ -n "$port" ] && break
    kill -0 "$(cat "$ROOT/devcp.pid")" 2>/dev/null || { cat "$ROOT/devcp.log" >&2; exit 1; }
    sleep 0.1
  done
  [ -n "$port" ] || { echo "tarsk-devcp did not start" >&2; exit 1; }
  (umask 077 && cat > "$ROOT/configs/api_index.yaml" <<YAML
rpc.endpoints: [http://127.0.0.1:${port}]
nodeId: "${NODE_ID}"
secret: "${TARSK_DEVCP_SECRET}"
YAML
  )
  "$ROOT/bin/tarsk-index" start
  "$ROOT/bin/tarsk-index" status >/dev/null
  echo "control plane: 127.0.0.1:${port} (what it receives: $ROOT/devcp.jsonl)"
  echo "index service: port ${INDEX_PORT} on every interface; node root: $ROOT"
  echo "run log: $ROOT/logs/run.log"
}

down_devcp() {
  if [ -s "$ROOT/devcp.pid" ]; then
    kill "$(cat "$ROOT/devcp.pid")" 2>/dev/null || true
    rm -f "$ROOT/devcp.pid"
  fi
}

down() {
  [ -x "$ROOT/bin/tarsk-index" ] && "$ROOT/bin/tarsk-index" stop || true
  down_devcp
}

case "${1:-}" in
  up) up ;;
  down) down ;;
  *) echo "usage: $0 up|down" >&2; exit 2 ;;
esac
