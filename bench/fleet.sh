#!/usr/bin/env bash
# A fleet of agents on one devserver, through an outage of the server: prints the busiest second
# after the server returns (a count and % of the fleet), the spread of the steady load (busiest
# second / mean per second), the server's answers per second and the poll waits (median/p90, as the
# server held them), before the outage and after it. Prints figures, asserts nothing.
#
# Usage (as root: each fleet runs in a network namespace of its own): bench/fleet.sh [N ...]
# (default 100 500 1000). Environment: BUILD (build/release), SPREAD (seconds over which the agents
# start, 60), STEADY (steady window measured, 120), OUTAGE (seconds the server is away, 300), AFTER
# (seconds watched after its return, 210: the burst, then from 120 s on a second steady window),
# AGENT_MIB (memory reserved per agent, 23: its peak resident size), AGENT and DEVSERVER (the
# executables, by default those of BUILD).
#
# Before, 2027-01-05, 15 cores (the agent of 94e003d: no jitter, no floor between polls; the server
# holding a thread per connection; hold 25 s, SPREAD=60, OUTAGE=60; AGENT_MIB=20 for 1000):
#   N     busiest second after   answers/s   spread          poll waits      agents in all
#         the outage             (steady)    before / after  median / p90    (proportional)
#   100   100 (100%) at +15 s    4.0         1.5 / 30.0      25.0 / 25.0 s   196 MiB
#   500   500 (100%) at +15 s    20.1        1.3 / 30.0      25.0 / 25.0 s
#   1000  1000 (100%) at +15 s   40.1        1.2 / 30.0      25.0 / 25.0 s   1949 MiB
#   With OUTAGE=300 (100 agents) the same: 100 (100%) at +15 s, spread 1.5 before, 30.0 after.
#   The outage lines the whole fleet up: its polls come back in one second, every 25 s, from then on.
#   1000 agents (14.4 MiB resident each, mostly shared) fit; the devserver held 1,002 threads in
#   199 MiB, with no 5xx answer.
#
# After, 2027-01-05 (full jitter below doubling ceilings, 1 s floor; same settings):
#   N     busiest second after   answers/s   spread          poll waits      agents in all
#         the outage             (steady)    before / after  median / p90    (proportional)
#   100   12 (12%) at +77 s      4.0         1.5 / 2.7       25.0 / 25.0 s   207 MiB
#   500   31 (6%) at +55 s       20.1        1.3 / 1.4       25.0 / 25.0 s   980 MiB
#   1000  62 (6%) at +202 s      40.1        1.3 / 1.5       25.0 / 25.0 s   1946 MiB
#   The fleet comes back spread over the 80 s of the last back-off: the busiest second after the
#   outage is no busier than the steady load's own (at 1000: 51 before the outage, 62 after; the
#   steady load alone is 4 % of the fleet a second with a 25 s hold). No 5xx answer.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
BUILD=${BUILD:-build/release}
SPREAD=${SPREAD:-60} STEADY=${STEADY:-120} OUTAGE=${OUTAGE:-300} AFTER=${AFTER:-210} AGENT_MIB=${AGENT_MIB:-23}
WARM=30  # after the last start, before the steady window
PORT=8470
agent=$(realpath "${AGENT:-$BUILD/stavenor-agent}") devserver=$(realpath "${DEVSERVER:-$BUILD/tools/devserver/stavenor-devserver}")
engine=$(command -v rclone || echo /bin/false)
[ -x "$agent" ] && [ -x "$devserver" ] || { echo "fleet: build $agent and $devserver first" >&2; exit 1; }
unset AWS_CA_BUNDLE

if [ -z "${STV_FLEET_NETNS:-}" ]; then
  [ "$(id -u)" = 0 ] || { echo "fleet: run as root (unshare --net)" >&2; exit 1; }
  command -v ip >/dev/null || { echo "fleet: needs ip (Debian package iproute2) to bring loopback up" >&2; exit 1; }
  status=0
  for n in "${@:-100 500 1000}"; do
    for k in $n; do STV_FLEET_NETNS=1 unshare --net -- "$0" "$k" || status=1; done
  done
  exit $status
fi
ip link set lo up

n=$1
avail_mib=$(($(awk '/MemAvailable/ {print $2}' /proc/meminfo) / 1024))
fits=$(((avail_mib - 1024) / AGENT_MIB))
if [ "$n" -gt "$fits" ]; then
  echo "fleet: $n agents at $AGENT_MIB MiB do not fit in $avail_mib MiB available; measuring $fits" >&2
  n=$fits
fi

work=$(mktemp -d /tmp/stv-fleet.XXXXXX)
pids=()
server_pid=
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# The server prints the admin token on its standard output: that file stays owner-only.
start_server() {
  (umask 077 && : >"$work/server.out")
  "$devserver" --data "$work/server" --port "$PORT" --access-log >>"$work/server.out" 2>>"$work/server.log" &
  server_pid=$!
  for _ in $(seq 100); do grep -q 'listening on' "$work/server.out" && return; sleep 0.1; done
  echo "fleet: the devserver did not start" >&2
  exit 1
}

start_server
server=http://127.0.0.1:$PORT
python3 bench/fleet.py enrol "$server" "$work/server/admin-token" "$work" "$n"

pause=$(awk -v s="$SPREAD" -v n="$n" 'BEGIN { printf "%.4f", s / n }')
for ((k = 0; k < n; k++)); do
  dir=$work/agent-$k
  env STV_AGENT_DIR="$dir" HOME="$dir" STV_SERVER="$server" STV_NO_UPDATE=1 STV_ENGINE="$engine" \
    STV_TEST_MACS="$(printf '02:00:00:00:%02x:%02x' $((k / 256)) $((k % 256)))" \
    PATH="$root/platform/linux:$PATH" "$agent" run >/dev/null 2>&1 &
  pids+=($!)
  sleep "$pause"
done

sleep "$WARM"
steady_from=$(date +%s)
sleep "$STEADY"
steady_to=$(date +%s)
rss=$(for p in "${pids[@]}"; do awk '/VmRSS/ {print $2}' "/proc/$p/status" 2>/dev/null; done |
  sort -n | awk '{ a[NR] = $1 } END { printf "%.1f MiB median, %.1f MiB largest", a[int((NR + 1) / 2)] / 1024, a[NR] / 1024 }')
running=$(for p in "${pids[@]}"; do kill -0 "$p" 2>/dev/null && echo; done | wc -l)
# Shared pages counted once: what the fleet takes of the machine.
pss=$(for p in "${pids[@]}"; do awk '/^Pss:/ {print $2}' "/proc/$p/smaps_rollup" 2>/dev/null; done |
  awk '{ s += $1 } END { printf "%.0f MiB", s / 1024 }')
server_mem=$(awk '/VmRSS/ {r = $2} /Threads/ {t = $2} END { printf "%.0f MiB resident, %d threads", r / 1024, t }' \
  "/proc/$server_pid/status")

kill -TERM "$server_pid"
wait "$server_pid" || true
sleep "$OUTAGE"
restart=$(date +%s)
start_server
sleep "$AFTER"
after_to=$(date +%s)

echo "== $n agents started over $SPREAD s, outage $OUTAGE s; $running running before the outage"
echo "agents: resident $rss, $pss in all (proportional); devserver: $server_mem"
python3 bench/fleet.py figures "$work/server.log" "$n" "$steady_from" "$steady_to" "$restart" "$after_to"
