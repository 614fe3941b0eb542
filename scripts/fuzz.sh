#!/usr/bin/env bash
# Builds every libFuzzer target with clang 19 and runs each briefly (FUZZ_SECONDS, default 10;
# scripts/fuzz_long.sh runs each for ten minutes). One process per target, FUZZ_PARALLEL of them at
# once (default 1); FUZZ_JOBS bounds the build only.
# Seeds come from fuzz/corpus/<name> (without the "fuzz_" prefix) and fuzz/dict/<name>.dict;
# what a run discovers stays under build/fuzz/corpus.
set -euo pipefail
cd "$(dirname "$0")/.."

dir=build/fuzz
seconds=${FUZZ_SECONDS:-10}
cmake -S . -B "$dir" -G Ninja -DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19 \
  -DRC_BUILD_FUZZ=ON -DRC_BUILD_TESTS=OFF >/dev/null
ninja -C "$dir" -j "${FUZZ_JOBS:-$(nproc)}" fuzz_all

export ASAN_OPTIONS=${FUZZ_ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${FUZZ_UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
root=$PWD
parallel=${FUZZ_PARALLEL:-1}

run_target() {  # run_target <binary>: runs one target, its log beside its corpus
  local bin=$1 name short work
  name=$(basename "$bin")
  short=${name#fuzz_}
  work="$root/$dir/corpus/$short"
  mkdir -p "$work" "$work-artifacts"
  local args=(-max_total_time="$seconds" -print_final_stats=0 -timeout=10 -rss_limit_mb=2048
              -artifact_prefix="$work-artifacts/")
  [ -f "$root/fuzz/dict/$short.dict" ] && args+=(-dict="$root/fuzz/dict/$short.dict")
  local dirs=("$work")
  [ -d "$root/fuzz/corpus/$short" ] && dirs+=("$root/fuzz/corpus/$short")
  # New inputs and crash files stay under the build folder, never in the source tree.
  (cd "$work" && "$bin" "${args[@]}" "${dirs[@]}" >"$work.log" 2>&1)
}

targets=()
for bin in "$root/$dir"/fuzz-bin/fuzz_*; do
  [ -x "$bin" ] && targets+=("$bin")
done

# FUZZ_PARALLEL targets run at once; each is still one process.
declare -A failed=()
running=0
for bin in "${targets[@]}"; do
  echo "== $(basename "$bin") (${seconds}s)"
  if [ "$parallel" -le 1 ]; then
    run_target "$bin" || failed[$bin]=1
    continue
  fi
  run_target "$bin" &
  pids[$!]=$bin
  running=$((running + 1))
  if [ "$running" -ge "$parallel" ]; then
    wait -n -p done_pid || failed[${pids[$done_pid]}]=1
    running=$((running - 1))
  fi
done
while [ "$running" -gt 0 ]; do
  wait -n -p done_pid || failed[${pids[$done_pid]}]=1
  running=$((running - 1))
done

status=0
for bin in "${targets[@]}"; do
  name=$(basename "$bin")
  log="$root/$dir/corpus/${name#fuzz_}.log"
  if [ -n "${failed[$bin]:-}" ]; then
    echo "$name failed; its log:"
    tail -n 60 "$log"
    status=1
  fi
  # The last status line: coverage, corpus and executions per second.
  echo "$name: $(grep -E '^#[0-9]+' "$log" | tail -n 1 || true)"
done
exit $status
