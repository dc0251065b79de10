#!/usr/bin/env bash
# Runs the built programs as a user would and checks their lines and exit codes.
#   cli_test.sh SERVER CLIENT CASE
set -uo pipefail
server=$1 client=$2 case=$3
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; wait "$p" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT

fail() { echo "FAIL [$case]: $*"; [ -f "$work/out" ] && sed 's/^/  | /' "$work/out"; exit 1; }
expect_line() { grep -qxF -- "$1" "$work/out" || fail "no line '$1'"; }
expect_no_line() { ! grep -q -- "$1" "$work/out" || fail "unexpected '$1'"; }

# start_server NAME ARGS...: runs a server in the background, sets PORT_<NAME> to its first port.
start_server() {
  local name=$1
  shift
  "$server" "$@" >"$work/$name.out" 2>&1 &
  pids+=($!)
  eval "PID_$name=$!"
  for _ in $(seq 1 200); do
    grep -q '^#listening' "$work/$name.out" && break
    grep -q '^#exception' "$work/$name.out" && break
    sleep 0.02
  done
  local port
  port=$(grep -m1 '^#listening' "$work/$name.out" | sed 's/.*:\([0-9]*\)$/\1/')
  eval "PORT_$name=${port:-0}"
}

# run_client ARGS...: runs the client into $work/out, sets RC.
run_client() {
  timeout 60 "$client" "$@" >"$work/out" 2>&1
  RC=$?
}

