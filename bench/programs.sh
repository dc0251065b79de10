#!/usr/bin/env bash
# qelstun-server under the closed-loop load generator (4 sockets x 16 requests in flight
# unless LOAD_SOCKETS / LOAD_IN_FLIGHT say otherwise), beside the bare reflectors: in its
# default mode (nosync), with --notify async, and with --threads 2; then coturn's STUN-only
# server as a peer when `turnserver` is installed. Each line gives its rate against the
# recvmmsg reflector's of the same round. ROUNDS (default 1) repeats the whole set, so a
# noisy machine shows in the spread.
#   bench/programs.sh BUILD_DIR [SECONDS]
set -euo pipefail
build=$1
seconds=${2:-3}
rounds=${ROUNDS:-1}
export LOAD_SOCKETS=${LOAD_SOCKETS:-4} LOAD_IN_FLIGHT=${LOAD_IN_FLIGHT:-16}
load="$build/bench/bench_load"
server="$build/apps/cli/qelstun-server"
out=$(mktemp)
trap 'rm -f "$out"' EXIT

rate() { sed -n 's/.*: \([0-9]*\) requests\/s.*/\1/p' <<<"$1"; }
# show NAME RESULT: the load's line and its share of the reflector's rate.
show() {
  awk -v n="$1" -v r="$(rate "$2")" -v ref="$reference" -v line="$2" \
    'BEGIN { printf "%-32s %s  (%.2f of the reflector)\n", n, line, (ref > 0 ? r / ref : 0) }'
}
# free_port: a UDP port on 127.0.0.1 that nothing holds right now.
free_port() {
  python3 -c 'import socket; s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

echo "load: $LOAD_SOCKETS sockets x $LOAD_IN_FLIGHT in flight, $seconds s per run; load average $(cut -d' ' -f1-3 /proc/loadavg)"
for round in $(seq 1 "$rounds"); do
  [ "$rounds" -gt 1 ] && echo "-- round $round"
  line=$("$load" mreflector "$seconds")
  reference=$(rate "$line")
  show "recvmmsg reflector:" "$line"
  show "recvfrom reflector:" "$("$load" reflector "$seconds")"
  for args in "" "--notify async" "--threads 2"; do
    # shellcheck disable=SC2086
    "$server" --listen 127.0.0.1:0 $args >"$out" &
    pid=$!
    for _ in $(seq 1 100); do grep -q '^#listening' "$out" && break; sleep 0.05; done
    port=$(sed -n 's/^#listening 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$out")
    show "qelstun-server ${args:-(default)}:" "$("$load" 127.0.0.1 "$port" "$seconds")"
    kill -TERM "$pid"
    wait "$pid"
  done
  if command -v turnserver >/dev/null; then
    port=$(free_port)
    turnserver -n --stun-only --no-cli --no-tls --no-dtls -L 127.0.0.1 -p "$port" --no-stdout-log \
      --log-file /dev/null --pidfile "$out.pid" >/dev/null 2>&1 &
    pid=$!
    for _ in $(seq 1 100); do ss -Huln "sport = :$port" | grep -q . && break; sleep 0.05; done
    show "coturn --stun-only:" "$("$load" 127.0.0.1 "$port" "$seconds")"
    kill -TERM "$pid"
    wait "$pid" || true
    rm -f "$out.pid"
  fi
done
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
