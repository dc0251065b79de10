#!/usr/bin/env bash
# Long fuzzing runs, their corpora, and the coverage they reach.
#
#   scripts/fuzz.sh [run] [TARGET...]     fuzz each target (all by default) for FUZZ_SECONDS, one
#                                         after another, niced; corpora are kept between runs
#   scripts/fuzz.sh merge [TARGET...]     add what the kept corpora cover beyond the seeds to the
#                                         seed corpora in the tree (fuzz/corpus/<name>), minimised
#   scripts/fuzz.sh coverage [TARGET...]  line coverage of the library folders from the seeds and
#                                         the kept corpora (a clang coverage build, llvm-cov)
#
# TARGET is a fuzz target's name with or without its fuzz_ prefix (stun_stream, fuzz_tcp_client).
# Environment:
#   FUZZ_SECONDS   seconds per target (default 3600)
#   FUZZ_CORPUS    where corpora are kept between runs, one folder per target
#                  (default ${XDG_CACHE_HOME:-~/.cache}/velotrix-fuzz); a run starts from the
#                  seeds and what earlier runs kept, and keeps what it finds
#   FUZZ_NICE      nice level of the runs (default 19: the machine stays usable)
#   FUZZ_JOBS      build jobs (default: the number of cores)
# Findings (crash-*, leak-*, timeout-*, oom-*) are written to build-fuzz/findings/<target>/; a run
# that finds one stops and this script ends non-zero after the remaining targets ran.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
seconds=${FUZZ_SECONDS:-3600}
kept=${FUZZ_CORPUS:-${XDG_CACHE_HOME:-$HOME/.cache}/velotrix-fuzz}
level=${FUZZ_NICE:-19}
jobs=${FUZZ_JOBS:-$(nproc 2>/dev/null || echo 2)}
build=$root/build-fuzz
coverage_build=$root/build-fuzz-coverage
# The library's own folders: what the coverage report is about.
library_folders=(platform net runtime udp tcp stun)

command=run
case "${1:-}" in
  run | merge | coverage) command=$1; shift ;;
  -h | --help) sed -n '2,22p' "$0"; exit 0 ;;
esac

# configure_and_build <dir> <extra cmake options...>
configure_and_build() {
  local dir=$1
  shift
  CXX=clang++ CC=clang cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQEL_BUILD_FUZZ=ON \
    -DQEL_BUILD_TESTS=OFF -DQEL_BUILD_BENCH=OFF -DQEL_WERROR=ON "$@" >/dev/null
  nice -n "$level" cmake --build "$dir" -j "$jobs"
}

# The targets asked for (all that were built by default), as program paths under $1.
targets() {
  local dir=$1
  shift
  if [ $# -eq 0 ]; then
    for t in "$dir"/fuzz/fuzz_*; do [ -x "$t" ] && echo "$t"; done
    return 0
  fi
  for name in "$@"; do
    local t="$dir/fuzz/fuzz_${name#fuzz_}"
    [ -x "$t" ] || { echo "no fuzz target $name in $dir/fuzz" >&2; exit 2; }
    echo "$t"
  done
}

run() {
  configure_and_build "$build"
  local failed=0
  mkdir -p "$kept"
  for target in $(targets "$build" "$@"); do
    local name
    name=$(basename "$target")
    name=${name#fuzz_}
    local corpus="$kept/$name" findings="$build/findings/$name"
    mkdir -p "$corpus" "$findings"
    printf '\n=== fuzz_%s: %s s, corpus %s ===\n' "$name" "$seconds" "$corpus"
    local log="$findings/last-run.log"
    # New inputs go to the kept corpus; the seeds are read, never written.
    if ! nice -n "$level" "$target" "$corpus" "$root/fuzz/corpus/$name" -max_total_time="$seconds" -max_len=65536 \
        -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$findings/" >"$log" 2>&1; then
      failed=1
      echo "FINDING: see $log and $findings/"
    fi
    grep -E '^stat::(number_of_executed_units|average_exec_per_sec|new_units_added|peak_rss_mb)' "$log" || tail -n 20 "$log"
    echo "corpus: $(find "$corpus" -type f | wc -l) inputs, $(du -sh "$corpus" | cut -f1)"
  done
  return $failed
}

merge() {
  configure_and_build "$build"
  for target in $(targets "$build" "$@"); do
    local name
    name=$(basename "$target")
    name=${name#fuzz_}
    [ -d "$kept/$name" ] || { echo "fuzz_$name: nothing kept in $kept/$name"; continue; }
    local before
    before=$(find "$root/fuzz/corpus/$name" -type f 2>/dev/null | wc -l)
    mkdir -p "$root/fuzz/corpus/$name"
    # Adds to the seeds only the inputs that reach something the seeds do not: a small set of
    # them that covers as much as all (every seed stays; CI's short runs read them all first).
    nice -n "$level" "$target" -set_cover_merge=1 "$root/fuzz/corpus/$name" "$kept/$name" -max_len=65536 -timeout=10 \
      -rss_limit_mb=2048 >"$build/merge-$name.log" 2>&1 || { echo "fuzz_$name: merge failed, see $build/merge-$name.log"; exit 1; }
    echo "fuzz_$name: seeds $before -> $(find "$root/fuzz/corpus/$name" -type f | wc -l)"
  done
}

coverage() {
  configure_and_build "$coverage_build" -DCMAKE_CXX_FLAGS="-fprofile-instr-generate -fcoverage-mapping" \
    -DCMAKE_EXE_LINKER_FLAGS="-fprofile-instr-generate"
  local profiles="$coverage_build/profiles"
  rm -rf "$profiles"
  mkdir -p "$profiles"
  local objects=()
  for target in $(targets "$coverage_build" "$@"); do
    local name
    name=$(basename "$target")
    name=${name#fuzz_}
    local dirs=("$root/fuzz/corpus/$name")
    [ -d "$kept/$name" ] && dirs+=("$kept/$name")
    echo "-- fuzz_$name: replaying $(find "${dirs[@]}" -type f | wc -l) inputs"
    # -runs=0: every input of the folders once, nothing new.
    LLVM_PROFILE_FILE="$profiles/$name-%p.profraw" nice -n "$level" "$target" "${dirs[@]}" -runs=0 -max_len=65536 \
      -timeout=30 -rss_limit_mb=4096 >"$profiles/$name.log" 2>&1 || echo "fuzz_$name: the replay failed, see $profiles/$name.log"
    objects+=(-object "$target")
  done
  llvm-profdata merge -sparse "$profiles"/*.profraw -o "$profiles/all.profdata"
  # Only the library folders: the paths recorded may be relative to the build folder (a
  # compiler cache with a base folder makes them so), so the rest is left out by name.
  local folders
  folders=$(IFS='|'; echo "${library_folders[*]}")
  local only=(-ignore-filename-regex="(^|/)(fuzz|tests|apps|include|usr)/|^/usr/")
  # The first object is positional, the others -object.
  llvm-cov report "${objects[1]}" "${objects[@]:2}" -instr-profile="$profiles/all.profdata" "${only[@]}" |
    grep -E "^(\.\./|$root/)?($folders)/|^Filename|^TOTAL|^-" | sed "s|$root/||" | tee "$coverage_build/coverage.txt"
  llvm-cov show "${objects[1]}" "${objects[@]:2}" -instr-profile="$profiles/all.profdata" -format=html \
    -output-dir="$coverage_build/coverage-html" "${only[@]}" >/dev/null
  echo "report: $coverage_build/coverage.txt, lines: $coverage_build/coverage-html/index.html"
}

"$command" "$@"
