#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ in build-fuzz (clang, AddressSanitizer)
# and runs each for SECONDS (default 60), one after the other.
#
#   bash scripts/fuzz.sh [SECONDS] [TARGET...]     # all targets when none named
#
# Each target grows its working corpus build-fuzz/corpus/<target>, seeded from
# the committed fuzz/corpus/<target> (never written to), uses the dictionary
# fuzz/<target>.dict when there is one, and leaves crash inputs in
# build-fuzz/artifacts/<target>/ and its output in build-fuzz/logs/<target>.log.
# Exits non-zero when any target crashed.
# FUZZ_BUILD_JOBS (default 2) bounds the build.
set -euo pipefail

cd "$(dirname "$0")/.."
ROOT=$PWD
SECS=${1:-60}
shift $(($# > 0 ? 1 : 0))
if ! [[ "$SECS" =~ ^[0-9]+$ ]] || [ "$SECS" -eq 0 ]; then
  echo "usage: $0 [SECONDS] [TARGET...]" >&2
  exit 2
fi
ALL_TARGETS=(fuzz_sock_message fuzz_api_config fuzz_settings_file fuzz_registry_cache fuzz_unzip
             fuzz_value_decoders fuzz_request_inflate fuzz_h2_session fuzz_client_chain)
TARGETS=("$@")
if [ ${#TARGETS[@]} -eq 0 ]; then TARGETS=("${ALL_TARGETS[@]}"); fi

bash scripts/install-deps.sh --fuzz

BUILD=$ROOT/build-fuzz
cmake -S . -B "$BUILD" -G Ninja -DTARSK_FUZZ=ON \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DTARSK_BUILD_TESTS=OFF -DTARSK_BUILD_BENCH=OFF >/dev/null
cmake --build "$BUILD" -j "${FUZZ_BUILD_JOBS:-2}" --target "${TARGETS[@]}"

mkdir -p "$BUILD/logs"
failed=0
summary=()
for t in "${TARGETS[@]}"; do
  corpus=$BUILD/corpus/$t
  artifacts=$BUILD/artifacts/$t
  log=$BUILD/logs/$t.log
  mkdir -p "$corpus" "$artifacts"
  # Seeds are copied, not used in place: libFuzzer writes new inputs into
  # the first corpus directory it is given.
  cp -n "$ROOT/fuzz/corpus/$t/"* "$corpus/"
  dict=()
  if [ -f "$ROOT/fuzz/$t.dict" ]; then dict=(-dict="$ROOT/fuzz/$t.dict"); fi
  echo "== $t: ${SECS}s"
  # The output goes through a pipe: fuzz_unzip bounds the size of files its
  # process writes, which would also cut a long log written directly.
  set +e
  "$BUILD/fuzz/$t" -max_total_time="$SECS" -timeout=10 -print_final_stats=1 "${dict[@]}" \
    -artifact_prefix="$artifacts/" "$corpus" 2>&1 | cat >"$log"
  status=${PIPESTATUS[0]}
  set -e
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  size=$(find "$corpus" -type f | wc -l)
  if [ "$status" -eq 0 ]; then
    verdict="no crash"
  else
    verdict="CRASHED (exit $status; inputs in $artifacts, log $log)"
    failed=1
    grep -E "^==[0-9]+==ERROR|^SUMMARY|Test unit written to" "$log" | sed 's/^/   /' || true
  fi
  line="$t: ${execs:-?} executions, ${rate:-?} exec/s, corpus $size files, $verdict"
  echo "$line"
  summary+=("$line")
done

echo
echo "== summary"
printf '%s\n' "${summary[@]}"
exit "$failed"
