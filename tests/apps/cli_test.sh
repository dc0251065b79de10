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

# make_certificate: a throwaway authority ($work/ca.pem) and a certificate for localhost and
# 127.0.0.1 ($work/cert.pem, $work/key.pem), made now.
make_certificate() {
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$work/ca.key" -out "$work/ca.pem" \
    -days 2 -subj /CN=test-ca >/dev/null 2>&1 || fail "openssl: CA"
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$work/key.pem" -out "$work/req.pem" \
    -subj /CN=localhost >/dev/null 2>&1 || fail "openssl: request"
  printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\n' >"$work/ext.cnf"
  openssl x509 -req -in "$work/req.pem" -CA "$work/ca.pem" -CAkey "$work/ca.key" -CAcreateserial -days 2 \
    -extfile "$work/ext.cnf" -out "$work/cert.pem" >/dev/null 2>&1 || fail "openssl: certificate"
}

# scrape_value FILE SERIES: the value of one series in a scrape.
scrape_value() { awk -v k="$2" '$1 == k { print $2 }' "$1"; }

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
    expect_no_line '^#source_address'  # classic clients only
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
    run_client --nat-behavior "127.0.0.1:$PORT_s" --rto 100 --max-retries 3 --json
    [ $RC -eq 0 ] || fail "--json: exit $RC"
    [ "$(wc -l <"$work/out")" -eq 1 ] || fail "--json: one line"
    python3 "$here/json_check.py" <"$work/out" >"$work/fields" || fail "--json: not JSON"
    for field in "server=127.0.0.1:$PORT_s" status=complete mapping=endpoint-independent \
      filtering=endpoint-independent nat=none "other_address=$alt" "mapped.test=mapping test I"; do
      grep -qxF -- "$field" "$work/fields" || fail "--json: no $field"
    done
    grep -qE '^mapped\.address=127\.0\.0\.1:[0-9]+$' "$work/fields" || fail "--json: mapped address"
    start_server t --listen 127.0.0.1:0
    run_client --nat-behavior "127.0.0.1:$PORT_t" --rto 100 --max-retries 3
    [ $RC -eq 1 ] || fail "no alternate: exit $RC"
    grep -q '^#nat_behavior: the server does not support behaviour discovery' "$work/out" || fail "no clear line"
    expect_no_line '^#mapping'
    run_client --nat-behavior "127.0.0.1:$PORT_t" --rto 100 --max-retries 3 --json
    [ $RC -eq 1 ] || fail "no alternate, --json: exit $RC"
    python3 "$here/json_check.py" <"$work/out" >"$work/fields" || fail "no alternate, --json: not JSON"
    grep -qx 'status=unsupported' "$work/fields" || fail "no alternate, --json: status"
    grep -q '^message=the server does not support behaviour discovery' "$work/fields" || fail "no alternate, --json: message"
    ! grep -q '^mapping=' "$work/fields" || fail "no alternate, --json: a verdict"
    run_client --nat-behavior "127.0.0.1:$PORT_t" "127.0.0.1:$PORT_t"
    [ $RC -eq 64 ] || fail "a target beside --nat-behavior: exit $RC"
    ;;
  auth)
    printf 'alice:secret\n' >"$work/users.txt"
    start_server s --listen 127.0.0.1:0 --auth --long-term --users "$work/users.txt"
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
    # An ICE user name holds ':' (escaped in the file); a password may too, as it stands.
    printf '# ICE sessions\nufragA\\:ufragB:pass:word\n' >"$work/users.txt"
    printf 'listen = ["127.0.0.1:0"]\nshort-term = true\nusers = "%s"\n' "$work/users.txt" >"$work/st.toml"
    start_server s --config "$work/st.toml"
    QELSTUN_PASSWORD=pass:word run_client --user ufragA:ufragB --short-term --rto 100 --max-retries 2 "127.0.0.1:$PORT_s"
    [ $RC -eq 0 ] || fail "the right password: exit $RC"
    grep -qE '^#binding: 127\.0\.0\.1:[0-9]+$' "$work/out" || fail "no binding"
    grep -q '^#fingerprint: [0-9]' "$work/out" || fail "the sealed success ends with FINGERPRINT"
    QELSTUN_PASSWORD=wrong run_client --user ufragA:ufragB --short-term --rto 100 --max-retries 2 "127.0.0.1:$PORT_s"
    [ $RC -eq 1 ] || fail "a wrong password: exit $RC"
    expect_line "#error: 401 Unauthorized"
    run_client --rto 100 --max-retries 2 "127.0.0.1:$PORT_s"
    [ $RC -eq 1 ] && expect_line "#error: 401 Unauthorized"
    # A session added by SIGHUP.
    printf 'ufragA\\:ufragB:pass:word\nL3nq\\:R9fk:other\n' >"$work/users.txt"
    kill -HUP "$PID_s"
    for _ in $(seq 1 100); do grep -qx '#reload users: 2' "$work/s.out" && break; sleep 0.05; done
    grep -qx '#reload users: 2' "$work/s.out" || fail "no '#reload users: 2'"
    QELSTUN_PASSWORD=other run_client --user L3nq:R9fk --short-term --rto 100 --max-retries 2 "127.0.0.1:$PORT_s"
    [ $RC -eq 0 ] || fail "the session added by SIGHUP: exit $RC"
    # A long-term server keeps its rule: integrity without REALM and NONCE is a bad request
    # (answered 400, which the client discards unsigned, as RFC 5389 has it: a timeout).
    printf 'alice:x\n' >"$work/lt.txt"
    start_server l --listen 127.0.0.1:0 --long-term --users "$work/lt.txt" --metrics 127.0.0.1:0
    QELSTUN_PASSWORD=x run_client --user alice --short-term --rto 100 --max-retries 2 "127.0.0.1:$PORT_l"
    [ $RC -eq 2 ] || fail "short-term against long-term: exit $RC"
    grep -q '^#exception: Invalid Message Integrity' "$work/l.out" || fail "no refusal line"
    metrics=$(grep -m1 '^#metrics ' "$work/l.out" | sed 's/^#metrics //')
    python3 "$here/scrape.py" "$metrics" | grep -qE '^qelstun_responses_total\{class="error",code="400"\} [1-9]' ||
      fail "no 400 counted" 
    ;;
  ice-interop)
    # aioice's own codec on the other end, both ways (skipped without it).
    py=
    for candidate in python3 /usr/bin/python3; do
      "$candidate" -c 'import aioice' 2>/dev/null && { py=$candidate; break; }
    done
    [ -n "$py" ] || { echo "SKIP: aioice is not installed (Debian: apt-get install python3-aioice)"; exit 77; }
    printf 'ufragA\\:ufragB:pass:word\n' >"$work/users.txt"
    start_server s --listen 127.0.0.1:0 --short-term --users "$work/users.txt" --log-file "$work/s.log"
    out=$("$py" "$here/ice_interop.py" check "$PORT_s" ufragA:ufragB pass:word 2>&1) || fail "aioice's check: $out"
    [ "$out" = ok ] || fail "aioice's check: $out"
    # The check's own attributes, as the log shows them.
    for line in '    PRIORITY: 1853824767' '    ICE-CONTROLLING: 0x0123456789abcdef' '    USE-CANDIDATE: set' \
                '    USERNAME: ufragA:ufragB'; do
      for _ in $(seq 1 100); do grep -qxF -- "$line" "$work/s.log" && break; sleep 0.02; done
      grep -qxF -- "$line" "$work/s.log" || { cat "$work/s.log"; fail "no '$line' in the log"; }
    done
    "$py" "$here/ice_interop.py" responder pass:word "$work/peer.port" >"$work/peer.out" 2>&1 &
    pids+=($!)
    peer_pid=$!
    for _ in $(seq 1 250); do [ -s "$work/peer.port" ] && break; sleep 0.02; done
    QELSTUN_PASSWORD=pass:word run_client --user L3nq:R9fk --short-term --rto 200 --max-retries 2 "127.0.0.1:$(cat "$work/peer.port")"
    wait "$peer_pid"
    grep -qx 'verified L3nq:R9fk' "$work/peer.out" || { cat "$work/peer.out"; fail "aioice refused our client's request"; }
    [ $RC -eq 0 ] || fail "our client refused aioice's sealed answer: exit $RC"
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
    grep -q ' sent udp .* Binding request id ' "$work/c.log" || fail "client log lines"
    run_client --notify sync "127.0.0.1:$PORT_s"
    [ $RC -eq 0 ] || fail "--notify sync: exit $RC"
    ;;
  timeout)
    start_server s --listen 127.0.0.1:0
    kill "$PID_s"; wait "$PID_s" 2>/dev/null
    start=$(date +%s%N)
    # Sends at 0, 100 and 300 ms, then 16 RTO: the schedule ends at 1900 ms.
    run_client --rto 100 --max-retries 3 "127.0.0.1:$PORT_s"
    elapsed=$(( ($(date +%s%N) - start) / 1000000 ))
    [ $RC -eq 2 ] || fail "exit $RC"
    expect_line "#timeout: no response from 127.0.0.1:$PORT_s"
    [ $elapsed -ge 1800 ] && [ $elapsed -lt 6000 ] || fail "schedule end 1900 ms, took $elapsed ms"
    run_client --timeout 200 "127.0.0.1:$PORT_s"
    [ $RC -eq 2 ] || fail "--timeout: exit $RC"
    # Without retransmissions the wait ends 16 RTO after the one send.
    start=$(date +%s%N)
    run_client --no-retransmissions --rto 50 "127.0.0.1:$PORT_s"
    elapsed=$(( ($(date +%s%N) - start) / 1000000 ))
    [ $RC -eq 2 ] && [ $elapsed -ge 750 ] && [ $elapsed -lt 4000 ] || fail "--no-retransmissions: $RC after $elapsed ms"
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
    make_certificate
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
    # A renewed certificate (from another authority) is read again on SIGHUP and serves the
    # connections accepted after it; a reload whose key does not fit keeps what is in force.
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$work/ca2.key" -out "$work/ca2.pem" \
      -days 2 -subj /CN=test-ca-2 >/dev/null 2>&1 || fail "openssl: second CA"
    openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$work/key2.pem" -out "$work/req2.pem" \
      -subj /CN=localhost >/dev/null 2>&1 || fail "openssl: second request"
    openssl x509 -req -in "$work/req2.pem" -CA "$work/ca2.pem" -CAkey "$work/ca2.key" -CAcreateserial -days 2 \
      -extfile "$work/ext.cnf" -out "$work/cert2.pem" >/dev/null 2>&1 || fail "openssl: second certificate"
    cp "$work/cert.pem" "$work/cert1.pem"
    cp "$work/cert2.pem" "$work/cert.pem"  # the old key no longer fits: the reload must fail
    kill -HUP "$PID_s"
    for _ in $(seq 1 100); do grep -q '^#exception: reload:' "$work/s.out" && break; sleep 0.05; done
    grep -q '^#exception: reload:' "$work/s.out" || fail "a key that does not fit is not refused on reload"
    run_client --tls "localhost:$tls_port" --ca-file "$work/ca.pem"
    [ $RC -eq 0 ] || fail "after a failed reload the old certificate serves: exit $RC"
    cp "$work/key2.pem" "$work/key.pem"
    kill -HUP "$PID_s"
    for _ in $(seq 1 100); do grep -q '^#reload users: ' "$work/s.out" && break; sleep 0.05; done
    grep -q '^#reload users: ' "$work/s.out" || fail "no reload"
    run_client --tls "localhost:$tls_port" --ca-file "$work/ca2.pem"
    [ $RC -eq 0 ] || fail "renewed certificate after SIGHUP: exit $RC"
    run_client --tls "localhost:$tls_port" --ca-file "$work/ca.pem"
    [ $RC -eq 1 ] || fail "the old certificate still served after SIGHUP: exit $RC"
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
    # Addresses as the server and the JSON print them: bracketed, shortest form.
    expect_line "*** [::1]:$PORT_s***"
    grep -qE '^#binding: \[::1\]:[0-9]+$' "$work/out" || fail "IPv6 binding"
    expect_line "#response_origin: [::1]:$PORT_s"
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
    printf 'alice:secret\n\nDOMAIN\\bob:pw\n' >"$work/ambiguous.txt"
    timeout 10 "$server" --short-term --users "$work/ambiguous.txt" >"$work/out" 2>&1; rc=$?
    [ $rc -eq 64 ] && grep -q 'line 3 is ambiguous' "$work/out" || fail "an ambiguous users line: $rc"
    timeout 10 "$server" --short-term >"$work/out" 2>&1; [ $? -eq 64 ] || fail "--short-term without --users"
    timeout 10 "$server" --short-term --long-term --users "$work/empty-pw.txt" >"$work/out" 2>&1
    [ $? -eq 64 ] || fail "--short-term with --long-term"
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
    [ $rc -eq 64 ] && grep -q 'not the any address' "$work/out" || fail "--alt-address beside 0.0.0.0: $rc"
    timeout 10 "$server" --notify sometimes >"$work/out" 2>&1; [ $? -eq 64 ] || fail "bad --notify"
    timeout 10 "$server" --version >"$work/out" 2>&1; [ "$(cat "$work/out")" = "4.5.0" ] || fail "--version"
    timeout 10 "$client" --help >"$work/out" 2>&1; [ $? -eq 0 ] && grep -q 'Examples:' "$work/out" || fail "--help"
    # Options that cannot work together: exit 64, the reason and a hint on standard error.
    printf 'alice:secret\n' >"$work/users.txt"
    while IFS='|' read -r program args reason; do
      [ -n "$program" ] || continue
      bin=$server; [ "$program" = client ] && bin=$client
      # shellcheck disable=SC2086
      timeout 10 "$bin" $args >"$work/out" 2>&1; rc=$?
      [ $rc -eq 64 ] || fail "$program $args: exit $rc"
      grep -qF -- "$reason" "$work/out" || fail "$program $args: no reason '$reason'"
      grep -q '^hint: ' "$work/out" || fail "$program $args: no hint"
    done <<EOF
