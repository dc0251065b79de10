#!/usr/bin/env bash
# The library as its users get it:
#  - installs a static build (the one given) and a shared build (made here, in build-shared)
#    into scratch prefixes; builds examples/ against each as an outside project with CMake's
#    find_package, and the codec example with pkg-config; runs them, and the installed
#    qelstun-server, on loopback and checks what they print;
#  - adds the project with add_subdirectory to a scratch host project that compiles with
#    -Wall -Wextra and has no GoogleTest, Google Benchmark, Qt or CLI11: only the libraries
#    are built, with none of this project's warnings or -Werror on the host's code;
#  - compiles every installed header on its own, and checks that the README's excerpts are
#    taken from examples/ (its complete programs are built with examples/ against each
#    installed package and run by tests/examples/examples_test.sh).
#
#   scripts/check_install.sh STATIC_BUILD_DIR        (scripts/test.sh passes its plain build)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
static_build=$(cd "${1:?usage: check_install.sh STATIC_BUILD_DIR}" && pwd)
shared_build=$root/build-shared
scratch=$root/build-install-check
jobs=$(nproc 2>/dev/null || echo 2)
version=$(sed -n 's/^project(Velotrix_STUN VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")

rm -rf "$scratch"
mkdir -p "$scratch"
server_pid=
cleanup() { [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null; true; }
trap cleanup EXIT

started=$SECONDS
step() { printf -- '-- %s (%d s)\n' "$*" $((SECONDS - started)); }
fail() { echo "FAIL: $*" >&2; exit 1; }

# check_layout PREFIX: headers only under include/velotrix/<library folder>, package files present.
check_layout() {
  local prefix=$1
  [ "$(ls "$prefix/include")" = velotrix ] || fail "$prefix/include holds more than velotrix/"
  [ "$(ls "$prefix/include/velotrix" | tr '\n' ' ')" = "net platform runtime stun tcp udp " ] ||
    fail "include/velotrix/ holds $(ls "$prefix/include/velotrix" | tr '\n' ' ')"
  [ -f "$prefix/include/velotrix/stun/qelP2P.h" ] || fail "no include/velotrix/stun/qelP2P.h"
  [ -z "$(find "$prefix/include" -type f ! -name '*.h')" ] || fail "non-header files under include/"
  find "$prefix" -name VelotrixSTUNConfig.cmake | grep . >/dev/null || fail "no CMake package"
  find "$prefix" -name VelotrixSTUNConfigVersion.cmake | grep . >/dev/null || fail "no CMake version file"
  find "$prefix" -name velotrix-stun.pc | grep . >/dev/null || fail "no pkg-config file"
  [ -x "$prefix/bin/qelstun-server" ] && [ -x "$prefix/bin/qelstun-client" ] || fail "programs not installed"
  [ "$("$prefix/bin/qelstun-server" --version)" = "$version" ] || fail "installed qelstun-server --version"
  [ "$("$prefix/bin/qelstun-client" --version)" = "$version" ] || fail "installed qelstun-client --version"
}

# consume PREFIX NAME [--static]: the examples against the installed package, built by CMake
# (warnings as errors) and, for the codec example, by hand with pkg-config; then run.
consume() {
  local prefix=$1 name=$2 static=${3:-}
  local out=$scratch/examples-$name
  cmake -S "$root/examples" -B "$out" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
    -DCMAKE_CXX_FLAGS="-Wall -Wextra -Werror" >/dev/null
  cmake --build "$out" -j "$jobs" >/dev/null

  local pcdir rpath=()
  pcdir=$(dirname "$(find "$prefix" -name velotrix-stun.pc)")
  [ "$(PKG_CONFIG_PATH=$pcdir pkg-config --modversion velotrix-stun)" = "$version" ] || fail "pkg-config version"
  [ -z "$static" ] && rpath=("-Wl,-rpath,$(PKG_CONFIG_PATH=$pcdir pkg-config --variable=libdir velotrix-stun)")
  # shellcheck disable=SC2046
  c++ -std=c++20 -Wall -Wextra -Werror "$root/examples/codec.cpp" -o "$out/pkg-config-codec" \
    $(PKG_CONFIG_PATH=$pcdir pkg-config --cflags --libs $static velotrix-stun) "${rpath[@]}"
  diff <("$out/example_codec") <("$out/pkg-config-codec") >/dev/null || fail "pkg-config build of the codec example"

  bash "$root/tests/examples/examples_test.sh" "$out"

  # The installed server, run from the install tree, answers the client example.
  "$prefix/bin/qelstun-server" --listen 127.0.0.1:0 >"$out/server.out" 2>&1 &
  server_pid=$!
  for _ in $(seq 1 250); do grep -q '^#listening' "$out/server.out" && break; sleep 0.02; done
  local port
  port=$(sed -n 's/^#listening 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$out/server.out")
  [ -n "$port" ] || fail "installed qelstun-server did not listen: $(cat "$out/server.out")"
  "$out/example_reflexive_address" 127.0.0.1 "$port" | grep -xE '127\.0\.0\.1:[0-9]+' >/dev/null ||
    fail "client example against the installed qelstun-server"
  kill -TERM "$server_pid"
  wait "$server_pid" || fail "installed qelstun-server after SIGTERM"
  server_pid=
}

step "static: install $static_build"
cmake --install "$static_build" --prefix "$scratch/static" >/dev/null
check_layout "$scratch/static"
find "$scratch/static" -name 'libvelotrix_stun.a' | grep . >/dev/null || fail "no libvelotrix_stun.a"
[ -z "$(find "$scratch/static" -name '*.so*')" ] || fail "shared libraries in a static install"
step "static: examples with find_package and pkg-config"
consume "$scratch/static" static --static

step "shared: build"
cmake -S "$root" -B "$shared_build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=ON -DQEL_WERROR=ON \
  -DQEL_BUILD_TESTS=OFF -DQEL_BUILD_BENCH=OFF -DQEL_BUILD_GUI=OFF -DQEL_BUILD_EXAMPLES=OFF >/dev/null
cmake --build "$shared_build" -j "$jobs" >/dev/null
step "shared: install"
cmake --install "$shared_build" --prefix "$scratch/shared" >/dev/null
check_layout "$scratch/shared"
for lib in stun udp tcp runtime net platform; do
  file=$scratch/shared/lib/libvelotrix_$lib.so
  [ -L "$file" ] || fail "no $file link"
  readelf -d "$file" | grep "SONAME.*\[libvelotrix_$lib\.so\.${version%%.*}\]" >/dev/null || fail "SONAME of $file"
done
readelf -d "$scratch/shared/bin/qelstun-server" | grep -F '[$ORIGIN/../lib]' >/dev/null || fail "RUNPATH of qelstun-server"
ldd "$scratch/shared/bin/qelstun-server" | grep -F "libvelotrix_stun.so.4 => $scratch/shared/bin/../lib/" >/dev/null ||
  fail "installed qelstun-server does not load the installed libraries"
step "shared: examples with find_package and pkg-config"
consume "$scratch/shared" shared

step "headers: each installed header compiles on its own"
(cd "$scratch/static/include" && find velotrix -name '*.h' | sort) |
  xargs -P "$jobs" -I{} sh -c 'printf "#include <%s>\n" "$1" |
    c++ -std=c++20 -Wall -Wextra -Wpedantic -Werror -fsyntax-only -I"$2" -x c++ - || { echo "  in $1"; exit 255; }' \
    _ {} "$scratch/static/include"

step "subproject: a host project with add_subdirectory, no test or GUI libraries"
host=$scratch/host
mkdir -p "$host"
cat >"$host/CMakeLists.txt" <<EOF
cmake_minimum_required(VERSION 3.25)
project(host LANGUAGES CXX)
add_compile_options(-Wall -Wextra)
add_subdirectory("$root" velotrix)
add_executable(host main.cpp)
target_link_libraries(host PRIVATE Velotrix::stun)
EOF
cat >"$host/main.cpp" <<'EOF'
#include <velotrix/stun/qelSTUN_Classes.h>
#include <iostream>
int main() {
  qel::TqelSTUN_Message m;
  m.Header().SetMessageType_Class(qel::stmcRequest);
  m.Header().SetMessageType_Method(qel::stmmBinding);
  m.Header().SetMagicCookie(qel::kStunMagicCookie);
  m.SetFingerprint(qel::stfsFingerprintValid);
  std::cout << "host: " << m.Write().size() << " bytes\n";
}
EOF
cmake -S "$host" -B "$host/build" -G Ninja -DCMAKE_EXPORT_COMPILE_COMMANDS=ON \
  -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON \
  -DCMAKE_DISABLE_FIND_PACKAGE_Qt6=ON -DCMAKE_DISABLE_FIND_PACKAGE_CLI11=ON --no-warn-unused-cli >/dev/null
cmake --build "$host/build" -j "$jobs" >/dev/null
[ "$("$host/build/host")" = "host: 28 bytes" ] || fail "host program"
built=$(cd "$host/build/velotrix" && find . -type f \( -name '*.a' -o -name '*.so*' -o -perm -u+x \) | sort | tr '\n' ' ')
[ "$built" = "./net/libvelotrix_net.a ./platform/libvelotrix_platform.a ./runtime/libvelotrix_runtime.a ./stun/libvelotrix_stun.a ./tcp/libvelotrix_tcp.a ./udp/libvelotrix_udp.a " ] ||
  fail "the subproject built more than its libraries: $built"
! grep -q -- '-Werror' "$host/build/compile_commands.json" || fail "-Werror in a subproject build"
grep '"command"' "$host/build/compile_commands.json" | grep -F "/main.cpp" | grep -- '-Wpedantic' >/dev/null &&
  fail "the project's warnings reached the host's own target"
[ -z "$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$host/build/CMakeCache.txt")" ] || fail "the subproject set the host's build type"

step "README: its excerpts of C++ and CMake are taken from examples/"
python3 - "$root" <<'EOF'
import pathlib, re, sys
root = pathlib.Path(sys.argv[1])
examples = root / "examples"
sources = [p.read_text() for p in sorted(examples.glob("*.cpp")) + [examples / "CMakeLists.txt"]]
bad = 0
for block in re.findall(r"```(?:cpp|cmake)\n(.*?)```", (root / "README.md").read_text(), re.S):
    # A complete program is built and run on its own (examples/CMakeLists.txt, examples_test.sh).
    if re.search(r"^int main\(", block, re.M):
        continue
    # A block is one excerpt of one example, or several joined by "// ..." lines.
    parts = [p for p in re.split(r"^\s*// \.\.\.\n", block, flags=re.M) if p.strip()]
    if not any(all(p in text for p in parts) for text in sources):
        bad += 1
        print("README block not found in examples/*.cpp:\n" + block, file=sys.stderr)
sys.exit(1 if bad else 0)
EOF

step "done"
