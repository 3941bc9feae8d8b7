#!/usr/bin/env bash
# The window's snapshot route under load: requests per second and latency percentiles of
# GET /api/state with the window's cookie, measured by wrk at 8 and at 50 connections against an
# enrolled agent idling beside a long-polling server; then the agent's dirty memory.
# Usage: bench/window_state.sh [BUILD_DIR] [SECONDS_PER_RUN]
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build/release}
DURATION=${2:-10}
command -v wrk >/dev/null || { echo "window_state: needs wrk (Debian package 'wrk')" >&2; exit 1; }

work=$(mktemp -d)
trap 'kill $agent_pid $server_pid 2>/dev/null || true; rm -rf "$work"' EXIT
mkdir -p "$work/data/secure"
chmod 700 "$work/data/secure"
printf '{"computer_id":"bench","secret":"bench-secret","config":{"enabled":false}}' >"$work/data/secure/state.json"
chmod 600 "$work/data/secure/state.json"

"$BUILD/bench/bench_idle_server" >"$work/port" &
server_pid=$!
for _ in $(seq 50); do [ -s "$work/port" ] && break; sleep 0.1; done

PATH="$PWD/platform/linux:$PATH" STV_AGENT_DIR="$work/data" STV_SERVER="http://127.0.0.1:$(cat "$work/port")" \
  STV_NO_UPDATE=1 "$BUILD/stavenor-agent" run &
agent_pid=$!
for _ in $(seq 100); do [ -s "$work/data/ui.json" ] && break; sleep 0.1; done
port=$(sed -n 's/.*"port":\([0-9]*\).*/\1/p' "$work/data/ui.json")
token=$(sed -n 's/.*"token":"\([^"]*\)".*/\1/p' "$work/data/ui.json")

# The handshake a browser makes: the token for this run's cookie and window path. Secrets go through
# owner-only files, never a command line.
(umask 077 && printf 'url = "http://127.0.0.1:%s/?t=%s"\n' "$port" "$token" >"$work/entry.curl")
curl -s -o /dev/null -D "$work/entry.head" -K "$work/entry.curl"
base=$(sed -n 's/^Location: \(.*\)\r$/\1/Ip' "$work/entry.head")
cookie=$(sed -n 's/^Set-Cookie: \([^;]*\);.*/\1/Ip' "$work/entry.head")
[ -n "$base" ] && [ -n "$cookie" ] || { echo "window_state: the window handshake failed" >&2; exit 1; }
(umask 077 && cat >"$work/cookie.lua" <<LUA
wrk.headers["Cookie"] = "$cookie"
done = function(summary, latency, requests)
  io.write(string.format("  %d requests, %d errors, %d non-2xx; latency p50 %.3f ms, p99 %.3f ms\n",
    summary.requests, summary.errors.connect + summary.errors.read + summary.errors.write + summary.errors.timeout,
    summary.errors.status, latency:percentile(50) / 1000, latency:percentile(99) / 1000))
end
LUA
)
sleep 1
for conns in 8 50; do
  echo "GET /api/state, $conns connections, ${DURATION} s:"
  wrk -t2 -c"$conns" -d"${DURATION}s" -s "$work/cookie.lua" "http://127.0.0.1:$port${base}api/state" |
    grep -E 'Requests/sec|requests,'
done
echo "agent dirty memory after the load:"
grep -E 'Private_Dirty|Shared_Dirty' "/proc/$agent_pid/smaps_rollup"
