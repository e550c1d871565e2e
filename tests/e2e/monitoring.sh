#!/usr/bin/env bash
# The monitoring plugin under a real Nagios 4, as the package ships it.
#
#   tests/e2e/monitoring.sh BINARY [CASE...]
#
# BINARY's build tree is installed as its package lays it out, into a staging directory of each
# case's own: the program, the plugin and the Nagios command definition the package installs,
# whose only change is that its paths lead into the staging directory; the plugin finds the
# staged program through MQTT_SMOKE. Each case then starts Nagios 4 (Debian's nagios4-core) as
# the user nagios, as Debian runs it, in the environment systemd gives a service, with a
# configuration of its own (main file, objects, status, command, lock and check result files in
# the case's directory, never /etc/nagios4) and a broker of its own, in a network namespace of
# its own; forces one check of one service through the external command file
# (SCHEDULE_FORCED_SVC_CHECK) and reads back from status.dat what Nagios made of it: the state,
# the first line, the performance data, the long output and the check's duration. The table
# below gives each case's broker, Nagios' service_check_timeout (- for its default), the
# arguments after the command's "!", and what Nagios must show. Where Nagios stops the plugin,
# the program must be gone with it, its lock free for the next check. About 65 s: the two cases
# that wait out 60 s run beside the others. Needs root (Nagios is started as root and becomes
# nagios), nagios4-core, mosquitto and python3; exits 77, the skip status, without root or when
# no namespace can be made.
set -uo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
self=$here/$(basename "${BASH_SOURCE[0]}")
# shellcheck source=tests/e2e/lib.sh
source "$here/lib.sh"

load_program_texts
# The longest cases wait out 60 s; these limits only stop a Nagios that never reports.
case_limit=150
state_wait=120
refused_line="Error connecting to broker: network Error : dial tcp 127.0.0.1:1883: connect: connection refused"
mute_line="Error connecting to broker: network Error : read tcp 127.0.0.1:PORT->127.0.0.1:1883: i/o timeout"

# CASE | BROKER | SERVICE_CHECK_TIMEOUT | ARGUMENTS | STATE | MIN-MAX ms | FIRST LINE, where the
# first line is plugin_output and, after " | ", performance_data, each time written as S.
nagios_table=(
  "ok             | allowed    | 150 |                 | 0 | 5000-8000   | MQTT OK - connected, subscribed, and the greeting came back | connect=Ss;;;0 echo=Ss;;;0"
  "warning        | allowed    | 150 | -w 0.000001     | 1 | 5000-8000   | MQTT WARNING - the greeting came back after S s, outside -w 0.000001 | connect=Ss;;;0 echo=Ss;0.000001;;0"
  "critical       | allowed    | 150 | -w 0.5 -c @0:60 | 2 | 5000-8000   | MQTT CRITICAL - the greeting came back after S s, outside -c @0:60 | connect=Ss;;;0 echo=Ss;0.5;@0:60;0"
  "lost           | taken      | 150 |                 | 1 | 5000-9000   | MQTT WARNING - connection lost: another client with identifier $client_id? | connect=Ss;;;0 echo=Ss;;;0"
  "down           | none       | 150 |                 | 2 | 0-4000      | MQTT CRITICAL - connect failed: connection refused"
  "refusing       | refusing   | 150 |                 | 2 | 0-4000      | MQTT CRITICAL - Error connecting to broker: not Authorized"
  "timeout        | stopped    | 150 | -t 2            | 2 | 2000-5000   | MQTT CRITICAL - no verdict within 2 s: the run was stopped"
  "timeout_state  | stopped    | 150 | -t 2:UNKNOWN    | 3 | 2000-5000   | MQTT UNKNOWN - no verdict within 2 s: the run was stopped"
  "nagios_limit   | subackless | -   |                 | 2 | 59500-64000 | (Service check timed out after S seconds)"
  "raised_limit   | mute       | 150 |                 | 2 | 59000-68000 | MQTT CRITICAL - connect failed: i/o timeout"
)
all_cases=()
for row in "${nagios_table[@]}"; do
  name=${row%% *}
  all_cases+=("$name")
  eval "case_$name() { nagios_case $name; }"
done

