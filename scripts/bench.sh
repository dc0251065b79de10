#!/usr/bin/env bash
# Builds everything in Release and runs the benchmarks: codec, event delivery, the UDP server,
# the STUN server against a plain reflector and the STUN client against the bare load
# generator (loopback only; bounded in time).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
cmake -S "$root" -B "$root/build-release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQEL_BUILD_TESTS=OFF >/dev/null
cmake --build "$root/build-release" -j "$(nproc 2>/dev/null || echo 2)"
"$root/build-release/bench/bench_codec" --benchmark_min_time="${BENCH_MIN_TIME:-0.2}"
"$root/build-release/bench/bench_runtime"
"$root/build-release/bench/bench_udp" 2 4 8 3
"$root/build-release/bench/bench_stun" 2 4 8 3
"$root/build-release/bench/bench_client" 2 64 3
