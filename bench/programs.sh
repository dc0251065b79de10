#!/usr/bin/env bash
# qelstun-server under the closed-loop load generator (4 sockets x 16 requests in flight
# unless LOAD_SOCKETS / LOAD_IN_FLIGHT say otherwise), beside the bare reflectors: in its
# default mode (nosync), with --notify async, and with --threads 2.
#   bench/programs.sh BUILD_DIR [SECONDS]
set -euo pipefail
build=$1
seconds=${2:-3}
export LOAD_SOCKETS=${LOAD_SOCKETS:-4} LOAD_IN_FLIGHT=${LOAD_IN_FLIGHT:-16}
load="$build/bench/bench_load"
server="$build/apps/cli/qelstun-server"
echo "load: $LOAD_SOCKETS sockets x $LOAD_IN_FLIGHT in flight, $seconds s per run"
echo "recvmmsg reflector:          $("$load" mreflector "$seconds")"
echo "recvfrom reflector:          $("$load" reflector "$seconds")"
for args in "" "--notify async" "--threads 2"; do
  out=$(mktemp)
  # shellcheck disable=SC2086
  "$server" --listen 127.0.0.1:0 $args >"$out" &
  pid=$!
  for _ in $(seq 1 100); do grep -q '^#listening' "$out" && break; sleep 0.05; done
  port=$(sed -n 's/^#listening 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$out")
  printf 'qelstun-server %-14s %s\n' "${args:-(default)}:" "$("$load" 127.0.0.1 "$port" "$seconds")"
  kill -TERM "$pid"
  wait "$pid"
  rm -f "$out"
done
