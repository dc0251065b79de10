#!/usr/bin/env bash
# The product's main job: builds the programs, starts qelstun-server on an ephemeral
# loopback port (UDP and TCP, with a second address for NAT behaviour discovery), asks it for
# this host's reflexive address with qelstun-client (with long-term credentials, as JSON,
# over TCP), asks what NAT lies in between, prints the client's lines, stops the server, and
# says what to run next.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build-release"
step() { printf '\n== %s\n' "$*"; }
# How a user in the current folder writes a path: relative when it lies below, else absolute.
shown() { case "$1" in "$PWD"/*) echo "${1#"$PWD"/}" ;; *) echo "$1" ;; esac; }

step "checking the build dependencies (scripts/setup.sh)"
"$root/scripts/setup.sh" 2>&1 | sed 's/^/   /'

step "configuring $(shown "$build") (Release)"
mkdir -p "$build"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQEL_BUILD_TESTS=OFF -DQEL_BUILD_BENCH=OFF \
  >"$build/configure.log" 2>&1 || { cat "$build/configure.log"; exit 1; }

step "building qelstun-server, qelstun-client and their man pages (the first build takes a few minutes)"
# Ninja's "[n/N]" lines become one progress line per tenth; anything else (an error) shows.
# Read line by line in the shell: Debian's awk (mawk) reads a pipe in blocks, so its progress
# would only appear when the build is over.
progress() {
  local line n total pct next_pct=0
  while IFS= read -r line; do
    if [[ $line =~ ^\[([0-9]+)/([0-9]+)\] ]]; then
      n=${BASH_REMATCH[1]} total=${BASH_REMATCH[2]}
      pct=$((100 * n / total))
      if [ "$pct" -ge "$next_pct" ] || [ "$n" -eq "$total" ]; then
        printf '   compiled %d of %d (%d%%)\n' "$n" "$total" "$pct"
        next_pct=$((pct + 10))
      fi
    elif [[ $line == "ninja: no work to do"* ]]; then
      echo "   up to date"
    else
      printf '%s\n' "$line"
    fi
  done
}
cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)" --target qelstun-tools 2>&1 | progress
server="$build/apps/cli/qelstun-server"
client="$build/apps/cli/qelstun-client"
work=$(mktemp -d)
spid=
trap '[ -n "$spid" ] && kill "$spid" 2>/dev/null; rm -rf "$work"' EXIT

# A demo user for the long-term exchange (a setting of this run, not a built-in).
printf 'demo:%s\n' "${QELSTUN_DEMO_PASSWORD:-demo-password}" >"$work/users.txt"

step "starting qelstun-server on an ephemeral loopback port (UDP and TCP; 127.0.0.2 as its alternate address), long-term credentials required"
"$server" --listen 127.0.0.1:0 --tcp --alt-address 127.0.0.2 --long-term --users "$work/users.txt" --fingerprint \
  >"$work/server.out" &
spid=$!
for _ in $(seq 1 100); do grep -q '^#listening' "$work/server.out" && break; sleep 0.05; done
grep -q '^#listening' "$work/server.out" || { cat "$work/server.out"; echo "server did not start" >&2; exit 1; }
port=$(sed -n 's/^#listening 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$work/server.out" | head -n1)
cat "$work/server.out"

step "client: Binding request with long-term credentials (challenged, answered by itself)"
QELSTUN_PASSWORD="${QELSTUN_DEMO_PASSWORD:-demo-password}" "$client" --user demo "127.0.0.1:$port"

step "client: the same as JSON, one object per result"
QELSTUN_PASSWORD="${QELSTUN_DEMO_PASSWORD:-demo-password}" "$client" --json --user demo "127.0.0.1:$port"

step "client: the same over TCP"
QELSTUN_PASSWORD="${QELSTUN_DEMO_PASSWORD:-demo-password}" "$client" --tcp --user demo "127.0.0.1:$port"

step "client: NAT behaviour discovery (loopback has no NAT, so both read endpoint-independent)"
QELSTUN_PASSWORD="${QELSTUN_DEMO_PASSWORD:-demo-password}" "$client" --nat-behavior "127.0.0.1:$port" --user demo --rto 200

kill -TERM "$spid"
wait "$spid" || true
spid=
step "server after SIGTERM"
tail -n 1 "$work/server.out"

s=$(shown "$server")
c=$(shown "$client")
step "next: run them yourself"
cat <<NEXT
   $s --listen 127.0.0.1:3478 --tcp --alt-address 127.0.0.2 &
   $c 127.0.0.1:3478
   $c --json --count 3 --interval 500 127.0.0.1:3478
   $c --tcp 127.0.0.1:3478
   $c --json --nat-behavior 127.0.0.1:3478
   $s --help
   $c --help
   kill %1
   sudo cmake --install $(shown "$build")     # installs both programs, their man pages and the systemd unit
NEXT