server|--auth|--auth without --long-term
server|--long-term|--long-term without --users
server|--alternate-domain alt.example|--alternate-domain is sent only with --alternate
server|--monitor-timeout 5|--monitor-timeout works only with --watchdog
client|--tcp --rto 100 127.0.0.1:1|apply to UDP only
client|--no-retransmissions --max-retries 3 127.0.0.1:1|contradicts --max-retries
client|--short-term 127.0.0.1:1|--short-term needs --user
client|--password-file $work/users.txt 127.0.0.1:1|--password-file needs --user
client|--ipv6 127.0.0.1:1|--ipv6 with the IPv4 address
EOF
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
  config)
    # The file sets options; the command line wins over it; a key that names no option is
    # refused with its name.
    cat >"$work/server.toml" <<EOF
# qelstun-server settings
listen = ["127.0.0.1:1"]
fingerprint = true
no-software = true
EOF
    start_server s --config "$work/server.toml" --listen 127.0.0.1:0
    [ "$PORT_s" != 0 ] && [ "$PORT_s" != 1 ] || fail "--listen on the command line wins: port $PORT_s"
    cat >"$work/client.toml" <<EOF
target = "127.0.0.1:$PORT_s"
count = 2
interval = 10
EOF
    run_client --config "$work/client.toml" --count 1
    [ $RC -eq 0 ] || fail "exit $RC"
    grep -q '^#fingerprint: [0-9]' "$work/out" || fail "fingerprint = true from the server's file"
    expect_no_line '^#software'
    [ "$(grep -c '^#binding: ' "$work/out")" -eq 1 ] || fail "--count 1 on the command line wins"
    printf 'fingerprint = true\nfingerprnt = true\n' >"$work/bad.toml"
    timeout 10 "$server" --config "$work/bad.toml" >"$work/out" 2>&1; rc=$?
    [ $rc -eq 64 ] || fail "unknown key: exit $rc"
    grep -q "unknown setting 'fingerprnt'" "$work/out" || fail "the unknown key is named"
    timeout 10 "$server" --config "$work/missing.toml" >"$work/out" 2>&1; rc=$?
    [ $rc -eq 64 ] || fail "missing file: exit $rc"
    # Not TOML, or a value of the wrong type: refused before anything starts, the line named.
    while IFS='|' read -r text line reason; do
      [ -n "$text" ] || continue
      printf '# settings\n%b\n' "$text" >"$work/typed.toml"
      timeout 10 "$server" --config "$work/typed.toml" >"$work/out" 2>&1; rc=$?
      [ $rc -eq 64 ] || fail "'$text': exit $rc"
      grep -qF "typed.toml line $line: $reason" "$work/out" || fail "'$text': no 'line $line: $reason'"
      expect_no_line '^#listening'
    done <<'EOF'
