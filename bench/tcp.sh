#!/usr/bin/env bash
# qelstun-server over TCP against the same closed-loop load over UDP (100 connections or
# sockets, one request in flight on each, unless CONNECTIONS / IN_FLIGHT say otherwise),
# and the server's resident memory holding 10,000 idle TCP connections.
#   bench/tcp.sh BUILD_DIR [SECONDS]
set -euo pipefail
build=$1
seconds=${2:-5}
connections=${CONNECTIONS:-100}
in_flight=${IN_FLIGHT:-1}
idle=${IDLE:-10000}
server="$build/apps/cli/qelstun-server"
# Both processes need a descriptor per connection: raise the soft limit here only.
ulimit -n "$(ulimit -Hn)"
out=$(mktemp)
"$server" --listen 127.0.0.1:0 --tcp --tcp-max-connections $((idle + 1000)) >"$out" &
pid=$!
trap 'kill -TERM $pid 2>/dev/null; wait $pid 2>/dev/null; rm -f "$out"' EXIT
for _ in $(seq 1 100); do grep -q '^#listening tcp' "$out" && break; sleep 0.05; done
port=$(sed -n 's/^#listening tcp 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$out")
udp=$(LOAD_SOCKETS=$connections LOAD_IN_FLIGHT=$in_flight "$build/bench/bench_load" 127.0.0.1 "$port" "$seconds")
tcp=$("$build/bench/bench_tcp_load" 127.0.0.1 "$port" "$seconds" "$connections" "$in_flight")
echo "UDP: $udp"
echo "TCP: $tcp"
u=$(echo "$udp" | sed -n 's/.*: \([0-9]*\) requests\/s.*/\1/p')
t=$(echo "$tcp" | sed -n 's/.*: \([0-9]*\) requests\/s.*/\1/p')
awk -v t="$t" -v u="$u" 'BEGIN { printf "TCP/UDP: %.2f\n", t / u }'
rss() { sed -n 's/^VmRSS:[[:space:]]*\([0-9]*\) kB/\1/p' "/proc/$pid/status"; }
before=$(rss)
"$build/bench/bench_tcp_load" idle 127.0.0.1 "$port" "$idle" 8 >"$out.idle" &
holder=$!
for _ in $(seq 1 200); do grep -q '^opened' "$out.idle" && break; sleep 0.05; done
sleep 2
during=$(rss)
wait $holder
cat "$out.idle"
rm -f "$out.idle"
echo "server RSS: $before kB before, $during kB with $idle idle connections: $(( (during - before) * 1024 / idle )) bytes per connection"
