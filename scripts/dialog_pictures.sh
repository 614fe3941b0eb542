#!/usr/bin/env bash
# Takes a screenshot of each kind of the dialog program (question, error with its details shown,
# notice) on a private Xvfb desktop and saves them as docs/qorn-*.png for the README. Every
# process it starts is stopped at the end. JOBS sets the build's parallel jobs (default 3).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh --pictures >/dev/null
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DRC_BUILD_TESTS=OFF >/dev/null
ninja -C build/release -j "${JOBS:-3}" qorn >/dev/null
qorn=build/release/SessionConfirmationDialog/qorn

work=$(mktemp -d /tmp/qorn-pictures.XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

display=""
for n in $(seq 150 199); do
  [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ] && continue
  display=":$n"
  break
done
[ -n "$display" ] || { echo "no free display number" >&2; exit 1; }
export DISPLAY=$display XAUTHORITY=$work/xauth NO_AT_BRIDGE=1
touch "$XAUTHORITY"
xauth -q add "$display" . "$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')"
Xvfb "$display" -screen 0 1024x600x24 -nolisten tcp -noreset -auth "$XAUTHORITY" >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 100); do [ -e "/tmp/.X11-unix/X${display#:}" ] && break; sleep 0.1; done

# shot <png> <click x,y inside the dialog or "-"> <qorn options...>
shot() {
  local png=$1 click=$2
  shift 2
  "$qorn" -t 60 "$@" &
  local pid=$!
  pids+=($pid)
  local window
  window=$(timeout 30 xdotool search --sync --onlyvisible --pid "$pid" | head -1)
  sleep 1  # drawn and settled
  if [ "$click" != - ]; then
    xdotool mousemove --window "$window" "${click%,*}" "${click#*,}" click 1 mousemove 0 0
    sleep 1
  fi
  import -window "$window" "$png"
  kill "$pid"
  wait "$pid" 2>/dev/null || true
  echo "saved $png"
}

shot docs/qorn-question.png - -d 1 -m "Allow%20the%20technician%20to%20control%20this%20computer%3F"
# The error dialog with its "Show more" expander opened by a click on it.
shot docs/qorn-error.png 60,62 -d 2 -m "Could%20not%20write%20%2Fopt%2Fapp%2Fsetup.bin%3A%20no%20space%20left%20on%20device"
shot docs/qorn-notice.png - -d 3 -m "The%20support%20session%20has%20ended."
