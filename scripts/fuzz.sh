#!/usr/bin/env bash
# Builds every libFuzzer target with clang 19 and runs each briefly (FUZZ_SECONDS, default 10;
# scripts/fuzz_long.sh runs each for ten minutes). One process per target (FUZZ_JOBS bounds the
# build only).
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
status=0
root=$PWD
for bin in "$root/$dir"/fuzz-bin/fuzz_*; do
  [ -x "$bin" ] || continue
  name=$(basename "$bin")
  short=${name#fuzz_}
  work="$root/$dir/corpus/$short"
  mkdir -p "$work" "$work-artifacts"
  args=(-max_total_time="$seconds" -print_final_stats=0 -timeout=10 -rss_limit_mb=2048
        -artifact_prefix="$work-artifacts/")
  [ -f "$root/fuzz/dict/$short.dict" ] && args+=(-dict="$root/fuzz/dict/$short.dict")
  dirs=("$work")
  [ -d "$root/fuzz/corpus/$short" ] && dirs+=("$root/fuzz/corpus/$short")
  echo "== $name (${seconds}s)"
  # New inputs and crash files stay under the build folder, never in the source tree.
  if ! (cd "$work" && "$bin" "${args[@]}" "${dirs[@]}" >"$work.log" 2>&1); then
    echo "$name failed; its log:"
    tail -n 60 "$work.log"
    status=1
  fi
  # The last status line: coverage, corpus and executions per second.
  grep -E '^#[0-9]+' "$work.log" | tail -n 1 || true
done
exit $status