listen = ["127.0.0.1:0"\nfingerprint = true|3|not valid TOML
fingerprint = yes|2|not valid TOML
listen = ["127.0.0.1:0"]\nfingerprint = "yes"|3|fingerprint takes true or false, not a string
stale-nonce = "600"|2|stale-nonce takes an integer, not a string
listen = ["127.0.0.1:0"]\nrealm = ["a", "b"]|3|realm takes one value, not an array
listen = [1]|2|listen takes an array of strings
[server]\nfingerprint = true|2|unknown setting 'server'
EOF
    printf 'target = "127.0.0.1:1"\ncount = "two"\n' >"$work/typed.toml"
    timeout 10 "$client" --config "$work/typed.toml" >"$work/out" 2>&1; rc=$?
    [ $rc -eq 64 ] && grep -qF 'line 2: count takes an integer, not a string' "$work/out" || fail "client: wrong type"
    # The example file in the repository is valid as shipped.
    timeout 10 "$server" --config "$here/../../apps/cli/qelstun-server.toml" --check >"$work/out" 2>&1 \
      || fail "the example configuration does not parse"
    timeout 10 "$server" --config "$work/bad.toml" --check >"$work/out" 2>&1 && fail "--check passes a bad file"
    ;;
  reload)
    printf 'alice:secret\n' >"$work/users.txt"
    start_server s --listen 127.0.0.1:0 --long-term --users "$work/users.txt"
    QELSTUN_PASSWORD=secret run_client --user alice "127.0.0.1:$PORT_s"
    [ $RC -eq 0 ] || fail "alice before the reload: exit $RC"
    # A client keeps asking while the users change: no request is lost.
    QELSTUN_PASSWORD=secret timeout 60 "$client" --user alice --count 30 --interval 20 "127.0.0.1:$PORT_s" \
      >"$work/busy.out" 2>&1 &
    busy=$!
    sleep 0.2
    printf 'alice:secret\nbob:other\n' >"$work/users.txt"
    kill -HUP "$PID_s"
    wait "$busy" || { cat "$work/busy.out"; fail "requests during the reload: exit $?"; }
    grep -qx '#reload users: 2' "$work/s.out" || fail "no '#reload users: 2'"
    # alice removed, bob added.
    printf 'bob:other\n' >"$work/users.txt"
    kill -HUP "$PID_s"
    for _ in $(seq 1 100); do grep -qx '#reload users: 1' "$work/s.out" && break; sleep 0.05; done
    grep -qx '#reload users: 1' "$work/s.out" || fail "no '#reload users: 1'"
    QELSTUN_PASSWORD=other run_client --user bob "127.0.0.1:$PORT_s"
    [ $RC -eq 0 ] || fail "bob after the reload: exit $RC"
    QELSTUN_PASSWORD=secret run_client --user alice --rto 50 --max-retries 2 "127.0.0.1:$PORT_s"
    [ $RC -ne 0 ] || fail "alice still admitted"
    # A bad file keeps the users in force and says why.
    printf 'bob:other\nnot a user line\n' >"$work/users.txt"
    kill -HUP "$PID_s"
    for _ in $(seq 1 100); do grep -q '^#exception: reload' "$work/s.out" && break; sleep 0.05; done
    grep -q '^#exception: reload: .*line 2' "$work/s.out" || fail "no #exception naming the bad line"
    QELSTUN_PASSWORD=other run_client --user bob "127.0.0.1:$PORT_s"
    [ $RC -eq 0 ] || fail "bob after a bad reload: exit $RC"
    kill -0 "$PID_s" || fail "the server ended"
    # The rate limit comes with a reload of the --config file too.
    printf 'listen = ["127.0.0.1:0"]\n' >"$work/limit.toml"
    start_server r --config "$work/limit.toml"
    run_client --count 4 --interval 10 "127.0.0.1:$PORT_r"
    [ $RC -eq 0 ] || fail "before the limit: exit $RC"
    printf 'listen = ["127.0.0.1:0"]\nrate-limit = "1/1"\n' >"$work/limit.toml"
    kill -HUP "$PID_r"
    for _ in $(seq 1 100); do grep -q '^#reload users: 0' "$work/r.out" && break; sleep 0.05; done
    run_client --count 4 --interval 10 --rto 50 --max-retries 1 "127.0.0.1:$PORT_r"
    [ $RC -eq 2 ] || fail "after the limit: exit $RC"
    ;;
  json)
    printf 'alice:secret\n' >"$work/users.txt"
    start_server s --listen 127.0.0.1:0 --fingerprint
    run_client --json --count 2 --interval 10 "127.0.0.1:$PORT_s"
    [ $RC -eq 0 ] || fail "exit $RC"
    [ "$(wc -l <"$work/out")" -eq 2 ] || fail "one line per result"
    python3 "$here/json_check.py" <"$work/out" >"$work/fields" || fail "not JSON"
    grep -qx "server=127.0.0.1:$PORT_s" "$work/fields" || fail "server"
    grep -qE '^mapped=127\.0\.0\.1:[0-9]+$' "$work/fields" || fail "mapped"
    grep -qx 'request=2' "$work/fields" || fail "request numbers"
    grep -qx 'attribute=XOR-MAPPED-ADDRESS' "$work/fields" || fail "attributes"
    grep -qx 'attribute=FINGERPRINT' "$work/fields" || fail "FINGERPRINT"
    start_server t --listen 127.0.0.1:0 --long-term --users "$work/users.txt"
    run_client --json "127.0.0.1:$PORT_t"
    [ $RC -eq 1 ] || fail "error: exit $RC"
    python3 "$here/json_check.py" <"$work/out" >"$work/fields" || fail "error: not JSON"
    grep -qx 'error.code=401' "$work/fields" && grep -qx 'error.reason=Unauthorized' "$work/fields" || fail "error"
    grep -qx 'attribute=NONCE' "$work/fields" || fail "the challenge's attributes"
    kill "$PID_t"; wait "$PID_t" 2>/dev/null
    run_client --json --rto 50 --max-retries 1 "127.0.0.1:$PORT_t"
    [ $RC -eq 2 ] || fail "timeout: exit $RC"
    python3 "$here/json_check.py" <"$work/out" >"$work/fields" || fail "timeout: not JSON"
    grep -qx 'timeout=true' "$work/fields" || fail "timeout"
    ;;
  service)
    # The service manager's side of Type=notify: READY=1 once the bindings are open, the
    # watchdog fed at half its interval, RELOADING=1 around a reload, STOPPING=1 at the end.
    python3 "$here/notify_listener.py" "$work/notify.sock" >"$work/notify" &
    pids+=($!)
    for _ in $(seq 1 100); do [ -S "$work/notify.sock" ] && break; sleep 0.05; done
    NOTIFY_SOCKET="$work/notify.sock" WATCHDOG_USEC=200000 start_server s --listen 127.0.0.1:0 --listen 127.0.0.1:0
    for _ in $(seq 1 100); do [ "$(grep -c '^WATCHDOG=1' "$work/notify")" -ge 2 ] && break; sleep 0.05; done
    grep -qx 'READY=1' "$work/notify" || fail "no READY=1"
    grep -qE "^STATUS=listening on 127\.0\.0\.1:$PORT_s 127\.0\.0\.1:[0-9]+$" "$work/notify" || fail "no STATUS naming both bindings"
    [ "$(grep -c '^WATCHDOG=1' "$work/notify")" -ge 2 ] || fail "the watchdog is not fed"
    kill -HUP "$PID_s"
    for _ in $(seq 1 100); do grep -qx 'RELOADING=1' "$work/notify" && break; sleep 0.05; done
    grep -qx 'RELOADING=1' "$work/notify" || fail "no RELOADING=1"
    kill -TERM "$PID_s"; wait "$PID_s"
    for _ in $(seq 1 100); do grep -qx 'STOPPING=1' "$work/notify" && break; sleep 0.05; done
    grep -qx 'STOPPING=1' "$work/notify" || fail "no STOPPING=1"
    ;;
  man-pages)
    for program in qelstun-server qelstun-client; do
      page="$QEL_MAN_DIR/$program.1"
      [ -s "$page" ] || fail "no $page"
      grep -q '^\.SH OPTIONS' "$page" && grep -q 'config' "$page" || fail "$program.1 has no options"
    done
    grep -q '^\.SH SIGNALS' "$QEL_MAN_DIR/qelstun-server.1" || fail "no SIGNALS section"
    grep -A1 '^\.SH NAME' "$QEL_MAN_DIR/qelstun-server.1" | grep -q 'over UDP, TCP and TLS' || fail "NAME is cut"
    sed -n '/^\.SH SIGNALS/,/^\.SH FILES/p' "$QEL_MAN_DIR/qelstun-server.1" >"$work/signals"
    for word in 'config' 'certificate' 'log\\-file' 'pcap'; do
      grep -q -- "$word" "$work/signals" || fail "SIGNALS does not mention $word"
    done
    grep -q '^\.SH ENVIRONMENT' "$QEL_MAN_DIR/qelstun-client.1" || fail "no ENVIRONMENT section"
    ;;
  systemd-unit)
    if ! command -v systemd-analyze >/dev/null; then echo "skipped: systemd-analyze not found (no systemd here)"; exit 0; fi
    # The man page it names is checked by Programs.man-pages (it is not installed here).
    # Warnings count as failures, but only those about our unit: verify also loads the
    # machine's own units, which are none of our business.
    timeout 60 systemd-analyze verify --man=no "$QEL_UNIT" >"$work/out" 2>&1; rc=$?
    [ $rc -eq 0 ] || fail "systemd-analyze verify: exit $rc"
    ! grep -q 'qelstun-server' "$work/out" || fail "systemd-analyze verify warns about the unit"
    for setting in Type=notify DynamicUser=yes AmbientCapabilities=CAP_NET_BIND_SERVICE ProtectSystem=strict \
                   NoNewPrivileges=yes 'RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX' WatchdogSec=; do
      grep -q "^$setting" "$QEL_UNIT" || fail "the unit lacks $setting"
    done
    ;;
  log-file)
    # A log people read: time, direction, addresses, message type, transaction id, one line
    # per attribute, hex on request; what is not STUN says so; no password in it.
    printf 'alice:secret\n' >"$work/users.txt"
    start_server s --listen 127.0.0.1:0 --long-term --users "$work/users.txt" --log-file "$work/s.log"
    QELSTUN_PASSWORD=secret run_client --user alice --log-file "$work/c.log" --log-hex "127.0.0.1:$PORT_s"
    [ $RC -eq 0 ] || fail "exit $RC"
    stamp='[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{6}Z'
    grep -qE "^$stamp recv udp 127\.0\.0\.1:[0-9]+ -> 127\.0\.0\.1:$PORT_s Binding request id [0-9a-f]{24} \(28 bytes\)$" \
      "$work/s.log" || { cat "$work/s.log"; fail "the server's request entry"; }
    grep -qE "^$stamp sent udp 127\.0\.0\.1:$PORT_s -> 127\.0\.0\.1:[0-9]+ Binding error response id [0-9a-f]{24}" \
      "$work/s.log" || fail "the server's challenge entry"
    grep -qx '    ERROR-CODE: 401 Unauthorized' "$work/s.log" || fail "attribute lines"
    grep -qx '    USERNAME: alice' "$work/s.log" || fail "USERNAME"
    grep -qE "^$stamp sent udp \*:[0-9]+ -> 127\.0\.0\.1:$PORT_s Binding request" "$work/c.log" || fail "the client's entry"
    grep -qE "^$stamp recv udp 127\.0\.0\.1:$PORT_s -> \*:[0-9]+ Binding success response" "$work/c.log" \
      || fail "the client's response entry"
    grep -qE '^    0000  00 01 00 ' "$work/c.log" || fail "hex dump"
    ! grep -q secret "$work/s.log" "$work/c.log" || fail "a password in a log"
    # Not STUN: logged as such (and not answered).
    printf 'hello, world' >/dev/udp/127.0.0.1/"$PORT_s"
    for _ in $(seq 1 100); do grep -q 'not STUN' "$work/s.log" && break; sleep 0.05; done
    grep -qE "^$stamp recv udp 127\.0\.0\.1:[0-9]+ -> 127\.0\.0\.1:$PORT_s not STUN \(12 bytes\)" "$work/s.log" \
      || fail "no 'not STUN' entry"
    # A user name with CR, LF and ESC cannot forge an entry or reach a terminal.
    nonce=$(python3 "$here/stun_probe.py" challenge "$PORT_s")
    python3 "$here/stun_probe.py" auth "$PORT_s" "$nonce" $'evil\r\n2026-01-01T00:00:00.000000Z recv udp forged\e[2J' x >/dev/null
    for _ in $(seq 1 100); do grep -q 'USERNAME: evil' "$work/s.log" && break; sleep 0.05; done
    grep -qF '    USERNAME: evil\x0d\x0a2026-01-01T00:00:00.000000Z recv udp forged\x1b[2J' "$work/s.log" ||
      { cat -A "$work/s.log" | tail -n 20; fail "USERNAME not escaped in the log"; }
    ! grep -q '^2026-01-01T00:00:00.000000Z' "$work/s.log" || fail "a forged entry"
    ! grep -q $'[\e\r]' "$work/s.log" || fail "a control byte in the log"
    # TCP and TLS messages say so.
    make_certificate
    start_server t --listen 127.0.0.1:0 --tcp --tls-listen 127.0.0.1:0 --tls-cert "$work/cert.pem" \
      --tls-key "$work/key.pem" --log-file "$work/t.log"
    tls_port=$(grep -m1 '^#listening tls 127.0.0.1:' "$work/t.out" | sed 's/.*://')
    run_client --tcp --log-file "$work/ct.log" "127.0.0.1:$PORT_t"
    [ $RC -eq 0 ] || fail "tcp: exit $RC"
    run_client --tls "localhost:$tls_port" --ca-file "$work/ca.pem" --log-file "$work/cs.log"
    [ $RC -eq 0 ] || fail "tls: exit $RC"
    grep -qE "^$stamp recv tcp 127\.0\.0\.1:[0-9]+ -> 127\.0\.0\.1:$PORT_t Binding request" "$work/t.log" || fail "server: recv tcp"
    grep -qE "^$stamp sent tcp 127\.0\.0\.1:$PORT_t -> 127\.0\.0\.1:[0-9]+ Binding success" "$work/t.log" || fail "server: sent tcp"
    grep -qE "^$stamp recv tls 127\.0\.0\.1:[0-9]+ -> 127\.0\.0\.1:$tls_port Binding request" "$work/t.log" || fail "server: recv tls"
    grep -qE "^$stamp sent tls 127\.0\.0\.1:$tls_port -> " "$work/t.log" || fail "server: sent tls"
    grep -qE "^$stamp sent tcp .* -> 127\.0\.0\.1:$PORT_t Binding request" "$work/ct.log" || fail "client: sent tcp"
    grep -qE "^$stamp recv tls 127\.0\.0\.1:$tls_port -> .* Binding success" "$work/cs.log" || fail "client: recv tls"
    ! grep -q ' udp ' "$work/t.log" "$work/ct.log" "$work/cs.log" || fail "a stream message logged as udp"
    ;;
  pcap)
    # Captures that tshark reads as STUN: both sides of an exchange, the client's resends,
    # and TCP.
    if ! command -v tshark >/dev/null; then echo "skipped: tshark not found"; exit 0; fi
    stun_types() { tshark -r "$1" -Y stun -T fields -e stun.type 2>/dev/null | tr '\n' ' '; }
    start_server s --listen 127.0.0.1:0 --pcap "$work/s.pcap"
    run_client --pcap "$work/c.pcap" "127.0.0.1:$PORT_s"
    [ $RC -eq 0 ] || fail "exit $RC"
    [ "$(stun_types "$work/s.pcap")" = "0x0001 0x0101 " ] || fail "server capture: $(stun_types "$work/s.pcap")"
    [ "$(stun_types "$work/c.pcap")" = "0x0001 0x0101 " ] || fail "client capture: $(stun_types "$work/c.pcap")"
    tshark -r "$work/s.pcap" -T fields -e ip.src -e udp.srcport -e ip.dst -e udp.dstport 2>/dev/null | head -n1 \
      | grep -qP "^127\.0\.0\.1\t[0-9]+\t127\.0\.0\.1\t$PORT_s$" || fail "addresses and ports of the request"
    kill "$PID_s"; wait "$PID_s" 2>/dev/null
    run_client --pcap "$work/r.pcap" --rto 50 --max-retries 3 "127.0.0.1:$PORT_s"
    [ "$(stun_types "$work/r.pcap")" = "0x0001 0x0001 0x0001 " ] || fail "three transmissions: $(stun_types "$work/r.pcap")"
    # Checksums verified (status 1: good), so the capture's packets are well formed.
    checks=$(tshark -r "$work/r.pcap" -o udp.check_checksum:TRUE -o ip.check_checksum:TRUE \
               -T fields -e ip.checksum.status -e udp.checksum.status 2>/dev/null | tr '\t\n' '  ')
    [ "$checks" = "1 1 1 1 1 1 " ] || fail "IP and UDP checksums: $checks"
    python3 "$here/tcp_responder.py" >"$work/tcp.port" &
    pids+=($!)
    for _ in $(seq 1 100); do [ -s "$work/tcp.port" ] && break; sleep 0.05; done
    run_client --tcp --pcap "$work/t.pcap" "127.0.0.1:$(cat "$work/tcp.port")"
    [ $RC -eq 0 ] || fail "tcp: exit $RC"
    tshark -r "$work/t.pcap" -Y stun -T fields -e stun.type 2>/dev/null \
      | grep -q 0x0101 || fail "TCP capture: $(tshark -r "$work/t.pcap" 2>&1)"
    # Both ends of TCP and TLS exchanges: TCP segments (protocol 6) of one connection each,
    # a handshake and then sequence numbers that follow the bytes, which tshark reassembles
    # and decodes as STUN (TLS as the decrypted messages).
    make_certificate
    start_server x --listen 127.0.0.1:0 --tcp --tls-listen 127.0.0.1:0 --tls-cert "$work/cert.pem" \
      --tls-key "$work/key.pem" --pcap "$work/x.pcap"
    tls_port=$(grep -m1 '^#listening tls 127.0.0.1:' "$work/x.out" | sed 's/.*://')
    run_client --tcp --count 2 --interval 0 --pcap "$work/ct.pcap" "127.0.0.1:$PORT_x"
    [ $RC -eq 0 ] || fail "tcp to the server: exit $RC"
    run_client --tls "localhost:$tls_port" --ca-file "$work/ca.pem" --pcap "$work/cs.pcap"
    [ $RC -eq 0 ] || fail "tls to the server: exit $RC"
    for capture in x ct cs; do
      file="$work/$capture.pcap"
      [ -z "$(tshark -r "$file" -Y udp 2>/dev/null)" ] || fail "$capture: a stream exchange recorded as UDP"
      analysis=$(tshark -r "$file" -Y 'tcp.analysis.flags && !tcp.analysis.window_update' 2>/dev/null)
      [ -z "$analysis" ] || fail "$capture: tshark finds the TCP sequence wrong: $analysis"
      [ "$(tshark -r "$file" -Y 'tcp.flags.syn == 1 && tcp.flags.ack == 0' 2>/dev/null | wc -l)" -ge 1 ] ||
        fail "$capture: no handshake"
    done
    decoded() {
      tshark -r "$1" -d "tcp.port==$2,stun" -Y "stun && tcp.port==$2" -T fields -e ip.proto -e stun.type 2>/dev/null |
        tr '\t\n' ': '
    }
    [ "$(decoded "$work/ct.pcap" "$PORT_x")" = "6:0x0001 6:0x0101 6:0x0001 6:0x0101 " ] ||
      fail "client TCP capture: $(decoded "$work/ct.pcap" "$PORT_x")"
    [ "$(decoded "$work/cs.pcap" "$tls_port")" = "6:0x0001 6:0x0101 " ] || fail "client TLS capture: $(decoded "$work/cs.pcap" "$tls_port")"
    [ "$(decoded "$work/x.pcap" "$PORT_x" | grep -o '6:0x0101' | wc -l)" -eq 2 ] || fail "server capture, TCP"
    [ "$(decoded "$work/x.pcap" "$tls_port" | grep -o '6:0x0101' | wc -l)" -eq 1 ] || fail "server capture, TLS"
    ;;
  metrics)
    # Prometheus text at /metrics, valid for promtool, with counters that follow the traffic.
    printf 'alice:secret\n' >"$work/users.txt"
    start_server s --listen 127.0.0.1:0 --long-term --users "$work/users.txt" --metrics 127.0.0.1:0
    url=$(sed -n 's/^#metrics \(http:.*\)$/\1/p' "$work/s.out")
    [ -n "$url" ] || fail "no #metrics line"
    value() { awk -v k="$1" '$1 == k { print $2 }' "$work/m.txt"; }
    python3 "$here/scrape.py" "$url" >"$work/m.txt" || fail "scrape"
    [ "$(value 'qelstun_responses_total{class="success",code=""}')" = 0 ] || fail "success before any request"
    QELSTUN_PASSWORD=secret run_client --user alice --count 2 --interval 10 "127.0.0.1:$PORT_s"
    QELSTUN_PASSWORD=wrong run_client --user alice --rto 50 --max-retries 1 "127.0.0.1:$PORT_s"
    kill -HUP "$PID_s"
    for _ in $(seq 1 100); do grep -q '^#reload' "$work/s.out" && break; sleep 0.05; done
    python3 "$here/scrape.py" "$url" >"$work/m.txt" || fail "second scrape"
    # alice: a challenge (401), then two bindings; the wrong password: a challenge and a
    # refusal (401, an authentication failure); then one datagram that is not STUN.
    [ "$(value qelstun_requests_total)" = 5 ] || { cat "$work/m.txt"; fail "requests"; }
    [ "$(value 'qelstun_responses_total{class="success",code=""}')" = 2 ] || fail "success responses"
    [ "$(value 'qelstun_responses_total{class="error",code="401"}')" = 3 ] || fail "401 responses"
    [ "$(value qelstun_auth_failures_total)" = 1 ] || fail "auth failures"
    [ "$(value qelstun_nonces_live)" = 2 ] || fail "nonces live"
    [ "$(value 'qelstun_reloads_total{result="ok"}')" = 1 ] || fail "reloads"
    [ "$(value qelstun_users)" = 1 ] || fail "users"
    [ "$(value 'qelstun_build_info{version="4.5.0"}')" = 1 ] || fail "build info"
    # The transport's counts: five requests in, five answers out, and the loops that took them.
    [ "$(value 'qelstun_datagrams_total{direction="in"}')" = 5 ] || fail "datagrams in"
    [ "$(value 'qelstun_datagrams_total{direction="out"}')" = 5 ] || fail "datagrams out"
    bytes_in=$(value 'qelstun_bytes_total{direction="in"}')
    [ "${bytes_in:-0}" -ge 100 ] || fail "bytes in: $bytes_in"
    [ "$(value 'qelstun_bytes_total{direction="out"}')" -ge 100 ] || fail "bytes out"
    [ "$(value qelstun_worker_loops_total)" -ge 1 ] || fail "worker loops"
    # Eight bytes that are not STUN, and a datagram too long for the receive buffer.
    printf 'not stun' >/dev/udp/127.0.0.1/"$PORT_s"
    python3 -c 'import socket, sys; socket.socket(socket.AF_INET, socket.SOCK_DGRAM).sendto(b"x" * 9000, ("127.0.0.1", int(sys.argv[1])))' "$PORT_s"
    for _ in $(seq 1 50); do
      python3 "$here/scrape.py" "$url" >"$work/m.txt" || fail "third scrape"
      [ "$(value 'qelstun_dropped_total{reason="not_stun"}')" = 1 ] &&
        [ "$(value 'qelstun_dropped_total{reason="truncated"}')" = 1 ] && break
      sleep 0.1
    done
    [ "$(value 'qelstun_dropped_total{reason="not_stun"}')" = 1 ] || fail "not-STUN drops"
    [ "$(value 'qelstun_dropped_total{reason="truncated"}')" = 1 ] || fail "truncated drops"
    [ "$(value 'qelstun_datagrams_total{direction="in"}')" = 6 ] || fail "datagrams in after the drops"
    [ "$(value 'qelstun_bytes_total{direction="in"}')" = $((bytes_in + 8)) ] || fail "bytes in after the drops"
    [ "$(value 'qelstun_datagrams_total{direction="out"}')" = 5 ] || fail "nothing answered to the drops"
    if command -v promtool >/dev/null; then
      promtool check metrics <"$work/m.txt" || fail "promtool check metrics"
    else
      echo "promtool not found: the format check is skipped"
    fi
    timeout 10 "$server" --listen 127.0.0.1:0 --metrics nowhere >"$work/out" 2>&1; [ $? -eq 64 ] || fail "bad --metrics"
    # IPv4 only, as the help says; --check knows it too.
    timeout 10 "$server" --listen 127.0.0.1:0 --metrics '[::1]:0' --check >"$work/out" 2>&1; rc=$?
    [ $rc -eq 64 ] && grep -q 'IPv4 only' "$work/out" || fail "IPv6 --metrics: $rc"
    timeout 10 "$server" --help >"$work/out" 2>&1; grep -q -- '--metrics.*IPv4' "$work/out" || fail "--help: --metrics IPv4"
    ;;
  check)
    # --check runs the start's checks without binding and says in one line what would start.
    start_server busy --listen 127.0.0.1:0
    timeout 10 "$server" --listen "127.0.0.1:$PORT_busy" --tcp --check >"$work/out" 2>&1; rc=$?
    [ $rc -eq 0 ] || fail "--check on a taken port (nothing is bound): exit $rc"
    [ "$(wc -l <"$work/out")" -eq 1 ] || fail "not one line"
    expect_line "#check: valid; would listen on udp 127.0.0.1:$PORT_busy tcp 127.0.0.1:$PORT_busy; no credentials"
    timeout 10 "$server" --config "$here/../../apps/cli/qelstun-server.toml" --check >"$work/out" 2>&1 ||
      fail "the example configuration: exit $?"
    expect_line "#check: valid; would listen on udp 0.0.0.0:3478 udp [::]:3478; no credentials"
    printf 'alice:secret\n' >"$work/users.txt"
    timeout 10 "$server" --listen 127.0.0.1:0 --long-term --users "$work/users.txt" --metrics 127.0.0.1:0 --check \
      >"$work/out" 2>&1 || fail "long-term: exit $?"
    grep -q '; long-term credentials for 1 users in realm "Velotrix"; metrics at http://127.0.0.1:0/metrics$' "$work/out" ||
      fail "long-term line"
    # Settings a start would refuse are refused by --check, each with its reason.
    make_certificate
    while IFS='|' read -r args reason; do
      [ -n "$args" ] || continue
      # shellcheck disable=SC2086
      timeout 10 "$server" $args --check >"$work/out" 2>&1; rc=$?
      [ $rc -eq 64 ] || fail "--check $args: exit $rc"
      grep -qF -- "$reason" "$work/out" || fail "--check $args: no '$reason'"
      expect_no_line '^#check'
    done <<EOF
