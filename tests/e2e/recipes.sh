#!/usr/bin/env bash
# The recipes in examples/ against the built program and a real mosquitto.
#
#   tests/e2e/recipes.sh BINARY [CASE...]
#
# The verdict wrapper, the monitoring plugin and the textfile writer each meet a broker that
# echoes the greeting, one that withholds it (an ACL without a rule for the topic), one that
# withholds it but delivers a retained message, nothing listening, a port that never answers
# MQTT and a lock that another run holds: the table below
# gives their status and their first line, standard error or metrics for each. Beside it: two
# wrapper runs started together do not overlap; the textfile is renamed into place; the systemd
# units pass `systemd-analyze verify`, and the service's exposure stays where the README puts it;
# the wrapper and the program, traced, use no system call, address family or file write that
# the service forbids, and run as an unprivileged user. Each case runs in a network namespace of its own with its own broker, as
# in run.sh. Needs root (or unprivileged user namespaces), mosquitto, python3, strace,
# systemd-analyze and promtool; exits 77, the skip status, when no namespace can be made.
set -uo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
self=$here/$(basename "${BASH_SOURCE[0]}")
examples=$(cd "$here/../../examples" && pwd)
# shellcheck source=tests/e2e/lib.sh
source "$here/lib.sh"

load_program_texts
# The recipes' own limits (140 s) bound the longest rows; these only stop a recipe that hangs.
program_timeout=160
case_limit=190
refused_line="Error connecting to broker: network Error : dial tcp 127.0.0.1:1883: connect: connection refused"
mute_line="Error connecting to broker: network Error : read tcp 127.0.0.1:PORT->127.0.0.1:1883: i/o timeout"
suback_line="Subscribe error: subscribe timed out waiting for SUBACK"

# One recipe run a row: CASE | SITUATION | STATUS | MIN-MAX ms | COMMAND | WANT, where WANT is
# for mqtt-smoke-verdict its standard error, for check_mqtt_smoke its first line (each time in
# the performance data written as S) and for mqtt-smoke-textfile the values of success, exit
# status and echo seconds (S: a time). @program stands for the program's path, @shell_timeout
# and @static_timeout for the HEALTHCHECK timeouts of Dockerfile.shell and Dockerfile.static;
# in the output, PORT for the program's own port. The mute rows wait out both connection tries
# timing out; the slowest rows make the program's longest run against a broker of our own (the
# first try unanswered, the second and the SUBACK answered 2 s and 1 s before their limits, then
# the window), the subackless ones the longest that fails, and every recipe's limit must hold
# them with its verdict.
recipe_table=(
  "verdict_allowed  | allowed | 0 | 5000-7000 | mqtt-smoke-verdict |"
  "verdict_denied   | denied  | 1 | 5000-7000 | mqtt-smoke-verdict | mqtt-smoke-verdict: the run ended with status 0, but the echo of its greeting did not come back"
  "verdict_kept     | kept    | 1 | 5000-7000 | mqtt-smoke-verdict | mqtt-smoke-verdict: the run ended with status 0, but the echo of its greeting did not come back"
  "verdict_refused  | refused | 1 | 0-3000    | mqtt-smoke-verdict |"
  "verdict_mute     | mute    | 1 | 59000-66000 | timeout @shell_timeout mqtt-smoke-verdict |"
  "static_mute      | mute    | 1 | 59000-66000 | timeout @static_timeout @program |"
  "verdict_held     | held    | 1 | 1000-3000 | MQTT_SMOKE_LOCK_WAIT=1 mqtt-smoke-verdict | mqtt-smoke-verdict: another run still holds the lock on @program after 1 s"
  "plugin_ok        | allowed | 0 | 5000-7000 | check_mqtt_smoke | MQTT OK - connected, subscribed, and the greeting came back | connect=Ss;;;0 echo=Ss;;;0"
  "plugin_warning   | denied  | 1 | 5000-7000 | check_mqtt_smoke | MQTT WARNING - the run ended with status 0, but the greeting did not come back | connect=Ss;;;0"
  "plugin_kept      | kept    | 1 | 5000-7000 | check_mqtt_smoke | MQTT WARNING - the run ended with status 0, but the greeting did not come back | connect=Ss;;;0"
  "plugin_critical  | refused | 2 | 0-3000    | check_mqtt_smoke | MQTT CRITICAL - connect failed: connection refused"
  "plugin_mute      | mute    | 2 | 59000-66000 | check_mqtt_smoke | MQTT CRITICAL - connect failed: i/o timeout"
  "plugin_stopped   | stopped | 2 | 2000-4000 | check_mqtt_smoke -t 2 | MQTT CRITICAL - no verdict within 2 s: the run was stopped"
  "plugin_unknown   | stopped | 3 | 2000-4000 | check_mqtt_smoke --timeout=2:unknown | MQTT UNKNOWN - no verdict within 2 s: the run was stopped"
  "plugin_held      | held    | 3 | 2000-4000 | check_mqtt_smoke -t 2 | MQTT UNKNOWN - another run held the lock for 2 s"
  "plugin_within    | allowed | 0 | 5000-7000 | check_mqtt_smoke -w 50 -c 60 | MQTT OK - connected, subscribed, and the greeting came back | connect=Ss;;;0 echo=Ss;50;60;0"
  "plugin_slow_warn | allowed | 1 | 5000-7000 | check_mqtt_smoke -w ~:0 -c 60 | MQTT WARNING - the greeting came back after S s, outside -w ~:0 | connect=Ss;;;0 echo=Ss;~:0;60;0"
  "plugin_slow_crit | allowed | 2 | 5000-7000 | check_mqtt_smoke --warning=0 -c@0:60 | MQTT CRITICAL - the greeting came back after S s, outside -c @0:60 | connect=Ss;;;0 echo=Ss;0;@0:60;0"
  "plugin_lost      | taken   | 1 | 5000-8000 | check_mqtt_smoke | MQTT WARNING - connection lost: another client with identifier $client_id? | connect=Ss;;;0 echo=Ss;;;0"
  "verdict_lost     | taken   | 1 | 5000-8000 | mqtt-smoke-verdict | mqtt-smoke-verdict: connection lost during the run: another client with identifier $client_id?"
  "textfile_lost    | taken   | 0 | 5000-8000 | mqtt-smoke-textfile | 0 0 S"
  "textfile_ok      | allowed | 0 | 5000-7000 | mqtt-smoke-textfile | 1 0 S"
  "textfile_denied  | denied  | 0 | 5000-7000 | mqtt-smoke-textfile | 0 0 none"
  "textfile_refused | refused | 0 | 0-3000    | mqtt-smoke-textfile | 0 1 none"
  "textfile_mute    | mute    | 0 | 59000-66000 | mqtt-smoke-textfile | 0 1 none"
  "verdict_slowest  | slowest | 0 | 111000-122000 | timeout @shell_timeout mqtt-smoke-verdict |"
  "static_slowest   | slowest | 0 | 111000-122000 | timeout @static_timeout @program |"
  "plugin_slowest   | slowest | 0 | 111000-122000 | check_mqtt_smoke | MQTT OK - connected, subscribed, and the greeting came back | connect=Ss;;;0 echo=Ss;;;0"
  "textfile_slowest | slowest | 0 | 111000-122000 | mqtt-smoke-textfile | 1 0 S"
  "plugin_subackless | subackless | 2 | 107000-116000 | check_mqtt_smoke | MQTT CRITICAL - $suback_line | connect=Ss;;;0"
  "verdict_subackless | subackless | 1 | 107000-116000 | timeout @shell_timeout mqtt-smoke-verdict |"
)
all_cases=(overlap textfile_rename units confined unprivileged plugin_usage plugin_long shared
  health_long health_long_denied health_cut_line exporter)
