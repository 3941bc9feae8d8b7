#!/usr/bin/env bash
# An enrolled agent idling against a long-polling server: prints its resident memory after
# SECONDS (default 300) and the whole process's CPU time and peak memory from /usr/bin/time -v.
# Usage: bench/idle_agent.sh [BUILD_DIR] [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build/release}
SECONDS_IDLE=${2:-300}
[ -x /usr/bin/time ] || { echo "idle_agent: needs /usr/bin/time (Debian package 'time')" >&2; exit 1; }

work=$(mktemp -d)
trap 'kill $server_pid 2>/dev/null || true; rm -rf "$work"' EXIT
mkdir -p "$work/data/secure"
chmod 700 "$work/data/secure"
printf '{"computer_id":"bench","secret":"bench-secret","config":{"enabled":false}}' >"$work/data/secure/state.json"
chmod 600 "$work/data/secure/state.json"

"$BUILD/bench/bench_idle_server" >"$work/port" &
server_pid=$!
for _ in $(seq 50); do [ -s "$work/port" ] && break; sleep 0.1; done
port=$(cat "$work/port")

env -u AWS_CA_BUNDLE STV_AGENT_DIR="$work/data" STV_SERVER="http://127.0.0.1:$port" STV_NO_UPDATE=1 \
  /usr/bin/time -v -o "$work/time" "$BUILD/stavenor-agent" run &
time_pid=$!
sleep 1
agent_pid=$(pgrep -P "$time_pid")
sleep "$((SECONDS_IDLE - 1))"
rss=$(awk '/VmRSS/ {print $2, $3}' "/proc/$agent_pid/status")
kill -TERM "$agent_pid"
wait "$time_pid" || true
polls=$(curl -s "http://127.0.0.1:$port/quit")

echo "idle for ${SECONDS_IDLE} s, polls answered: $polls"
echo "VmRSS after ${SECONDS_IDLE} s: $rss"
grep -E 'User time|System time|Maximum resident set size' "$work/time"
