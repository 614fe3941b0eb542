#!/usr/bin/env bash
# Sets up the machine, builds the agent and runs it once against a demo application folder:
# the agent chooses its paths, writes its process and audit logs, reads its settings and reports
# the gateway it would connect to.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DRC_BUILD_TESTS=OFF >/dev/null
ninja -C build/release rcagent

app=$(mktemp -d /tmp/rcagent-demo.XXXXXX)
mkdir -p "$app/data"
cat > "$app/data/ktqsettings.json" <<'JSON'
{"Key":"demo-session-key","ClientID":"demo-client","PrimaryGateway":"localhost","SecondaryGateway":"localhost",
 "Port":8443,"IsSSL":true,"WebsocketUrl":"wss://localhost:8443/w_socket","WebServerName":"localhost",
 "AuthKey":"demo-auth-key","Group":"demo","M1":"","M2":"","M3":"","DownloadServer":"","AuthType":"demo"}
JSON
chmod 600 "$app/data/ktqsettings.json"

echo "== rcagent -productType false -sessionType vqm -applicationPath $app"
status=0
build/release/remotecontrol/rcagent -productType false -sessionType vqm -applicationPath "$app" \
  -email demo@example.com || status=$?
echo "== exit status: $status"
echo "== process log ($app/logs/ktq.log)"
cat "$app/logs/ktq.log"
echo "== session audit log ($app/logs/quvoKTQSessionAudit.log)"
cat "$app/logs/quvoKTQSessionAudit.log"
exit $status
