#!/usr/bin/env bash
# Runs the example programs as their README shows them and checks what they print
# and their exit status: the codec example alone, the client example against the server
# example on loopback (right password, wrong password, none), and their usage errors.
#   examples_test.sh DIR     DIR holds example_codec, example_minimal_server, example_reflexive_address,
#                            example_ice_check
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

printf 'alice:wonderland\nbob:builder\n' >"$work/users"
"$dir/example_minimal_server" "$work/users" 127.0.0.1 0 >"$work/server.out" 2>"$work/server.err" &
server_pid=$!
for _ in $(seq 1 250); do
  grep -q '^listening on ' "$work/server.out" && break
  kill -0 "$server_pid" 2>/dev/null || fail "server example exited"
  sleep 0.02
done
port=$(sed -n 's/^listening on 127\.0\.0\.1 port \([0-9]*\)$/\1/p' "$work/server.out")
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
  2) grep -q '^reflexive_address: no answer from 127.0.0.1 port ' "$work/wrong.err" || fail "wrong password: exit 2 without a no-answer line" ;;
  *) fail "client example with a wrong password: exit $RC" ;;
esac
[ -s "$work/wrong.out" ] && fail "wrong password: an address was printed"

client usage 127.0.0.1 not-a-port
[ $RC -eq 64 ] || fail "client example usage error: exit $RC, not 64"
client nopassword 127.0.0.1 "$port" alice
[ $RC -eq 64 ] || fail "client example without STUN_PASSWORD: exit $RC, not 64"
"$dir/example_minimal_server" >/dev/null 2>&1
[ $? -eq 64 ] || fail "server example usage error: not 64"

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
