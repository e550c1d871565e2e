#!/usr/bin/env bash
# Two runs at once against one broker: under one client identifier they push each other off,
# under two they both run through.
#
#   tests/e2e/takeover.sh BINARY PEER PEER_ID [CASE...]
#
# PEER is the same program built with the client identifier PEER_ID (CTest passes the test
# tree's mqtt_peer). In each case the first run starts alone, and the second starts as soon as
# the first has printed its echo line, so the second connects during the first one's window.
# A broker keeps one connection per identifier: under one identifier each connection closes
# the other's, and the runs report "Connection lost: EOF" and reconnect until they end.
# Each case runs in a network namespace of its own with its own mosquitto. Needs root (or
# unprivileged user namespaces) and mosquitto; exits 77, the skip status, when no namespace can
# be made.
set -uo pipefail
shopt -s extglob

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
self=$here/$(basename "${BASH_SOURCE[0]}")
# shellcheck source=tests/e2e/lib.sh
source "$here/lib.sh"

load_program_texts
all_cases=(one_identifier two_identifiers)
loss="Connection lost: EOF"
# The broker closes the older connection; where bytes of ours were still unread there, the
# close is a reset, and the loss names it instead of EOF. Either is the takeover.
reset_loss="Connection lost: read tcp *: read: connection reset by peer"
# The SUBSCRIBE written as the broker drops the connection: the socket already closed by the
# loss, or the broker's end gone.
subscribe_write_error="write tcp 127.0.0.1:+([0-9])->127.0.0.1:1883: @(use of closed network \
connection|write: broken pipe|write: connection reset by peer)"

# ---------------------------------------------------------------------------------------------
# Inside one case's namespace. The first run is lib.sh's run_program, judged by run_case; the
# second is started from its --when action and judged here.

# The second run: SECOND [ARGUMENT...] starts the binary named by `second` in the background.
start_second() {
  {
    local status=0
    env -u ALL_PROXY -u all_proxy -u NO_PROXY -u no_proxy \
      timeout 30 "$second" >"$dir/second.stdout" 2>"$dir/second.stderr" || status=$?
    echo "$status" >"$dir/second.status"
  } &
  second_pid=$!
}

# Waits for the second run and checks what it printed and how it ended. PUSHED_OFF is 1 when it
# shares its identifier with the first run: it then either runs to its end, reporting losses
# and reconnecting, or is pushed off before its subscription completed and ends at once with a
# subscribe error and status 1, its loss line printed or not. That error is one of the two
# texts of a dropped connection or the write error of the SUBSCRIBE itself, whichever the drop
# met first. Otherwise its transcript is the normal one, exactly.
check_second() {
  local pushed_off=$1 status
  wait "$second_pid"
  second_pid=
  status=$(cat "$dir/second.status" 2>/dev/null || echo none)
  [[ -s $dir/second.stderr ]] && fail "second run: standard error is not empty"
  local -a got
  mapfile -t got <"$dir/second.stdout"
  if ((!pushed_off)); then
    # "Connected to broker" comes from the client's own task, in no fixed order against the
    # echo: one of it, anywhere after the first line, and the other lines exactly.
    local rest connected
    rest=$(grep -vxF "Connected to broker" "$dir/second.stdout")
    connected=$(grep -cxF "Connected to broker" "$dir/second.stdout")
    [[ $status == 0 ]] || fail "second run: exit status $status, expected 0"
    [[ $rest == "Connecting to broker ..."$'\n'"$echo_line"$'\n'Disconnected && $connected == 1 &&
      ${got[0]:-} != "Connected to broker" ]] ||
      fail "second run: not the normal transcript:"$'\n'"$(cat "$dir/second.stdout")"
    return
  fi
  local last=${got[${#got[@]} - 1]:-} line losses=0
  [[ ${got[0]:-} == "Connecting to broker ..." ]] || fail "second run: first line \"${got[0]:-}\""
  local -a middle=("${got[@]:1}")
  ((${#middle[@]} == 0)) || unset 'middle[-1]'
  for line in "${middle[@]}"; do
    case $line in
      "$loss" | $reset_loss) losses=$((losses + 1)) ;;
      "Connected to broker" | "$echo_line") ;;
      *) fail "second run: unexpected line \"$line\"" ;;
    esac
  done
  case $status:$last in
    0:Disconnected) ((losses > 0)) || fail "second run: never pushed off (no \"$loss\")" ;;
    "1:Subscribe error: connection lost before Subscribe completed") ;;
    "1:Subscribe error: not currently connected and ResumeSubs not set") ;;
    "1:Subscribe error: "$subscribe_write_error) ;;
    *) fail "second run: exit status $status after \"$last\"" ;;
  esac
}

