#!/usr/bin/env bash
# Runs the real `quarn-companion connect` behind the loopback relay, with the vornd stand-in and no
# station running, and measures two figures, each beside its baseline in the same run:
#   - GET /api/terminals through the relay, against GET /api/tools/status on the same path;
#   - the companion's threads and descriptors with the Stripe key form open, before and while
#     N idle connections (default 1500) are held open to the form, and whether the form still
#     answers then; and how many forms run after 20 setup calls.
# Usage: bench/loopback.sh [idle connections, default 1500]
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build >/dev/null
idle="${1:-1500}"
bin=build/bin
ulimit -n "$((idle + 512))"

scratch=$(mktemp -d -t quarn-bench-XXXXXX)
relay_pid=""
agent_pid=""
cleanup() {
  if [ -n "$agent_pid" ]; then kill -INT "$agent_pid" 2>/dev/null || true; wait "$agent_pid" 2>/dev/null || true; fi
  [ -n "$relay_pid" ] && kill "$relay_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT

token=$(head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n')
"$bin/quarn-dev-relay" --port-file "$scratch/port" --token "$token" >"$scratch/relay.log" 2>&1 &
relay_pid=$!
for _ in $(seq 100); do [ -s "$scratch/port" ] && break; sleep 0.05; done
relay="http://127.0.0.1:$(cat "$scratch/port")"

# No browser: the form's page is opened by a stand-in that does nothing.
mkdir -p "$scratch/home" "$scratch/stubs"
printf '#!/bin/sh\nexit 0\n' >"$scratch/stubs/xdg-open"
chmod +x "$scratch/stubs/xdg-open"
printf '{"version":1,"server":"%s/","device_id":"%s","device_token":"%s"}' \
  "$relay" "$(cat /proc/sys/kernel/random/uuid)" "$token" >"$scratch/device.json"
chmod 600 "$scratch/device.json"

HOME="$scratch/home" PATH="$scratch/stubs:$PATH" "$bin/quarn-companion" connect \
  --credentials "$scratch/device.json" >"$scratch/agent.log" 2>&1 &
agent_pid=$!
for _ in $(seq 200); do
  curl -s "$relay/control/state" | grep -q '"connected":true' && break
  sleep 0.1
done

rpc() { curl -s -o /dev/null -w '%{time_total}' -X POST "$relay/control/rpc" -d "{\"method\":\"$1\",\"path\":\"$2\"}"; }
median_ms() {
  local times=()
  for _ in $(seq 7); do times+=("$(rpc "$1" "$2")"); done
  printf '%s\n' "${times[@]}" | sort -n | sed -n 4p | awk '{ printf "%.1f ms", $1 * 1000 }'
}

echo "== Terminal list with no station running (median of 7, through the relay)"
echo "GET /api/tools/status (baseline): $(median_ms GET /api/tools/status)"
echo "GET /api/terminals:               $(median_ms GET /api/terminals)"

threads() { ls "/proc/$agent_pid/task" | wc -l; }
descriptors() { ls "/proc/$agent_pid/fd" | wc -l; }
form_page() { find "$scratch/home" -name '.stripe-setup-*.html' 2>/dev/null; }

echo
echo "== Stripe key form"
rpc POST /api/payments/stripe/setup >/dev/null
for _ in $(seq 100); do [ -n "$(form_page)" ] && break; sleep 0.05; done
address=$(grep -o 'url=http://[^"]*' "$(form_page)" | head -1 | cut -d= -f2-)
hostport=${address#http://}
hostport=${hostport%%/*}
port=${hostport#*:}
echo "form open, no idle connection:    threads $(threads), descriptors $(descriptors)"

held=()
for _ in $(seq "$idle"); do
  exec {fd}<>"/dev/tcp/127.0.0.1/$port"
  held+=("$fd")
done
for wait_s in 1 5 12; do
  sleep $((wait_s - ${last:-0}))
  last=$wait_s
  echo "$idle idle connections, ${wait_s}s:      threads $(threads), descriptors $(descriptors)"
done
status=$(curl -s -o /dev/null -w '%{http_code}' -H "Host: $hostport" --max-time 30 "$address" || true)
echo "the form's page while they are held: HTTP $status"
for fd in "${held[@]}"; do exec {fd}>&-; done

for _ in $(seq 20); do rpc POST /api/payments/stripe/setup >/dev/null; done
sleep 1
echo "after 20 more setup calls:        forwarding pages $(form_page | wc -l), threads $(threads), descriptors $(descriptors)"
