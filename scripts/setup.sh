#!/usr/bin/env bash
# Installs, from Debian's packages, whatever the build, the tests, the benchmarks and the
# fuzzers need and is missing. Safe to run again: it installs nothing that is present.
#   scripts/setup.sh [PACKAGE...]     also the packages named (scripts/package.sh: lintian)
set -euo pipefail

packages=(
  cmake ninja-build g++ clang libclang-rt-dev
  libssl-dev openssl zlib1g-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libcli11-dev libtomlplusplus-dev nlohmann-json3-dev libsystemd-dev help2man libpcap-dev tshark prometheus-cpp-dev prometheus logrotate
  qt6-base-dev qt6-qpa-plugins fonts-dejavu-core
  python3 iproute2 pkg-config nftables
  python3-aioice stun-client  # peers of the interop tests (aioice's STUN codec, the classic client)
  "$@"
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "setup: all build dependencies are installed"
  exit 0
fi

echo "setup: installing ${missing[*]}"
if [ "$(id -u)" -ne 0 ]; then
  if command -v sudo >/dev/null 2>&1 && sudo -n true 2>/dev/null; then
    SUDO=sudo
  else
    echo "setup: not root; run this, then try again:" >&2
    echo "  sudo apt-get update && sudo apt-get install -y ${missing[*]}" >&2
    exit 1
  fi
else
  SUDO=
fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
