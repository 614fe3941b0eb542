#!/usr/bin/env bash
# Side-by-side screen-sharing benchmark: rcagent against x11vnc and x0vncserver on one private
# Xvfb desktop (1920x1080x24) with scripted, reproducible scenes. For each scene the X server
# runs first with no capturer (its CPU there is the scene's own cost), then once with each
# capturer and its viewer. Measured over the same window: CPU of the capturer process (threads
# and reaped children) and of the X server above the scene's own cost, updates the viewer
# received and the bytes its TCP connection brought. Prints a markdown table at the end.
#
# Settings (environment): SCENES, CAPTURERS (rcagent x11vnc x0vncserver), WARMUP and MEASURE
# seconds (3, 12), ROUNDS (3; figures are medians over the rounds), PIN=0 to leave processes
# unpinned, PERF=1 to record a perf profile of rcagent in each scene (perf-SCENE.data in the work
# folder, which is then kept with the agent's logs), JOBS for the build.
set -euo pipefail
cd "$(dirname "$0")/.."

SCENES=${SCENES:-"idle typing terminal drag video photo"}
CAPTURERS=${CAPTURERS:-"rcagent x11vnc x0vncserver"}
WARMUP=${WARMUP:-3}
MEASURE=${MEASURE:-12}
ROUNDS=${ROUNDS:-3}
PIN=${PIN:-1}
PERF=${PERF:-0}

bash scripts/setup.sh --bench-peers >/dev/null
cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DRC_BUILD_BENCH=ON -DRC_BUILD_TESTS=OFF >/dev/null
ninja -C build/bench -j "${JOBS:-3}" peers_scene peers_vnc_viewer peers_agent_viewer rcagent panelcheck >/dev/null
bin=build/bench/bench/peers
rcagent=build/bench/remotecontrol/rcagent

work=$(mktemp -d /tmp/rc-bench-peers.XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  if [ "$PERF" = 1 ]; then echo "work folder kept: $work" >&2; else rm -rf "$work"; fi
}
trap cleanup EXIT

# CPU sets: X server, capturer, viewer, scene. Other work on the machine still shares them;
# pinning keeps the four from trading places and caches between runs.
# (Command prefixes, not a function: a background function would run in a subshell whose
# process id is not the measured program's.)
pin_x=() pin_cap=() pin_view=() pin_scene=()
if [ "$PIN" = 1 ] && [ "$(nproc)" -ge 6 ]; then
  pin_x=(taskset -c 1) pin_cap=(taskset -c 2,3) pin_view=(taskset -c 4) pin_scene=(taskset -c 5)
fi

