#!/usr/bin/env bash
# The program built with a user name against a mosquitto that lets no anonymous client in, the
# program built for a broker given by name, which it looks up when it runs, and the same over TLS.
#
#   tests/e2e/auth.sh USER_BINARY NAMED_BINARY [CASE...]
#
# USER_BINARY is built for tcp://127.0.0.1:1883 with the user name $user below; NAMED_BINARY for
# tcp://$broker_name:1883 with the same user name. Where the client is built with TLS, three
# variables name the TLS programs and the TLS cases run too: E2E_TLS_BINARY is built for
# ssl://$broker_name:8883 with that user name and CA_FILE=E2E_TLS_CA, a file that each case binds
# a CA of its own over, made with openssl with the broker's certificate (no key is kept anywhere
# else); E2E_TLS_SYSTEM_BINARY is the same without a CA file, trusting what OpenSSL finds. Each case runs in a network and mount namespace
# of its own (the script re-executes itself there as `--case NAME BINARY DIR`), where a hosts file
# of the case's own is bound over /etc/hosts, so the name resolves to the case's broker and to
# nothing on the host. The password is made anew for each run and given to the broker through
# mosquitto_passwd; the program reads it from the file that MQTT_PASSWORD_FILE names or from
# $CREDENTIALS_DIRECTORY/mqtt-password. Every case checks that the password is in no line the
# program wrote and not in the program's bytes. Needs root (or unprivileged user namespaces),
# mosquitto with mosquitto_passwd, setpriv for the unreadable file, microsocks for the proxy,
# python3 for a name server that never answers and openssl for TLS; E2E_KEEP=1 keeps every
# case's files.
set -uo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
self=$here/$(basename "${BASH_SOURCE[0]}")
# shellcheck source=tests/e2e/lib.sh
source "$here/lib.sh"

load_program_texts
# As CMakeLists.txt builds both programs.
user=mqtt-smoke-user
broker_name=broker.smoke.test
transcript=("Connecting to broker ..." "Connected to broker" "$echo_line" "Disconnected")
all_cases=(password credentials_directory file_wins wrong_password no_password missing_file
  unreadable_file named_broker named_through_proxy unknown_name hanging_lookup empty_root)
tls_cases=(tls_password tls_wrong_password tls_through_proxy tls_system_trust_store tls_empty_root)
report_logs=(mosquitto.log openssl.log)

# ---------------------------------------------------------------------------------------------
# Inside one case's namespace.

# The case's password: random, with characters a shell or a URL would take for its own.
new_password() {
  password="pw \$'\"#%;:@$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')"
}

# Starts mosquitto with a password file holding $user with $password, anonymous clients refused,
# and the further lines of its config.
auth_broker_start() {  # [CONFIG LINE...]
  local bin
  bin=$(command -v mosquitto_passwd) || { fail "mosquitto_passwd is not installed"; return 1; }
  : >"$dir/passwd"
  "$bin" -b "$dir/passwd" "$user" "$password" || { fail "mosquitto_passwd failed"; return 1; }
  broker_start "$dir" "allow_anonymous false" "password_file $dir/passwd" "$@" ||
    { fail "mosquitto did not start"; return 1; }
}

# The resolver's files of the namespace: a hosts file with NAMES for the broker's address (none:
# only localhost), consulted alone, so that no name server of the host's is ever asked.
bind_resolver() {
  printf '127.0.0.1 localhost %s\n' "$*" >"$dir/hosts"
  printf 'hosts: files\n' >"$dir/nsswitch.conf"
  mount --bind "$dir/hosts" /etc/hosts && mount --bind "$dir/nsswitch.conf" /etc/nsswitch.conf ||
    fail "cannot bind the resolver's files over /etc"
}

