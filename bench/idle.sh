#!/usr/bin/env bash
# What an idle qelstun-server and a qelstun-client waiting on a silent server cost: their
# processor time and wake-ups (context switches of all their threads, from /proc) over a
# window of SECONDS (default 10), once started. Loopback only; each process ends by its PID.
#   bench/idle.sh BUILD_DIR [SECONDS]
set -euo pipefail
build=$1
seconds=${2:-10}
server="$build/apps/cli/qelstun-server"
client="$build/apps/cli/qelstun-client"
hz=$(getconf CLK_TCK)

# switches PID: voluntary + involuntary context switches summed over the process's threads.
switches() { cat /proc/"$1"/task/*/status 2>/dev/null | awk '/ctxt_switches/ {s += $2} END {print s + 0}'; }
# ticks PID: user + system time in clock ticks.
ticks() { awk '{print $14 + $15}' /proc/"$1"/stat; }

# measure NAME PID: samples the process over the window and prints one line.
measure() {
  local name=$1 pid=$2
  local s0 t0 s1 t1
  s0=$(switches "$pid"); t0=$(ticks "$pid")
  sleep "$seconds"
  s1=$(switches "$pid"); t1=$(ticks "$pid")
  awk -v n="$name" -v s=$((s1 - s0)) -v t=$((t1 - t0)) -v hz="$hz" -v sec="$seconds" -v th="$(ls /proc/"$pid"/task | wc -l)" 'BEGIN {
    printf "%-44s threads %2d  cpu %6.3f%% of a core  wake-ups %6.2f/s (%d in %d s)\n", n, th, 100 * t / hz / sec, s / sec, s, sec }'
}

out=$(mktemp)
"$server" --listen 127.0.0.1:0 >"$out" &
spid=$!
for _ in $(seq 1 100); do grep -q '^#listening' "$out" && break; sleep 0.05; done
sleep 1
measure "qelstun-server, idle (default mode)" "$spid"
kill -TERM "$spid"; wait "$spid" || true

# A silent server: a bound UDP socket that never reads or answers.
python3 -c 'import socket, time, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", 0))
print(s.getsockname()[1], flush=True); time.sleep(float(sys.argv[1]))' "$((seconds + 30))" >"$out" &
silent=$!
for _ in $(seq 1 100); do [ -s "$out" ] && break; sleep 0.05; done
port=$(head -n1 "$out")
"$client" --timeout "$(( (seconds + 20) * 1000 ))" "127.0.0.1:$port" >/dev/null &
cpid=$!
sleep 1
measure "qelstun-client, waiting on a silent server" "$cpid"
kill -TERM "$cpid" 2>/dev/null; wait "$cpid" 2>/dev/null || true
kill "$silent" 2>/dev/null; wait "$silent" 2>/dev/null || true
rm -f "$out"
