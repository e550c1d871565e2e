#!/usr/bin/env bash
# The built program against the brokers people run: mosquitto, aedes, RabbitMQ with its MQTT
# plugin and ejabberd with mod_mqtt, with anonymous clients allowed and refused.
#
#   tests/e2e/interop.sh BINARY [BROKER...]      brokers: mosquitto aedes rabbitmq ejabberd
#
# Each broker runs in a network namespace of its own (only lo, brought up), side by side with the
# others. It is started once, in the foreground as a child, from a config and state in a
# temporary directory (no system service, nothing from /etc that changes the run), waited for
# until it answers a CONNECT, switched between anonymous allowed and refused without a restart,
# and stopped by its pid; an Erlang broker gets an epmd of its own, started first and stopped
# last. The program runs once per setting. Each run checks the whole output, the exit status, the
# wall time, the MQTT packets on the wire (tests/e2e/interop/wire.py) and what the broker logged.
# The verdict lines carry each broker's version as the run found it. RabbitMQ also lets in a user
# of its own: the program built with that user name (E2E_USER_BINARY, built for the same broker
# with the user name mqtt-smoke-user) reads the password from a file.
#
# Needs root, python3, mosquitto, node with aedes installed by npm into build-node/ beside the
# build trees (or AEDES_DIR), rabbitmq-server and ejabberd: `make deps` installs them. Exits 77,
# the skip status, without root. E2E_KEEP=1 keeps every broker's files even when all pass.
set -uo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
self=$here/$(basename "${BASH_SOURCE[0]}")
# shellcheck source=tests/e2e/lib.sh
source "$here/lib.sh"

load_program_texts
aedes_dir=${AEDES_DIR:-$(e2e_repo_root)/build-node}
all_cases=(mosquitto aedes rabbitmq ejabberd)

# ---------------------------------------------------------------------------------------------
# Inside one broker's namespace. The broker's files are in BDIR. Each run of the program gets a
# directory of its own, BDIR/RUN, and while it is judged `dir` names it, so lib.sh's run_program,
# expect, check_output and fail work in it; before and between runs `dir` is BDIR, where a broken
# check of the broker itself lands.