# The password must be in no line the program wrote, and not in the program's bytes.
password_kept() {
  local f
  for f in stdout stderr; do
    ! grep -qF -- "${password#pw }" "$dir/$f" 2>/dev/null || fail "the password is in $f"
  done
  ! grep -qaF -- "${password#pw }" "$binary" || fail "the password is in the program's bytes"
}

# The broker's log: an MQTT client connected as the program, with the user name.
broker_saw_user() {
  grep -qF "as $client_id (p2, c1, k30, u'$user')." "$dir/mosquitto.log" ||
    fail "the broker saw no client connect as $client_id with the user name $user"
}
# Probes of the port show in the log as connections too, but none is ever answered a CONNACK.
broker_saw_no_client() {
  ! grep -q "Sending CONNACK" "$dir/mosquitto.log" || fail "the program connected to the broker"
}

# The verdict on a run the broker let in: the normal transcript, the user name in the broker's
# log, the password nowhere it must not be.
let_in() {
  expect "${transcript[@]}"
  want_rc=0 min_ms=5000 max_ms=6500
  broker_stop
  broker_saw_user
  password_kept
}

case_password() {
  new_password
  auth_broker_start || return
  printf '%s\n' "$password" >"$dir/password"
  run_program MQTT_PASSWORD_FILE="$dir/password"
  let_in
}

# systemd's LoadCredential= passes the password as a file in CREDENTIALS_DIRECTORY, read-only to
# the service, without a line feed at its end when it was set with SetCredential=.
case_credentials_directory() {
  new_password
  auth_broker_start || return
  mkdir -m 700 "$dir/credentials"
  printf '%s' "$password" >"$dir/credentials/mqtt-password"
  chmod 400 "$dir/credentials/mqtt-password"
  run_program CREDENTIALS_DIRECTORY="$dir/credentials"
  let_in
}

# Both named: MQTT_PASSWORD_FILE wins over the credentials directory.
case_file_wins() {
  new_password
  auth_broker_start || return
  mkdir "$dir/credentials"
  printf 'not the password\n' >"$dir/credentials/mqtt-password"
  printf '%s\n' "$password" >"$dir/password"
  run_program MQTT_PASSWORD_FILE="$dir/password" CREDENTIALS_DIRECTORY="$dir/credentials"
  let_in
}

# The broker's answer to a wrong password, at both handshakes: "not authorised" (code 5).
case_wrong_password() {
  new_password
  auth_broker_start || return
  run_wrong_password
}

# Runs the program with the password and one character more; judges the broker's refusal.
run_wrong_password() {
  printf '%s\n' "${password}x" >"$dir/password"
  run_program MQTT_PASSWORD_FILE="$dir/password"
  expect "Connecting to broker ..." "Error connecting to broker: not Authorized"
  want_rc=1 max_ms=3000
  broker_stop
  password_kept
}

# A user name and no password source at all: the user name goes alone, which this broker refuses.
case_no_password() {
  new_password
  auth_broker_start || return
  run_program
  expect "Connecting to broker ..." "Error connecting to broker: not Authorized"
  want_rc=1 max_ms=3000
}

case_missing_file() {
  new_password
  auth_broker_start || return
  run_program MQTT_PASSWORD_FILE="$dir/no-such-file"
  expect "Connecting to broker ..." \
    "Error connecting to broker: read password file $dir/no-such-file: no such file or directory"
  want_rc=1 max_ms=1000
  broker_stop
  broker_saw_no_client
}

# Root reads any file, so the program runs as nobody here, with the file readable by root alone.
case_unreadable_file() {
  new_password
  auth_broker_start || return
  printf '%s\n' "$password" >"$dir/password"
  chmod 600 "$dir/password"
  chmod 755 "$dir"
  local real=$binary
  printf '#!/bin/sh\nexec setpriv --reuid=65534 --regid=65534 --clear-groups %q\n' "$real" \
    >"$dir/as-nobody"
  chmod 755 "$dir/as-nobody"
  binary=$dir/as-nobody
  run_program MQTT_PASSWORD_FILE="$dir/password"
  binary=$real
  expect "Connecting to broker ..." \
    "Error connecting to broker: read password file $dir/password: permission denied"
  want_rc=1 max_ms=1000
  broker_stop
  broker_saw_no_client
  password_kept
}

