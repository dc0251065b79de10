#!/usr/bin/env bash
# The resident memory of qelstun-server (its own process) before and after a flood of
# unauthenticated long-term requests from many source ports, each answered 401 with a
# nonce: with stateless nonces (--nonce-secret-file) and with the nonce store.
#   bench/trust_memory.sh BUILD_DIR [REQUESTS] [SOCKETS]
set -euo pipefail
build=$1
requests=${2:-1000000}
sockets=${3:-256}
load="$build/bench/bench_load"
server="$build/apps/cli/qelstun-server"
work=$(mktemp -d)
pid=
trap '[ -n "$pid" ] && kill "$pid" 2>/dev/null; rm -rf "$work"' EXIT
printf 'alice:secret\n' >"$work/users"
head -c 32 /dev/urandom >"$work/key"
rss() { sed -n "s/^$2:[[:space:]]*\\([0-9]*\\) kB\$/\\1/p" "/proc/$1/status"; }
for mode in stateless stored; do
  args=(--listen 127.0.0.1:0 --notify nosync --long-term --users "$work/users")
  [ "$mode" = stateless ] && args+=(--nonce-secret-file "$work/key")
  "$server" "${args[@]}" >"$work/out" &
  pid=$!
  for _ in $(seq 1 100); do grep -q '^#listening' "$work/out" && break; sleep 0.05; done
  port=$(sed -n 's/^#listening 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$work/out")
  "$load" 127.0.0.1 "$port" 2 4 10000 >/dev/null  # warm up: threads, pools, first allocations
  idle=$(rss "$pid" VmRSS)
  result=$("$load" 127.0.0.1 "$port" 600 "$sockets" "$requests")
  after=$(rss "$pid" VmRSS)
  peak=$(rss "$pid" VmHWM)
  printf '%-9s %s\n          resident: idle %s KiB, after %s KiB (%+d KiB), peak %s KiB\n' "$mode:" "$result" "$idle" \
    "$after" $((after - idle)) "$peak"
  kill -TERM "$pid"
  wait "$pid" || true
  pid=
done