for row in "${recipe_table[@]}"; do
  name=${row%% *}
  all_cases+=("$name")
  eval "case_$name() { table_case $name; }"
done

# ---------------------------------------------------------------------------------------------
# Inside one case's namespace (the runner and the output check are lib.sh's).

# Each case runs a copy of the program of its own: the recipes lock the program's file, and the
# cases run side by side.
own_program() {
  program=$dir/mqtt
  cp "$binary" "$program"
}

stop_servers() {
  broker_stop
  local pid
  for pid in "${FAKE_PID:-}" "${HOLDER_PID:-}" "${FIRST_PID:-}" "${EXPORTER_PID:-}"; do
    stop_pid "$pid"
  done
  FAKE_PID='' HOLDER_PID='' FIRST_PID='' EXPORTER_PID=''
  [[ -z ${PUBLIC_DIR:-} ]] || rm -rf -- "$PUBLIC_DIR"
  PUBLIC_DIR=''
}

# Sets up SITUATION and sets `transcript` to the program's lines in it.
situation() {
  case $1 in
    allowed)
      broker_start "$dir" || return
      transcript=("Connecting to broker ..." "Connected to broker" "$echo_line" "Disconnected") ;;
    denied)
      # mosquitto 2.0 grants the subscription all the same, and drops the greeting and its echo.
      printf 'topic readwrite some/other/topic\n' >"$dir/acl"
      broker_start "$dir" "acl_file $dir/acl" || return
      transcript=("Connecting to broker ..." "Connected to broker" "Disconnected") ;;
    kept)
      # A message left on the topic before the ACL allowed only reading it: a line on the topic
      # that is not the echo, with the '|' that the plugin must not pass on. At QoS 1 the
      # publisher waits for the broker's PUBACK, so the message is stored before the reload.
      broker_keeping "kept | here" "topic read $topic" || return 1
      transcript=("Connecting to broker ..." "Connected to broker"
        "Received message: kept | here from topic: $topic" "Disconnected") ;;
    refused)
      transcript=("Connecting to broker ..." "$refused_line") ;;
    none)
      transcript=() ;;
    mute | stopped)
      python3 "$here/scripted_broker.py" mute --log "$dir/broker.log" --lifetime 80 \
        >"$dir/broker.out" 2>&1 &
      FAKE_PID=$!
      wait_port 127.0.0.1 1883 30 || { fail "the mute listener did not start"; return 1; }
      transcript=("Connecting to broker ..." "$mute_line")
      [[ $1 == mute ]] || transcript=("Connecting to broker ...") ;;
    held)
      broker_start "$dir" || return
      hold_lock || return
      transcript=() ;;
    taken)
      python3 "$here/scripted_broker.py" taken --log "$dir/broker.log" --lifetime 30 \
        >"$dir/broker.out" 2>&1 &
      FAKE_PID=$!
      wait_port 127.0.0.1 1883 30 || { fail "the scripted broker did not start"; return 1; }
      transcript=("Connecting to broker ..." "Connected to broker" "$echo_line"
        "Connection lost: EOF" "Connected to broker" "Disconnected") ;;
    slowest | subackless)
      python3 "$here/scripted_broker.py" "$1" --log "$dir/broker.log" --lifetime 140 \
        --connack-delay 28 --suback-delay 49 >"$dir/broker.out" 2>&1 &
      FAKE_PID=$!
      wait_port 127.0.0.1 1883 30 || { fail "the scripted broker did not start"; return 1; }
      transcript=("Connecting to broker ..." "Connected to broker" "$echo_line" "Disconnected")
      [[ $1 == slowest ]] || transcript=("Connecting to broker ..." "Connected to broker" "$suback_line") ;;
  esac
}

