#!/usr/bin/env bash
# Behaviour discovery behind real Linux NAT: a client, a router and a server, each in a
# network namespace of its own, joined by veth pairs; the router translates with nftables.
# Our client's verdict must match what each router setup does, and so must the verdict of
# Debian's classic client (`stun`, package stun-client) when it is installed: it runs the
# RFC 3489 tests against the same server, which must give it CHANGED-ADDRESS.
#   nat_behavior_netns.sh SERVER CLIENT [--interop]
# Needs root (network namespaces, nftables); skipped (exit 77) otherwise. --interop also
# runs the other discovery tools that are installed against the same server and prints
# what they say (not checked).
#
#   client ns            router ns                      server ns
#   192.0.2.2 --veth-- 192.0.2.1 | 198.51.100.1 --veth-- 198.51.100.2 (primary)
#                                                         198.51.100.3 (alternate)
set -uo pipefail
server=$1 client=$2 interop=${3:-}
skip() { echo "SKIP: $*"; exit 77; }
[ "$(id -u)" -eq 0 ] || skip "needs root for network namespaces and nftables"
command -v ip >/dev/null || skip "no ip (iproute2)"
command -v nft >/dev/null || skip "no nft (nftables; scripts/setup.sh installs it)"

tag=qelnat$$
C=$tag-c R=$tag-r S=$tag-s
work=$(mktemp -d)
server_pid=
cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null; wait "$server_pid" 2>/dev/null; fi
  for ns in $C $R $S; do ip netns del "$ns" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

ip netns add $C 2>/dev/null || skip "cannot make network namespaces here"
ip netns add $R && ip netns add $S || { echo "FAIL: namespaces"; exit 1; }
nsx() { local ns=$1; shift; ip netns exec "$ns" "$@"; }
set -e
ip link add c0 netns $C type veth peer name r0 netns $R
ip link add r1 netns $R type veth peer name s0 netns $S
for ns in $C $R $S; do nsx $ns ip link set lo up; done
nsx $C ip addr add 192.0.2.2/24 dev c0
nsx $C ip link set c0 up
nsx $C ip route add default via 192.0.2.1
nsx $R ip addr add 192.0.2.1/24 dev r0
nsx $R ip addr add 198.51.100.1/24 dev r1
nsx $R ip link set r0 up
nsx $R ip link set r1 up
nsx $R sysctl -qw net.ipv4.ip_forward=1
nsx $S ip addr add 198.51.100.2/24 dev s0
nsx $S ip addr add 198.51.100.3/24 dev s0
nsx $S ip link set s0 up
nsx $S ip route add default via 198.51.100.1
set +e

ip netns exec $S "$server" --listen 198.51.100.2:3478 --alt-address 198.51.100.3 >"$work/server.out" 2>&1 &
server_pid=$!
for _ in $(seq 1 250); do
  [ "$(grep -c '^#listening' "$work/server.out")" -eq 4 ] && break
  grep -q '^#exception' "$work/server.out" && break
  sleep 0.02
done
[ "$(grep -c '^#listening' "$work/server.out")" -eq 4 ] || { echo "FAIL: server did not start"; cat "$work/server.out"; exit 1; }

failed=0
# router_nat RULES...: replaces the router's NAT table with the rules given (none: routing only).
router_nat() {
  nsx $R nft flush ruleset
  [ $# -eq 0 ] && return 0
  printf '%s\n' "table ip nat {" "$@" "}" | nsx $R nft -f - || { echo "FAIL: nft rules"; exit 1; }
}
# check NAME MAPPING FILTERING NAT CLASSIC: runs our client and compares its lines; then the
# classic client, whose verdict must be CLASSIC.
check() {
  local name=$1 mapping=$2 filtering=$3 nat=$4 classic=$5
  nsx $R conntrack -F >/dev/null 2>&1  # stale entries of the case before (when conntrack is installed)
  timeout 60 ip netns exec $C "$client" --nat-behavior 198.51.100.2:3478 --rto 100 --max-retries 3 >"$work/out" 2>&1
  local rc=$?
  local got
  got="$(grep -E '^#(mapping|filtering|nat):' "$work/out" | tr '\n' ' ')"
  local want="#mapping: $mapping #filtering: $filtering #nat: $nat "
  if [ $rc -eq 0 ] && [ "$got" = "$want" ]; then
    echo "PASS [$name]: $got"; sed "s/^/  | /" "$work/out"
  else
    echo "FAIL [$name]: exit $rc, want '$want'"
    sed 's/^/  | /' "$work/out"
    failed=1
  fi
  if command -v stun >/dev/null; then
    nsx $R conntrack -F >/dev/null 2>&1
    # Its exit status is its verdict's code; the verdict is the line "Primary: ...".
    timeout 60 ip netns exec $C stun 198.51.100.2:3478 >"$work/classic" 2>&1
    # The type alone: what follows it (ports kept or not, hairpin) is not ours to judge.
    got="$(grep -m1 '^Primary: ' "$work/classic" | sed 's/^Primary: //; s/[[:space:]]*$//' |
           sed -E 's/, (preserves ports|random port|will hairpin|no hairpin)//g')"
    if [ "$got" = "$classic" ]; then
      echo "PASS [$name, classic client]: $got"
    else
      echo "FAIL [$name, classic client]: '$got', want '$classic'"
      sed 's/^/  | /' "$work/classic"
      failed=1
    fi
  fi
  [ "$interop" = "--interop" ] && run_interop "$name"
  return 0
}
run_interop() {
  if command -v turnutils_natdiscovery >/dev/null; then
    echo "  turnutils_natdiscovery [$1]:"
    timeout 60 ip netns exec $C turnutils_natdiscovery -m -f 198.51.100.2 2>&1 | grep -iE 'mapping|filtering|nat' | sed 's/^/    /'
  fi
  if [ -n "${PION_NAT_BEHAVIOUR:-}" ] && [ -x "$PION_NAT_BEHAVIOUR" ]; then
    echo "  pion stun-nat-behaviour [$1]:"
    timeout 60 ip netns exec $C "$PION_NAT_BEHAVIOUR" -server 198.51.100.2:3478 2>&1 | grep -iE 'mapping|filtering|nat' | sed 's/^/    /'
  fi
}

router_nat
check none endpoint-independent endpoint-independent none "Open"

router_nat "chain post { type nat hook postrouting priority srcnat; oifname \"r1\" masquerade; }"
check masquerade endpoint-independent address-and-port-dependent present \
      "Independent Mapping, Port Dependent Filter"

router_nat "chain post { type nat hook postrouting priority srcnat; oifname \"r1\" masquerade fully-random; }"
check masquerade-fully-random address-and-port-dependent address-and-port-dependent present \
      "Dependent Mapping"

# A static mapping: the client's ports are kept on the way out, and whatever arrives at the
# router's outside address on a high port goes to the client's same port, from anyone.
router_nat "chain post { type nat hook postrouting priority srcnat; oifname \"r1\" snat to 198.51.100.1; }" \
           "chain pre { type nat hook prerouting priority dstnat; iifname \"r1\" udp dport 1024-65535 dnat to 192.0.2.2; }"
check static-mapping endpoint-independent endpoint-independent present \
      "Independent Mapping, Independent Filter"

exit $failed
