#!/usr/bin/env bash
# A local Redis Cluster to try the shared key store with: 3 masters and 3
# replicas on 127.0.0.1, ports PORT..PORT+5 (default 7000), data in DIR.
#
#   scripts/redis-cluster.sh start DIR [PORT]
#   scripts/redis-cluster.sh stop DIR
#
# Then, in each index node's configs/store.yaml:
#   backend: redis-cluster
#   redis.addrs: ["127.0.0.1:7000"]
set -euo pipefail

usage() { echo "usage: $0 start DIR [PORT] | stop DIR" >&2; exit 2; }
[ $# -ge 2 ] || usage
cmd=$1 dir=$2 port=${3:-7000}

case "$cmd" in
  start)
    command -v redis-server >/dev/null || { echo "$0: redis-server is missing (scripts/install-deps.sh installs it)" >&2; exit 1; }
    mkdir -p "$dir"
    addrs=()
    for i in 0 1 2 3 4 5; do
      p=$((port + i))
      mkdir -p "$dir/$p"
      redis-server --port "$p" --bind 127.0.0.1 --dir "$dir/$p" --daemonize yes \
        --pidfile "$dir/$p/redis.pid" --logfile "$dir/$p/redis.log" \
        --cluster-enabled yes --cluster-config-file nodes.conf --cluster-node-timeout 1000 \
        --appendonly no --save "" --repl-diskless-sync-delay 0 --tracking-table-max-keys 1000000
      addrs+=("127.0.0.1:$p")
    done
    for a in "${addrs[@]}"; do
      for _ in $(seq 50); do redis-cli -u "redis://$a" ping >/dev/null 2>&1 && break; sleep 0.1; done
    done
    # A directory that already holds this cluster (a start after a stop)
    # comes back as it was; creating it again would fail on its own nodes.
    if redis-cli -p "$port" cluster info | grep -q "cluster_slots_assigned:0"; then
      redis-cli --cluster create "${addrs[@]}" --cluster-replicas 1 --cluster-yes >"$dir/create.log"
    fi
    for _ in $(seq 100); do
      redis-cli -p "$port" cluster info | grep -q "cluster_state:ok" && break
      sleep 0.1
    done
    if ! redis-cli -p "$port" cluster info | grep -q "cluster_state:ok"; then
      echo "$0: the cluster in $dir did not come up; see $dir/*/redis.log" >&2
      exit 1
    fi
    echo "cluster up: ${addrs[*]} (data and logs in $dir)"
    ;;
  stop)
    for f in "$dir"/*/redis.pid; do
      [ -f "$f" ] && kill "$(cat "$f")" 2>/dev/null || true
    done
    echo "stopped the cluster in $dir"
    ;;
  *) usage ;;
esac
