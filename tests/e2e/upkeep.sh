#!/usr/bin/env bash
# The built program against brokers that fail it on purpose, at the program's real timings:
#   silent  the broker answers CONNECT and then nothing: the pending subscription fails when no
#           SUBACK has come 10 s after the SUBSCRIBE (found by the keep-alive's check, every 5 s),
#           before the keep-alive's first PINGREQ would fall due, 30 s after the connection
#   reset   the broker resets the connection during the window: the loss line names the reset,
#           the program reconnects and still ends on time with status 0
# Each case runs in its own network namespace, so the fixed 127.0.0.1:1883 is ours alone.
# Usage: upkeep.sh BINARY [CASE...]
set -uo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
self=$here/$(basename "${BASH_SOURCE[0]}")
# shellcheck source=lib.sh
source "$here/lib.sh"

all_cases=(silent reset)
program_timeout=70

# ---------------------------------------------------------------------------------------------
# Inside one case's namespace (the runner, run_program and the output check are lib.sh's).

# Starts the scripted broker in the mode NAME; FAKE_PID is stopped by stop_servers.
fake_start() {
  python3 "$here/scripted_broker.py" "$1" --log "$dir/broker.log" --lifetime 80 \
    >"$dir/broker.out" 2>&1 &
  FAKE_PID=$!
  wait_port 127.0.0.1 1883 30 || { fail "scripted broker did not start"; return 1; }
}

stop_servers() {
  local pid=${FAKE_PID:-}
  FAKE_PID=
  stop_pid "$pid"
}

case_silent() {
  fake_start silent || return
  run_program
  expect "Connecting to broker ..." "Connected to broker" \
    "Subscribe error: subscribe timed out waiting for SUBACK"
  want_rc=1 min_ms=9500 max_ms=17000
  ! grep -q ' PINGREQ$' "$dir/broker.log" || fail "a PINGREQ reached the broker before the end"
}

case_reset() {
  fake_start reset || return
  run_program
  local lost
  lost=$(grep '^Connection lost: ' "$dir/stdout" || true)
  [[ $lost =~ ^Connection\ lost:\ read\ tcp\ 127\.0\.0\.1:[0-9]+-\>127\.0\.0\.1:1883:\ read:\ connection\ reset\ by\ peer$ ]] ||
    fail "loss line: '$lost'"
  # The reason's text holds the client's port, so the expected lines take it from the output.
  expect "Connecting to broker ..." "Connected to broker" "${lost:-Connection lost: (none)}" \
    "Connected to broker" "Disconnected"
  want_rc=0 min_ms=5000 max_ms=7000
}

# ---------------------------------------------------------------------------------------------
# The outer run.

report_logs=(broker.log broker.out)

e2e_needs() {
  command -v python3 >/dev/null || { echo "FAIL: python3 is missing"; return 1; }
}

e2e_main "$self" mqtt-upkeep-e2e "$@"
