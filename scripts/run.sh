#!/usr/bin/env bash
# Installs the dependencies, builds everything, lays out a node root under
# build/node-root and runs the node in the foreground against a local
# development control plane. Ctrl-C stops both.
#
#   INDEX_PORT   port of the index service (default 8100)
#   DEVCP_PORT   port of the development control plane (default 8003)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -G Ninja
cmake --build build

INDEX_PORT="${INDEX_PORT:-8100}"
DEVCP_PORT="${DEVCP_PORT:-8003}"
ROOT="$PWD/build/node-root"
NODE_ID="dev-node"
mkdir -p "$ROOT/bin" "$ROOT/configs"
install -m 0755 build/tarsk-index "$ROOT/bin/tarsk-index"

# One secret per root, generated once and kept with the node's configuration.
SECRET_FILE="$ROOT/configs/.devcp-secret"
if [ ! -s "$SECRET_FILE" ]; then
  (umask 077 && openssl rand -hex 16 > "$SECRET_FILE")
fi
export TARSK_DEVCP_SECRET="$(cat "$SECRET_FILE")"
(umask 077 && cat > "$ROOT/configs/api_index.yaml" <<YAML
rpc.endpoints: [http://127.0.0.1:${DEVCP_PORT}]
nodeId: "${NODE_ID}"
secret: "${TARSK_DEVCP_SECRET}"
YAML
)

./build/tools/devcp/tarsk-devcp --node-id "$NODE_ID" --port "$DEVCP_PORT" \
  --config-id 1 --config-port "$INDEX_PORT" --out "$ROOT/devcp.jsonl" > "$ROOT/devcp.log" 2>&1 &
DEVCP_PID=$!
trap 'kill "$DEVCP_PID" 2>/dev/null || true; wait "$DEVCP_PID" 2>/dev/null || true' EXIT
for _ in $(seq 1 100); do
  grep -q '^listening ' "$ROOT/devcp.log" 2>/dev/null && break
  kill -0 "$DEVCP_PID" 2>/dev/null || { cat "$ROOT/devcp.log"; exit 1; }
  sleep 0.1
done
echo "control plane: $(head -n1 "$ROOT/devcp.log") (received documents in $ROOT/devcp.jsonl)"
echo "index service: 127.0.0.1:${INDEX_PORT}; node root: $ROOT; Ctrl-C stops both"

# The node ends with status 0 on Ctrl-C; the trap then stops the control plane.
"$ROOT/bin/tarsk-index" || true