--listen 0.0.0.0:3478 --alt-address 127.0.0.2|not the any address
--long-term --users $work/missing.txt|$work/missing.txt
--tls-listen 127.0.0.1:0 --tls-cert $work/cert.pem --tls-key $work/ca.key|does not belong
--tls-listen 127.0.0.1:0 --tls-cert $work/missing.pem --tls-key $work/key.pem|--tls-cert
--long-term --users $work/users.txt --nonce-secret-file $work/missing.key|cannot read
--listen 127.0.0.1:0 --log-file /proc/nowhere/qelstun.log|cannot be written
--listen 127.0.0.1:0 --pcap /proc/nowhere/qelstun.pcap|cannot be written
EOF
    ;;
  install)
    # The install of a full build into a scratch prefix completes; the unit names the program
    # where that install put it, and systemd takes it; the installed programs run.
    # scripts/demo.sh builds only the target qelstun-tools and then suggests this install, so
    # every file of the build that the install copies must come from that target: a required
    # file it does not make stops the demo's install half-way, an OPTIONAL one of the tools
    # (a man page) goes missing without a word.
    cmake --build "$QEL_BUILD_DIR" --target qelstun-tools >"$work/out" 2>&1 || fail "build qelstun-tools: exit $?"
    if [ -f "$QEL_BUILD_DIR/build.ninja" ]; then
      build_dir=$(cd "$QEL_BUILD_DIR" && pwd)
      # Everything building qelstun-tools makes or reads, level by level down ninja's graph.
      seen=" " frontier=(qelstun-tools)
      while [ ${#frontier[@]} -gt 0 ]; do
        next=()
        while read -r node; do
          case $seen in *" $node "*) continue ;; esac
          seen+="$node " next+=("$node")
        done < <(ninja -C "$build_dir" -t query "${frontier[@]}" |
                   awk '/^[^ ]/ || /^  outputs:/ { inputs = 0; next } /^  input:/ { inputs = 1; next } inputs { print $NF }')
        frontier=("${next[@]}")
      done
      printf '%s\n' $seen >"$work/made"
      find "$build_dir" -name cmake_install.cmake -exec awk '
          /CMAKE_INSTALL_COMPONENT STREQUAL/ { tools = /"tools"/ }
          /file\(INSTALL/ && (tools || !/ OPTIONAL /)' {} + |
        grep -o "\"$build_dir/[^\"]*\"" | tr -d '"' | sort -u >"$work/copied"
      while read -r file; do
        relative=${file#"$build_dir"/}
        # Files written by the configure step or at install time are there whatever was built.
        ninja -C "$build_dir" -t query "$relative" >/dev/null 2>&1 || ninja -C "$build_dir" -t query "$file" \
          >/dev/null 2>&1 || continue
        grep -qxF -e "$relative" -e "$file" "$work/made" || fail "the install needs $relative, which qelstun-tools does not build"
      done <"$work/copied"
      grep -q 'qelstun-server$' "$work/copied" || fail "no program among the installed files: $(cat "$work/copied")"
    fi
    prefix="$work/opt/velotrix"
    cmake --install "$QEL_BUILD_DIR" --prefix "$prefix" >"$work/out" 2>&1 || fail "cmake --install: exit $?"
    unit="$prefix/lib/systemd/system/qelstun-server.service"
    for program in qelstun-server qelstun-client; do
      [ "$("$prefix/bin/$program" --version)" = "$("$QEL_BUILD_DIR/apps/cli/$program" --version)" ] ||
        fail "installed $program --version"
    done
    "$prefix/bin/qelstun-server" --check --config "$prefix/share/qelstun/qelstun-server.toml" >"$work/out" 2>&1 ||
      fail "installed qelstun-server --check of the installed example settings: exit $?"
    grep -q '^#check: valid; would listen on ' "$work/out" || fail "installed qelstun-server --check"
    grep -qxF "ExecStart=$work/opt/velotrix/bin/qelstun-server --config /etc/qelstun/qelstun-server.toml" "$unit" ||
      fail "ExecStart: $(grep ExecStart "$unit")"
    [ -f "$prefix/etc/logrotate.d/qelstun-server" ] || fail "no logrotate file under the prefix"
    if [ -n "${QEL_MAN_DIR:-}" ]; then
      [ -f "$prefix/share/man/man1/qelstun-server.1.gz" ] || fail "no man page"
    fi
    # A window this build made comes with its menu entry and its manual page.
    for window in server/qelSTUNServer client/qelSTUNClient; do
      [ -x "$QEL_BUILD_DIR/apps/$window" ] || continue
      name=${window#*/}
      [ -x "$prefix/bin/$name" ] && [ -f "$prefix/share/applications/$name.desktop" ] || fail "$name or its menu entry"
      if [ -n "${QEL_MAN_DIR:-}" ]; then
        zcat "$prefix/share/man/man1/$name.1.gz" | grep -q "^$name \\\\- STUN .* window: " || fail "no man page for $name"
      fi
    done
    if command -v systemd-analyze >/dev/null; then
      timeout 60 systemd-analyze verify --man=no "$unit" >"$work/out" 2>&1; rc=$?
      [ $rc -eq 0 ] && ! grep -q 'qelstun-server' "$work/out" || fail "systemd-analyze verify: exit $rc"
    fi
    if command -v logrotate >/dev/null; then
      timeout 30 logrotate --debug --state "$work/logrotate.state" "$work/opt/velotrix/etc/logrotate.d/qelstun-server" \
        >"$work/out" 2>&1 || fail "logrotate refuses the file"
      ! grep -qi 'error' "$work/out" || fail "logrotate: $(grep -i error "$work/out")"
    fi
    ;;
  rotation)
    # mv, then SIGHUP: the server writes to new files at the same paths (a capture with its
    # own header), and the moved files keep what came before.
    start_server s --listen 127.0.0.1:0 --log-file "$work/s.log" --pcap "$work/s.pcap"
    run_client "127.0.0.1:$PORT_s"
    [ $RC -eq 0 ] || fail "before: exit $RC"
    mv "$work/s.log" "$work/s.log.1"
    mv "$work/s.pcap" "$work/s.pcap.1"
    kill -HUP "$PID_s"
    for _ in $(seq 1 100); do [ -f "$work/s.log" ] && [ -f "$work/s.pcap" ] && break; sleep 0.05; done
    [ -f "$work/s.log" ] && [ -f "$work/s.pcap" ] || fail "not reopened after SIGHUP"
    run_client --count 2 --interval 0 "127.0.0.1:$PORT_s"
    [ $RC -eq 0 ] || fail "after: exit $RC"
    [ "$(grep -c 'Binding request' "$work/s.log.1")" -eq 1 ] || fail "the moved log gained entries"
    [ "$(grep -c 'Binding request' "$work/s.log")" -eq 2 ] || fail "the new log"
    if command -v tshark >/dev/null; then
      types() { tshark -r "$1" -Y stun -T fields -e stun.type 2>/dev/null | tr '\n' ' '; }
      [ "$(types "$work/s.pcap.1")" = "0x0001 0x0101 " ] || fail "the moved capture: $(types "$work/s.pcap.1")"
      [ "$(types "$work/s.pcap")" = "0x0001 0x0101 0x0001 0x0101 " ] || fail "the new capture: $(types "$work/s.pcap")"
    fi
    # A path that cannot be opened again: said once, and the old file keeps being written.
    mv "$work/s.log" "$work/s.log.2"
    mkdir "$work/s.log"
    kill -HUP "$PID_s"
    for _ in $(seq 1 100); do grep -q '^#exception: reload: cannot open' "$work/s.out" && break; sleep 0.05; done
    grep -q "^#exception: reload: cannot open $work/s.log: .*still writing to the file open before" "$work/s.out" ||
      fail "no report of the failed reopen"
    run_client "127.0.0.1:$PORT_s"
    [ "$(grep -c 'Binding request' "$work/s.log.2")" -eq 3 ] || fail "the open file was dropped"
    ;;
  record-failures)
    # A full disk: the first failed write of each file is reported, the rest counted; the
    # server keeps answering.
    start_server s --listen 127.0.0.1:0 --log-file /dev/full --pcap /dev/full --metrics 127.0.0.1:0
    url=$(sed -n 's/^#metrics \(http:.*\)$/\1/p' "$work/s.out")
    run_client --count 3 --interval 0 "127.0.0.1:$PORT_s"
    [ $RC -eq 0 ] || fail "exit $RC"
    [ "$(grep -c '^#exception: cannot write /dev/full: ' "$work/s.out")" -eq 2 ] ||
      { cat "$work/s.out"; fail "not one report per file"; }
    python3 "$here/scrape.py" "$url" >"$work/m.txt" || fail "scrape"
    [ "$(scrape_value "$work/m.txt" 'qelstun_record_write_failures_total{file="log"}')" = 6 ] || fail "log failures"
    [ "$(scrape_value "$work/m.txt" 'qelstun_record_write_failures_total{file="pcap"}')" = 6 ] || fail "pcap failures"
    ;;
  client-addresses)
    # Server arguments that would be guessed at are usage errors with the way to write them.
    while IFS='|' read -r args reason hint; do
      [ -n "$args" ] || continue
      # shellcheck disable=SC2086
      run_client $args
      [ $RC -eq 64 ] || fail "$args: exit $RC"
      grep -qF -- "$reason" "$work/out" || fail "$args: no '$reason'"
      [ -z "$hint" ] || grep -qF -- "hint: $hint" "$work/out" || fail "$args: no hint '$hint'"
      [ "$(wc -c <"$work/out")" -lt 400 ] || fail "$args: a message of $(wc -c <"$work/out") bytes"
    done <<EOF
::1:52078|an IPv6 address without brackets: ::1:52078|write it [ADDR]:PORT
--tls ::1|an IPv6 address without brackets|write it [ADDR]:PORT
127.0.0.1:|no port after the colon|give HOST:PORT, or HOST alone for port 3478
[::1]:|no port after the colon|give HOST:PORT
--tls localhost:5349 --ca-file $work/missing.pem|--ca-file $work/missing.pem: cannot read it|give a PEM file
--count 0 127.0.0.1:1|--count|
EOF
    grep -q 'at least 1, not 0' "$work/out" || fail "--count 0 says what it wants"
    timeout 10 "$server" --listen 127.0.0.1 >"$work/out" 2>&1; rc=$?
    [ $rc -eq 64 ] && grep -qF 'hint: give the port too, for example 127.0.0.1:3478' "$work/out" ||
      fail "--listen without a port: $rc"
    ! grep -q IPv6 "$work/out" || fail "--listen without a port: a hint about IPv6"
    ;;
  metrics-slow-client)
    # A client that sends its request a byte a second holds one of the HTTP threads until the
    # request timeout cuts it; scrapes meanwhile are answered at once, also hundreds at once.
    start_server s --listen 127.0.0.1:0 --metrics 127.0.0.1:0
    url=$(sed -n 's/^#metrics \(http:.*\)$/\1/p' "$work/s.out")
    timeout 60 python3 "$here/slow_scrape.py" "$url" 1 300 2 >"$work/out" 2>&1 || fail "slow_scrape.py"
    expect_line "failed 0"
    cut=$(sed -n 's/^cut //p' "$work/out")
    [ "$cut" != never ] && awk -v c="$cut" 'BEGIN { exit !(c >= 2.5 && c <= 5) }' || fail "slow client cut at $cut s"
    # As many slow clients as threads: a scrape waits at most for the request timeout.
    timeout 60 python3 "$here/slow_scrape.py" "$url" 6 50 5 >"$work/out" 2>&1 || fail "slow_scrape.py, 6"
    expect_line "failed 0"
    kill -0 "$PID_s" || fail "the server ended"
    ;;
  *)
    fail "unknown case"
    ;;
esac
echo "PASS [$case]"
