#!/usr/bin/env bash
# Installs the dependencies, builds everything, then runs a node against the
# development control plane (scripts/dev-node.sh) and follows its run log.
# Ctrl-C stops the node and the control plane.
#
#   INDEX_PORT   port of the index service (default 8100, every interface)
#   DEVCP_PORT   port of the development control plane (default 8003)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -G Ninja
cmake --build build

trap 'echo; bash scripts/dev-node.sh down' EXIT
bash scripts/dev-node.sh up
echo "following the run log; Ctrl-C stops the node and the control plane"
# The node runs on its own: stop, start and restart it from another terminal;
# this keeps following its log meanwhile.
tail -n +1 -F build/node-root/logs/run.log 2>/dev/null || true