stop_servers() {
  [[ -n ${second_pid:-} ]] && stop_pid "$second_pid"
  broker_stop
}

broker_count() { grep -cF -- "$1" "$dir/mosquitto.log" 2>/dev/null; }

# One identifier: the first run's transcript up to its first loss is the normal one, then
# losses and reconnections alternate, and it ends as usual. Its reconnections start clean
# sessions without the subscription, so no message follows the loss. The repetitions of the
# loss and of "Connected to broker" are left out before the comparison, since their count
# depends on timing; nothing orders a loss line against the reconnection's "Connected to
# broker", which can come first, so only the first of those is kept, wherever it is.
case_one_identifier() {
  broker_start "$dir" || return
  second=$binary
  run_program --when "$echo_line" start_second
  check_second 1
  broker_stop
  compared=$dir/stdout.squeezed
  awk -v loss="$loss" '/^Connection lost: read tcp .*: read: connection reset by peer$/ { $0 = loss }
    $0 == loss && lost++ { next }
    $0 == "Connected to broker" && connected++ { next } { print }' \
    "$dir/stdout" >"$compared"
  expect "Connecting to broker ..." "Connected to broker" "$echo_line" "$loss" "Disconnected"
  want_rc=0 min_ms=5000 max_ms=6500
  (($(broker_count "already connected, closing old connection.") >= 2)) ||
    fail "the broker's log shows fewer than two takeovers"
}

# Two identifiers: neither run is disturbed. The first also receives the second's greeting,
# published on its topic during its window.
case_two_identifiers() {
  broker_start "$dir" || return
  second=$peer
  run_program --when "$echo_line" start_second
  check_second 0
  broker_stop
  expect "Connecting to broker ..." "Connected to broker" "$echo_line" "$echo_line" "Disconnected"
  want_rc=0 min_ms=5000 max_ms=6500
  (($(broker_count "New client connected from") == 2)) ||
    fail "the broker's log does not show two connections"
  (($(broker_count " as $peer_id (p2, c1, k30).") == 1)) ||
    fail "the broker's log does not show the second run connecting as $peer_id"
  (($(broker_count "already connected, closing old connection.") == 0)) ||
    fail "the broker closed a connection for a second one under the same identifier"
}

# ---------------------------------------------------------------------------------------------
# The outer run.

report_logs=(second.stdout mosquitto.log)

e2e_needs() {
  if [[ -z $(mosquitto_path) ]]; then
    echo "FAIL: mosquitto is not installed (make test installs it)"
    return 1
  fi
}

# The peer and its identifier reach each case through the environment.
if [[ ${1:-} != --case ]]; then
  if (($# < 3)); then
    echo "usage: $0 BINARY PEER PEER_ID [CASE...]   cases: ${all_cases[*]}" >&2
    exit 2
  fi
  TAKEOVER_PEER=$(realpath -- "$2") TAKEOVER_PEER_ID=$3
  [[ -x $TAKEOVER_PEER ]] || { echo "not an executable: $2" >&2; exit 2; }
  export TAKEOVER_PEER TAKEOVER_PEER_ID
  set -- "$1" "${@:4}"
fi
peer=${TAKEOVER_PEER:?} peer_id=${TAKEOVER_PEER_ID:?}

e2e_main "$self" mqtt-takeover-e2e "$@"
