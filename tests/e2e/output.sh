#!/usr/bin/env bash
# The built program's standard output under strain, against a broker that is also the reader of
# that output (output_peer.py):
#   long   a 256 KiB message just before the five-second window ends, with the reader pausing
#          for 2 s across the end: the message line comes out whole, "Disconnected" after it
#   flood  20,000 QoS 1 messages to a non-blocking standard output read slowly: every line is
#          there and whole, and every PUBACK leaves once its line is written
# Each case runs in its own network namespace, so the fixed 127.0.0.1:1883 is ours alone.
# Usage: output.sh BINARY [CASE...]
set -uo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
self=$here/$(basename "${BASH_SOURCE[0]}")
# shellcheck source=lib.sh
source "$here/lib.sh"

load_program_texts
all_cases=(long flood)

# ---------------------------------------------------------------------------------------------
# Inside one case's namespace (the runner and the output check are lib.sh's). The peer runs the
# program itself, so that it holds the other end of its standard output; it leaves the files
# run_program would (stdout, stderr, status) and the expected lines.

run_peer() {  # MODE
  python3 "$here/output_peer.py" "$1" --binary "$binary" --dir "$dir" --greeting "$greeting" \
    >"$dir/peer.out" 2>&1 || fail "output_peer.py $1 failed"
  read -r rc elapsed_ms <"$dir/status" 2>/dev/null || rc=none
}

case_long() {
  run_peer long
  # The window ends while the reader still pauses: "Disconnected" waits for the rest of the line.
  want_rc=0 min_ms=6000 max_ms=10000
}

case_flood() {
  run_peer flood
  want_rc=0 min_ms=5000 max_ms=9000
}

# ---------------------------------------------------------------------------------------------
# The outer run.

report_logs=(peer.out)

# lib.sh's verdict, with the lines cut short: a message line here is 256 KiB long, and a flood
# 20,000 lines.
eval "lib_$(declare -f report)"
report() {
  lib_report "$@" | cut -c1-300 | head -n 80
  return "${PIPESTATUS[0]}"
}

e2e_needs() {
  command -v python3 >/dev/null || { echo "FAIL: python3 is missing"; return 1; }
}

e2e_main "$self" mqtt-output-e2e "$@"