# The broker by name: looked up through the hosts file when the program runs.
case_named_broker() {
  binary=$named_binary
  new_password
  auth_broker_start || return
  bind_resolver "$broker_name"
  printf '%s\n' "$password" >"$dir/password"
  run_program MQTT_PASSWORD_FILE="$dir/password"
  let_in
}

# Through a SOCKS5 proxy the name goes to the proxy, which looks it up: the program runs in a
# mount namespace of its own whose hosts file lacks the name, and the broker sees the connection
# come from the proxy's outgoing address.
case_named_through_proxy() {
  new_password
  auth_broker_start || return
  bind_resolver "$broker_name"
  run_through_proxy "$named_binary"
}

# Runs PROGRAM through microsocks (socks5h), in a mount namespace of its own whose hosts file
# lacks the broker's name, which the proxy alone can then resolve; judges it let in, through
# the proxy's outgoing address.
run_through_proxy() {  # PROGRAM
  microsocks -i 127.0.0.2 -p 1080 -b 127.0.0.3 >>"$dir/microsocks.out" 2>&1 &
  PROXY_PID=$!
  wait_port 127.0.0.2 1080 5 || { fail "microsocks did not listen on 127.0.0.2:1080 within 5 s"; return; }
  printf '127.0.0.1 localhost\n' >"$dir/hosts-without"
  printf '#!/bin/sh\nexec unshare -m sh -c %q\n' \
    "mount --bind '$dir/hosts-without' /etc/hosts && exec '$1'" >"$dir/unnamed"
  chmod 755 "$dir/unnamed"
  binary=$dir/unnamed
  printf '%s\n' "$password" >"$dir/password"
  run_program MQTT_PASSWORD_FILE="$dir/password" ALL_PROXY=socks5h://127.0.0.2:1080
  binary=$1
  let_in
  grep -qF "New client connected from 127.0.0.3:" "$dir/mosquitto.log" ||
    fail "the broker saw no client come through the proxy"
}

stop_servers() {
  stop_pid "${PROXY_PID:-}"
  stop_pid "${DNS_PID:-}"
  broker_stop
}

# A name server that takes every query and never answers, with a resolver told to wait for it
# far beyond the dial's 30 s: the lookup must still end with the dial's time limit, one try.
case_hanging_lookup() {
  binary=$named_binary
  new_password
  auth_broker_start || return
  python3 -c 'import socket, sys, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", 53))
open(sys.argv[1], "w").close()
time.sleep(75)' "$dir/dns.ready" &
  DNS_PID=$!
  local i
  for ((i = 0; i < 250; i++)); do
    [[ -e $dir/dns.ready ]] && break
    sleep 0.02
  done
  [[ -e $dir/dns.ready ]] || { fail "the name server did not start within 5 s"; return; }
  printf '127.0.0.1 localhost\n' >"$dir/hosts"
  printf 'hosts: files dns\n' >"$dir/nsswitch.conf"
  printf 'nameserver 127.0.0.1\noptions timeout:30 attempts:5\n' >"$dir/resolv.conf"
  mount --bind "$dir/hosts" /etc/hosts && mount --bind "$dir/nsswitch.conf" /etc/nsswitch.conf &&
    mount --bind "$dir/resolv.conf" /etc/resolv.conf || fail "cannot bind the resolver's files"
  printf '%s\n' "$password" >"$dir/password"
  program_timeout=50
  run_program MQTT_PASSWORD_FILE="$dir/password"
  expect "Connecting to broker ..." \
    "Error connecting to broker: network Error : dial tcp: lookup $broker_name: i/o timeout"
  want_rc=1 min_ms=29000 max_ms=40000
  broker_stop
  broker_saw_no_client
}

