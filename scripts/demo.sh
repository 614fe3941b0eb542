#!/usr/bin/env bash
# Sets up the machine, builds the agent and runs one support session against a stand-in gateway
# on loopback: the agent chooses its paths, writes its logs, reads its settings, dials the
# gateway over TLS (trusting the demo's own certificate authority), announces the session,
# answers a ping and ends when the gateway stops the session.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DRC_BUILD_TESTS=OFF >/dev/null
ninja -C build/release rcagent demo_gateway

app=$(mktemp -d /tmp/rcagent-demo.XXXXXX)
mkdir -p "$app/data"
gateway_out="$app/gateway.txt"
build/release/testing/gateway/demo_gateway > "$gateway_out" &
gateway_pid=$!
trap 'kill $gateway_pid 2>/dev/null || true' EXIT
for _ in $(seq 100); do
  grep -q '^CA ' "$gateway_out" 2>/dev/null && break
  sleep 0.1
done
url=$(sed -n 's/^URL //p' "$gateway_out")
ca=$(sed -n 's/^CA //p' "$gateway_out")

cat > "$app/data/ktqsettings.json" <<JSON
{"Key":"demo-session-key","ClientID":"demo-client","PrimaryGateway":"localhost","SecondaryGateway":"localhost",
 "Port":443,"IsSSL":true,"WebsocketUrl":"$url","WebServerName":"localhost",
 "AuthKey":"demo-auth-key","Group":"demo","M1":"","M2":"","M3":"","DownloadServer":"","AuthType":"demo"}
JSON
chmod 600 "$app/data/ktqsettings.json"

echo "== rcagent -productType false -sessionType vqm -applicationPath $app  (gateway $url)"
status=0
SSL_CERT_FILE="$ca" build/release/remotecontrol/rcagent -productType false -sessionType vqm \
  -applicationPath "$app" -email demo@example.com || status=$?
wait $gateway_pid || true
echo "== exit status: $status"
echo "== stand-in gateway"
grep -v '^URL \|^CA ' "$gateway_out"
echo "== process log ($app/logs/ktq.log)"
cat "$app/logs/ktq.log"
echo "== session audit log ($app/logs/quvoKTQSessionAudit.log)"
cat "$app/logs/quvoKTQSessionAudit.log"
exit $status
