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

configure() {  # configure <dir> <sanitizer>
  cmake -S . -B "$1" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DRC_SANITIZE="$2" -DRC_BUILD_TESTS=ON >/dev/null
}

status=0

echo "== AddressSanitizer + UndefinedBehaviorSanitizer: all suites"
configure build/asan address
ninja -C build/asan -j "$jobs"
(cd build/asan && ctest -j "$jobs" --output-on-failure --timeout 600) || status=1

echo "== ThreadSanitizer: concurrency suites"
configure build/tsan thread
# Only the concurrency suites (each test is named after its program) and what they run are built.
mapfile -t suites < <(cd build/tsan && ctest -L concurrency -N | sed -n 's/^ *Test *#[0-9]*: *//p')
ninja -C build/tsan -j "$jobs" "${suites[@]}"
(cd build/tsan && ctest -j "$jobs" -L concurrency --output-on-failure --timeout 900) || status=1

if [ -x scripts/fuzz.sh ]; then
  echo "== fuzz targets (short runs)"
  FUZZ_PARALLEL=${FUZZ_PARALLEL:-$((jobs < 4 ? jobs : 4))} bash scripts/fuzz.sh || status=1
fi

exit $status
