#!/usr/bin/env bash
# Every fuzz target for ten minutes each (FUZZ_SECONDS overrides), one after the other; the last
# status line of each run gives its coverage and executions per second.
set -euo pipefail
cd "$(dirname "$0")/.."
FUZZ_SECONDS=${FUZZ_SECONDS:-600} exec bash scripts/fuzz.sh
