#!/usr/bin/env bash
# Sets up the machine and runs every test: all suites under AddressSanitizer + UBSan, the
# concurrency suites again under ThreadSanitizer, and a short run of every fuzz target.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

jobs=$(nproc)
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}

build() {  # build <dir> <sanitizer> [extra cmake args...]
  local dir=$1 san=$2
  shift 2
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DRC_SANITIZE="$san" -DRC_BUILD_TESTS=ON "$@" >/dev/null
  ninja -C "$dir" -j "$jobs"
}

status=0

echo "== AddressSanitizer + UndefinedBehaviorSanitizer: all suites"
build build/asan address
(cd build/asan && ctest -j "$jobs" --output-on-failure --timeout 600) || status=1

echo "== ThreadSanitizer: concurrency suites"
build build/tsan thread
(cd build/tsan && ctest -j "$jobs" -L concurrency --output-on-failure --timeout 900) || status=1

if [ -x scripts/fuzz.sh ]; then
  echo "== fuzz targets (short runs)"
  bash scripts/fuzz.sh || status=1
fi

exit $status
