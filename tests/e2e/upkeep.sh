#!/usr/bin/env bash
# The built program against brokers that fail it on purpose, at the program's real timings:
#   silent  the broker answers CONNECT and then nothing: the keep-alive finds it (PINGREQ ~30 s
#           after the connection, the loss 10 to 15 s later) and the pending subscription fails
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
  # The subscription fails just before the loss is reported and the reconnection starts, so
  # the loss line and a second "Connected to broker" may or may not make it out before the
  # process ends.
  awk '$0 == "Connection lost: pingresp not received, disconnecting" { next }
       $0 == "Connected to broker" && seen++ { next } { print }' "$dir/stdout" >"$dir/stdout.main"
  compared=$dir/stdout.main
  expect "Connecting to broker ..." "Connected to broker" \
    "Subscribe error: connection lost before Subscribe completed"
  want_rc=1 min_ms=39000 max_ms=48000
  local ping
  ping=$(awk '$2 == "PINGREQ" { print $1; exit }' "$dir/broker.log")
  if [[ -z $ping ]]; then
    fail "no PINGREQ reached the broker"
  else
    awk -v t="$ping" 'BEGIN { exit !(t >= 29.5 && t <= 36) }' ||
      fail "PINGREQ after $ping s, want about 30 s"
  fi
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