case $case in
  binding)
    start_server s --listen 127.0.0.1:0
    run_client "127.0.0.1:$PORT_s"
    [ $RC -eq 0 ] || fail "exit $RC"
    expect_line "*** 127.0.0.1:$PORT_s***"
    grep -qE '^#binding: 127\.0\.0\.1:[0-9]+$' "$work/out" || fail "no binding"
    expect_line "#response_origin: 127.0.0.1:$PORT_s"
    expect_line "#source_address: 127.0.0.1:$PORT_s"
    expect_line "#software: Velotrix 4.5.0"
    [ "$(tail -n1 "$work/out")" = "" ] || fail "no empty line after the attributes"
    ;;
  server-switches)
    start_server s --listen 127.0.0.1:0 --alt-address 127.0.0.2 --fingerprint --no-software --no-response-origin
    [ "$(grep -c '^#listening' "$work/s.out")" -eq 4 ] || fail "four #listening lines"
    alt=$(grep '^#listening 127.0.0.2:' "$work/s.out" | tail -n1 | sed 's/^#listening //')
    run_client "127.0.0.1:$PORT_s"
    expect_line "#other_address: $alt"
    grep -q '^#fingerprint: [0-9]' "$work/out" || fail "FINGERPRINT"
    expect_no_line '^#software'
    expect_no_line '^#response_origin'
    start_server t --listen 127.0.0.1:0 --alt-address 127.0.0.2 --no-source-address --no-other-address
    run_client "127.0.0.1:$PORT_t"
    expect_no_line '^#source_address'
    expect_no_line '^#other_address'
    ;;
  nat-behavior)
    # Loopback has no NAT: both behaviours endpoint-independent, as the peers report.
    start_server s --listen 127.0.0.1:0 --alt-address 127.0.0.2
    run_client --nat-behavior "127.0.0.1:$PORT_s" --rto 100 --max-retries 3
    [ $RC -eq 0 ] || fail "exit $RC"
    expect_line "#mapping: endpoint-independent"
    expect_line "#filtering: endpoint-independent"
    expect_line "#nat: none"
    alt=$(grep '^#listening 127.0.0.2:' "$work/s.out" | tail -n1 | sed 's/^#listening //')
    expect_line "#other_address: $alt"
    grep -qE '^#mapped_address: 127\.0\.0\.1:[0-9]+ \(mapping test I\)$' "$work/out" || fail "mapped address of test I"
    start_server t --listen 127.0.0.1:0
    run_client --nat-behavior "127.0.0.1:$PORT_t" --rto 100 --max-retries 3
    [ $RC -eq 1 ] || fail "no alternate: exit $RC"
    grep -q '^#nat_behavior: the server does not support behaviour discovery' "$work/out" || fail "no clear line"
    expect_no_line '^#mapping'
    run_client --nat-behavior "127.0.0.1:$PORT_t" "127.0.0.1:$PORT_t"
    [ $RC -eq 64 ] || fail "a target beside --nat-behavior: exit $RC"
    ;;
  auth)
    start_server s --listen 127.0.0.1:0 --auth
    run_client "127.0.0.1:$PORT_s"
    [ $RC -eq 1 ] || fail "exit $RC"
    expect_line "#error: 401 Unauthorized"
    ;;
  long-term)
    printf '# users\n\nalice:secret\nbob:other\n' >"$work/users.txt"
    start_server s --listen 127.0.0.1:0 --long-term --users "$work/users.txt" --realm demo.example --log-file "$work/server.log"
    printf 'secret\n' >"$work/pw"
    run_client --user alice --password-file "$work/pw" "127.0.0.1:$PORT_s"
    [ $RC -eq 0 ] || fail "exit $RC"
    grep -q '^#binding: ' "$work/out" || fail "no binding"
    grep -q 'demo.example' "$work/server.log" || fail "the realm in the server's log"
    QELSTUN_PASSWORD=secret run_client --user alice --count 2 --interval 10 "127.0.0.1:$PORT_s"
    [ $RC -eq 0 ] || fail "environment password: exit $RC"
    [ "$(grep -c '^#binding: ' "$work/out")" -eq 2 ] || fail "--count 2"
    ;;
  wrong-password)
    # The server answers 401 and names who tried; the client reports it at once and says why.
    printf 'alice:secret\n' >"$work/users.txt"
    start_server s --listen 127.0.0.1:0 --long-term --users "$work/users.txt"
    start=$(date +%s%N)
    QELSTUN_PASSWORD=wrong run_client --user alice "127.0.0.1:$PORT_s"
    elapsed=$(( ($(date +%s%N) - start) / 1000000 ))
    [ $RC -eq 1 ] || fail "exit $RC"
    expect_line "#error: 401 Unauthorized"
    [ $elapsed -lt 2000 ] || fail "took $elapsed ms to report the 401"
    grep -q '^qelstun-client: .*user name or password' "$work/out" || fail "no hint on standard error"
    grep -qE '^#exception: Invalid Message Integrity \(peer 127\.0\.0\.1:[0-9]+, user "alice"\)$' "$work/s.out" ||
      { cat "$work/s.out"; fail "the server's report names peer and user"; }
    ! grep -q 'wrong' "$work/s.out" || fail "the password in the server's output"
    ;;
  unknown-user)
    printf 'alice:secret\n' >"$work/users.txt"
    start_server s --listen 127.0.0.1:0 --long-term --users "$work/users.txt"
    for pw in "" guess; do
      QELSTUN_PASSWORD=$pw run_client --user mallory "127.0.0.1:$PORT_s"
      [ $RC -eq 1 ] || fail "password '$pw': exit $RC"
      expect_line "#error: 401 Unauthorized"
    done
    [ "$(grep -c '^#exception: Invalid Message Integrity (peer 127.0.0.1:[0-9]*, user "mallory")$' "$work/s.out")" -eq 2 ] ||
      { cat "$work/s.out"; fail "two refusals of mallory"; }
    ;;
  non-stun)
    start_server s --listen 127.0.0.1:0
    answers=$(python3 "$here/stun_probe.py" junk "$PORT_s")
    [ "$answers" = 1 ] || fail "$answers answers to 200 non-STUN datagrams and one request"
    [ "$(grep -vc '^#start server$\|^#listening ' "$work/s.out")" -eq 0 ] || { cat "$work/s.out"; fail "a line per dropped datagram"; }
    ;;
  rate-limit)
    start_server s --listen 127.0.0.1:0 --rate-limit 2/4
    answers=$(python3 "$here/stun_probe.py" flood "$PORT_s" 30 127.0.0.2)
    [ "$answers" -ge 4 ] && [ "$answers" -le 8 ] || fail "$answers of 30 answered at 2/s, burst 4"
    [ "$(python3 "$here/stun_probe.py" flood "$PORT_s" 1 127.0.0.3)" = 1 ] || fail "another source is served"
    ;;
  stateless-nonce)
    printf 'alice:secret\n' >"$work/users.txt"
    head -c 32 /dev/urandom >"$work/key"
    head -c 32 /dev/urandom >"$work/other"
    common=(--listen 127.0.0.1:0 --long-term --users "$work/users.txt")
    start_server a "${common[@]}" --nonce-secret-file "$work/key"
    start_server b "${common[@]}" --nonce-secret-file "$work/key"
    start_server c "${common[@]}" --nonce-secret-file "$work/other"
    probe() { python3 "$here/stun_probe.py" "$@"; }
    nonce=$(probe challenge "$PORT_a")
    [ ${#nonce} -eq 41 ] || fail "nonce '$nonce'"
    [ "$(probe auth "$PORT_b" "$nonce" alice secret)" = 0 ] || fail "instance B refused A's nonce"
    [ "$(probe auth "$PORT_c" "$nonce" alice secret)" = 401 ] || fail "another secret accepted the nonce"
    [ "$(probe auth "$PORT_b" "$nonce" alice secret Velotrix 127.0.0.2)" = 401 ] || fail "another address accepted it"
    kill "$PID_a"; wait "$PID_a" 2>/dev/null
    start_server r "${common[@]}" --nonce-secret-file "$work/key"
    [ "$(probe auth "$PORT_r" "$nonce" alice secret)" = 0 ] || fail "a restart refused the nonce"
    QELSTUN_PASSWORD=secret run_client --user alice --count 2 --interval 10 "127.0.0.1:$PORT_b"
    [ $RC -eq 0 ] || fail "client against a stateless server: exit $RC"
    start_server e "${common[@]}" --nonce-secret-file "$work/key" --stale-nonce 0
    QELSTUN_PASSWORD=secret run_client --user alice "127.0.0.1:$PORT_e"
    [ $RC -eq 1 ] || fail "expired: exit $RC"
    expect_line "#error: 438 Stale Nonce"
    ! grep -qaF "$(head -c 16 "$work/key" | od -An -tx1 | tr -d ' \n')" "$work/b.out" || fail "the secret printed"
    ;;
  escaping)
    printf 'alice:secret\n' >"$work/users.txt"
    start_server s --listen 127.0.0.1:0 --long-term --users "$work/users.txt"
    nonce=$(python3 "$here/stun_probe.py" challenge "$PORT_s")
    python3 "$here/stun_probe.py" auth "$PORT_s" "$nonce" $'evil\r\n#stop server\e[2J' x >/dev/null
    for _ in $(seq 1 100); do grep -q 'user "evil' "$work/s.out" && break; sleep 0.02; done
    grep -qF 'user "evil\x0d\x0a#stop server\x1b[2J")' "$work/s.out" || { cat -A "$work/s.out"; fail "not escaped"; }
    ! grep -q '^#stop server' "$work/s.out" || fail "a forged line"
    ! grep -q $'\e' "$work/s.out" || fail "an escape byte in the output"
    ;;
  stale-nonce)
    printf 'alice:secret\n' >"$work/users.txt"
    start_server s --listen 127.0.0.1:0 --long-term --users "$work/users.txt" --stale-nonce 0
    QELSTUN_PASSWORD=secret run_client --user alice "127.0.0.1:$PORT_s"
    [ $RC -eq 1 ] || fail "exit $RC"
    expect_line "#error: 438 Stale Nonce"
    ;;
  short-term)
    # The short-term integrity verifies (MESSAGE-INTEGRITY-SHA256 with the user's password),
    # but the server wants long-term credentials: the 401 challenge is reported, not answered.
    printf 'alice:x\n' >"$work/users.txt"
    start_server s --listen 127.0.0.1:0 --long-term --users "$work/users.txt"
    QELSTUN_PASSWORD=x run_client --user alice --short-term --rto 100 --max-retries 2 "127.0.0.1:$PORT_s"
    [ $RC -eq 1 ] || fail "exit $RC"
    expect_line "#error: 401 Unauthorized"
    ! grep -q '^#exception' "$work/s.out" || fail "the server found the integrity wrong"
    ;;
  alternate)
    start_server b --listen 127.0.0.1:0
    start_server a --listen 127.0.0.1:0 --alternate "127.0.0.1:$PORT_b" --alternate-domain alt.example --log-file "$work/a.log"
    run_client "127.0.0.1:$PORT_a"
    [ $RC -eq 0 ] || fail "exit $RC"
    expect_line "#response_origin: 127.0.0.1:$PORT_b"
    grep -q 'alt.example' "$work/a.log" || fail "ALTERNATE-DOMAIN in the 300"
    ;;
  client-switches)
    start_server s --listen 127.0.0.1:0 --log-file "$work/s.log"
    run_client --software --fingerprint --no-retransmissions --log-file "$work/c.log" --notify nosync "127.0.0.1:$PORT_s"
    [ $RC -eq 0 ] || fail "exit $RC"
    grep -q 'Velotrix 4.5.0' "$work/s.log" || fail "the request's SOFTWARE in the server's log"
    [ -s "$work/c.log" ] || fail "client log file"
    grep -q '^Sent ' "$work/c.log" || fail "client log lines"
    run_client --notify sync "127.0.0.1:$PORT_s"
    [ $RC -eq 0 ] || fail "--notify sync: exit $RC"
    ;;
  timeout)
    start_server s --listen 127.0.0.1:0
    kill "$PID_s"; wait "$PID_s" 2>/dev/null
    start=$(date +%s%N)
    run_client --rto 100 --max-retries 3 "127.0.0.1:$PORT_s"
    elapsed=$(( ($(date +%s%N) - start) / 1000000 ))
    [ $RC -eq 2 ] || fail "exit $RC"
    expect_line "#timeout: no response from 127.0.0.1:$PORT_s"
    [ $elapsed -ge 600 ] && [ $elapsed -lt 5000 ] || fail "schedule end 700 ms, took $elapsed ms"
    run_client --timeout 200 "127.0.0.1:$PORT_s"
    [ $RC -eq 2 ] || fail "--timeout: exit $RC"
    # Without retransmissions the wait ends after one RTO.
    start=$(date +%s%N)
    run_client --no-retransmissions --rto 300 "127.0.0.1:$PORT_s"
    elapsed=$(( ($(date +%s%N) - start) / 1000000 ))
    [ $RC -eq 2 ] && [ $elapsed -ge 250 ] && [ $elapsed -lt 3000 ] || fail "--no-retransmissions: $RC after $elapsed ms"
    ;;
  interval)
    start_server s --listen 127.0.0.1:0
    start=$(date +%s%N)
    run_client --count 3 --interval 400 "127.0.0.1:$PORT_s"
    elapsed=$(( ($(date +%s%N) - start) / 1000000 ))
    [ $RC -eq 0 ] || fail "exit $RC"
    [ "$(grep -c '^\*\*\* ' "$work/out")" -eq 3 ] || fail "three requests"
    [ $elapsed -ge 800 ] || fail "two intervals of 400 ms, took $elapsed ms"
    ;;
  tcp)
    python3 "$here/tcp_responder.py" >"$work/tcp.port" &
    pids+=($!)
    for _ in $(seq 1 100); do [ -s "$work/tcp.port" ] && break; sleep 0.05; done
    run_client --tcp "127.0.0.1:$(cat "$work/tcp.port")"
    [ $RC -eq 0 ] || fail "exit $RC"
    expect_line "#binding: 192.0.2.7:4242"
    ;;
  tcp-server)
    start_server s --listen 127.0.0.1:0 --tcp
    expect_tcp="#listening tcp 127.0.0.1:$PORT_s"
    grep -qxF "$expect_tcp" "$work/s.out" || fail "no '$expect_tcp' (same port as UDP)"
    run_client --tcp --count 3 --interval 0 "127.0.0.1:$PORT_s"
    [ $RC -eq 0 ] || fail "exit $RC"
    [ "$(grep -c '^#binding: 127\.0\.0\.1:' "$work/out")" -eq 3 ] || fail "three bindings over TCP"
    expect_line "#response_origin: 127.0.0.1:$PORT_s"
    timeout 10 "$server" --tcp-idle-timeout 5 >"$work/out" 2>&1; [ $? -eq 64 ] || fail "an idle timeout under 10 s"
    ;;
  tls)
    # A throwaway authority and a certificate for localhost and 127.0.0.1, made now.
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$work/ca.key" -out "$work/ca.pem" \
      -days 2 -subj /CN=test-ca >/dev/null 2>&1 || fail "openssl: CA"
    openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$work/key.pem" -out "$work/req.pem" \
      -subj /CN=localhost >/dev/null 2>&1 || fail "openssl: request"
    printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\n' >"$work/ext.cnf"
    openssl x509 -req -in "$work/req.pem" -CA "$work/ca.pem" -CAkey "$work/ca.key" -CAcreateserial -days 2 \
      -extfile "$work/ext.cnf" -out "$work/cert.pem" >/dev/null 2>&1 || fail "openssl: certificate"
    start_server s --listen 127.0.0.1:0 --tcp --tls-listen 127.0.0.1:0 --tls-cert "$work/cert.pem" --tls-key "$work/key.pem"
    tls_port=$(grep -m1 '^#listening tls 127.0.0.1:' "$work/s.out" | sed 's/.*://')
    [ -n "$tls_port" ] || fail "no #listening tls line"
    run_client --tls "localhost:$tls_port" --ca-file "$work/ca.pem"
    [ $RC -eq 0 ] || fail "verified TLS: exit $RC"
    expect_line "#response_origin: 127.0.0.1:$tls_port"
    run_client --tls "localhost:$tls_port"
    [ $RC -eq 1 ] || fail "unknown authority: exit $RC"
    grep -q "^#exception: TLS handshake with localhost:$tls_port failed: the server's certificate was refused" \
      "$work/out" || fail "unknown authority: message"
    run_client --tls "localhost:$tls_port" --insecure
    [ $RC -eq 0 ] || fail "--insecure: exit $RC"
    grep -q 'WARNING: --insecure' "$work/out" || fail "--insecure says so"
    run_client --tcp "127.0.0.1:$tls_port"
    [ $RC -eq 1 ] || fail "plain TCP to the TLS port: exit $RC"
    run_client --tls "127.0.0.1:$PORT_s" --ca-file "$work/ca.pem"
    [ $RC -eq 1 ] && grep -q '^#exception: TLS handshake with' "$work/out" || fail "TLS to the plain TCP port: exit $RC"
    run_client --tls "localhost:$tls_port" --ca-file "$work/ca.pem"
    [ $RC -eq 0 ] || fail "still serving: exit $RC"
    run_client --insecure 127.0.0.1:1; [ $RC -eq 64 ] || fail "--insecure without --tls: $RC"
    run_client --tls 127.0.0.1 127.0.0.1; [ $RC -eq 64 ] || fail "--tls and a target: $RC"
    timeout 10 "$server" --tls-listen 127.0.0.1:0 >"$work/out" 2>&1; [ $? -eq 64 ] || fail "--tls-listen without a certificate"
    timeout 10 "$server" --tls-listen 127.0.0.1:0 --tls-cert "$work/cert.pem" --tls-key "$work/ca.key" >"$work/out" 2>&1
    [ $? -eq 64 ] && grep -q 'does not belong' "$work/out" || fail "a key of another certificate"
    ! grep -q 'PRIVATE KEY' "$work/out" || fail "key material shown"
    ;;
  ipv6)
    if ! ip -6 addr show lo 2>/dev/null | grep -q '::1'; then echo "skipped: no IPv6"; exit 0; fi
    start_server s --listen '[::1]:0'
    grep -q '^#listening \[::1\]:' "$work/s.out" || fail "IPv6 #listening"
    run_client "[::1]:$PORT_s"
    [ $RC -eq 0 ] || fail "exit $RC"
    grep -q '^#binding: 0:0:0:0:0:0:0:1:' "$work/out" || fail "IPv6 binding"
    if getent ahostsv6 localhost | grep -q '::1'; then
      run_client --ipv6 "localhost:$PORT_s"  # a name resolved for IPv6
      [ $RC -eq 0 ] || fail "--ipv6 localhost: exit $RC"
    fi
    ;;
  usage)
    run_client --bogus; [ $RC -eq 64 ] || fail "unknown option: $RC"
    run_client --user alice 127.0.0.1:1; [ $RC -eq 64 ] || fail "user without a password: $RC"
    run_client 127.0.0.1:99999; [ $RC -eq 64 ] || fail "bad port: $RC"
    printf 'alice:secret\nnot a user line\n' >"$work/bad.txt"
    timeout 10 "$server" --users "$work/bad.txt" >"$work/out" 2>&1; rc=$?
    [ $rc -eq 64 ] || fail "malformed users file: $rc"
    grep -q 'line 2' "$work/out" || fail "the message names the line"
    printf 'alice:secret\nbob:\n' >"$work/empty-pw.txt"
    timeout 10 "$server" --long-term --users "$work/empty-pw.txt" >"$work/out" 2>&1; rc=$?
    [ $rc -eq 64 ] && grep -q 'line 2 has an empty password' "$work/out" || fail "empty password: $rc"
    printf '# nobody\n\n' >"$work/nobody.txt"
    timeout 10 "$server" --long-term --users "$work/nobody.txt" >"$work/out" 2>&1; rc=$?
    [ $rc -eq 64 ] && grep -q 'holds no user' "$work/out" || fail "no user: $rc"
    timeout 10 "$server" --long-term >"$work/out" 2>&1; [ $? -eq 64 ] || fail "--long-term without --users"
    printf 'tiny-secret' >"$work/short.key"
    timeout 10 "$server" --long-term --users "$work/bad.txt" --nonce-secret-file "$work/short.key" >"$work/out" 2>&1
    [ $? -eq 64 ] || fail "a short nonce secret"
    printf 'alice:secret\n' >"$work/users.txt"
    timeout 10 "$server" --long-term --users "$work/users.txt" --nonce-secret-file "$work/short.key" >"$work/out" 2>&1
    [ $? -eq 64 ] && grep -q 'fewer than 16 bytes' "$work/out" || fail "a short nonce secret"
    ! grep -q 'tiny-secret' "$work/out" || fail "the secret shown"
    for bad in 0 x 5/0 -1 5/ /5; do
      timeout 10 "$server" --rate-limit "$bad" >"$work/out" 2>&1; [ $? -eq 64 ] || fail "--rate-limit $bad"
    done
    timeout 10 "$server" --help >"$work/out" 2>&1; grep -q 'SECURITY' "$work/out" && grep -q -- '--rate-limit' "$work/out" ||
      fail "server --help security section"
    timeout 10 "$server" --listen nowhere >"$work/out" 2>&1; [ $? -eq 64 ] || fail "bad --listen"
    timeout 10 "$server" --listen 127.0.0.1:0 --listen 127.0.0.3:0 --alt-address 127.0.0.2 >"$work/out" 2>&1
    [ $? -eq 64 ] || fail "--alt-address with two --listen"
    timeout 10 "$server" --listen 127.0.0.1:0 --alt-address ::1 >"$work/out" 2>&1
    [ $? -eq 64 ] || fail "--alt-address of another family"
    timeout 10 "$server" --listen 0.0.0.0:0 --alt-address 127.0.0.2 >"$work/out" 2>&1; rc=$?
    [ $rc -eq 1 ] && grep -q '^#exception: .*not the any address' "$work/out" || fail "--alt-address beside 0.0.0.0: $rc"
    timeout 10 "$server" --notify sometimes >"$work/out" 2>&1; [ $? -eq 64 ] || fail "bad --notify"
    timeout 10 "$server" --version >"$work/out" 2>&1; [ "$(cat "$work/out")" = "4.5.0" ] || fail "--version"
    timeout 10 "$client" --help >"$work/out" 2>&1; [ $? -eq 0 ] && grep -q 'EXAMPLES' "$work/out" || fail "--help"
    ;;
  signals)
    start_server s --listen 127.0.0.1:0
    kill -TERM "$PID_s"; wait "$PID_s"; rc=$?
    [ $rc -eq 0 ] || fail "exit after SIGTERM: $rc"
    [ "$(tail -n1 "$work/s.out")" = "#stop server" ] || fail "no #stop server"
    start_server t --listen 127.0.0.1:0 --notify async
    kill -INT "$PID_t"; wait "$PID_t"; [ $? -eq 0 ] || fail "exit after SIGINT"
    # Two workers on each of two addresses: both answer, and a signal still ends them all.
    start_server w --listen 127.0.0.1:0 --listen 127.0.0.2:0 --threads 2
    [ "$(grep -c '^#listening' "$work/w.out")" -eq 2 ] || fail "--threads 2: two #listening lines"
    port2=$(grep '^#listening 127.0.0.2:' "$work/w.out" | sed 's/.*:\([0-9]*\)$/\1/')
    for target in "127.0.0.1:$PORT_w" "127.0.0.2:$port2"; do
      run_client "$target"
      [ $RC -eq 0 ] || fail "--threads 2: no answer from $target"
      expect_line "#response_origin: $target"
    done
    kill -TERM "$PID_w"; wait "$PID_w"; [ $? -eq 0 ] || fail "--threads 2: exit after SIGTERM"
    [ "$(tail -n1 "$work/w.out")" = "#stop server" ] || fail "--threads 2: no #stop server"
    timeout 10 "$server" --threads 0 >"$work/out" 2>&1; [ $? -eq 64 ] || fail "--threads 0 is a usage error"
    ;;
  taken-port)
    start_server s --listen 127.0.0.1:0
    timeout 10 "$server" --listen "127.0.0.1:$PORT_s" >"$work/out" 2>&1; rc=$?
    [ $rc -eq 1 ] || fail "exit $rc"
    grep -q '^#exception: .*Address already in use' "$work/out" || fail "the OS's reason"
    expect_no_line '^#start server'
    ;;
  watchdog)
    # The program never claims to serve: with the watchdog on, a taken port still ends it.
    start_server s --listen 127.0.0.1:0
    timeout 10 "$server" --listen "127.0.0.1:$PORT_s" --watchdog 1 >"$work/out" 2>&1; rc=$?
    [ $rc -eq 1 ] || fail "a taken port still fails the start: $rc"
    # With the monitor on, the probes of an ephemeral port reach the server and are
    # consumed: it keeps serving and is never restarted (one "#start server").
    start_server m --listen 127.0.0.1:0 --watchdog 1 --monitor-timeout 1
    sleep 3.5
    run_client "127.0.0.1:$PORT_m"
    [ $RC -eq 0 ] || fail "serving under the monitor: exit $RC"
    [ "$(grep -c '^#start server' "$work/m.out")" -eq 1 ] || { cat "$work/m.out"; fail "restarted by the monitor"; }
    ;;
  *)
    fail "unknown case"
    ;;
esac
echo "PASS [$case]"
