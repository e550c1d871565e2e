#!/usr/bin/env bash
# The program built for a TLS broker, against mosquitto with a TLS listener, and against
# listeners that speak no TLS or never answer: the normal transcript over TLS (directly, through
# a SOCKS5 proxy, with a client certificate) and the line each failure ends in.
#
#   tests/e2e/tls.sh TLS_BINARY CERT_BINARY FILES_DIR [CASE...]
#
# TLS_BINARY is built for ssl://127.0.0.1:8883 with no CA file, so it trusts what OpenSSL's
# defaults name, and each case points SSL_CERT_FILE at the CA it wants trusted. CERT_BINARY is
# built for the same broker with CA_FILE, CERT_FILE and KEY_FILE naming ca.crt, client.crt and
# client.key in FILES_DIR, which the one case that runs it writes. Every certificate and key is
# made anew by each case with openssl, in its own directory: none is kept in the source tree.
# Each case runs in a network namespace of its own (the script re-executes itself there as
# `--case NAME BINARY DIR`). Needs root (or unprivileged user namespaces), mosquitto, openssl,
# python3 and microsocks; E2E_KEEP=1 keeps every case's files.
set -uo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
self=$here/$(basename "${BASH_SOURCE[0]}")
# shellcheck source=tests/e2e/lib.sh
source "$here/lib.sh"

load_program_texts
transcript=("Connecting to broker ..." "Connected to broker" "$echo_line" "Disconnected")
all_cases=(normal through_proxy client_certificate loss untrusted_issuer name_mismatch expired
  certificate_required no_tls silent_listener)
report_logs=(mosquitto.log)
tls_port=8883
refused="Error connecting to broker: network Error :"

# ---------------------------------------------------------------------------------------------
# Inside one case's namespace.

# A CA of its own: NAME.crt and NAME.key in DIR.
make_ca() {
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
    -keyout "$dir/$1.key" -out "$dir/$1.crt" -subj "/CN=$1" \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign \
    >>"$dir/openssl.out" 2>&1 || fail "openssl could not make the CA $1"
}

# NAME CA DAYS [NAMES]: a certificate signed by CA, valid DAYS from now (negative: it has
# expired), for NAMES ("IP:127.0.0.1"; none: a client's).
make_cert() {
  local name=$1 ca=$2 days=$3 names=${4:-}
  local ext="basicConstraints=CA:FALSE"
  [[ -z $names ]] || ext+=$'\n'"subjectAltName=$names"
  openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes \
    -keyout "$dir/$name.key" -out "$dir/$name.csr" -subj "/CN=$name" >>"$dir/openssl.out" 2>&1 &&
    openssl x509 -req -in "$dir/$name.csr" -CA "$dir/$ca.crt" -CAkey "$dir/$ca.key" \
      -set_serial "0x$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n')" -days "$days" \
      -extfile <(printf '%s\n' "$ext") -out "$dir/$name.crt" >>"$dir/openssl.out" 2>&1 ||
    fail "openssl could not make the certificate $name"
}

