#!/usr/bin/env bash
# The built program end to end through a real SOCKS5 proxy (microsocks) to a real mosquitto.
#
#   tests/e2e/proxy.sh BINARY [CASE...]
#
# Each case runs in a private network namespace of its own (the script re-executes itself
# there as `--case NAME BINARY DIR`), with mosquitto on 127.0.0.1:1883 and microsocks on
# 127.0.0.2:1080. microsocks binds its outgoing connections to 127.0.0.3, so the broker's log
# tells a connection that came through the proxy from a direct one (127.0.0.1). The outer run
# prints one verdict per case and "N passed, M failed", and exits non-zero on any failure.
# Needs root (or unprivileged user namespaces); installs mosquitto and microsocks with apt-get
# when they are missing and it is root. E2E_KEEP=1 keeps every case's files.
set -uo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
self=$here/$(basename "${BASH_SOURCE[0]}")
# shellcheck source=tests/e2e/lib.sh
source "$here/lib.sh"

greeting=$(e2e_program_constant kGreeting "hello, broker!")
client_id=$(e2e_program_constant kClientId "mqtt-smoke-cli")
topic=test/topic
proxy_host=127.0.0.2
proxy_port=1080
proxy_out=127.0.0.3 # microsocks -b: where the broker sees proxied connections come from
user=smoke
password='p@ss:w0rd'
password_url='p%40ss%3Aw0rd' # the same, percent-encoded for the URL's user info
transcript=("Connecting to broker ..." "Connected to broker"
  "Received message: $greeting from topic: $topic" "Disconnected")
all_cases=(proxied proxied_auth socks5h_default_port proxy_by_name wrong_password
  proxy_not_listening exempted)

# ---------------------------------------------------------------------------------------------
# Inside one case's namespace.

fail() { printf '%s\n' "$*" >>"$dir/failures"; }

# Starts microsocks with ARGS on the proxy address and waits, at most 5 s, until it accepts.
# Sets PROXY_PID; proxy_stop stops it by that pid.
proxy_start() {
  microsocks -i "$proxy_host" -p "$proxy_port" -b "$proxy_out" "$@" >>"$dir/microsocks.out" 2>&1 &
  PROXY_PID=$!
  if ! wait_port "$proxy_host" "$proxy_port" 5; then
    fail "microsocks did not listen on $proxy_host:$proxy_port within 5 s"
    proxy_stop
    return 1
  fi
}

proxy_stop() {
  local pid=${PROXY_PID:-}
  PROXY_PID=
  stop_pid "$pid"
}

# Runs the program with the environment ASSIGNMENTS (NAME=VALUE ...) and nothing else of the
# proxy kind, under a 30 s limit; sets rc and elapsed_ms, output in DIR.
run_program() {
  local start end
  start=$(date +%s%N)
  env -u ALL_PROXY -u all_proxy -u NO_PROXY -u no_proxy "$@" timeout 30 "$binary" \
    >"$dir/stdout" 2>"$dir/stderr"
  rc=$?
  end=$(date +%s%N)
  elapsed_ms=$(((end - start) / 1000000))
  : >"$dir/ran"
}

expect() { printf '%s\n' "$@" >"$dir/expected"; }

# The broker's log: whether an MQTT client connected from HOST. Plain TCP probes of the port
# also appear in the log, but only as "New connection", never as "New client connected".
broker_saw_client_from() {
  grep -q "New client connected from $1:[0-9]* as $client_id " "$dir/mosquitto.log" 2>/dev/null ||
    fail "the broker saw no client connect from $1"
}
broker_saw_no_client_from() {
  ! grep -q "New client connected from $1:" "$dir/mosquitto.log" 2>/dev/null ||
    fail "the broker saw a client connect from $1"
}

# A NO_PROXY that names the proxy, a range, a domain and host names, none of which holds the
# broker's address: the connection must still go through the proxy.
not_exempting='127.0.0.2, 10.0.0.0/8, 127.0.0.2/32, ::1/128, *.example.com, localhost, 127.0.0.1.example.'

case_proxied() {
  broker_start "$dir" || return
  proxy_start || return
  run_program ALL_PROXY="socks5://$proxy_host:$proxy_port" NO_PROXY="$not_exempting"
  expect "${transcript[@]}"
  want_rc=0 min_ms=5000 max_ms=7000
  broker_saw_client_from "$proxy_out"
  broker_saw_no_client_from 127.0.0.1
}

case_proxied_auth() {
  broker_start "$dir" || return
  proxy_start -u "$user" -P "$password" || return
  run_program ALL_PROXY="socks5://$user:$password_url@$proxy_host:$proxy_port" \
    no_proxy="$not_exempting"
  expect "${transcript[@]}"
  want_rc=0 min_ms=5000 max_ms=7000
  broker_saw_client_from "$proxy_out"
  broker_saw_no_client_from 127.0.0.1
}

# The lower-case variable, the other scheme and the default port.
case_socks5h_default_port() {
  broker_start "$dir" || return
  proxy_start || return
  run_program all_proxy="socks5h://$proxy_host"
  expect "${transcript[@]}"
  want_rc=0 min_ms=5000 max_ms=7000
  broker_saw_client_from "$proxy_out"
}

# A proxy given by host name is looked up; the program is linked statically, and the lookup must
# still work.
case_proxy_by_name() {
  broker_start "$dir" || return
  proxy_host=127.0.0.1
  proxy_start || return
  run_program ALL_PROXY="socks5://localhost:$proxy_port"
  expect "${transcript[@]}"
  want_rc=0 min_ms=5000 max_ms=7000
  broker_saw_client_from "$proxy_out"
}