# ---------------------------------------------------------------------------------------------
# Inside one case's namespace (the runner and the output check are lib.sh's).

stop_servers() {
  broker_stop
  local pid
  for pid in "${NAGIOS_PID:-}" "${FAKE_PID:-}"; do
    stop_pid "$pid"
  done
  NAGIOS_PID='' FAKE_PID=''
}

# Sets up BROKER and sets `transcript` to the program's lines against it.
broker_for() {
  case $1 in
    allowed)
      broker_start "$dir" || return
      transcript=("Connecting to broker ..." "Connected to broker" "$echo_line" "Disconnected") ;;
    none)
      transcript=("Connecting to broker ..." "$refused_line") ;;
    taken)
      # The echo, then the connection closed as when another client takes the identifier.
      python3 "$here/scripted_broker.py" taken --log "$dir/broker.log" --lifetime 30 \
        >"$dir/broker.out" 2>&1 &
      FAKE_PID=$!
      wait_port 127.0.0.1 1883 30 || { fail "the scripted broker did not start"; return 1; }
      transcript=("Connecting to broker ..." "Connected to broker" "$echo_line"
        "Connection lost: EOF" "Connected to broker" "Disconnected") ;;
    refusing)
      # No password file: every client is refused, the anonymous one first.
      broker_start "$dir" "allow_anonymous false" || return
      transcript=("Connecting to broker ..." "Error connecting to broker: not Authorized") ;;
    mute | stopped | subackless)
      # A port that never answers MQTT, or (subackless) the longest run that fails.
      local -a how=(mute)
      [[ $1 != subackless ]] || how=(subackless --connack-delay 28 --suback-delay 49)
      python3 "$here/scripted_broker.py" "${how[@]}" --log "$dir/broker.log" --lifetime 140 \
        >"$dir/broker.out" 2>&1 &
      FAKE_PID=$!
      wait_port 127.0.0.1 1883 30 || { fail "the scripted broker did not start"; return 1; }
      transcript=("Connecting to broker ..." "$mute_line")
      [[ $1 == mute ]] || transcript=("Connecting to broker ...") ;;
  esac
}

