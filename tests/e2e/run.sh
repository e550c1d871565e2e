#!/usr/bin/env bash
# The built program end to end against a real mosquitto.
#
#   tests/e2e/run.sh BINARY [CASE...]
#
# The program always dials 127.0.0.1:1883, so each case runs in a network namespace of its own
# with its own broker: the cases run side by side and never meet a broker on the host. The
# script re-executes itself inside each namespace (`--case NAME BINARY DIR`); the outer run
# starts the cases, collects one verdict per case and prints "N passed, M failed".
# Needs root (or unprivileged user namespaces) and mosquitto with its clients; exits 77, the
# skip status, when no namespace can be made. E2E_KEEP=1 keeps every case's files (output, broker
# log) even when all pass.
set -uo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
self=$here/$(basename "${BASH_SOURCE[0]}")
# shellcheck source=tests/e2e/lib.sh
source "$here/lib.sh"

load_program_texts
all_cases=(normal retained qos1_during_window refused broker_restart closed_stdout)

# ---------------------------------------------------------------------------------------------
# Inside one case's namespace (the runner, run_program and the output check are lib.sh's).

# Fails the case unless the broker's log has a line containing TEXT.
broker_saw() {
  grep -qF -- "$1" "$dir/mosquitto.log" 2>/dev/null || fail "broker log lacks: $1"
}

case_normal() {
  broker_start "$dir" || return
  run_program
  broker_stop
  expect "Connecting to broker ..." "Connected to broker" "$echo_line" "Disconnected"
  want_rc=0 min_ms=5000 max_ms=6500
  # What went over the wire: the CONNECT values, the subscription, the greeting, the goodbye.
  broker_saw "as $client_id (p2, c1, k30)."
  broker_saw "	$topic (QoS 1)"
  broker_saw "Received PUBLISH from $client_id (d0, q0, r0, m0, '$topic', ... (${#greeting} bytes))"
  broker_saw "Received DISCONNECT from $client_id"
}

case_retained() {
  broker_start "$dir" || return
  mosquitto_pub -h 127.0.0.1 -p 1883 -t "$topic" -r -m "kept from before" ||
    fail "mosquitto_pub -r failed"
  run_program
  broker_stop
  expect "Connecting to broker ..." "Connected to broker" \
    "Received message: kept from before from topic: $topic" "$echo_line" "Disconnected"
  want_rc=0 min_ms=5000 max_ms=6500
}

publish_qos1() {
  timeout 10 mosquitto_pub -h 127.0.0.1 -p 1883 -t "$topic" -q 1 -m "qos 1 in the window"
}

case_qos1_during_window() {
  broker_start "$dir" || return
  run_program --when "$echo_line" publish_qos1
  broker_stop
  expect "Connecting to broker ..." "Connected to broker" "$echo_line" \
    "Received message: qos 1 in the window from topic: $topic" "Disconnected"
  want_rc=0 min_ms=5000 max_ms=6500
  broker_saw "Received PUBACK from $client_id (Mid: 1, RC:0)"
}

case_refused() {
  run_program
  expect "Connecting to broker ..." \
    "Error connecting to broker: network Error : dial tcp 127.0.0.1:1883: connect: connection refused"
  want_rc=1 min_ms=0 max_ms=3000
}

restart_broker() {
  broker_stop
  broker_start "$dir"
}

case_broker_restart() {
  broker_start "$dir" || return
  run_program --when "$echo_line" restart_broker
  broker_stop
  expect "Connecting to broker ..." "Connected to broker" "$echo_line" "Connection lost: EOF" \
    "Connected to broker" "Disconnected"
  want_rc=0 min_ms=5000 max_ms=7000
}

# Started with standard output closed, the program must not hand that descriptor to its broker
# socket and so write its report lines into the MQTT stream: the run stays clean and ends 0.
case_closed_stdout() {
  broker_start "$dir" || return
  local start end
  start=$(date +%s%N)
  rc=0
  timeout 30 "$binary" >&- 2>"$dir/stderr" || rc=$?
  end=$(date +%s%N)
  elapsed_ms=$(((end - start) / 1000000))
  echo "$rc $elapsed_ms" >"$dir/status"
  : >"$dir/stdout"
  : >"$dir/expected"
  broker_stop
  want_rc=0 min_ms=5000 max_ms=6500
  broker_saw "Received DISCONNECT from $client_id"
}

# ---------------------------------------------------------------------------------------------
# The outer run.

report_logs=(mosquitto.log)

e2e_needs() {
  if [[ -z $(mosquitto_path) ]] || ! command -v mosquitto_pub >/dev/null; then
    echo "FAIL: mosquitto and mosquitto-clients are not installed (make test installs them)"
    return 1
  fi
}

e2e_main "$self" mqtt-e2e "$@"