# Everything started here, in start order; stopped in reverse, each by its pid.
started=()
stop_all() {
  local i
  for ((i = ${#started[@]} - 1; i >= 0; i--)); do stop_pid "${started[i]}"; done
  started=()
}

# The CONNACK return code that 127.0.0.1:1883 answers an MQTT 3.1.1 CONNECT with, or nothing
# when nothing answers within 2 s. The probe has a client identifier of its own, so the broker's
# log tells it from the program.
connack_code() {
  # shellcheck disable=SC2016  # expanded by the inner shell
  timeout 2 bash -c '
    exec 3<>/dev/tcp/127.0.0.1/1883 || exit 1
    printf "\x10\x19\x00\x04MQTT\x04\x02\x00\x1e\x00\x0dinterop-probe" >&3
    reply=$(head -c 4 <&3 | od -An -tx1 | tr -d " \n")
    [[ $reply == 2002* ]] && printf "\xe0\x00" >&3 && echo $((16#${reply:6:2}))' 2>/dev/null
}

# Waits at most SECONDS until the broker answers a CONNECT with a code matching PATTERN (a glob:
# `*` any answer, `0` accepted, `[1-5]` refused). False, with the reason noted, if it never did.
await_connack() {
  local seconds=$1 pattern=$2 deadline=$((SECONDS + $1)) code i
  for ((i = 0; i < seconds * 20; i++)); do
    code=$(connack_code)
    # shellcheck disable=SC2053  # the pattern is a glob on purpose
    [[ -n $code && $code == $pattern ]] && return 0
    ((SECONDS < deadline)) || break
    sleep 0.05
  done
  fail "the broker did not answer a CONNECT with a code matching $pattern within $seconds s" \
    "(last answer: ${code:-none})"
  return 1
}

# An epmd of the namespace's own, for an Erlang broker and its command-line tools.
epmd_start() {
  epmd -address 127.0.0.1 >"$bdir/epmd.out" 2>&1 &
  started+=($!)
  wait_port 127.0.0.1 4369 5 || { fail "epmd did not start listening within 5 s"; return 1; }
}

# Runs the program once as run NAME, the wire recorded, and leaves `dir` on the run's directory;
# NAME=VALUE arguments are its environment. The broker's LOG from here on is what log_has reads.
run_once() {  # NAME LOG [NAME=VALUE...]
  dir=$bdir/$1 log=$2
  shift 2
  mkdir "$dir" && : >"$dir/failures"
  log_offset=$(stat -c %s "$log" 2>/dev/null || echo 0)
  python3 "$here/interop/wire.py" --ready "$dir/wire.ready" >"$dir/wire" 2>"$dir/wire.err" &
  local wire_pid=$! i
  for ((i = 0; i < 250; i++)); do
    [[ -e $dir/wire.ready ]] && break
    sleep 0.02
  done
  [[ -e $dir/wire.ready ]] || fail "the wire capture did not start within 5 s"
  run_program "$@"
  stop_pid "$wire_pid"
}

# The verdict on the run just made: exit status, wall time bounds, standard output, wire.
check_run() {  # WANT_RC MIN_MS MAX_MS
  [[ $rc == 124 ]] && fail "killed after 30 s: the program hung"
  [[ $rc == "$1" ]] || fail "exit status $rc, expected $1"
  ((elapsed_ms >= $2 && elapsed_ms <= $3)) || fail "ran $elapsed_ms ms, expected $2 to $3 ms"
  [[ -s $dir/stderr ]] && fail "standard error is not empty"
  check_output
  cmp -s "$dir/expected.wire" "$dir/wire" || fail "the packets on the wire differ"
}

expect_wire() { printf '%s\n' "$@" >"$dir/expected.wire"; }

# Fails the run unless the broker's log since the run began has COUNT (default 1) or more lines
# holding TEXT within 5 s: the Erlang brokers write their logs behind.
log_has() {  # TEXT [COUNT]
  local found i
  for ((i = 0; i < 100; i++)); do
    found=$(tail -c +"$((log_offset + 1))" "$log" 2>/dev/null | grep -cF -- "$1")
    ((found >= ${2:-1})) && return 0
    sleep 0.05
  done
  fail "broker log has $found of ${2:-1} lines with: $1"
}

connect_311="CONNECT MQTT 4 flags 2 keep-alive 30 client $client_id"
connect_31="CONNECT MQIsdp 3 flags 2 keep-alive 30 client $client_id"

# The normal transcript of a broker that lets the program in, and its packets; CONNECT is
# connect_311 unless given.
expect_accepted() {  # [CONNECT]
  expect "Connecting to broker ..." "Connected to broker" \
    "Received message: $greeting from topic: $topic" "Disconnected"
  expect_wire "1 > ${1:-$connect_311}" "1 < CONNACK 0" "1 > SUBSCRIBE $topic q1" "1 < SUBACK 1" \
    "1 > PUBLISH q0 r0 $topic $greeting" "1 < PUBLISH q0 r0 $topic $greeting" "1 > DISCONNECT"
  check_run 0 5000 6500
}

# A broker that refuses the 3.1.1 CONNECT with CODE and the 3.1 fall-back with CODE31: one line
# naming TEXT, exit status 1, two tries and no third.
expect_refused() {  # TEXT CODE CODE31
  expect "Connecting to broker ..." "Error connecting to broker: $1"
  expect_wire "1 > $connect_311" "1 < CONNACK $2" "2 > $connect_31" "2 < CONNACK $3"
  check_run 1 0 3000
}

mosquitto_config() {  # true|false: whether anonymous clients are let in
  cat >"$bdir/mosquitto.conf" <<EOF
listener 1883 127.0.0.1
allow_anonymous $1
persistence false
user root
log_type all
log_dest file $bdir/mosquitto.log
EOF
}

case_mosquitto() {
  local bin
  bin=$(mosquitto_path) || { fail "mosquitto is not installed"; return; }
  mosquitto_config true
  # Started as root it would drop to its own user and could no longer write the log here.
  "$bin" -c "$bdir/mosquitto.conf" >"$bdir/mosquitto.out" 2>&1 &
  started+=($!)
  await_connack 10 0 || return

  run_once allowed "$bdir/mosquitto.log"
  expect_accepted
  log_has "as $client_id (p2, c1, k30)."
  log_has "	$topic (QoS 1)"
  log_has "Received DISCONNECT from $client_id"

  # SIGHUP makes mosquitto read its config again; allow_anonymous is among what it takes over.
  mosquitto_config false
  kill -HUP "${started[0]}"
  dir=$bdir
  await_connack 10 '[1-5]' || return
  run_once refused "$bdir/mosquitto.log"
  expect_refused "not Authorized" 5 5
  # Refused before it has a name: the log tells the tries apart only by their answers.
  log_has "Sending CONNACK to 127.0.0.1 (0, 5)" 2
}

case_aedes() {
  [[ -f $aedes_dir/node_modules/aedes/package.json ]] ||
    { fail "aedes is not installed in $aedes_dir (make deps installs it)"; return; }
  echo allow >"$bdir/anonymous"
  node "$here/interop/aedes.mjs" "$aedes_dir/node_modules" "$bdir/anonymous" \
    >"$bdir/aedes.log" 2>&1 &
  started+=($!)
  await_connack 20 0 || return

  run_once allowed "$bdir/aedes.log"
  expect_accepted
  log_has "CONNECT MQTT 4 from $client_id"
  log_has "SUBSCRIBE $topic qos 1 from $client_id"
  log_has "PUBLISH $topic qos 0 from $client_id"
  log_has "gone $client_id"

  echo refuse >"$bdir/anonymous"
  kill -HUP "${started[0]}"
  dir=$bdir
  await_connack 10 '[1-5]' || return
  run_once refused "$bdir/aedes.log"
  expect_refused "not Authorized" 5 5
  log_has "CONNECT MQTT 4 from $client_id"
  log_has "CONNECT MQIsdp 3 from $client_id"
  log_has "CONNACK 5 to $client_id" 2
}

# The environment of RabbitMQ's scripts: every file the node reads or writes is in DIR, and the
# node's name is private to the namespace.
rabbitmq_env() {
  export HOME=$bdir RABBITMQ_NODENAME=rabbit@localhost \
    RABBITMQ_CONF_ENV_FILE=$bdir/rabbitmq-env.conf RABBITMQ_CONFIG_FILE=$bdir/rabbitmq.conf \
    RABBITMQ_ADVANCED_CONFIG_FILE=$bdir/advanced.config \
    RABBITMQ_ENABLED_PLUGINS_FILE=$bdir/enabled_plugins RABBITMQ_MNESIA_BASE=$bdir/mnesia \
    RABBITMQ_LOG_BASE=$bdir/log RABBITMQ_PID_FILE=$bdir/rabbitmq.pid \
    RABBITMQ_SERVER_ADDITIONAL_ERL_ARGS="-start_epmd false" RABBITMQ_CTL_ERL_ARGS="-start_epmd false"
}

case_rabbitmq() {
  local scripts=/usr/lib/rabbitmq/bin beam
  [[ -x $scripts/rabbitmq-server ]] || { fail "rabbitmq-server is not installed"; return; }
  printf 'interop-%s' "$RANDOM$RANDOM" >"$bdir/.erlang.cookie"
  chmod 400 "$bdir/.erlang.cookie"
  : >"$bdir/rabbitmq-env.conf"
  # The same as `rabbitmq-plugins enable --offline rabbitmq_mqtt`, without a VM to start.
  echo '[rabbitmq_mqtt].' >"$bdir/enabled_plugins"
  cat >"$bdir/rabbitmq.conf" <<EOF
listeners.tcp = none
mqtt.listeners.tcp.default = 127.0.0.1:1883
mqtt.allow_anonymous = true
mqtt.default_user = guest
mqtt.default_pass = guest
mqtt.vhost = /
log.console = false
log.file = rabbit.log
log.file.level = debug
EOF
  rabbitmq_env
  epmd_start || return
  "$scripts/rabbitmq-server" >"$bdir/rabbitmq.out" 2>&1 &
  started+=($!)
  # A first boot waits about 5 s for cluster peers before the MQTT listener opens.
  await_connack 60 0 || return
  # The script runs the VM as its child and only passes signals on: stop the VM by its own pid.
  beam=$(cat "/proc/${started[-1]}/task/${started[-1]}/children" 2>/dev/null)
  [[ $beam =~ ^[0-9]+\ ?$ ]] && started+=("${beam% }")

  run_once allowed "$bdir/log/rabbit.log"
  expect_accepted
  log_has "Received a CONNECT, client ID: \"$client_id\""
  log_has "protocol version: 4, keepalive: 30"
  log_has "Received a SUBSCRIBE for topic(s) [{mqtt_topic,\"$topic\",1}]"
  log_has "Received a DISCONNECT"

  # The plugin reads the setting at each CONNECT, so the running node takes it over at once.
  "$scripts/rabbitmqctl" -q eval 'application:set_env(rabbitmq_mqtt, allow_anonymous, false).' \
    >"$bdir/rabbitmqctl.out" 2>&1 || fail "rabbitmqctl eval failed"
  dir=$bdir
  await_connack 10 '[1-5]' || return
  run_once refused "$bdir/log/rabbit.log"
  expect_refused "bad user name or password" 4 4
  log_has "protocol version: 4, keepalive: 30"
  log_has "protocol version: 3, keepalive: 30"
  log_has "MQTT login failed: no credentials provided" 2

  # A user of the broker's own, and the program built with that user name, which reads the
  # password from a file when it runs: user name and password flags set (128 + 64), let in.
  if [[ -z ${E2E_USER_BINARY:-} ]]; then
    fail "E2E_USER_BINARY names no program built with a user name"
    return
  fi
  local user=mqtt-smoke-user password
  password="pw-$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')"
  dir=$bdir
  "$scripts/rabbitmqctl" -q add_user "$user" "$password" >>"$bdir/rabbitmqctl.out" 2>&1 &&
    "$scripts/rabbitmqctl" -q set_permissions -p / "$user" '.*' '.*' '.*' \
      >>"$bdir/rabbitmqctl.out" 2>&1 || { fail "rabbitmqctl could not add the user $user"; return; }
  printf '%s\n' "$password" >"$bdir/password"
  local anonymous=$binary
  binary=$(realpath -- "$E2E_USER_BINARY")
  run_once user "$bdir/log/rabbit.log" MQTT_PASSWORD_FILE="$bdir/password"
  binary=$anonymous
  expect_accepted "CONNECT MQTT 4 flags 194 keep-alive 30 client $client_id"
  log_has "username: \"$user\", clean session: true, protocol version: 4, keepalive: 30"
  log_has "User '$user' authenticated successfully"
  ! grep -qF -- "$password" "$dir/stdout" "$dir/stderr" || fail "the password is in the output"
}

case_ejabberd() {
  local ebin
  ebin=$(compgen -G '/usr/lib/*/ejabberd-*/ebin/ejabberd.app' | head -n 1)
  [[ -n $ebin ]] || { fail "ejabberd is not installed"; return; }
  printf 'interop-%s' "$RANDOM$RANDOM" >"$bdir/.erlang.cookie"
  chmod 400 "$bdir/.erlang.cookie"
  cat >"$bdir/ejabberd.yml" <<EOF
hosts:
  - localhost
loglevel: info
listen:
  -
    port: 1883
    ip: "127.0.0.1"
    module: mod_mqtt
modules:
  mod_mqtt: {}
EOF
  epmd_start || return
  # What `ejabberdctl foreground` runs, as root and with every path in DIR.
  HOME=$bdir EJABBERD_CONFIG_PATH=$bdir/ejabberd.yml EJABBERD_LOG_PATH=$bdir/ejabberd.log \
    EJABBERD_PID_PATH=$bdir/ejabberd.pid ERL_CRASH_DUMP=$bdir/erl_crash.dump \
    CONTRIB_MODULES_PATH=$bdir/contrib CONTRIB_MODULES_CONF_DIR=$bdir/modules.d \
    ERL_LIBS=${ebin%/ejabberd-*} \
    erl -sname ejabberd@localhost -noinput -start_epmd false -mnesia dir "\"$bdir/spool\"" \
    -s ejabberd >"$bdir/ejabberd.out" 2>&1 &
  started+=($!)
  # ejabberd refuses every client without a password: its answer is the sign that it is up.
  await_connack 60 '[1-5]' || return

  # It answers the 3.1.1 CONNECT "not authorized" and the 3.1 one "unacceptable protocol
  # version": the line names the first, the answer in the protocol the broker speaks.
  run_once refused "$bdir/ejabberd.log"
  expect_refused "not Authorized" 5 1
  log_has "Rejected MQTT connection from 127.0.0.1: Authentication failed: Not authorized"
  log_has "Unsupported protocol name: MQIsdp (expected: MQTT)"
}

# Each broker's name and version as its log gives them; read once the broker has stopped, since
# the Erlang brokers write their logs behind.
version_mosquitto() { sed -n 's/^.*: mosquitto version \([^ ]*\) running$/mosquitto \1/p' "$bdir/mosquitto.log"; }
version_aedes() { sed -n 's/^\(aedes [^ ]* on Node.js [^ ]*\) listening.*/\1/p' "$bdir/aedes.log"; }
version_rabbitmq() { sed -n 's/^.* Starting \(RabbitMQ [^ ]* on Erlang [^ ]*\).*/\1/p' "$bdir/log/rabbit.log"; }
version_ejabberd() { sed -n 's/^.* \(ejabberd [^ ]*\) is started in the node.*/\1/p' "$bdir/ejabberd.log"; }

run_broker() {  # NAME BINARY BDIR
  name=$1 binary=$2 bdir=$3 dir=$3
  : >"$dir/failures"
  trap stop_all EXIT
  trap 'exit 143' TERM INT
  ip link set lo up || { fail "cannot bring up lo in the namespace"; exit 0; }
  "case_$name"
  stop_all
  "version_$name" 2>/dev/null | head -n 1 >"$bdir/version"
  : >"$bdir/done"
  exit 0
}

# ---------------------------------------------------------------------------------------------
# The outer run.

# A run's name as its verdict line gives it: the anonymous runs say so.
run_title() { [[ $1 == user ]] && echo "with a user and password" || echo "anonymous $1"; }

report() {  # NAME DIR: a PASS/FAIL line for each run of the program, and on failure what differs
  local name=$1 d=$2 version status=0 r rd rc ms
  version=$(cat "$d/version" 2>/dev/null)
  version=${version:-$name, version unknown}
  [[ -f $d/done ]] || { echo "FAIL $name: did not finish (killed after its time limit)"; status=1; }
  if [[ -s $d/failures ]]; then
    echo "FAIL $version: the broker"
    sed 's/^/  /' "$d/failures"
    status=1
  fi
  for rd in "$d"/*/; do
    [[ -f $rd/failures ]] || continue
    r=$(basename "$rd")
    if [[ ! -s $rd/failures ]]; then
      read -r rc ms <"$rd/status"
      echo "PASS $version, $(run_title "$r"): \"$(tail -n 1 "$rd/stdout")\", exit $rc, $ms ms"
      continue
    fi
    echo "FAIL $version, $(run_title "$r")"
    sed 's/^/  /' "$rd/failures"
    [[ -f $rd/expected ]] && diff -u --label expected --label "standard output" \
      "$rd/expected" "$rd/stdout" | sed 's/^/  /'
    [[ -f $rd/expected.wire ]] && diff -u --label "expected packets" --label "on the wire" \
      "$rd/expected.wire" "$rd/wire" | sed 's/^/  /'
    [[ -s $rd/stderr ]] && { echo "  standard error:"; sed 's/^/    /' "$rd/stderr"; }
    status=1
  done
  ((status == 0)) && return 0
  local logs
  logs=$(find "$d" -maxdepth 2 -name '*.log' -size +0 | head -n 3)
  for log in $logs; do
    echo "  $log (last lines):"
    tail -n 15 "$log" | cut -c 1-200 | sed 's/^/    /'
  done
  return 1
}

main() {
  if [[ ${1:-} == --case ]]; then
    run_broker "$2" "$3" "$4"
  fi
  local binary
  local -a cases
  select_cases "$@"
  if ((EUID != 0)) || ! unshare -n -p -f --kill-child --mount-proc true 2>/dev/null; then
    echo "SKIP: the interop tests run brokers as root in private network namespaces"
    exit 77
  fi
  # A pid namespace as well: whatever a broker leaves behind (Erlang's port helpers) ends with
  # the case, and a case killed at its time limit takes its broker with it.
  NETNS=(unshare -n -p -f --kill-child --mount-proc)
  run_cases "$self" "$binary" mqtt-interop "${cases[@]}"
}

main "$@"
