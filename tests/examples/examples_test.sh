#!/usr/bin/env bash
# Runs the example programs as their README shows them and checks what they print
# and their exit status: the codec example alone, the client example against the server
# example on loopback (right password, wrong password, none), and their usage errors; the
# ICE check example; then the README's own complete programs.
#   examples_test.sh DIR     DIR holds example_codec, example_minimal_server, example_reflexive_address,
#                            example_ice_check, and readme_N with their sources in DIR/readme/
set -uo pipefail
dir=$1
work=$(mktemp -d)
server_pid=
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

fail() { echo "FAIL: $*"; for f in "$work"/*.out "$work"/*.err; do [ -s "$f" ] && sed "s|^|  $(basename "$f") |" "$f"; done; exit 1; }

# client NAME ARGS...: runs the client example, output in NAME.out/.err, status in RC.
client() {
  local name=$1
  shift
  timeout 30 "$dir/example_reflexive_address" "$@" >"$work/$name.out" 2>"$work/$name.err"
  RC=$?
}

"$dir/example_codec" >"$work/codec.out" 2>"$work/codec.err" || fail "codec example exit $?"
cat >"$work/codec.expected" <<'LINES'
request: 112 bytes
request read: integrity valid, fingerprint valid
reflexive address: 192.0.2.1:32853
damaged datagram refused: Invalid Attribute Length
LINES
diff -u "$work/codec.expected" "$work/codec.out" || fail "codec example output"

"$dir/example_minimal_server" 127.0.0.1 0 alice:wonderland bob:builder >"$work/server.out" 2>"$work/server.err" &
server_pid=$!
for _ in $(seq 1 250); do
  grep -q '^listening on ' "$work/server.out" && break
  kill -0 "$server_pid" 2>/dev/null || fail "server example exited"
  sleep 0.02
done
port=$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$work/server.out")
[ -n "$port" ] && [ "$port" != 0 ] || fail "server example printed no port"

STUN_PASSWORD=wonderland client good 127.0.0.1 "$port" alice
[ $RC -eq 0 ] || fail "client example with the right password: exit $RC"
grep -qxE '127\.0\.0\.1:[0-9]+' "$work/good.out" || fail "client example printed no address"

client anonymous 127.0.0.1 "$port"
[ $RC -eq 1 ] || fail "client example without credentials: exit $RC, not 1"
grep -q '^reflexive_address: error 401 ' "$work/anonymous.err" || fail "no credentials: no 401"

# A server may refuse a wrong password with an error or drop the request unanswered.
STUN_PASSWORD=guess client wrong 127.0.0.1 "$port" alice
case $RC in
  1) grep -q '^reflexive_address: error ' "$work/wrong.err" || fail "wrong password: exit 1 without an error line" ;;
  2) grep -q '^reflexive_address: timeout: no response from 127.0.0.1:' "$work/wrong.err" || fail "wrong password: exit 2 without a timeout line" ;;
  *) fail "client example with a wrong password: exit $RC" ;;
esac
[ -s "$work/wrong.out" ] && fail "wrong password: an address was printed"

# The README's complete programs (readme_N, their sources in DIR/readme/): each server is
# started on a free port and asked by the client example; each client asks a README server
# (with no credentials) and must print the address.
readme_servers=() readme_clients=() open_port= open_pid=
for source in "$dir"/readme/readme_*.cpp; do
  [ -e "$source" ] || continue
  if grep -q 'velotrix::Server\|TqelSTUNServer' "$source"; then
    readme_servers+=("$(basename "$source" .cpp)")
  else
    readme_clients+=("$(basename "$source" .cpp)")
  fi
done
[ ${#readme_servers[@]} -gt 0 ] && [ ${#readme_clients[@]} -gt 0 ] || fail "README programs missing in $dir/readme"
for name in "${readme_servers[@]}"; do
  "$dir/$name" 127.0.0.1 0 >"$work/$name.out" 2>"$work/$name.err" &
  pid=$!
  for _ in $(seq 1 250); do grep -q '^listening on ' "$work/$name.out" && break; sleep 0.02; done
  readme_port=$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$work/$name.out")
  [ -n "$readme_port" ] || { kill "$pid"; fail "README program $name (a server) printed no port"; }
  client "$name-asked" 127.0.0.1 "$readme_port"
  [ $RC -eq 0 ] && grep -qxE '127\.0\.0\.1:[0-9]+' "$work/$name-asked.out" || { kill "$pid"; fail "README program $name answered nothing"; }
  if [ -z "$open_pid" ]; then
    open_pid=$pid open_port=$readme_port
    continue
  fi
  kill -TERM "$pid"
  wait "$pid" || fail "README program $name after SIGTERM: exit $?"
done
for name in "${readme_clients[@]}"; do
  timeout 30 "$dir/$name" 127.0.0.1 "$open_port" >"$work/$name.out" 2>"$work/$name.err" ||
    { kill "$open_pid"; fail "README program $name: exit $?"; }
  grep -qxE '127\.0\.0\.1:[0-9]+' "$work/$name.out" || { kill "$open_pid"; fail "README program $name printed no address"; }
done
kill -TERM "$open_pid"
wait "$open_pid" || fail "README server after SIGTERM: exit $?"

client usage 127.0.0.1 not-a-port
[ $RC -eq 64 ] || fail "client example usage error: exit $RC, not 64"
client nopassword 127.0.0.1 "$port" alice
[ $RC -eq 64 ] || fail "client example without STUN_PASSWORD: exit $RC, not 64"
"$dir/example_minimal_server" >/dev/null 2>&1
[ $? -eq 64 ] || fail "server example usage error: not 64"
"$dir/example_minimal_server" 127.0.0.1 "$port" >/dev/null 2>"$work/taken.err"
[ $? -eq 1 ] && grep -q '^minimal_server: ' "$work/taken.err" || fail "server example on a taken port: not 1 with a reason"

# The ICE check: answered and verified with the right password, refused with 401 otherwise.
timeout 30 "$dir/example_ice_check" >"$work/ice.out" 2>"$work/ice.err" || fail "ICE check example: exit $?"
grep -qx 'server: check verified, priority 1853824767, nominated' "$work/ice.out" || fail "ICE check: server line"
grep -qE '^client: answered, peer-reflexive address 127\.0\.0\.1:[0-9]+$' "$work/ice.out" || fail "ICE check: client line"
timeout 30 "$dir/example_ice_check" wrong >"$work/ice-wrong.out" 2>"$work/ice-wrong.err"
[ $? -eq 1 ] && grep -qx 'client: refused, 401 Unauthorized' "$work/ice-wrong.out" || fail "ICE check with a wrong password"

kill -TERM "$server_pid"
wait "$server_pid"
rc=$?
server_pid=
[ $rc -eq 0 ] || fail "server example after SIGTERM: exit $rc"
echo "examples: all checks passed"