# Starts mosquitto with its TLS listener on 127.0.0.1:8883 presenting CERT (broker.crt when
# none), and further config lines as arguments. No delayed ACK holds its handshake back.
tls_broker_start() {
  local cert=${1:-broker}
  (($# == 0)) || shift
  broker_start "$dir" "set_tcp_nodelay true" "listener $tls_port 127.0.0.1" \
    "certfile $dir/$cert.crt" "keyfile $dir/$cert.key" "cafile $dir/ca.crt" "$@" ||
    { fail "mosquitto did not start"; return 1; }
  wait_port 127.0.0.1 "$tls_port" 5 ||
    { fail "mosquitto did not listen on 127.0.0.1:$tls_port within 5 s"; return 1; }
}

# The usual CA and a broker certificate for the address the program dials.
usual_certs() {
  make_ca ca
  make_cert broker ca 2 "IP:127.0.0.1"
}

# A run the broker let in over TLS: the normal transcript.
over_tls() {
  expect "${transcript[@]}"
  want_rc=0 min_ms=5000 max_ms=6500
}

# The output compared with the local port, the kernel's choice, written as PORT.
local_port_hidden() {
  sed -E 's/(tcp 127\.0\.0\.1:)[0-9]+->/\1PORT->/' "$dir/stdout" >"$dir/stdout.ported"
  compared=$dir/stdout.ported
}

# A try that failed at once, at both protocol levels, with LINE.
refused_with() {
  expect "Connecting to broker ..." "$refused $1"
  want_rc=1 max_ms=3000
}

case_normal() {
  usual_certs
  tls_broker_start || return
  run_program SSL_CERT_FILE="$dir/ca.crt"
  over_tls
  broker_stop
  grep -q "New client connected from 127.0.0.1:.* as $client_id" "$dir/mosquitto.log" ||
    fail "the broker saw no client connect as $client_id"
}

# TLS runs inside the proxy's tunnel: the broker sees the proxy's outgoing address, and the
# certificate is still checked against the address the program was built for.
case_through_proxy() {
  usual_certs
  tls_broker_start || return
  microsocks -i 127.0.0.2 -p 1080 -b 127.0.0.3 >>"$dir/microsocks.out" 2>&1 &
  PROXY_PID=$!
  wait_port 127.0.0.2 1080 5 || { fail "microsocks did not listen on 127.0.0.2:1080 within 5 s"; return; }
  run_program SSL_CERT_FILE="$dir/ca.crt" ALL_PROXY=socks5://127.0.0.2:1080
  over_tls
  broker_stop
  grep -q "New client connected from 127.0.0.3:.* as $client_id" "$dir/mosquitto.log" ||
    fail "the broker saw no client come through the proxy"
}

# The broker restarts after the echo: the loss line gives what the TLS read met, the program
# connects again (when the broker is back within the window) and ends on time with status 0.
restart_broker() {
  broker_stop
  tls_broker_start
}
case_loss() {
  usual_certs
  tls_broker_start || return
  run_program SSL_CERT_FILE="$dir/ca.crt" --when "$echo_line" restart_broker
  local lost reconnected=()
  lost=$(grep '^Connection lost: ' "$dir/stdout" || true)
  [[ $lost == "Connection lost: EOF" ||
    $lost =~ ^Connection\ lost:\ read\ tcp\ 127\.0\.0\.1:[0-9]+-\>127\.0\.0\.1:$tls_port:\ read:\ connection\ reset\ by\ peer$ ]] ||
    fail "loss line: '$lost'"
  (($(grep -c '^Connected to broker$' "$dir/stdout") > 1)) && reconnected=("Connected to broker")
  expect "Connecting to broker ..." "Connected to broker" "$echo_line" \
    "${lost:-Connection lost: (none)}" ${reconnected[@]+"${reconnected[@]}"} "Disconnected"
  want_rc=0 min_ms=5000 max_ms=7000
}

# A broker that wants a client certificate, and the program built with one (CA_FILE, CERT_FILE
# and KEY_FILE, read when it runs from the files this case writes).
case_client_certificate() {
  usual_certs
  make_cert client ca 2
  cp "$dir/ca.crt" "$dir/client.crt" "$dir/client.key" "$E2E_TLS_FILES/" ||
    { fail "cannot write the client's files into $E2E_TLS_FILES"; return; }
  tls_broker_start broker "require_certificate true" || return
  binary=$E2E_CERT_BINARY
  run_program
  over_tls
}

case_certificate_required() {
  usual_certs
  tls_broker_start broker "require_certificate true" || return
  run_program SSL_CERT_FILE="$dir/ca.crt"
  refused_with "tls 127.0.0.1:$tls_port: the broker ended the handshake with the alert \"certificate required\": it wants a client certificate (CERT_FILE and KEY_FILE)"
}

case_untrusted_issuer() {
  usual_certs
  make_ca other-ca
  tls_broker_start || return
  run_program SSL_CERT_FILE="$dir/other-ca.crt"
  # OpenSSL's own detail depends on whether the broker sends its CA with its certificate.
  local detail="unable to get local issuer certificate"
  grep -qF "self-signed certificate in certificate chain" "$dir/stdout" &&
    detail="self-signed certificate in certificate chain"
  refused_with "tls: the broker's certificate is signed by an untrusted issuer ($detail): give the CA that signed it as CA_FILE, or add it to the system's trust store"
}

# The program dials an address; the certificate names only a host name.
case_name_mismatch() {
  make_ca ca
  make_cert named ca 2 "DNS:broker.smoke.test"
  tls_broker_start named || return
  run_program SSL_CERT_FILE="$dir/ca.crt"
  refused_with "tls: the broker's certificate does not name 127.0.0.1 (name mismatch): connect by a name the certificate carries"
}

case_expired() {
  make_ca ca
  make_cert expired ca -1 "IP:127.0.0.1"
  tls_broker_start expired || return
  run_program SSL_CERT_FILE="$dir/ca.crt"
  refused_with "tls: the broker's certificate has expired: the broker needs a new one"
}

# A plain MQTT listener where TLS was expected: mosquitto takes the TLS hello for a broken
# packet and closes the connection, with a reset when it left part of the hello unread.
case_no_tls() {
  make_ca ca
  broker_start "$dir" "listener $tls_port 127.0.0.1" || { fail "mosquitto did not start"; return; }
  wait_port 127.0.0.1 "$tls_port" 5 || { fail "mosquitto did not listen on $tls_port"; return; }
  run_program SSL_CERT_FILE="$dir/ca.crt"
  local_port_hidden
  local why="tls: the broker closed the connection during the TLS handshake: does it speak TLS on this port?"
  if grep -q "reset by peer" "$compared"; then
    why+=" (read tcp 127.0.0.1:PORT->127.0.0.1:$tls_port: read: connection reset by peer)"
  fi
  refused_with "$why"
}

# A listener that takes the connection and never says a word: each try's TLS handshake ends at
# the try's 30 s, both tries (3.1.1, then 3.1) are made, and the line names the timeout.
case_silent_listener() {
  make_ca ca
  python3 -c '
import socket, sys, time
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1])))
s.listen(8)
held = []
deadline = time.monotonic() + 120
while time.monotonic() < deadline:
    s.settimeout(max(0.1, deadline - time.monotonic()))
    try:
        held.append(s.accept()[0])
    except socket.timeout:
        pass
