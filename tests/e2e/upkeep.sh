#!/usr/bin/env bash
# The built program against brokers that fail it on purpose, at the program's real timings:
#   silent  the broker answers CONNECT and then nothing: the keep-alive finds it (PINGREQ ~30 s
#           after the connection, the loss 10 to 15 s later) and the pending subscription fails
#   reset   the broker resets the connection during the window: the loss line names the reset,
#           the program reconnects and still ends on time with status 0
# Each case runs in its own network namespace, so the fixed 127.0.0.1:1883 is ours alone.
# Usage: upkeep.sh BINARY [CASE...]
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=lib.sh
source "$here/lib.sh"

run_case() {  # inside the namespace: CASE DIR
  local name=$1 dir=$2 rc start end
  ip link set lo up
  python3 "$here/scripted_broker.py" "$name" --log "$dir/broker.log" --lifetime 80 \
    >"$dir/broker.out" 2>&1 &
  fake_pid=$!
  trap 'stop_pid "$fake_pid"' EXIT
  wait_port 127.0.0.1 1883 5 || { echo "scripted broker did not start" >"$dir/why"; return 1; }
  start=$(date +%s%N)
  rc=0
  timeout 70 "$binary" >"$dir/out" 2>"$dir/err" || rc=$?
  end=$(date +%s%N)
  echo "$rc" >"$dir/rc"
  echo $(((end - start) / 1000000)) >"$dir/ms"
}

check() {  # CASE DIR: prints why it failed, returns non-zero then
  local name=$1 dir=$2 rc ms
  rc=$(cat "$dir/rc" 2>/dev/null || echo none)
  ms=$(cat "$dir/ms" 2>/dev/null || echo 0)
  if [[ -s $dir/err ]]; then
    echo "standard error is not empty:"; cat "$dir/err"; return 1
  fi
  case $name in
    silent)
      [[ $rc == 1 ]] || { echo "exit status $rc, want 1"; return 1; }
      # The subscription fails just before the loss is reported and the reconnection starts,
      # so the loss line and a second "Connected to broker" may or may not make it out before
      # the process ends.
      awk '$0 == "Connection lost: pingresp not received, disconnecting" { next }
           $0 == "Connected to broker" && seen++ { next } { print }' "$dir/out" >"$dir/out.main"
      printf '%s\n' "Connecting to broker ..." "Connected to broker" \
        "Subscribe error: connection lost before Subscribe completed" >"$dir/want"
      diff -u "$dir/want" "$dir/out.main" || return 1
      ((ms >= 39000 && ms <= 48000)) || { echo "ended after $ms ms, want 40 to 45 s"; return 1; }
      local ping
      ping=$(awk '$2 == "PINGREQ" { print $1; exit }' "$dir/broker.log")
      [[ -n $ping ]] || { echo "no PINGREQ reached the broker"; cat "$dir/broker.log"; return 1; }
      awk -v t="$ping" 'BEGIN { exit !(t >= 29.5 && t <= 36) }' ||
        { echo "PINGREQ after $ping s, want about 30 s"; return 1; }
      ;;
    reset)
      [[ $rc == 0 ]] || { echo "exit status $rc, want 0"; cat "$dir/out"; return 1; }
      local lost
      lost=$(grep '^Connection lost: ' "$dir/out" || true)
      [[ $lost =~ ^Connection\ lost:\ read\ tcp\ 127\.0\.0\.1:[0-9]+-\>127\.0\.0\.1:1883:\ read:\ connection\ reset\ by\ peer$ ]] ||
        { echo "loss line: '$lost'"; cat "$dir/out"; return 1; }
      [[ $(grep -c '^Connected to broker$' "$dir/out") == 2 ]] ||
        { echo "want two 'Connected to broker' lines"; cat "$dir/out"; return 1; }
      [[ $(head -n 1 "$dir/out") == "Connecting to broker ..." && $(tail -n 1 "$dir/out") == Disconnected ]] ||
        { echo "first or last line wrong"; cat "$dir/out"; return 1; }
      ! grep -q '^Received message: ' "$dir/out" || { echo "unexpected message line"; return 1; }
      ((ms >= 5000 && ms <= 7000)) || { echo "ended after $ms ms, want about 5 s"; return 1; }
      ;;
  esac
}

report() {  # NAME DIR: one PASS/FAIL line, and on failure why
  local why
  if why=$(check "$1" "$2" 2>&1); then
    echo "PASS $1"
  else
    echo "FAIL $1"
    echo "$why" | sed 's/^/    /'
    return 1
  fi
}

if [[ ${1:-} == --case ]]; then
  binary=$3
  run_case "$2" "$4"
  exit 0
fi

binary=$(realpath "${1:?usage: upkeep.sh BINARY [CASE...]}")
shift
netns_probe || { echo "skipped: cannot create a network namespace (run as root)"; exit 77; }
command -v python3 >/dev/null || { echo "python3 is missing" >&2; exit 1; }
cases=("$@")
((${#cases[@]})) || cases=(silent reset)
run_cases "$here/$(basename "$0")" "$binary" mqtt-upkeep-e2e "${cases[@]}"
