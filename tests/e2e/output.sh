#!/usr/bin/env bash
# The built program's standard output under strain, against a broker that is also the reader of
# that output (output_peer.py):
#   long   a 256 KiB message just before the five-second window ends, with the reader pausing
#          for 2 s across the end: the message line comes out whole, "Disconnected" after it
#   flood  20,000 QoS 1 messages to a non-blocking standard output read slowly: every line is
#          there and whole, and every PUBACK leaves once its line is written
#   last_line  a reconnection that the broker lets in only once "Disconnected" is out, while the
#          process is held at its exit: the reconnection's "Connected to broker" never follows
#          "Disconnected"
#   late   twelve 1 MB messages 0.7 s before the window ends, read at 1 MB/s: the lines not
#          started by the end are not printed, and "Disconnected" comes after one line at most
# and where standard output fails, during 2,000 QoS 1 messages: no PUBACK for a line not
# written, no line after it, status 74:
#   gone    SIGPIPE ignored and the reader gone after 40 KB (EPIPE)
#   devfull standard output on /dev/full (ENOSPC at the first line: no connection at all)
#   fullfs  standard output on a file system of 64 KiB, in a mount namespace of the case's own
# The long and the last_line runs go through strace, which shows every line handed to standard
# output in one request, and where the kernel took part of it, the rest in the next.
# Each case runs in its own network namespace, so the fixed 127.0.0.1:1883 is ours alone.
# Usage: output.sh BINARY [CASE...]
set -uo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
self=$here/$(basename "${BASH_SOURCE[0]}")
# shellcheck source=lib.sh
source "$here/lib.sh"

load_program_texts
all_cases=(long flood last_line late gone devfull fullfs)

# ---------------------------------------------------------------------------------------------
# Inside one case's namespace (the runner and the output check are lib.sh's). The peer runs the
# program itself, so that it holds the other end of its standard output; it leaves the files
# run_program would (stdout, stderr, status) and the expected lines.

run_peer() {  # MODE [ARGUMENT...]
  python3 "$here/output_peer.py" "$@" --binary "$binary" --dir "$dir" --greeting "$greeting" \
    >"$dir/peer.out" 2>&1 || fail "output_peer.py $1 failed"
  read -r rc elapsed_ms <"$dir/status" 2>/dev/null || rc=none
}

# Fails the case unless the strace log TRACE shows each line of the output in one request.
lines_in_one_request() {
  local faults
  faults=$(python3 "$here/line_calls.py" "$1" "$dir/stdout" 2>&1) || fail "$faults"
}

case_long() {
  run_peer long --trace "$dir/trace"
  # The window ends while the reader still pauses: "Disconnected" waits for the rest of the line.
  want_rc=0 min_ms=6000 max_ms=10000
  lines_in_one_request "$dir/trace"
}

case_flood() {
  run_peer flood
  want_rc=0 min_ms=5000 max_ms=9000
}

case_late() {
  run_peer late
  # The window's end, then at most the line in progress: 1 MB at 1 MB/s.
  want_rc=0 min_ms=5000 max_ms=9000
}

# The failed-output cases: the peer checks the PUBACKs and what got out, and leaves the whole
# lines that got out as the expected ones.
case_gone() {
  run_peer gone
  want_rc=74 max_ms=8000 compared=$dir/expected
}

case_devfull() {
  run_peer full --out /dev/full
  want_rc=74 max_ms=3000 compared=$dir/expected
}

case_fullfs() {
  mkdir -p "$dir/fs"
  # A mount namespace of the case's own holds the small file system, gone with it.
  unshare -m bash -c 'mount -t tmpfs -o size=64k mqtt-full "$1" && shift && exec "$@"' _ "$dir/fs" \
    python3 "$here/output_peer.py" full --out "$dir/fs/stdout" --binary "$binary" --dir "$dir" \
    --greeting "$greeting" >"$dir/peer.out" 2>&1 || fail "output_peer.py full in a tmpfs failed"
  read -r rc elapsed_ms <"$dir/status" 2>/dev/null || rc=none
  want_rc=74 max_ms=8000 compared=$dir/expected
}

release_connack() { kill -USR1 "$FAKE_PID"; }

# The broker echoes the greeting and closes the connection, so that the program reconnects at
# once; it holds that reconnection's CONNACK until the program has printed "Disconnected". The
# disconnect returns after its quiesce without waiting for the attempt, and the process is then
# held for 3 s at its end (strace delays exit_group), while the attempt succeeds and its
# "Connected to broker" is started. "Disconnected" kept standard output: that line never comes.
case_last_line() {
  python3 "$here/scripted_broker.py" late --log "$dir/broker.log" --lifetime 40 \
    >"$dir/broker.out" 2>&1 &
  FAKE_PID=$!
  wait_port 127.0.0.1 1883 30 || { fail "scripted broker did not start"; return; }
  run_through=(strace -f -qq -s 16 -e trace=write,writev,exit_group
    -e inject=exit_group:delay_enter=3s -o "$dir/trace")
  # LeakSanitizer stops the threads at the exit through ptrace, which strace already holds.
  run_program ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0" \
    --when Disconnected release_connack
  run_through=()
  expect "Connecting to broker ..." "Connected to broker" "$echo_line" "Connection lost: EOF" \
    "Disconnected"
  want_rc=0 min_ms=8000 max_ms=13000
  lines_in_one_request "$dir/trace"
  # The disconnect's work sends DISCONNECT on the connection the late CONNACK set up: the
  # reconnection did succeed while the process was held.
  stop_servers
  grep -q ' connack$' "$dir/broker.log" && grep -q ' DISCONNECT$' "$dir/broker.log" ||
    fail "the reconnection was not set up before the process ended"
}

stop_servers() {
  local pid=${FAKE_PID:-}
  FAKE_PID=
  stop_pid "$pid"
}

# ---------------------------------------------------------------------------------------------
# The outer run.

report_logs=(peer.out broker.log)

# lib.sh's verdict, with the lines cut short: a message line here is 256 KiB long, and a flood
# 20,000 lines.
eval "lib_$(declare -f report)"
report() {
  lib_report "$@" | cut -c1-300 | head -n 80
  return "${PIPESTATUS[0]}"
}

e2e_needs() {
  local need
  for need in python3 strace; do
    command -v "$need" >/dev/null || { echo "FAIL: $need is missing (make test installs it)"; return 1; }
  done
}

e2e_main "$self" mqtt-output-e2e "$@"
