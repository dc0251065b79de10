#!/usr/bin/env bash
# The windows' command line needs no display: --help and --version answer and exit 0.
#   window_command_line.sh <qelSTUNClient> <qelSTUNServer>
set -euo pipefail
unset DISPLAY WAYLAND_DISPLAY QT_QPA_PLATFORM
fail() { echo "FAIL: $*" >&2; exit 1; }
for program in "$@"; do
  name=$(basename "$program")
  out=$("$program" --version) || fail "$name --version exited $?"
  [[ $out =~ ^$name\ [0-9]+\.[0-9]+\.[0-9]+$ ]] || fail "$name --version printed: $out"
  out=$("$program" --help) || fail "$name --help exited $?"
  [[ $out == "Usage: $name "* ]] || fail "$name --help printed: $out"
  for option in --set-demo-password --help --version; do
    grep -q -- "$option" <<<"$out" || fail "$name --help does not mention $option"
  done
done
echo "ok"