case_wrong_password() {
  broker_start "$dir" || return
  proxy_start -u "$user" -P "$password" || return
  local wrong='wr0ng-s3cret'
  run_program ALL_PROXY="socks5://$user:$wrong@$proxy_host:$proxy_port"
  want_rc=1 min_ms=0 max_ms=3000
  local -a got
  mapfile -t got <"$dir/stdout"
  # The exact reason is the library's; what is fixed is the prefix, one line, and no password.
  local prefix="Error connecting to broker: network Error : "
  if ((${#got[@]} != 2)) || [[ ${got[0]} != "Connecting to broker ..." ||
    ${got[1]} != "$prefix"?* ]]; then
    fail "expected \"Connecting to broker ...\" and one line starting \"$prefix\""
    fail "standard output: $(tr '\n' '|' <"$dir/stdout")"
  fi
  if grep -qF -e "$wrong" -e "$password" "$dir/stdout" "$dir/stderr"; then
    fail "a password appears in the output"
  fi
  broker_saw_no_client_from "$proxy_out"
  cp "$dir/stdout" "$dir/expected" # the lines were checked above
}

# The broker is up, so only a dial to the proxy can fail here: the line names the proxy.
case_proxy_not_listening() {
  broker_start "$dir" || return
  run_program ALL_PROXY="socks5://$user:$password_url@$proxy_host:$proxy_port"
  expect "Connecting to broker ..." \
    "Error connecting to broker: network Error : dial tcp $proxy_host:$proxy_port: connect: connection refused"
  want_rc=1 min_ms=0 max_ms=3000
  broker_saw_no_client_from 127.0.0.1
}

# A range that holds the broker sends the program around the (dead) proxy.
case_exempted() {
  broker_start "$dir" || return
  run_program ALL_PROXY="socks5://$proxy_host:$proxy_port" NO_PROXY="localhost, 127.0.0.0/8"
  expect "${transcript[@]}"
  want_rc=0 min_ms=5000 max_ms=7000
  broker_saw_client_from 127.0.0.1
}

# Compares DIR/stdout with DIR/expected. "Connected to broker" comes from the client's own
# thread and may trail the greeting's line, so it may stand anywhere before "Disconnected".
check_output() {
  local -a want got
  mapfile -t want <"$dir/expected"
  mapfile -t got <"$dir/stdout"
  local connected="Connected to broker" i
  local -a w g
  for i in "${want[@]}"; do [[ $i == "$connected" ]] || w+=("$i"); done
  for i in "${got[@]}"; do [[ $i == "$connected" ]] || g+=("$i"); done
  local same=1
  ((${#want[@]} == ${#got[@]} && ${#w[@]} == ${#g[@]})) || same=0
  for i in "${!w[@]}"; do [[ ${w[i]} == "${g[i]:-}" ]] || same=0; done
  ((same)) || fail "standard output differs from the expected lines"
  if [[ -s $dir/stdout && -n $(tail -c 1 "$dir/stdout") ]]; then
    fail "the last line has no line feed"
  fi
}

stop_servers() {
  proxy_stop
  broker_stop
}

run_case() {
  name=$1 binary=$2 dir=$3
  : >"$dir/failures"
  # shellcheck disable=SC2034  # read by broker_stop
  BROKER_PID='' PROXY_PID=''
  trap stop_servers EXIT
  trap 'exit 143' TERM INT
  ip link set lo up || { fail "cannot bring up lo in the namespace"; exit 0; }
  want_rc=0 min_ms=0 max_ms=30000 rc=none elapsed_ms=0
  "case_$name"
  stop_servers # so that the broker's log is complete before it is read
  if [[ ! -f $dir/ran ]]; then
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

ensure_microsocks() {
  command -v microsocks >/dev/null && return 0
  if ((EUID != 0)); then
    echo "missing: microsocks; install it with: sudo apt-get install -y microsocks" >&2
    return 1
  fi
  apt-get update && apt-get install -y microsocks
}

report() { # NAME DIR
  local name=$1 d=$2
  if [[ -f $d/failures && ! -s $d/failures ]]; then
    echo "PASS $name"
    return 0
  fi
  echo "FAIL $name"
  [[ -f $d/failures ]] || echo "  the case did not finish (killed after its time limit)"
  sed 's/^/  /' "$d/failures" 2>/dev/null
  if grep -q '^standard output differs' "$d/failures" 2>/dev/null; then
    diff -u --label expected --label "standard output" "$d/expected" "$d/stdout" | sed 's/^/  /'
  fi
  local f
  for f in stderr microsocks.out; do
    [[ -s $d/$f ]] && { echo "  $f:"; sed 's/^/    /' "$d/$f"; }
  done
  if [[ -s $d/mosquitto.log ]]; then
    echo "  broker log (last lines):"
    tail -n 15 "$d/mosquitto.log" | sed 's/^/    /'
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
    echo "SKIP: the proxy tests need private network namespaces (run as root)"
    exit 77
  fi
  # shellcheck disable=SC2119  # the broker alone, no clients
  ensure_mosquitto || { echo "FAIL: mosquitto is not installed"; exit 1; }
  ensure_microsocks || { echo "FAIL: microsocks is not installed"; exit 1; }

  run_cases "$self" "$binary" mqtt-proxy-e2e "${cases[@]}"
}

main "$@"