' "$tls_port" >>"$dir/silent.out" 2>&1 &
  SILENT_PID=$!
  wait_port 127.0.0.1 "$tls_port" 5 || { fail "the silent listener did not listen"; return; }
  program_timeout=75
  run_program SSL_CERT_FILE="$dir/ca.crt"
  local_port_hidden
  expect "Connecting to broker ..." "$refused tls: the broker did not answer the TLS handshake in time (read tcp 127.0.0.1:PORT->127.0.0.1:$tls_port: i/o timeout)"
  want_rc=1 min_ms=59000 max_ms=66000
}

stop_servers() {
  stop_pid "${PROXY_PID:-}"
  stop_pid "${SILENT_PID:-}"
  broker_stop
}

# ---------------------------------------------------------------------------------------------

if [[ ${1:-} == --case ]]; then
  run_case "$2" "$3" "$4"
fi
if (($# < 3)); then
  echo "usage: $0 TLS_BINARY CERT_BINARY FILES_DIR [CASE...]   cases: ${all_cases[*]}" >&2
  exit 2
fi
E2E_CERT_BINARY=$(realpath -- "$2") || exit 2
mkdir -p "$3" && E2E_TLS_FILES=$(realpath -- "$3") || exit 2
export E2E_CERT_BINARY E2E_TLS_FILES
first=$1
shift 3
e2e_needs() {
  local tool
  for tool in openssl python3 microsocks; do
    command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; return 1; }
  done
}
e2e_main "$self" mqtt-tls "$first" "$@"
