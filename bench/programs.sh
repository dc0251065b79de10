#!/usr/bin/env bash
# qelstun-server under the closed-loop load generator, in its default mode (async: events
# drained by the program's main loop) and with --notify nosync, beside the plain reflector.
#   bench/programs.sh BUILD_DIR [SECONDS]
set -euo pipefail
build=$1
seconds=${2:-3}
load="$build/bench/bench_load"
server="$build/apps/cli/qelstun-server"
echo "plain reflector:          $("$load" reflector "$seconds")"
for mode in async nosync; do
  out=$(mktemp)
  "$server" --listen 127.0.0.1:0 --notify "$mode" >"$out" &
  pid=$!
  for _ in $(seq 1 100); do grep -q '^#listening' "$out" && break; sleep 0.05; done
  port=$(sed -n 's/^#listening 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$out")
  printf 'qelstun-server --notify %-7s %s\n' "$mode:" "$("$load" 127.0.0.1 "$port" "$seconds")"
  kill -TERM "$pid"
  wait "$pid"
  rm -f "$out"
done