hz=$(getconf CLK_TCK)
# utime + stime + cutime + cstime of a process, in clock ticks (0 once it is gone).
cpu_ticks() {
  local s
  s=$(cat "/proc/$1/stat" 2>/dev/null) || { echo 0; return; }
  s=${s##*) }
  # shellcheck disable=SC2086
  set -- $s
  echo $((${12} + ${13} + ${14} + ${15}))
}
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
wait_for() {  # wait_for SECONDS COMMAND...: polls until COMMAND succeeds
  local limit=$1; shift
  for _ in $(seq $((limit * 10))); do "$@" && return 0; sleep 0.1; done
  return 1
}
stop_pid() {  # TERM, then KILL after 5 s
  local pid=$1
  kill "$pid" 2>/dev/null || return 0
  for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -9 "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}
first_field() { local v; read -r v _ 2>/dev/null < "$1" || v=0; echo "${v:-0}"; }
stats_nonzero() { [ "$(first_field "$1")" -gt 0 ] 2>/dev/null; }
listening() { ss -ltnH "sport = :$1" | grep -q .; }

# The desktop: Xvfb on a free display with a cookie, started through a link named Xorg so that
# the agent's display search takes it for a desktop's X server.
display=""
for n in $(seq 150 250); do
  [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ] && continue
  display=":$n"
  break
done
[ -n "$display" ] || { echo "no free display" >&2; exit 1; }
auth="$work/xauth"
touch "$auth"
xauth -q -f "$auth" add "$display" . "$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')"
mkdir -p "$work/xbin"
ln -s "$(command -v Xvfb)" "$work/xbin/Xorg"
"${pin_x[@]}" "$work/xbin/Xorg" "$display" -screen 0 1920x1080x24 -nolisten tcp -noreset -auth "$auth" \
  >"$work/xvfb.log" 2>&1 &
xpid=$!
pids+=("$xpid")
wait_for 10 test -S "/tmp/.X11-unix/X${display#:}" || { echo "Xvfb did not start" >&2; exit 1; }
export DISPLAY="$display" XAUTHORITY="$auth"

# The agent reads its files below its application folder.
app="$work/app"
mkdir -p "$app/data" "$app/bin"
cp build/bench/panelcheck/panelcheck "$app/bin/panelcheck"

results="$work/results.txt"
: > "$results"

# measure SCENE CAPTURER CAPTURER_PID STATS_FILE: one window of MEASURE seconds.
measure() {
  local scene=$1 cap=$2 cpid=$3 stats=$4
  local t0 t1 c0 c1 x0 x1 u0 u1 b0 b1 r0 r1
  # Stats line: updates, rects, bytes, requests, empty and (VNC only) refresh-only updates.
  t0=$EPOCHREALTIME; x0=$(cpu_ticks "$xpid"); c0=0; u0=0; b0=0; r0=0
  if [ -n "$cpid" ]; then c0=$(cpu_ticks "$cpid"); read -r u0 _ b0 _ _ r0 < "$stats"; fi
  sleep "$MEASURE"
  t1=$EPOCHREALTIME; x1=$(cpu_ticks "$xpid"); c1=0; u1=0; b1=0; r1=0
  if [ -n "$cpid" ]; then c1=$(cpu_ticks "$cpid"); read -r u1 _ b1 _ _ r1 < "$stats"; fi
  echo "$round $scene $cap $t0 $t1 $((c1 - c0)) $((x1 - x0)) $((u1 - u0)) $((b1 - b0)) $((${r1:-0} - ${r0:-0}))" \
    >> "$results"
}

# run SCENE CAPTURER (CAPTURER "none": the scene alone)
run() {
  local scene=$1 cap=$2
  local spid cpid="" vpid="" stats="$work/$1-$2.stats" port perfpid=""
  "${pin_scene[@]}" "$bin/scene" --scene "$scene" --seconds 3600 >"$work/scene.out" 2>&1 &
  spid=$!
  pids+=("$spid")
  wait_for 60 grep -q READY "$work/scene.out" || { echo "scene $scene did not start" >&2; exit 1; }
  case $cap in
    none) ;;
    rcagent)
      "${pin_view[@]}" "$bin/agent_viewer" --ca "$work/ca.pem" --stats "$stats" >"$work/gw.out" 2>&1 &
      vpid=$!
      wait_for 10 grep -q '^URL ' "$work/gw.out"
      local url
      url=$(sed -n 's/^URL //p' "$work/gw.out")
      cat > "$app/data/ktqsettings.json" <<JSON
{"Key":"bench-session-key","ClientID":"bench-client","PrimaryGateway":"localhost","SecondaryGateway":"localhost",
 "Port":443,"IsSSL":true,"WebsocketUrl":"$url","WebServerName":"localhost",
 "AuthKey":"bench-auth-key","Group":"bench","M1":"","M2":"","M3":"","DownloadServer":"","AuthType":"bench"}
JSON
      chmod 600 "$app/data/ktqsettings.json"
      rm -rf "$app/logs"
      # The agent finds the display on its own; in a mount namespace of its own it sees only this
      # desktop's socket, not the X servers that other work on the machine may have running.
      local sock="/tmp/.X11-unix/X${display#:}"
      mkdir -p "$work/xsock"
      "${pin_cap[@]}" unshare --mount --propagation private sh -c '
        mount --bind /tmp/.X11-unix "$1" && mount -t tmpfs none /tmp/.X11-unix &&
        touch "$2" && mount --bind "$1/$(basename "$2")" "$2" && shift 2 && exec "$@"' \
        sh "$work/xsock" "$sock" env -u DISPLAY -u XAUTHORITY SSL_CERT_FILE="$work/ca.pem" \
        "$rcagent" -productType false -sessionType vqm -applicationPath "$app" -email bench@example.com \
        >"$work/agent-$scene.out" 2>&1 &
      # taskset, unshare, sh and env each exec the next: this is the agent's process id.
      cpid=$!
      ;;
    x11vnc)
      port=$(free_port)
      "${pin_cap[@]}" x11vnc -display "$display" -auth "$auth" -localhost -nopw -forever -shared -rfbport "$port" \
        >"$work/x11vnc-$scene.log" 2>&1 &
      cpid=$!
      ;;
    x0vncserver)
      # The x0vncserver command is a wrapper that starts this server in the background.
      port=$(free_port)
      "${pin_cap[@]}" X0tigervnc -display "$display" -SecurityTypes None -localhost -rfbport "$port" \
        >"$work/x0vncserver-$scene.log" 2>&1 &
      cpid=$!
      ;;
  esac
  if [ "$cap" = x11vnc ] || [ "$cap" = x0vncserver ]; then
    wait_for 20 listening "$port" || { echo "$cap did not listen" >&2; exit 1; }
    "${pin_view[@]}" "$bin/vnc_viewer" --port "$port" --stats "$stats" >"$work/viewer.out" 2>&1 &
    vpid=$!
  fi
  [ -n "$vpid" ] && pids+=("$vpid")
  [ -n "$cpid" ] && pids+=("$cpid")
  if [ "$cap" != none ] && ! wait_for 60 stats_nonzero "$stats"; then
    echo "warning: $cap delivered nothing in scene $scene" >&2
  fi
  sleep "$WARMUP"
  if [ "$PERF" = 1 ] && [ "$cap" = rcagent ]; then
    perf record -q -g -o "$work/perf-$scene.data" -p "$cpid" -- sleep "$MEASURE" >/dev/null 2>&1 &
    perfpid=$!
  fi
  measure "$scene" "$cap" "$cpid" "$stats"
  [ -n "$perfpid" ] && wait "$perfpid" 2>/dev/null || true
  [ -n "$vpid" ] && stop_pid "$vpid"
  [ -n "$cpid" ] && stop_pid "$cpid"
  stop_pid "$spid"
  if [ "$cap" = rcagent ] && [ -f "$app/logs/ktq.log" ]; then cp "$app/logs/ktq.log" "$work/ktq-$scene.log"; fi
  echo "  $scene / $cap: $(tail -1 "$results" | awk '{print $8 " updates"}')" >&2
}

