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

greeting=$(e2e_program_constant kGreeting "hello, broker!")
client_id=$(e2e_program_constant kClientId "mqtt-smoke-cli")
topic=test/topic
echo_line="Received message: $greeting from topic: $topic"
all_cases=(normal retained qos1_during_window refused broker_restart closed_stdout)

# ---------------------------------------------------------------------------------------------
# Inside one case's namespace. Each case writes DIR/expected and sets the bounds below; the
# program's stdout, stderr, exit status and run time land in DIR, and any broken check is
# appended to DIR/failures.

fail() { printf '%s\n' "$*" >>"$dir/failures"; }

# Runs the program under a 30 s limit. With LINE and a command, runs the command once, as soon
# as the program has printed LINE: the output passes through a fifo, so the case reacts to the
# line itself rather than to a guessed delay.
run_program() {
  local watch=${1:-} line fired=0
  (($# > 0)) && shift
  mkfifo "$dir/stdout.fifo"
  {
    local start end status
    start=$(date +%s%N)
    timeout 30 "$binary" 2>"$dir/stderr"
    status=$?
    end=$(date +%s%N)
    echo "$status $(((end - start) / 1000000))" >"$dir/status"
  } | tee "$dir/stdout" >"$dir/stdout.fifo" &
  local pipeline=$!
  # Every read is bounded and the program is killed after 30 s, so the loop ends either way.
  while IFS= read -r -t 35 line; do
    if [[ -n $watch && $fired == 0 && $line == "$watch" ]]; then
      fired=1
      "$@" || fail "action after \"$watch\" failed: $*"
    fi
  done <"$dir/stdout.fifo"
  wait "$pipeline"
  [[ -z $watch || $fired == 1 ]] || fail "never saw the line \"$watch\""
  read -r rc elapsed_ms <"$dir/status" || { rc=none elapsed_ms=0; }
}

expect() { printf '%s\n' "$@" >"$dir/expected"; }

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
  run_program "$echo_line" publish_qos1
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
  run_program "$echo_line" restart_broker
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

# Compares DIR/stdout with DIR/expected line by line. The first "Connected to broker" comes from
# the client's own thread and may trail message lines, so it is matched apart: it must appear
# before any line other than a message line, and the rest must match exactly, in order.
check_output() {
  local -a want got
  mapfile -t want <"$dir/expected"
  mapfile -t got <"$dir/stdout"
  local connected="Connected to broker" i w=-1 g=-1
  for i in "${!want[@]}"; do [[ ${want[i]} == "$connected" ]] && { w=$i; break; }; done
  for i in "${!got[@]}"; do [[ ${got[i]} == "$connected" ]] && { g=$i; break; }; done
  if ((w >= 0 && g >= 0)); then
    for ((i = 1; i < g; i++)); do
      [[ ${got[i]} == "Received message: "* ]] || { fail "\"$connected\" came too late"; break; }
    done
    unset 'want[w]' 'got[g]'
    want=("${want[@]}") got=("${got[@]}")
  fi
  local same=1
  ((${#want[@]} == ${#got[@]})) || same=0
  for i in "${!want[@]}"; do [[ ${want[i]} == "${got[i]:-}" ]] || same=0; done
  if ((!same)); then
    fail "standard output differs from the expected lines"
  elif [[ -n $(tail -c 1 "$dir/stdout") ]]; then
    fail "the last line has no line feed"
  fi
}

run_case() {
  name=$1 binary=$2 dir=$3
  : >"$dir/failures"
  # shellcheck disable=SC2034  # read by broker_stop
  BROKER_PID=''
  trap broker_stop EXIT
  trap 'exit 143' TERM INT
  ip link set lo up || { fail "cannot bring up lo in the namespace"; exit 0; }
  want_rc=0 min_ms=0 max_ms=30000 rc=none elapsed_ms=0
  "case_$name"
  if [[ ! -f $dir/status ]]; then
    fail "the program was not run"
    exit 0
  fi
  [[ $rc == 124 ]] && fail "killed after 30 s: the program hung"
  [[ $rc == "$want_rc" ]] || fail "exit status $rc, expected $want_rc"
  ((elapsed_ms >= min_ms && elapsed_ms <= max_ms)) ||
    fail "ran ${elapsed_ms} ms, expected ${min_ms} to ${max_ms} ms"
  [[ -s $dir/stderr ]] && fail "standard error is not empty"
  check_output
  exit 0
}

# ---------------------------------------------------------------------------------------------
# The outer run.

report() {  # NAME DIR: one PASS/FAIL line, and on failure what differs
  local name=$1 d=$2
  if [[ -f $d/failures && ! -s $d/failures ]]; then
    echo "PASS $name"
    return 0
  fi
  echo "FAIL $name"
  [[ -f $d/failures ]] || echo "  the case did not finish (killed after its time limit)"
  sed 's/^/  /' "$d/failures" 2>/dev/null
  if grep -q '^standard output differs\|came too late' "$d/failures" 2>/dev/null; then
    diff -u --label expected --label "standard output" "$d/expected" "$d/stdout" | sed 's/^/  /'
  fi
  if [[ -s $d/stderr ]]; then
    echo "  standard error:"
    sed 's/^/    /' "$d/stderr"
  fi
  if [[ -s $d/mosquitto.log ]]; then
    echo "  broker log (last lines):"
    tail -n 25 "$d/mosquitto.log" | sed 's/^/    /'
  fi
  return 1
}

main() {
  if [[ ${1:-} == --case ]]; then
    run_case "$2" "$3" "$4"
  fi
  local binary
  local -a cases
  select_cases "$@"
  if ! netns_probe; then
    echo "SKIP: the end-to-end tests need private network namespaces (run as root)"
    exit 77
  fi
  if [[ -z $(mosquitto_path) ]] || ! command -v mosquitto_pub >/dev/null; then
    echo "FAIL: mosquitto and mosquitto-clients are not installed (make test installs them)"
    exit 1
  fi

  run_cases "$self" "$binary" mqtt-e2e "${cases[@]}"
}

main "$@"
