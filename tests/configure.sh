#!/usr/bin/env bash
# The build-time values as configuring reads them: which broker texts it takes and the URL the
# program is then given, which it refuses and why, and that a refused value leaves the tree as
# it was; the user name and the TLS files likewise; and make's refusal of a password.
#
#   tests/configure.sh
#
# Configures one scratch tree (no compiling) again and again; about 20 s. Needs only cmake.
set -uo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
src=$(cd "$here/.." && pwd)
tree=$(mktemp -d "${TMPDIR:-/tmp}/mqtt-configure.XXXXXX")
trap 'rm -rf "$tree"' EXIT
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# configure [-DNAME=VALUE...]: configures the tree; sets `out` to what cmake printed and `broker`
# to the URL the program is built for, as configuring reports it. False when configuring failed.
configure() {
  out=$(cmake -S "$src" -B "$tree" -DMQTT_TESTS=OFF "$@" 2>&1)
  local status=$?
  broker=$(sed -n 's/^-- Package: .* (broker \([^,]*\), .*$/\1/p' <<<"$out")
  out=$(tr -s ' \n' '  ' <<<"$out")  # CMake wraps its messages
  return $status
}

configure || { fail "the default configuration failed:"$'\n'"$out"; exit 1; }
[[ $broker == tcp://127.0.0.1:1883 ]] || fail "the default broker is '$broker'"

# A value and the URL the program gets, or "refused" and a piece of the reason.
rows=(
  "192.0.2.10|tcp://192.0.2.10:1883"
  "tcp://192.0.2.10|tcp://192.0.2.10:1883"
  "tcp://192.0.2.10:1884/|tcp://192.0.2.10:1884"
  "tcp://broker.example.org|tcp://broker.example.org:1883"
  "tcp://Broker-1.example.org.:65535|tcp://Broker-1.example.org.:65535"
  "tcp://mosquitto_1.svc|tcp://mosquitto_1.svc:1883"
  "tcp://1.example|tcp://1.example:1883"
  "tcp://[::1]|tcp://[::1]:1883"
  "tcp://[2001:db8::10]:1885|tcp://[2001:db8::10]:1885"
  "tcp://[1:2:3:4:5:6:7:8]|tcp://[1:2:3:4:5:6:7:8]:1883"
  "tcp://[::ffff:192.0.2.1]|tcp://[::ffff:192.0.2.1]:1883"
  "192.0.2|refused|an IPv4 address such as 192.0.2.10, or a URL"
  "broker.example.org|refused|(write it as tcp://broker.example.org)"
  "[2001:db8::10]|refused|(write it as tcp://[2001:db8::10])"
  "tcp://|refused|or a URL"
  "http://192.0.2.10|refused|or a URL"
  "TCP://192.0.2.10|refused|or a URL"
  "tcp://192.0.2.10:0|refused|the port must be 1 to 65535"
  "tcp://192.0.2.10:65536|refused|the port must be 1 to 65535"
  "tcp://192.0.2.10:01883|refused|without leading zeros"
  "tcp://999.0.2.10|refused|'999.0.2.10' is none of these"
  "tcp://-broker.example|refused|'-broker.example' is none of these"
  "tcp://broker..example|refused|'broker..example' is none of these"
  "tcp://bro ker|refused|or a URL"
  "tcp://[::1|refused|or a URL"
  "tcp://[1::2::3]|refused|'[1::2::3]' is none of these"
  "tcp://[:::1]|refused|'[:::1]' is none of these"
  "tcp://[1:2:3:4:5:6:7:8:9]|refused|'[1:2:3:4:5:6:7:8:9]' is none of these"
  "tcp://[1:2:3:4:5:6:7::8]|refused|'[1:2:3:4:5:6:7::8]' is none of these"
  "tcp://[::ffff:192.0.2]|refused|'[::ffff:192.0.2]' is none of these"
  "tcp://[fe80::1%25lo]|refused|is none of these"
)
accepted=tcp://127.0.0.1:1883
for row in "${rows[@]}"; do
  IFS='|' read -r value want reason <<<"$row"
  if [[ $want == refused ]]; then
    if configure -DMQTT_BROKER_HOST="$value"; then
      fail "BROKER '$value' was taken, as $broker"
    elif [[ $out != *"MQTT_BROKER_HOST must be"*"$reason"* ]]; then
      fail "BROKER '$value' was refused without saying '$reason':"$'\n'"$out"
    fi
    # Refused, it changed nothing: the tree configures again for the broker before it.
    configure && [[ $broker == "$accepted" ]] ||
      fail "after refusing '$value' the tree is for '$broker', not $accepted"
  elif ! configure -DMQTT_BROKER_HOST="$value"; then
    fail "BROKER '$value' was refused:"$'\n'"$out"
  elif [[ $broker != "$want" ]]; then
    fail "BROKER '$value' gives $broker, not $want"
  else
    accepted=$want
  fi
done

# TLS: the schemes, their port, and a build that cannot have it, which says what to install.
for row in "ssl://broker.example.org|ssl://broker.example.org:8883" \
  "tls://192.0.2.10:8884|ssl://192.0.2.10:8884" "mqtts://[2001:db8::10]|ssl://[2001:db8::10]:8883"; do
  IFS='|' read -r value want <<<"$row"
  configure -DMQTT_BROKER_HOST="$value" && [[ $broker == "$want" ]] ||
    fail "BROKER '$value' gives '$broker', not $want:"$'\n'"$out"
done
configure -DMQTT_BROKER_HOST=tcp://127.0.0.1 || fail "back to tcp:// failed:"$'\n'"$out"
# OpenSSL hidden, as on a machine without libssl-dev.
if configure -DMQTT_BROKER_HOST=ssl://broker.example.org -DCMAKE_DISABLE_FIND_PACKAGE_OpenSSL=TRUE; then
  fail "an ssl:// broker was taken without OpenSSL"
elif [[ $out != *"needs OpenSSL 1.1.1 or later: install libssl-dev"* ]]; then
  fail "without OpenSSL, configuring did not say what to install:"$'\n'"$out"
fi
# A tcp:// build needs no OpenSSL at all.
configure && [[ $broker == tcp://127.0.0.1:1883 ]] ||
  fail "after refusing ssl:// without OpenSSL the tree is for '$broker'"
configure -UCMAKE_DISABLE_FIND_PACKAGE_OpenSSL || fail "configuring with OpenSSL again failed"
if configure -DMQTT_BROKER_HOST=ssl://broker.example.org -DMQTT_TLS=OFF; then
  fail "an ssl:// broker was taken with MQTT_TLS=OFF"
elif [[ $out != *"needs TLS, which MQTT_TLS=OFF leaves out"* ]]; then
  fail "an ssl:// broker with MQTT_TLS=OFF was refused without the reason:"$'\n'"$out"
fi
configure && [[ $broker == tcp://127.0.0.1:1883 ]] ||
  fail "after refusing MQTT_TLS=OFF the tree is for '$broker'"

# The other values: each refused with its reason, and the tree configuring as before after it.
others=(
  "MQTT_USERNAME=with"$'\t'"tab|MQTT_USERNAME must be UTF-8 text of at most 65535 bytes without control"
  "MQTT_CA_FILE=ca.pem|MQTT_CA_FILE must be an absolute path"
  "MQTT_CERT_FILE=/etc/cert.pem|MQTT_CERT_FILE must be given with MQTT_KEY_FILE"
  "MQTT_KEY_FILE=/etc/key.pem|MQTT_KEY_FILE must be given with MQTT_CERT_FILE"
  "MQTT_TLS=maybe|MQTT_TLS must be ON, OFF or empty"
)
for row in "${others[@]}"; do
  IFS='|' read -r setting reason <<<"$row"
  if configure -D"$setting"; then
    fail "configuring took $setting"
  elif [[ $out != *"$reason"* ]]; then
    fail "$setting was refused without saying '$reason':"$'\n'"$out"
  fi
  configure || fail "after refusing $setting the tree no longer configures:"$'\n'"$out"
done
configure -DMQTT_USERNAME="smoke user" -DMQTT_CERT_FILE=/etc/c.pem -DMQTT_KEY_FILE=/etc/k.pem ||
  fail "a user name with a blank and a certificate with its key were refused:"$'\n'"$out"
[[ $out == *", user name smoke user)"* ]] || fail "configuring did not name the user name"

# The password has no build value at all: make refuses one before anything runs.
if out=$(make -C "$src" -n build PASSWORD=secret 2>&1); then
  fail "make took PASSWORD="
elif [[ $out != *"PASSWORD is never built in"* || $out == *secret* ]]; then
  fail "make's refusal of PASSWORD= says: $out"
fi

if ((failures)); then
  echo "$failures check(s) failed"
  exit 1
fi
echo "${#rows[@]} broker texts, ${#others[@]} other values and PASSWORD: all as expected"