echo "== Xvfb $display, $(nproc) CPUs, load $(cut -d' ' -f1-3 /proc/loadavg); pinned: $PIN; $ROUNDS rounds" >&2
# Rounds go through every scene and capturer in turn, so that a spell of load from other work
# touches one run of each kind rather than all runs of one; the table takes medians.
for round in $(seq "$ROUNDS"); do
  echo "round $round" >&2

  # First the X server's idle rate: wallpaper only, nothing drawing, nobody capturing.
  run idle none
  for scene in $SCENES; do
    [ "$scene" = idle ] || run "$scene" none
    for cap in $CAPTURERS; do run "$scene" "$cap"; done
  done
done
echo "== load at the end $(cut -d' ' -f1-3 /proc/loadavg)" >&2

# Table. Each run's X server CPU counts above the rate of the same scene without a capturer in
# the same round; every figure is the median over the rounds.
awk -v hz="$hz" -v caps="$CAPTURERS" '
  function median(list,   a, n, i, j, t) {
    n = split(list, a, " ")
    for (i = 2; i <= n; ++i) for (j = i; j > 1 && a[j - 1] + 0 > a[j] + 0; --j) { t = a[j]; a[j] = a[j - 1]; a[j - 1] = t }
    return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
  }
  function add(k, name, v) { M[k, name] = M[k, name] " " v }
  { round=$1; scene=$2; cap=$3; dt=$5-$4; cpu=$6/hz; x=$7/hz; n=$8; bytes=$9; refresh=$10
    if (cap == "none") { base[round, scene] = x / dt; bases[scene] = bases[scene] " " x / dt; next }
    k = scene SUBSEP cap
    if (!(k in seen)) { seen[k] = 1; order[++count] = k; S[k] = scene; C[k] = cap }
    xe = x - base[round, scene] * dt; if (xe < 0) xe = 0
    add(k, "ups", n / dt); add(k, "rps", refresh / dt); add(k, "kbs", bytes / dt / 1024)
    add(k, "kbu", n > 0 ? bytes / n / 1024 : -1); add(k, "cap", 100 * cpu / dt); add(k, "xe", 100 * xe / dt)
    add(k, "tot", 100 * (cpu + xe) / dt); add(k, "msu", n > 0 ? 1000 * (cpu + xe) / n : -1) }
  END {
    printf "| scene | capturer | updates/s | refresh-only/s | KB/s | KB/update | capturer CPU %% | X server extra CPU %% | total CPU %% | CPU ms/update |\n"
    printf "|---|---|---:|---:|---:|---:|---:|---:|---:|---:|\n"
    for (i = 1; i <= count; ++i) {
      k = order[i]
      T[k] = median(M[k, "tot"]); PU[k] = median(M[k, "msu"]); kbu = median(M[k, "kbu"])
      printf "| %s | %s | %.1f | %.1f | %.0f | %s | %.1f | %.1f | %.1f | %s |\n", S[k], C[k],
             median(M[k, "ups"]), median(M[k, "rps"]), median(M[k, "kbs"]), (kbu >= 0 ? sprintf("%.1f", kbu) : "-"),
             median(M[k, "cap"]), median(M[k, "xe"]), T[k], (PU[k] >= 0 ? sprintf("%.2f", PU[k]) : "-")
    }
    printf "\nX server without a capturer: idle %.2f %%", 100 * median(bases["idle"])
    for (s in bases) if (s != "idle") printf ", %s %.1f %%", s, 100 * median(bases[s])
    printf " CPU (subtracted from the runs of the same scene and round)\n"
    if (caps !~ /rcagent/) exit
    printf "\n| scene | agent/x11vnc CPU per update | agent/x0vncserver CPU per update | agent/x11vnc CPU per s | agent/x0vncserver CPU per s |\n"
    printf "|---|---:|---:|---:|---:|\n"
    for (i = 1; i <= count; ++i) {
      k = order[i]; if (C[k] != "rcagent") continue
      s = S[k]; a = s SUBSEP "x11vnc"; b = s SUBSEP "x0vncserver"
      r1 = (a in PU) && PU[a] > 0 && PU[k] >= 0 ? sprintf("%.2f", PU[k] / PU[a]) : "-"
      r2 = (b in PU) && PU[b] > 0 && PU[k] >= 0 ? sprintf("%.2f", PU[k] / PU[b]) : "-"
      r3 = (a in T) && T[a] > 0 ? sprintf("%.2f", T[k] / T[a]) : "-"
      r4 = (b in T) && T[b] > 0 ? sprintf("%.2f", T[k] / T[b]) : "-"
      printf "| %s | %s | %s | %s | %s |\n", s, r1, r2, r3, r4
    }
  }' "$results"