# Holds the lock that every recipe takes by default, the program's file, until stop_servers.
hold_lock() {
  (exec 9<"$program" && flock 9 && exec sleep 60) &
  HOLDER_PID=$!
  local i
  for ((i = 0; i < 250; i++)); do
    flock -n "$program" true || return 0
    sleep 0.02
  done
  fail "the lock on $program was not taken within 5 s"
  return 1
}

# Runs a recipe once: [NAME=VALUE ...] COMMAND [ARG...], with the case's program given through
# MQTT_SMOKE and none of the proxy or lock variables of ours. Sets rc and elapsed_ms; output
# in DIR/stdout, the recipe's standard error in DIR/recipe.stderr (DIR/stderr, the program's,
# stays empty: the program's own goes through the recipe).
run_recipe() {
  local -a assignments=()
  while (($# > 0)) && [[ $1 =~ ^[A-Za-z_][A-Za-z0-9_]*= ]]; do
    assignments+=("$1")
    shift
  done
  local start end
  start=$(date +%s%N)
  rc=0
  env -u ALL_PROXY -u all_proxy -u NO_PROXY -u no_proxy -u MQTT_SMOKE_LOCK \
    -u MQTT_SMOKE_LOCK_WAIT MQTT_SMOKE="$program" "${assignments[@]}" \
    timeout "$program_timeout" "$@" >"$dir/stdout" 2>"$dir/recipe.stderr" || rc=$?
  end=$(date +%s%N)
  elapsed_ms=$(((end - start) / 1000000))
  echo "$rc $elapsed_ms" >"$dir/status"
  : >"$dir/stderr"
}

# Like expect, where no line at all may be expected.
expect_lines() {
  if (($# == 0)); then : >"$dir/expected"; else expect "$@"; fi
}

# Fails the case unless the recipe's standard error is exactly the LINE given (none: empty).
recipe_said() {
  local got
  got=$(<"$dir/recipe.stderr")
  [[ $got == "${1:-}" ]] || fail "recipe's standard error: '$got', expected '${1:-}'"
}

# Compares the plugin's output with HEAD and the transcript. The times in the performance data
# become S, once checked to lie between 0 and the run's length.
plugin_said() {
  local head=$1 value
  for value in $(sed -nE '1s/^.*\|//p' "$dir/stdout" | grep -oE '[0-9]+\.[0-9]{6}s' | tr -d s); do
    awk -v v="$value" -v ms="$elapsed_ms" 'BEGIN { exit !(v > 0 && v * 1000 <= ms) }' ||
      fail "a time in the performance data, $value s, is not within the run's $elapsed_ms ms"
  done
  # The connection comes before its echo, whichever line arrived first.
  sed -nE '1s/^.*\| connect=([0-9.]+)s;;;0 echo=([0-9.]+)s;.*$/\1 \2/p' "$dir/stdout" |
    awk '{ exit !($1 <= $2) }' || fail "connect later than echo: $(head -n 1 "$dir/stdout")"
  local first
  first=$(head -n 1 "$dir/stdout")
  first=${first%% | *}
  ((${#first} < 80)) || fail "the first line's text has ${#first} characters: $first"
  sed -i -E '1s/=[0-9]+\.[0-9]{6}s;/=Ss;/g; 1s/ after [0-9]+\.[0-9]{6} s/ after S s/' "$compared"
  expect "$head" "${transcript[@]//|//}"
}

healthcheck_timeout() {  # shell|static: the --timeout of the HEALTHCHECK in Dockerfile.KIND
  sed -n 's/^HEALTHCHECK .*--timeout=\([0-9]*[smh]\?\).*$/\1/p' "$examples/Dockerfile.$1"
}

# Reads the metrics file back with promtool and checks its samples against SUCCESS STATUS ECHO
# (S: a time within the run, none: no sample); its time of the last run must be the run's end,
# END, its duration within the run, and every sample labelled with the check, the program's
# file name, and the info metric with the broker and identifier.
textfile_wrote() {
  local file=$dir/collector/mqtt.prom end=$1
  shift
  [[ -f $file ]] || { fail "no $file"; return; }
  local lint
  lint=$(promtool check metrics <"$file" 2>&1) || fail "promtool check metrics: $lint"
  [[ -z $lint ]] || fail "promtool check metrics: $lint"
  local gauges=5
  [[ $3 == none ]] || gauges=6
  (($(grep -c '^# TYPE mqtt_smoke_[a-z_]* gauge$' "$file") == gauges)) || fail "not $gauges gauges"
  ! grep -qi 'nan' "$file" || fail "a NaN sample"
  local info='mqtt_smoke_info{check="mqtt",broker="tcp://127.0.0.1:1883",client_id="'$client_id'"} 1'
  grep -qxF "$info" "$file" || fail "no $info"
  local -A got
  local name value
  while read -r name value; do
    [[ $name == *'{check="mqtt"}' ]] || [[ $name == mqtt_smoke_info* ]] ||
      fail "a sample without its check's label: $name"
    got[${name%%\{*}]=$value
  done < <(grep -v '^#' "$file")
  local echo_s=${got[mqtt_smoke_echo_seconds]:-none}
  if [[ $3 == S && $echo_s =~ ^[0-9]+\.[0-9]+$ ]] &&
    awk -v v="$echo_s" -v ms="$elapsed_ms" 'BEGIN { exit !(v > 0 && v * 1000 <= ms) }'; then
    echo_s=S
  fi
  awk -v v="${got[mqtt_smoke_duration_seconds]:-x}" -v ms="$elapsed_ms" \
    'BEGIN { exit !(v ~ /^[0-9]+\.[0-9][0-9][0-9][0-9][0-9][0-9]$/ && v > 0 && v * 1000 <= ms) }' ||
    fail "duration ${got[mqtt_smoke_duration_seconds]:-none}, not within the run's $elapsed_ms ms"
  local samples="${got[mqtt_smoke_success]:-} ${got[mqtt_smoke_exit_status]:-} $echo_s"
  [[ $samples == "$*" ]] || fail "samples of success, exit status, echo: $samples, expected $*"
  local last=${got[mqtt_smoke_last_run_timestamp_seconds]:-0}
  ((last >= end - 2 && last <= end)) || fail "last run at $last, the run ended at $end"
}

table_case() {
  local row
  for row in "${recipe_table[@]}"; do [[ ${row%% *} == "$1" ]] && break; done
  local name situation status bounds command want
  IFS='|' read -r name situation status bounds command want <<<"$row"
  read -r situation <<<"$situation"
  read -r status <<<"$status"
  read -r bounds <<<"$bounds"
  own_program
  want=${want# }
  want=${want//@program/$program}
  command=${command//@program/$program}
  command=${command//@shell_timeout/$(healthcheck_timeout shell)}
  command=${command//@static_timeout/$(healthcheck_timeout static)}
  local -a words
  read -ra words <<<"$command"
  local i
  for i in "${!words[@]}"; do
    [[ -f $examples/${words[i]} ]] && words[i]=$examples/${words[i]}
  done
  situation "$situation" || return
  if [[ $command == *mqtt-smoke-textfile* ]]; then
    mkdir "$dir/collector"
    words+=("$dir/collector")
  fi
  run_recipe "${words[@]}"
  sed -E 's/(read|write) tcp 127\.0\.0\.1:[0-9]+->/\1 tcp 127.0.0.1:PORT->/' "$dir/stdout" \
    >"$dir/stdout.normal"
  compared=$dir/stdout.normal
  want_rc=$status min_ms=${bounds%-*} max_ms=${bounds#*-}
  case $command in
    *mqtt-smoke-verdict* | */mqtt)
      recipe_said "$want"
      expect_lines "${transcript[@]}" ;;
    *check_mqtt_smoke*)
      recipe_said
      plugin_said "$want" ;;
    *mqtt-smoke-textfile*)
      recipe_said
      # shellcheck disable=SC2086  # the three values
      textfile_wrote "$(date +%s)" $want
      expect_lines "${transcript[@]}" ;;
  esac
  case $situation in
    denied | kept) grep -qF "Denied PUBLISH from $client_id" "$dir/mosquitto.log" ||
      fail "the broker's log does not show the greeting withheld" ;;
    slowest | subackless)  # the run it was meant to be: 3.1.1 unanswered, 3.1 answered late
      awk '$2 == "CONNECT" { p = p " " $3 } $2 == "CONNACK" { a++ } $2 == "SUBACK" { s++ }
           END { exit !(p == " MQTT MQIsdp" && a == 1) }' "$dir/broker.log" ||
        fail "the broker did not see the 3.1.1 try, then the 3.1 one answered"
      [[ $situation == subackless ]] || grep -q ' SUBACK$' "$dir/broker.log" ||
        fail "the broker sent no SUBACK" ;;
    stopped)  # not left running: its connection closed at the time limit
      awk '$2 == "CONNECT" { c = 1; next } c && $2 == "closed" { t = $1; exit }
           END { exit !(t > 0 && t < 4) }' "$dir/broker.log" ||
      fail "the program's connection was not closed within 4 s" ;;
  esac
}

# The plugin's usage: -V and --version, -h and --help, and every bad argument UNKNOWN before the
# program runs.
case_plugin_usage() {
  own_program
  local plugin=$examples/check_mqtt_smoke out status args project_version
  project_version=$(sed -n 's/^project(mqtt_smoke VERSION \([0-9.]*\) .*$/\1/p' "$here/../../CMakeLists.txt")
  # An empty value after "=" (a command definition's --warning=$ARG1$ with no ARG1) is empty,
  # not the next argument.
  local -a given
  for args in -V --version "--warning= -V" "--timeout= -V"; do
    read -ra given <<<"$args"
    status=0
    out=$(MQTT_SMOKE=$program "$plugin" "${given[@]}" 2>&1) || status=$?
    [[ $status == 3 && $out == "check_mqtt_smoke $project_version" ]] ||
      fail "$args: status $status, '$out'"
  done
  local -a bad
  for args in "-x" "-t 0" "-t 5:BOGUS" "-t" "-w 5:2" "-c abc" "-c @" "extra"; do
    read -ra bad <<<"$args"
    status=0
    out=$(MQTT_SMOKE=$program "$plugin" "${bad[@]}" 2>&1) || status=$?
    [[ $status == 3 && $out == "MQTT UNKNOWN - "* ]] || fail "$args: status $status, '$out'"
  done
  status=0
  MQTT_SMOKE=$program "$plugin" -h >"$dir/expected" 2>&1 || status=$?
  ((status == 3)) || fail "-h: status $status"
  run_recipe "$plugin" --help
  want_rc=3 min_ms=0 max_ms=2000
  recipe_said
  local want
  for want in "Usage: check_mqtt_smoke [-t SECONDS[:STATE]] [-w RANGE] [-c RANGE] | -h | -V" \
    "  -w, --warning=RANGE      WARNING when the echo's time, in seconds, is outside RANGE"; do
    grep -qxF -- "$want" "$dir/stdout" || fail "--help lacks the line: $want"
  done
}

# A message far longer than the monitoring carries: the long output stops at the plugin's bytes,
# with a note, and the first line keeps the verdict.
case_plugin_long() {
  own_program
  broker_start "$dir" || return
  local payload
  payload=$(printf 'x|%.0s' $(seq 2500))
  timeout 10 mosquitto_pub -h 127.0.0.1 -p 1883 -q 1 -t "$topic" -r -m "$payload" ||
    { fail "mosquitto_pub -r failed"; return; }
  run_recipe "$examples/check_mqtt_smoke"
  want_rc=0 min_ms=5000 max_ms=7000
  recipe_said
  local first long
  first=$(head -n 1 "$dir/stdout")
  [[ $first == "MQTT OK - connected, subscribed, and the greeting came back | "* ]] ||
    fail "first line: $first"
  long=$(tail -n +2 "$dir/stdout")
  [[ $(tail -n 1 <<<"$long") == "(cut: "*" more lines or parts after 800 bytes)" ]] ||
    fail "the long output ends without the note: $(tail -n 1 <<<"$long" | cut -c 1-100)"
  (($(head -n -1 <<<"$long" | wc -c) <= 800)) ||
    fail "the long output holds $(head -n -1 <<<"$long" | wc -c) bytes before its note"
  [[ $long != *"|"* ]] || fail "a '|' reached the long output"
  cp "$dir/stdout" "$dir/expected"
}

# The health check as Dockerfile.shell runs it, its output as the health log keeps it (standard
# output and error in one, the first 500 bytes, podman's; Docker keeps 4,096): with a 5,000-byte
# message on the topic, the end of the run and the verdict must still be in it. ACL: a file for
# mosquitto, or none. (tests/e2e/containers.sh reads the same log back from podman itself.)
health_check() {
  local acl=${1:-} setting
  setting=$(sed -n 's/^  CMD \["env", "\(MQTT_SMOKE_OUTPUT_BYTES=[0-9]*\)", .*$/\1/p' \
    "$examples/Dockerfile.shell")
  [[ -n $setting ]] || { fail "Dockerfile.shell sets no MQTT_SMOKE_OUTPUT_BYTES"; return 1; }
  own_program
  broker_keeping "$(printf 'x%.0s' $(seq 5000))" "$acl" || return 1
  run_recipe "$setting" "$examples/mqtt-smoke-verdict"
  cat "$dir/stdout" "$dir/recipe.stderr" | head -c 500 >"$dir/health.log"
  grep -qx 'Disconnected' "$dir/health.log" || fail "the health log lacks Disconnected"
  (($(wc -c <"$dir/stdout") + $(wc -c <"$dir/recipe.stderr") <= 500)) ||
    fail "the check wrote more than 500 bytes"
  grep -qxF "(lines left out past ${setting#*=} bytes: 1)" "$dir/stdout" ||
    fail "no line says what was left out"
  cp "$dir/stdout" "$dir/expected"
}

case_health_long() {
  health_check || return
  want_rc=0 min_ms=5000 max_ms=7000
  recipe_said
}

# The same with the greeting withheld: the wrapper's reason must be in the log too.
case_health_long_denied() {
  health_check "topic read $topic" || return
  want_rc=1 min_ms=5000 max_ms=7000
  local reason="mqtt-smoke-verdict: the run ended with status 0, but the echo of its greeting did not come back"
  recipe_said "$reason"
  grep -qxF "$reason" "$dir/health.log" || fail "the health log lacks the reason"
}

# A program stopped in the middle of a long line (a 5,000-byte message): the unfinished line is
# held to the wrapper's bytes like a whole one, so that what follows it still fits the log.
case_health_cut_line() {
  program=$dir/mqtt
  printf '#!/bin/sh\necho "Connecting to broker ..."\nprintf "%%05000d" 0\nexit 1\n' >"$program"
  chmod 755 "$program"
  run_recipe MQTT_SMOKE_OUTPUT_BYTES=150 "$examples/mqtt-smoke-verdict"
  want_rc=1 min_ms=0 max_ms=3000
  recipe_said
  expect "Connecting to broker ..." "(lines left out past 150 bytes: 1)" "$(printf '%0200d' 0)"
}

# Two hosts' runs of one build at once (their own locks, one identifier): the broker pushes
# each off when the other connects, each may take the other's greeting for its echo, and they
# must not both be OK. Whichever run saw the loss says so.
case_shared() {
  own_program
  broker_start "$dir" || return
  cp "$program" "$dir/mqtt-other-host"
  MQTT_SMOKE=$dir/mqtt-other-host "$examples/check_mqtt_smoke" >"$dir/other.out" 2>&1 &
  FIRST_PID=$!
  run_recipe "$examples/check_mqtt_smoke"
  local other=0
  wait "$FIRST_PID" || other=$?
  FIRST_PID=''
  local mine=$rc
  ((mine != 0 || other != 0)) ||
    fail "both runs OK: $(head -n 1 "$dir/stdout") / $(head -n 1 "$dir/other.out")"
  local state out
  for out in "$mine:$dir/stdout" "$other:$dir/other.out"; do
    state=${out%%:*}
    case $state:$(head -n 1 "${out#*:}") in
      0:"MQTT OK - "* | 1:"MQTT WARNING - "* | 2:"MQTT CRITICAL - "*) ;;
      *) fail "status $state with: $(head -n 1 "${out#*:}")" ;;
    esac
  done
  if grep -qx 'Connection lost: .*' "$dir/stdout" "$dir/other.out"; then
    grep -qF "MQTT WARNING - connection lost: another client with identifier $client_id?" \
      "$dir/stdout" "$dir/other.out" ||
      [[ $(head -n 1 "$dir/stdout")$(head -n 1 "$dir/other.out") == *"MQTT CRITICAL - "* ]] ||
      fail "a run lost its connection, and no plugin said so"
  fi
  want_rc=$mine min_ms=0 max_ms=9000
  recipe_said
  cp "$dir/stdout" "$dir/expected"
}

# Two wrapper runs at once against one broker: the second waits for the first to end, so the
# broker never sees the client identifier twice and both runs give the normal transcript.
case_overlap() {
  own_program
  broker_start "$dir" || return
  MQTT_SMOKE=$program "$examples/mqtt-smoke-verdict" >"$dir/first.out" 2>&1 &
  FIRST_PID=$!
  local i
  for ((i = 0; i < 250; i++)); do
    [[ -s $dir/first.out ]] && break
    sleep 0.02
  done
  run_recipe "$examples/mqtt-smoke-verdict"
  local first=0
  wait "$FIRST_PID" || first=$?
  FIRST_PID=''
  ((first == 0)) || fail "the first run ended with status $first"
  # "Connected to broker" may come after the echo (see check_output).
  [[ $(grep -vx "Connected to broker" "$dir/first.out") == \
    "$(printf '%s\n' "Connecting to broker ..." "$echo_line" "Disconnected")" &&
    $(grep -cx "Connected to broker" "$dir/first.out") == 1 ]] ||
    fail "the first run's output: $(<"$dir/first.out")"
  # It started while the first run had about 5 s to go, then ran its own 5 s.
  want_rc=0 min_ms=9000 max_ms=13000
  recipe_said
  expect "Connecting to broker ..." "Connected to broker" "$echo_line" "Disconnected"
  grep -qF "already connected, closing old connection" "$dir/mosquitto.log" &&
    fail "the broker saw the client identifier twice at once"
  (($(grep -cF " as $client_id " "$dir/mosquitto.log") == 2)) ||
    fail "the broker did not see two connections"
}

# Debian's node exporter reads the textfiles of two checks on one node, one with the echo and one
# without, and serves both, scraped on loopback, without a scrape error: their files and series
# keep apart. An average over runs that lack the echo stays a number (promtool test rules): no
# NaN sample spoils it.
case_exporter() {
  own_program
  mkdir "$dir/collector"
  cp "$program" "$dir/mqtt-smoke-other"
  printf 'topic readwrite some/other/topic\n' >"$dir/acl"
  broker_start "$dir" "acl_file $dir/acl" || return
  # The other check first, against a broker that withholds its echo.
  MQTT_SMOKE=$dir/mqtt-smoke-other "$examples/mqtt-smoke-textfile" "$dir/collector" \
    >"$dir/other.out" 2>&1 || fail "the other check's writer failed: $(<"$dir/other.out")"
  broker_stop
  broker_start "$dir" || return
  run_recipe "$examples/mqtt-smoke-textfile" "$dir/collector"
  want_rc=0 min_ms=5000 max_ms=8000
  recipe_said
  expect "Connecting to broker ..." "Connected to broker" "$echo_line" "Disconnected"
  prometheus-node-exporter --collector.disable-defaults --collector.textfile \
    --collector.textfile.directory="$dir/collector" --web.listen-address=127.0.0.1:9100 \
    >"$dir/exporter.log" 2>&1 &
  EXPORTER_PID=$!
  wait_port 127.0.0.1 9100 30 || { fail "the node exporter did not start"; return; }
  python3 -c 'import sys, urllib.request
sys.stdout.write(urllib.request.urlopen("http://127.0.0.1:9100/metrics", timeout=10).read().decode())' \
    >"$dir/metrics" 2>"$dir/scrape.err" || { fail "scraping failed: $(<"$dir/scrape.err")"; return; }
  local want
  for want in 'node_textfile_scrape_error 0' 'mqtt_smoke_success{check="mqtt"} 1' \
    'mqtt_smoke_success{check="mqtt-smoke-other"} 0' 'mqtt_smoke_exit_status{check="mqtt-smoke-other"} 0' \
    "mqtt_smoke_info{broker=\"tcp://127.0.0.1:1883\",check=\"mqtt\",client_id=\"$client_id\"} 1"; do
    grep -qxF "$want" "$dir/metrics" || fail "the exporter does not serve: $want"
  done
  local echo_s
  echo_s=$(sed -n 's/^mqtt_smoke_echo_seconds{check="mqtt"} //p' "$dir/metrics")
  [[ -n $echo_s ]] || fail "the exporter serves no echo time for the check with the echo"
  ! grep -q '^mqtt_smoke_echo_seconds{check="mqtt-smoke-other"}' "$dir/metrics" ||
    fail "the exporter serves an echo time for the check without the echo"
  # Three runs five minutes apart, the middle one without the echo: its sample is missing ("_").
  cat >"$dir/rules-test.yml" <<EOF
rule_files: []
evaluation_interval: 5m
tests:
  - interval: 5m
    input_series:
      - series: 'mqtt_smoke_echo_seconds{check="mqtt"}'
        values: '${echo_s:-0.001} _ ${echo_s:-0.001}'
    promql_expr_test:
      - expr: avg_over_time(mqtt_smoke_echo_seconds[15m])
        eval_time: 10m
        exp_samples:
          - labels: '{check="mqtt"}'
            value: ${echo_s:-0.001}
EOF
  local out
  out=$(promtool test rules "$dir/rules-test.yml" 2>&1) || fail "promtool test rules: $out"
}

# The textfile is written beside its final name and renamed over the last run's, never written
# in place, and no temporary file stays behind.
case_textfile_rename() {
  own_program
  broker_start "$dir" || return
  mkdir "$dir/collector"
  echo 'mqtt_smoke_success{check="mqtt"} 1' >"$dir/collector/mqtt.prom"
  run_recipe strace -f -qq -e trace=openat,rename,renameat,renameat2 -o "$dir/trace" \
    "$examples/mqtt-smoke-textfile" "$dir/collector"
  want_rc=0 min_ms=5000 max_ms=8000
  expect "Connecting to broker ..." "Connected to broker" "$echo_line" "Disconnected"
  local final=$dir/collector/mqtt.prom
  local in_place
  in_place=$(grep -F "\"$final\"" "$dir/trace" | grep -E 'openat\(.*O_(WRONLY|RDWR|CREAT|TRUNC)')
  [[ -z $in_place ]] || fail "the textfile was written in place: $in_place"
  grep -qE "rename(at2?)?\(.*\"$dir/collector/\.mqtt\.prom\.[A-Za-z0-9]+\", .*\"$final\"" \
    "$dir/trace" || fail "the textfile was not renamed into place"
  [[ -z $(find "$dir/collector" -name '.mqtt*') ]] || fail "a temporary file was left"
  grep -qxF 'mqtt_smoke_success{check="mqtt"} 1' "$final" ||
    fail "the new file lacks mqtt_smoke_success{check=\"mqtt\"} 1"
  [[ $(stat -c %a "$final") == 644 ]] || fail "the textfile's mode is $(stat -c %a "$final"), not 644"
}

# No program run: the status the case judges is that of the checks.
checks_only() {
  rc=0 elapsed_ms=0
  echo "0 0" >"$dir/status"
  : >"$dir/stdout"
  : >"$dir/stderr"
  : >"$dir/expected"
}

# The units as systemd reads them, in a copy whose ExecStart is the wrapper here; the manual
# page that Documentation= names is this build's.
case_units() {
  checks_only
  mkdir -p "$dir/units" "$dir/man/man1"
  cp "$examples/mqtt-smoke.service" "$examples/mqtt-smoke.timer" "$dir/units/"
  sed -i "s|^ExecStart=.*|ExecStart=$examples/mqtt-smoke-verdict|" "$dir/units/mqtt-smoke.service"
  local -a man=(--man=no)
  if [[ -f $(dirname "$binary")/mqtt.1 ]]; then
    cp "$(dirname "$binary")/mqtt.1" "$dir/man/man1/"
    man=()
  fi
  local out
  out=$(cd "$dir/units" && MANPATH=$dir/man systemd-analyze verify "${man[@]}" \
    mqtt-smoke.service mqtt-smoke.timer 2>&1) || fail "systemd-analyze verify failed: $out"
  [[ -z $out ]] || fail "systemd-analyze verify: $out"
  # The unit's limit holds the wrapper's wait for the lock and then the longest run, as the
  # slowest rows bound it.
  local start_limit lock_wait longest=122
  start_limit=$(sed -n 's/^TimeoutStartSec=\([0-9]*\)$/\1/p' "$dir/units/mqtt-smoke.service")
  lock_wait=$(sed -n 's/^wait=\${MQTT_SMOKE_LOCK_WAIT:-\([0-9]*\)}$/\1/p' "$examples/mqtt-smoke-verdict")
  ((${start_limit:-0} >= ${lock_wait:-999} + longest)) ||
    fail "TimeoutStartSec=${start_limit:-?} holds no lock wait of ${lock_wait:-?} s and a run of $longest s"
  ((${lock_wait:-0} >= longest)) || fail "the wrapper waits ${lock_wait:-?} s for the lock, less than a run"
  # The Kubernetes example: a readiness probe, never liveness, and limits above the longest run.
  local k8s=$examples/kubernetes.yaml limit
  if [[ -f $k8s ]]; then
    ! grep -q 'livenessProbe:' "$k8s" || fail "kubernetes.yaml has a liveness probe"
    grep -q '^ *readinessProbe:$' "$k8s" || fail "kubernetes.yaml has no readiness probe"
    grep -qx '  concurrencyPolicy: Forbid' "$k8s" || fail "kubernetes.yaml's CronJob may overlap"
    for limit in $(sed -n 's/^ *\(timeoutSeconds\|activeDeadlineSeconds\): \([0-9]*\)$/\2/p' "$k8s"); do
      ((limit >= longest)) || fail "kubernetes.yaml allows a run $limit s, less than $longest s"
    done
    (($(grep -cE '^ *(timeoutSeconds|activeDeadlineSeconds): ' "$k8s") == 2)) ||
      fail "kubernetes.yaml: not one limit for the probe and one for the job"
  fi
  # The README's figure, and 0.1 less with the broker's address allowed as it suggests.
  exposure "$dir/units/mqtt-smoke.service" 1.1
  mkdir "$dir/allowed"
  sed 's/^#\(IPAddress\(Deny\|Allow\)=\)/\1/' "$dir/units/mqtt-smoke.service" \
    >"$dir/allowed/mqtt-smoke.service"
  exposure "$dir/allowed/mqtt-smoke.service" 1.0
  if command -v shellcheck >/dev/null; then
    out=$(shellcheck -s sh "$examples/mqtt-smoke-verdict" "$examples/check_mqtt_smoke" \
      "$examples/mqtt-smoke-textfile" 2>&1) || fail "shellcheck: $out"
  fi
}

exposure() {  # UNIT WANT: the overall exposure that systemd-analyze security reports
  local got
  got=$(systemd-analyze security --offline=true --no-pager "$1" 2>&1 |
    sed -n 's/^→ Overall exposure level for .*: \([0-9.]*\) .*$/\1/p')
  echo "$got" >>"$dir/exposure"
  [[ $got == "$2" ]] || fail "exposure of $1: '$got', expected $2"
}

# The wrapper and the program, traced through a run through a proxy given by host name (which
# nothing answers) and a normal run, against the service's limits: every system call within its
# SystemCallFilter, every socket of a family in its RestrictAddressFamilies, but for glibc's
# try of nscd, and no file opened for writing.
case_confined() {
  own_program
  broker_start "$dir" || return
  run_recipe ALL_PROXY=socks5://localhost:9 strace -f -qq -o "$dir/trace.proxy" \
    "$examples/mqtt-smoke-verdict"
  run_recipe strace -f -qq -o "$dir/trace.normal" "$examples/mqtt-smoke-verdict"
  want_rc=0 min_ms=5000 max_ms=8000
  expect "Connecting to broker ..." "Connected to broker" "$echo_line" "Disconnected"
  local unit=$examples/mqtt-smoke.service
  local allow deny
  allow=$(sed -n 's/^SystemCallFilter=\([^~].*\)$/\1/p' "$unit")
  deny=$(sed -n 's/^SystemCallFilter=~\(.*\)$/\1/p' "$unit")
  [[ -n $allow ]] || { fail "the unit has no SystemCallFilter"; return; }
  # shellcheck disable=SC2086  # lists of groups
  comm -23 <(syscall_set $allow) <(syscall_set $deny) >"$dir/allowed.syscalls"
  sed -n 's/^[0-9]* *\([a-z0-9_]*\)(.*$/\1/p' "$dir"/trace.* | sort -u >"$dir/used.syscalls"
  local outside
  outside=$(comm -23 "$dir/used.syscalls" "$dir/allowed.syscalls" | tr '\n' ' ')
  [[ -z $outside ]] || fail "system calls the service forbids: $outside"
  local families used
  families=" $(sed -n 's/^RestrictAddressFamilies=//p' "$unit") "
  grep -q 'sun_path="/var/run/nscd/socket"' "$dir/trace.proxy" ||
    fail "the proxy's host name was not looked up as expected (no try of nscd)"
  grep -hE 'connect\(.*AF_UNIX' "$dir"/trace.* | grep -qvF 'sun_path="/var/run/nscd/socket"' ||
    families+="AF_UNIX "
  while read -r used; do
    [[ $families == *" $used "* ]] || fail "a socket of the family the service forbids: $used"
  done < <(grep -ohE 'socket\(AF_[A-Z0-9]+' "$dir"/trace.* | sed 's/socket(//' | sort -u)
  local writes
  writes=$(grep -hE 'open(at)?\(.*O_(WRONLY|RDWR|CREAT)' "$dir"/trace.* | grep -v '"/dev/null"')
  [[ -z $writes ]] || fail "files opened for writing: $writes"
}

# As the service runs the wrapper: a user of its own that may read the program but owns nothing
# (here nobody), with no capabilities and no way to gain any. The lock on the program's file and
# the run work all the same.
case_unprivileged() {
  broker_start "$dir" || return
  PUBLIC_DIR=$(mktemp -d "${TMPDIR:-/tmp}/mqtt-recipes-public.XXXXXX") || return
  chmod 755 "$PUBLIC_DIR"
  program=$PUBLIC_DIR/mqtt
  cp "$binary" "$program"
  run_recipe setpriv --reuid=nobody --regid=nogroup --clear-groups --no-new-privs \
    --inh-caps=-all --bounding-set=-all "$examples/mqtt-smoke-verdict"
  want_rc=0 min_ms=5000 max_ms=7000
  recipe_said
  expect "Connecting to broker ..." "Connected to broker" "$echo_line" "Disconnected"
}

syscall_set() {  # GROUP...: the system calls of the groups, nested ones unfolded, sorted
  local group entry
  for group in "$@"; do
    systemd-analyze syscall-filter --no-pager "$group" | sed -n 's/^    \([-@a-z0-9_]*\)$/\1/p' |
      while read -r entry; do
        if [[ $entry == @* ]]; then syscall_set "$entry"; else echo "$entry"; fi
      done
  done | sort -u
}

# ---------------------------------------------------------------------------------------------
# The outer run.

report_logs=(recipe.stderr mosquitto.log broker.log exposure)

e2e_needs() {
  local need missing=()
  for need in mosquitto python3 strace systemd-analyze promtool flock prometheus-node-exporter; do
    PATH=$PATH:/usr/sbin command -v "$need" >/dev/null || missing+=("$need")
  done
  ((${#missing[@]} == 0)) && return 0
  echo "FAIL: missing ${missing[*]} (make test installs them)"
  return 1
}

e2e_main "$self" mqtt-recipes "$@"