# A name that nothing resolves: the lookup's failure, at once, and no second try.
case_unknown_name() {
  binary=$named_binary
  new_password
  auth_broker_start || return
  bind_resolver
  printf '%s\n' "$password" >"$dir/password"
  run_program MQTT_PASSWORD_FILE="$dir/password"
  expect "Connecting to broker ..." \
    "Error connecting to broker: network Error : dial tcp: lookup $broker_name: no such host"
  want_rc=1 max_ms=5000
  broker_stop
  broker_saw_no_client
}

# The static program in a root that holds nothing but itself, /etc/hosts and /etc/resolv.conf, as
# a container made FROM scratch does: the name must still resolve, with no NSS module to load
# and no nsswitch.conf.
case_empty_root() {
  new_password
  auth_broker_start || return
  run_in_empty_root "$named_binary"
}

# Runs PROGRAM in a root of its own, DIR/root, that holds only the program, /etc/hosts with the
# broker's name, /etc/resolv.conf, the password and, with FILE, FILE at its own path; judges it
# let in.
run_in_empty_root() {  # PROGRAM [FILE]
  local root=$dir/root
  mkdir -p "$root/etc" "$root/secrets"
  cp "$1" "$root/mqtt"
  if (($# > 1)); then
    mkdir -p "$root$(dirname "$2")" && cp "$2" "$root$2"
  fi
  printf '127.0.0.1 localhost %s\n' "$broker_name" >"$root/etc/hosts"
  printf 'nameserver 127.0.0.1\n' >"$root/etc/resolv.conf"
  printf '%s\n' "$password" >"$root/secrets/mqtt-password"
  printf '#!/bin/sh\nexec chroot %q /mqtt\n' "$root" >"$dir/in-root"
  chmod 755 "$dir/in-root"
  binary=$dir/in-root
  run_program MQTT_PASSWORD_FILE=/secrets/mqtt-password
  binary=$1
  let_in
}

# ---------------------------------------------------------------------------------------------
# TLS: mosquitto's TLS listener on 127.0.0.1:8883, the broker's name in the case's hosts file.

# A CA and a certificate for the broker's name, signed by it, valid from now for a day.
make_certificates() {
  {
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 \
      -subj "/CN=mqtt smoke test CA" -keyout "$dir/ca.key" -out "$dir/ca.pem" &&
      openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes \
        -subj "/CN=$broker_name" -keyout "$dir/broker.key" -out "$dir/broker.csr" &&
      printf 'subjectAltName=DNS:%s\n' "$broker_name" >"$dir/broker.ext" &&
      openssl x509 -req -in "$dir/broker.csr" -CA "$dir/ca.pem" -CAkey "$dir/ca.key" \
        -CAcreateserial -days 1 -extfile "$dir/broker.ext" -out "$dir/broker.pem"
  } >>"$dir/openssl.log" 2>&1 || { fail "openssl could not make the certificates"; return 1; }
}

# auth_broker_start with a TLS listener beside the plain one (where lib.sh waits for the broker),
# both refusing anonymous clients; waits until the TLS port accepts too. The case's CA goes where
# the TLS program reads it, and the broker's name in the hosts file.
tls_broker_start() {
  binary=$tls_binary
  make_certificates || return 1
  auth_broker_start "set_tcp_nodelay true" "listener 8883 127.0.0.1" \
    "certfile $dir/broker.pem" "keyfile $dir/broker.key" || return 1
  wait_port 127.0.0.1 8883 5 || { fail "mosquitto's TLS listener did not open"; return 1; }
  mount --bind "$dir/ca.pem" "$tls_ca" || fail "cannot bind the case's CA over $tls_ca"
  bind_resolver "$broker_name"
}

case_tls_password() {
  new_password
  tls_broker_start || return
  printf '%s\n' "$password" >"$dir/password"
  run_program MQTT_PASSWORD_FILE="$dir/password"
  let_in
}

case_tls_wrong_password() {
  new_password
  tls_broker_start || return
  run_wrong_password
}

# TLS inside the SOCKS5 tunnel, the certificate still checked against the name the proxy resolved.
case_tls_through_proxy() {
  new_password
  tls_broker_start || return
  run_through_proxy "$tls_binary"
}

# Built without a CA file, the program trusts the system's store, which SSL_CERT_FILE replaces
# as everywhere OpenSSL is used: the case's CA there lets it in.
case_tls_system_trust_store() {
  new_password
  tls_broker_start || return
  binary=$tls_system_binary
  printf '%s\n' "$password" >"$dir/password"
  run_program MQTT_PASSWORD_FILE="$dir/password" SSL_CERT_FILE="$dir/ca.pem"
  let_in
}

# TLS and the lookup in the static program need nothing in the root beyond its files and the CA.
case_tls_empty_root() {
  new_password
  tls_broker_start || return
  run_in_empty_root "$tls_binary" "$tls_ca"
}

# ---------------------------------------------------------------------------------------------

if [[ ${1:-} == --case ]]; then
  named_binary=$E2E_NAMED_BINARY
  tls_binary=${E2E_TLS_BINARY:-} tls_system_binary=${E2E_TLS_SYSTEM_BINARY:-}
  tls_ca=${E2E_TLS_CA:-}
  run_case "$2" "$3" "$4"
fi
if (($# < 2)); then
  echo "usage: $0 USER_BINARY NAMED_BINARY [CASE...]   cases: ${all_cases[*]}" >&2
  exit 2
fi
E2E_NAMED_BINARY=$(realpath -- "$2") || exit 2
export E2E_NAMED_BINARY
first=$1
shift 2
if [[ -n ${E2E_TLS_BINARY:-} ]]; then
  all_cases+=("${tls_cases[@]}")
  for var in E2E_TLS_BINARY E2E_TLS_SYSTEM_BINARY E2E_TLS_CA; do
    [[ -n ${!var:-} ]] || { echo "E2E_TLS_BINARY is set, $var is not" >&2; exit 2; }
    value=$(realpath -- "${!var}") || exit 2
    export "$var=$value"
  done
fi
# A program linked dynamically (a sanitizer's) cannot run in an empty root.
drop_case() {
  local c kept=()
  for c in "${all_cases[@]}"; do [[ $c == "$1" ]] || kept+=("$c"); done
  all_cases=("${kept[@]}")
}
readelf -l "$E2E_NAMED_BINARY" 2>/dev/null | grep -q 'INTERP' && drop_case empty_root
[[ -n ${E2E_TLS_BINARY:-} ]] && readelf -l "$E2E_TLS_BINARY" 2>/dev/null | grep -q 'INTERP' &&
  drop_case tls_empty_root
e2e_needs() {
  command -v mosquitto_passwd >/dev/null || { echo "missing: mosquitto_passwd (mosquitto)" >&2; return 1; }
  command -v setpriv >/dev/null || { echo "missing: setpriv (util-linux)" >&2; return 1; }
  command -v microsocks >/dev/null || { echo "missing: microsocks" >&2; return 1; }
  command -v python3 >/dev/null || { echo "missing: python3" >&2; return 1; }
  if [[ -n ${E2E_TLS_BINARY:-} ]]; then
    command -v openssl >/dev/null || { echo "missing: openssl" >&2; return 1; }
    [[ -f $E2E_TLS_CA ]] || { echo "no file at $E2E_TLS_CA to bind a CA over" >&2; return 1; }
  fi
  # A mount namespace with the network one, for the hosts file of each case.
  NETNS=("${NETNS[0]}" -m "${NETNS[@]:1}")
}
e2e_main "$self" mqtt-auth "$first" "$@"
