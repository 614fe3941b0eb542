#!/usr/bin/env bash
# Sets up the machine, builds the agent and runs one support session on a private Xvfb desktop
# against a stand-in gateway on loopback with one scripted viewer: the agent finds the display,
# reads its settings, dials the gateway over TLS (trusting the demo's own certificate
# authority), announces the session, serves the gateway's ping, shares the moving desktop with
# the viewer, which decodes every frame and saves what it sees as PNG files, and ends when the
# gateway stops the session. A second session then runs in UI mode: a stand-in desktop UI starts
# the agent, prints every dialog the agent asks for and approves the session; the viewer, which
# joined first, gets its first frame only after that approval. Every process the demo starts is
# stopped at the end.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DRC_BUILD_TESTS=OFF >/dev/null
ninja -C build/release rcagent panelcheck demo_gateway demo_scene demo_ui

app=$(mktemp -d /tmp/rcagent-demo.XXXXXX)
mkdir -p "$app/data" "$app/bin"
# The display probe sits where the agent's path layout expects it.
cp "$(find build/release/panelcheck -maxdepth 1 -name panelcheck -type f)" "$app/bin/panelcheck"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap cleanup EXIT

# A desktop of its own: Xvfb on a free display with a cookie. The agent finds X servers by their
# Xorg command line, as on a real desktop, so Xvfb runs under that name; it takes the first
# live one in the order of the display names, so the demo's display is picked low among
# three-digit numbers, ahead of other test servers a shared machine may be running.
display=""
for n in $(seq 100 149); do
  [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ] && continue
  display=":$n"
  break
done
auth="$app/xauth"
touch "$auth"
xauth -q -f "$auth" add "$display" . "$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')"
mkdir -p "$app/xbin"
ln -s "$(command -v Xvfb)" "$app/xbin/Xorg"
"$app/xbin/Xorg" "$display" -screen 0 1280x800x24 -nolisten tcp -noreset -auth "$auth" >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 100); do [ -e "/tmp/.X11-unix/X${display#:}" ] && break; sleep 0.1; done
# A desktop background, so that the display probe sees a picture and not a blank screen.
DISPLAY="$display" XAUTHORITY="$auth" xsetroot -solid steelblue
# Something that moves, so that the viewer gets a stream of changes and not one still picture.
XAUTHORITY="$auth" build/release/testing/gateway/demo_scene "$display" &
pids+=($!)
echo "== desktop: Xvfb $display with a bouncing box and a clock (the agent finds it on its own)"

# start_gateway OUT ARGS...: a stand-in gateway reporting to OUT; waits until it names its URL and
# its certificate authority (gw_url, gw_ca; its process id in gw_pid).
start_gateway() {
  local out=$1
  shift
  build/release/testing/gateway/demo_gateway "$@" > "$out" &
  gw_pid=$!
  pids+=($gw_pid)
  for _ in $(seq 100); do
    grep -q '^CA ' "$out" 2>/dev/null && break
    sleep 0.1
  done
  gw_url=$(sed -n 's/^URL //p' "$out")
  gw_ca=$(sed -n 's/^CA //p' "$out")
}

# write_settings FILE KEY URL: the agent's settings file for a session with the stand-in gateway.
write_settings() {
  cat > "$1" <<JSON
{"Key":"$2","ClientID":"demo-client","PrimaryGateway":"localhost","SecondaryGateway":"localhost",
 "Port":443,"IsSSL":true,"WebsocketUrl":"$3","WebServerName":"localhost",
 "AuthKey":"demo-auth-key","Group":"demo","M1":"","M2":"","M3":"","DownloadServer":"","AuthType":"demo"}
JSON
  chmod 600 "$1"
}

gateway_out="$app/gateway.txt"
pictures="$app/viewer"
start_gateway "$gateway_out" --png-dir "$pictures" --watch 6 --png-every 20
gateway_pid=$gw_pid url=$gw_url ca=$gw_ca
write_settings "$app/data/ktqsettings.json" demo-session-key "$url"

echo "== rcagent -productType false -sessionType vqm -applicationPath $app  (gateway $url)"
tail -n +4 -f "$gateway_out" &
follow=$!
status=0
env -u DISPLAY -u XAUTHORITY SSL_CERT_FILE="$ca" build/release/remotecontrol/rcagent -productType false -sessionType vqm \
  -applicationPath "$app" -email demo@example.com || status=$?
wait $gateway_pid || status=1
kill $follow 2>/dev/null || true
echo "== rcagent exit status: $status"
echo "== process log ($app/logs/ktq.log)"
cat "$app/logs/ktq.log"
echo "== session audit log ($app/logs/quvoKTQSessionAudit.log)"
cat "$app/logs/quvoKTQSessionAudit.log"
if ! grep -q "Setting Display & xAuth $display " "$app/logs/ktq.log"; then
  echo "== NOTE: the agent chose another X server of this machine, not the demo's $display (see the process log)"
fi
echo "== what the viewer saw: $(find "$pictures" -name '*.png' | wc -l) PNG files in $pictures (final.png is the last picture)"

# The same desktop in UI mode: the local user decides whether the technician may look.
ui_app="$app/ui-mode"
ui_bin="$ui_app/.quvotandor/QuvoTandor/bin"
mkdir -p "$ui_bin"
cp "$app/bin/panelcheck" "$ui_bin/panelcheck"
ui_gateway_out="$app/ui-gateway.txt"
start_gateway "$ui_gateway_out" --png-dir "$app/ui-viewer" --watch 4 --png-every 20 --ui-mode 1
ui_gateway_pid=$gw_pid ui_url=$gw_url ui_ca=$gw_ca
write_settings "$ui_bin/Settings.json" demo-ui-session-key "$ui_url"
echo "== UI mode: demo_ui starts rcagent -productType true -sessionType normal -applicationPath $ui_app"
tail -n +4 -f "$ui_gateway_out" &
ui_follow=$!
ui_status=0
env -u DISPLAY -u XAUTHORITY SSL_CERT_FILE="$ui_ca" build/release/testing/gateway/demo_ui /tmp/QuvoTandor 3 \
  build/release/remotecontrol/rcagent -productType true -sessionType normal -applicationPath "$ui_app" \
  -email demo@example.com || ui_status=$?
wait $ui_gateway_pid || ui_status=1
kill $ui_follow 2>/dev/null || true
echo "== UI-mode session: agent exit status $ui_status; session audit log:"
cat "$ui_app/.quvotandor/quvoKTQSessionAudit.log"
[ "$status" -eq 0 ] && status=$ui_status
exit $status
