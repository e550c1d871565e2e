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

load_program_texts
proxy_host=127.0.0.2
proxy_port=1080
proxy_out=127.0.0.3 # microsocks -b: where the broker sees proxied connections come from
user=smoke
password='p@ss:w0rd'
password_url='p%40ss%3Aw0rd' # the same, percent-encoded for the URL's user info
transcript=("Connecting to broker ..." "Connected to broker"
  "Received message: $greeting from topic: $topic" "Disconnected")
all_cases=(proxied proxied_auth socks5h_default_port proxy_by_name proxy_ipv6_zone wrong_password
  proxy_not_listening proxy_port_out_of_range not_a_url exempted)

# ---------------------------------------------------------------------------------------------
# Inside one case's namespace (the runner, run_program and the output check are lib.sh's).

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

# A proxy given as an IPv6 address with a zone, written "%25" in the URL: the zone names the
# interface the address is reached on, here the loopback's.
case_proxy_ipv6_zone() {
  broker_start "$dir" || return
  proxy_host=::1
  proxy_start || return
  run_program ALL_PROXY="socks5://[::1%25lo]:$proxy_port"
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

# The broker is up, so only a dial to the proxy can fail here: the program ends with the dial's
# TEXT, and the broker never sees it directly. Runs with ALL_PROXY=URL.
expect_proxy_dial_failure() {  # URL TEXT
  broker_start "$dir" || return
  run_program ALL_PROXY="$1"
  expect "Connecting to broker ..." "Error connecting to broker: network Error : $2"
  want_rc=1 min_ms=0 max_ms=3000
  broker_saw_no_client_from 127.0.0.1
}

case_proxy_not_listening() {
  expect_proxy_dial_failure "socks5://$user:$password_url@$proxy_host:$proxy_port" \
    "dial tcp $proxy_host:$proxy_port: connect: connection refused"
}

# A proxy URL that parses is used, even with a port no connection can have: the dial fails,
# rather than the program reaching the broker around the proxy.
case_proxy_port_out_of_range() {
  expect_proxy_dial_failure "socks5://$proxy_host:99999" "dial tcp $proxy_host:99999: invalid port"
}

# A value that is no URL at all (a blank in the host) means a direct connection, silently.
case_not_a_url() {
  broker_start "$dir" || return
  run_program ALL_PROXY="socks5://bad host:$proxy_port"
  expect "${transcript[@]}"
  want_rc=0 min_ms=5000 max_ms=7000
  broker_saw_client_from 127.0.0.1
}

# A range that holds the broker sends the program around the (dead) proxy.
case_exempted() {
  broker_start "$dir" || return
  run_program ALL_PROXY="socks5://$proxy_host:$proxy_port" NO_PROXY="localhost, 127.0.0.0/8"
  expect "${transcript[@]}"
  want_rc=0 min_ms=5000 max_ms=7000
  broker_saw_client_from 127.0.0.1
}

stop_servers() {
  proxy_stop
  broker_stop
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

report_logs=(microsocks.out mosquitto.log)

e2e_needs() {
  # shellcheck disable=SC2119  # the broker alone, no clients
  ensure_mosquitto || { echo "FAIL: mosquitto is not installed"; return 1; }
  ensure_microsocks || { echo "FAIL: microsocks is not installed"; return 1; }
}

e2e_main "$self" mqtt-proxy-e2e "$@"
