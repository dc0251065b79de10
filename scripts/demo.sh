#!/usr/bin/env bash
# The product's main job: builds the programs, starts qelstun-server on an ephemeral
# loopback port, asks it for this host's reflexive address with qelstun-client (plain, then
# with long-term credentials), prints the client's lines, stops the server.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh" >/dev/null
build="$root/build-release"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQEL_BUILD_TESTS=OFF -DQEL_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)" --target qelstun-server qelstun-client >/dev/null
server="$build/apps/cli/qelstun-server"
client="$build/apps/cli/qelstun-client"
work=$(mktemp -d)
trap 'kill "$spid" 2>/dev/null || true; rm -rf "$work"' EXIT

# A demo user for the long-term exchange (a setting of this run, not a built-in).
printf 'demo:%s\n' "${QELSTUN_DEMO_PASSWORD:-demo-password}" >"$work/users.txt"

"$server" --listen 127.0.0.1:0 --long-term --users "$work/users.txt" --fingerprint >"$work/server.out" &
spid=$!
for _ in $(seq 1 100); do grep -q '^#listening' "$work/server.out" && break; sleep 0.05; done
grep -q '^#listening' "$work/server.out" || { cat "$work/server.out"; echo "server did not start" >&2; exit 1; }
port=$(sed -n 's/^#listening 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$work/server.out" | head -n1)
echo "== server"
cat "$work/server.out"
echo "== client: Binding request with long-term credentials (challenged, answered by itself)"
QELSTUN_PASSWORD="${QELSTUN_DEMO_PASSWORD:-demo-password}" "$client" --user demo "127.0.0.1:$port"
echo "== client: over TCP (the server serves UDP only): the connection is refused"
"$client" --tcp --timeout 1000 "127.0.0.1:$port" || echo "(exit $? as documented: 1 for an exception)"
kill -TERM "$spid"
wait "$spid"
echo "== server after SIGTERM"
tail -n 1 "$work/server.out"
