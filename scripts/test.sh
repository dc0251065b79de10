#!/usr/bin/env bash
# Builds and runs everything that proves the product: the test suite with warnings as
# errors, the library installed and used as its users use it (scripts/check_install.sh),
# the same suite under AddressSanitizer+UndefinedBehaviorSanitizer and under
# ThreadSanitizer (a shared-library build), then a short bounded run of every fuzz target.
#
#   scripts/test.sh              all of it
#   FUZZ_SECONDS=60 scripts/test.sh    longer fuzz runs (default 30 s per target)
#   QEL_SKIP_SANITIZERS=1 scripts/test.sh   the plain suite and fuzzing only
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
jobs=$(nproc 2>/dev/null || echo 2)
fuzz_seconds=${FUZZ_SECONDS:-30}

"$root/scripts/setup.sh"

step() { printf '\n=== %s ===\n' "$*"; }

# suite <build dir> <cmake options...>: configure, build, run CTest.
suite() {
  local dir=$1
  shift
  cmake -S "$root" -B "$dir" -G Ninja -DQEL_WERROR=ON -DQEL_BUILD_BENCH=OFF "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 300
}

step "build and test (warnings are errors)"
cmake -S "$root" -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQEL_WERROR=ON >/dev/null
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs" --timeout 300

step "the library installed and used: static and shared, find_package, pkg-config, subproject"
"$root/scripts/check_install.sh" build

if [ -z "${QEL_SKIP_SANITIZERS:-}" ]; then
  step "AddressSanitizer + UndefinedBehaviorSanitizer"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    suite build-asan -DCMAKE_BUILD_TYPE=Debug -DQEL_SANITIZE_ADDRESS=ON

  # Shared libraries here, so the suite also proves that the per-process and per-thread
  # state (main-thread queue, small-object pools) is one across the libraries.
  step "ThreadSanitizer (shared libraries)"
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
    suite build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQEL_SANITIZE_THREAD=ON -DBUILD_SHARED_LIBS=ON
fi

step "fuzzing (${fuzz_seconds} s per target)"
CXX=clang++ cmake -S "$root" -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQEL_BUILD_FUZZ=ON -DQEL_BUILD_TESTS=OFF -DQEL_BUILD_BENCH=OFF -DQEL_WERROR=ON >/dev/null
cmake --build build-fuzz -j "$jobs"
for target in build-fuzz/fuzz/fuzz_*; do
  [ -x "$target" ] || continue
  name=$(basename "$target")
  seeds="$root/fuzz/corpus/${name#fuzz_}"
  work=$(mktemp -d)
  cp "$seeds"/* "$work"/ 2>/dev/null || true
  echo "-- $name"
  # -max_total_time bounds the run; a crash, leak or sanitizer report exits non-zero.
  "$target" "$work" -max_total_time="$fuzz_seconds" -max_len=65536 -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$root/build-fuzz/" 2>&1 | tail -n 12
  rm -rf "$work"
done

step "done"
echo "all suites passed, fuzzing found nothing"