# The package's files, laid out under DIR/stage as `dpkg -i` lays them out under /.
stage_package() {
  stage=$dir/stage
  DESTDIR=$stage cmake --install "$(dirname "$binary")" --component deb --prefix /usr \
    >"$dir/install.out" 2>&1 || { fail "cmake --install --component deb failed"; return 1; }
  rm "$dir/install.out"
  local defs=("$stage"/etc/nagios-plugins/config/*.cfg)
  if ((${#defs[@]} != 1)) || [[ ! -f ${defs[0]} ]]; then
    fail "not one Nagios command definition in the package: ${defs[*]}"
    return 1
  fi
  command_file=${defs[0]}
  check=$(sed -n 's/^ *command_name  *\(check_[^ ]*\)$/\1/p' "$command_file")
  program=$stage/usr/bin/${check#check_}
  [[ -x $stage/usr/lib/nagios/plugins/$check && -x $program ]] ||
    { fail "the package has no plugin $check or no program $program"; return 1; }
}

# Writes DIR/nagios/nagios.cfg and DIR/nagios/objects.cfg: one host, one service running COMMAND!ARGUMENTS,
# never scheduled (only forced checks run it), the package's command definition with its paths
# into the stage, and Nagios' service_check_timeout TIMEOUT (- to leave it to Nagios).
configure_nagios() {
  local timeout=$1 arguments=$2
  # Nagios runs as Debian's nagios4 runs it, as the user nagios, and so does the plugin: its
  # files in a directory of that user's, below directories it may pass through.
  nagios_dir=$dir/nagios
  mkdir -p "$nagios_dir/checkresults"
  chown -R nagios:nagios "$nagios_dir"
  chmod 711 "$dir" "$(dirname "$dir")"
  sed "s#/usr/lib/nagios/plugins/#$stage/usr/lib/nagios/plugins/#" "$command_file" \
    >"$nagios_dir/command.cfg"
  cat >"$nagios_dir/nagios.cfg" <<EOF
log_file=$nagios_dir/nagios.log
cfg_file=$nagios_dir/objects.cfg
cfg_file=$nagios_dir/command.cfg
object_cache_file=$nagios_dir/objects.cache
precached_object_file=$nagios_dir/objects.precache
status_file=$nagios_dir/status.dat
status_update_interval=1
command_file=$nagios_dir/nagios.cmd
check_external_commands=1
lock_file=$nagios_dir/nagios.lock
temp_file=$nagios_dir/nagios.tmp
temp_path=$nagios_dir
check_result_path=$nagios_dir/checkresults
query_socket=$nagios_dir/nagios.qh
retain_state_information=0
state_retention_file=$nagios_dir/retention.dat
nagios_user=nagios
nagios_group=nagios
check_workers=1
use_syslog=0
enable_notifications=0
enable_flap_detection=0
log_rotation_method=n
illegal_macro_output_chars=\`~\$&|'"<>
EOF
  [[ $timeout == - ]] || echo "service_check_timeout=$timeout" >>"$nagios_dir/nagios.cfg"
  local service_command=$check
  [[ -z $arguments ]] || service_command="$check!$arguments"
  cat >"$nagios_dir/objects.cfg" <<EOF
define timeperiod {
  timeperiod_name always
  alias           always
  sunday          00:00-24:00
  monday          00:00-24:00
  tuesday         00:00-24:00
  wednesday       00:00-24:00
  thursday        00:00-24:00
  friday          00:00-24:00
  saturday        00:00-24:00
}
define contact {
  contact_name                  nobody
  host_notifications_enabled    0
  service_notifications_enabled 0
  host_notification_period      always
  service_notification_period   always
  host_notification_options     n
  service_notification_options  n
  host_notification_commands    $check
  service_notification_commands $check
}
define host {
  host_name           broker
  address             127.0.0.1
  max_check_attempts  1
  check_period        always
  contacts            nobody
  notification_period always
}
define service {
  host_name           broker
  service_description mqtt
  check_command       $service_command
  max_check_attempts  1
  check_interval      0
  retry_interval      1
  check_period        always
  contacts            nobody
  notification_period always
}
EOF
  local verify
  verify=$(/usr/sbin/nagios4 -v "$nagios_dir/nagios.cfg" 2>&1) ||
    { fail "nagios4 -v refuses the configuration"; printf '%s\n' "$verify" >"$dir/verify.out"; return 1; }
  grep -q '^Total Warnings: *0$' <<<"$verify" ||
    { fail "nagios4 -v warns of the configuration"; printf '%s\n' "$verify" >"$dir/verify.out"; }
}

# Starts Nagios in the foreground, its pid in NAGIOS_PID, and waits for its command file. Its
# environment is what systemd gives a service, and the program the plugin is to run.
start_nagios() {
  env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin MQTT_SMOKE="$program" \
    /usr/sbin/nagios4 "$nagios_dir/nagios.cfg" >"$dir/nagios.out" 2>&1 &
  NAGIOS_PID=$!
  local i
  for ((i = 0; i < 1500; i++)); do
    if [[ -p $nagios_dir/nagios.cmd ]]; then
      [[ $(stat -c %U "/proc/$NAGIOS_PID") == nagios ]] || fail "Nagios does not run as nagios"
      return 0
    fi
    kill -0 "$NAGIOS_PID" 2>/dev/null || break
    sleep 0.02
  done
  fail "Nagios made no command file within 30 s"
  return 1
}

# The value of FIELD in the service's block of status.dat (empty when there is none).
service_field() {
  awk -v field="$1" '
    /^servicestatus \{/ { inside = 1; next }
    inside && /^\t}/ { inside = 0 }
    inside && index($0, "\t" field "=") == 1 { print substr($0, length(field) + 3); exit }
  ' "$nagios_dir/status.dat" 2>/dev/null
}

# Forces a check now and waits, at most state_wait seconds, until status.dat holds its result.
forced_check() {
  local now
  now=$(date +%s)
  # A fifo that nobody reads would block the writer: bounded.
  # shellcheck disable=SC2016  # the inner shell expands its own arguments
  timeout 10 sh -c 'printf "[%s] SCHEDULE_FORCED_SVC_CHECK;broker;mqtt;%s\n" "$1" "$1" >"$2"' \
    sh "$now" "$nagios_dir/nagios.cmd" || { fail "cannot write to Nagios' command file"; return 1; }
  local deadline=$((SECONDS + state_wait)) last
  while ((SECONDS < deadline)); do
    last=$(service_field last_check)
    [[ $(service_field has_been_checked) == 1 && ${last:-0} -ge $now ]] && return 0
    kill -0 "$NAGIOS_PID" 2>/dev/null || { fail "Nagios ended"; return 1; }
    sleep 0.2
  done
  fail "no check result in status.dat within $state_wait s"
  return 1
}

# What Nagios made of the check, in the form lib.sh judges: rc and elapsed_ms (the state and the
# check's duration in ms, also in DIR/status), DIR/stdout (the first line with its performance data, then the long output)
# and DIR/compared (the same with each time as S).
read_back() {
  local output perf long seconds
  output=$(service_field plugin_output)
  perf=$(service_field performance_data)
  long=$(service_field long_plugin_output)
  seconds=$(service_field check_execution_time)
  rc=$(service_field current_state)
  elapsed_ms=$(awk -v s="$seconds" 'BEGIN { printf "%d", s * 1000 }')
  echo "$rc $elapsed_ms" >"$dir/status"
  : >"$dir/stderr"
  {
    printf '%s%s\n' "$output" "${perf:+ | $perf}"
    # status.dat keeps the long output on one line, each line feed written as \n.
    [[ -z $long ]] || printf '%s\n' "$long" | sed 's/\\n/\n/g'
  } >"$dir/stdout"
  compared=$dir/compared
  sed -E '1s/=[0-9]+\.[0-9]{6}s;/=Ss;/g; 1s/ after [0-9]+\.[0-9]+ s/ after S s/;
    1s/^\(Service check timed out after [0-9]+\.[0-9]+ seconds\)$/(Service check timed out after S seconds)/;
    s/127\.0\.0\.1:[0-9]+->/127.0.0.1:PORT->/' "$dir/stdout" >"$compared"
  local first=${output%% | *}
  ((${#first} < 80)) || fail "the first line has ${#first} characters: $first"
}

nagios_case() {
  local row name broker timeout arguments state range head
  for row in "${nagios_table[@]}"; do
    [[ ${row%% *} == "$1" ]] && break
  done
  IFS='|' read -r name broker timeout arguments state range head <<<"$row"
  # The padding of the fields dropped.
  read -r broker <<<"$broker"
  read -r timeout <<<"$timeout"
  read -r state <<<"$state"
  read -r range <<<"$range"
  arguments=$(sed 's/^ *//; s/ *$//' <<<"$arguments")
  head=$(sed 's/^ *//; s/ *$//' <<<"$head")
  want_rc=$state min_ms=${range%-*} max_ms=${range#*-}
  local -a transcript=()
  stage_package || return
  broker_for "$broker" || return
  configure_nagios "$timeout" "$arguments" || return
  start_nagios || return
  forced_check || return
  read_back
  if [[ $head == "(Service check timed out"* ]]; then
    # Nagios stopped the plugin: nothing of the program's comes through, and it must not live
    # on, holding the lock that the next check waits for.
    transcript=()
    flock -w 10 "$program" true ||
      fail "the program still holds its lock 10 s after Nagios stopped the plugin"
  fi
  expect "$head" "${transcript[@]}"
}

# ---------------------------------------------------------------------------------------------
# The outer run.

report_logs=(nagios/nagios.log verify.out install.out mosquitto.log broker.log)

e2e_needs() {
  local need missing=()
  for need in /usr/sbin/nagios4 mosquitto python3 flock cmake; do
    PATH=$PATH:/usr/sbin command -v "$need" >/dev/null || missing+=("$need")
  done
  ((${#missing[@]} == 0)) && return 0
  echo "FAIL: missing ${missing[*]} (make test installs them)"
  return 1
}

if [[ ${1:-} != --case ]] && ((EUID != 0)); then
  echo "SKIP: $(basename "$self") starts Nagios as root, which then becomes nagios (run as root)"
  exit 77
fi
e2e_main "$self" mqtt-monitoring "$@"
