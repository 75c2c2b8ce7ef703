#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need.
# Safe to run again: apt-get skips what is already there.
#
#   --fuzz   also what the fuzzing tree needs (clang's sanitizer and libFuzzer
#            runtimes; scripts/fuzz.sh passes it)
set -euo pipefail

FUZZ=0
for arg in "$@"; do
  case "$arg" in
    --fuzz) FUZZ=1 ;;
    *) echo "$0: ignoring unknown argument '$arg' (usage: $0 [--fuzz])" >&2 ;;
  esac
done

PACKAGES=(
  build-essential cmake ninja-build pkg-config
  librocksdb-dev rocksdb-tools
  libgrpc++-dev libgrpc-dev protobuf-compiler-grpc libprotobuf-dev protobuf-compiler
  libabsl-dev
  nlohmann-json3-dev libyaml-cpp-dev libssl-dev openssl libxxhash-dev
  libzip-dev zip unzip
  # zlib: the service inflates compressed requests itself; the bench builds gzip bombs
  zlib1g-dev libcurl4-openssl-dev libre2-dev libcli11-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  prometheus-cpp-dev
  # the CPU profiler behind tarsk-index-bench --profile, and pprof to read it
  libgoogle-perftools-dev google-perftools
  util-linux procps iproute2 python3 curl
  # promtool, which checks the shipped alerting rules in the test suite
  prometheus
  # the Redis Cluster client, and the servers its tests start a cluster from
  libhiredis-dev redis-server redis-tools
  # scripts/package.sh (dpkg-deb and dpkg-shlibdeps) and Debian's package checker
  dpkg-dev lintian
  # scripts/thread-safety.sh, which checks the locking annotations that g++ ignores
  clang
  # the systemd test, which boots a Debian container made by debootstrap
  systemd-container debootstrap
)
if [ "$FUZZ" -eq 1 ]; then
  PACKAGES+=(libclang-rt-14-dev libfuzzer-14-dev)
fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
