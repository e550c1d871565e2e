#!/usr/bin/env bash
# The container recipes in examples/ under Debian's podman: both Dockerfiles built as their
# headers say, run, and their health checks read back from podman.
#
#   tests/e2e/containers.sh BINARY [CASE...]
#
# No image can be pulled: the Debian base is debootstrap's (debian_base.sh, kept in the build
# tree: E2E_CACHE_DIR, else the binary's directory), imported; the static image is FROM scratch.
# Images are built in the docker format, the only one that keeps HEALTHCHECK. Each case runs its
# container with --network host inside a network namespace of its own, whose loopback holds the
# case's mosquitto: nothing reaches any other address. Cases: what the images keep of the
# HEALTHCHECK lines; healthy with a broker that echoes; failures that do not count within the
# start period, two that leave the container healthy and the third that does not, the reason in
# the health log, a broker that refuses the login, and healthy again once it echoes; messages
# on the topic longer than the health log keeps, where Dockerfile.shell's verdict and the end
# of the run stay in the log and Dockerfile.static's exit status alone decides.
#
# All of podman's state (storage, run root, configuration, temporary files) lives in a
# directory of the run's own, removed at the end; podman's one fixed path,
# /var/lib/containers/cache, is shadowed in a mount namespace of the run's own, and so is
# systemd, which podman would ask for timers. Needs root, podman, runc, debootstrap (and the
# Debian archive, once per build tree), mosquitto, mosquitto_pub, python3 and a C++ compiler
# ($CXX, else c++) with the static C library; exits 77, the skip status, when not root or when
# no namespace can be made.
set -uo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
self=$here/$(basename "${BASH_SOURCE[0]}")
examples=$(cd "$here/../../examples" && pwd)
# shellcheck source=tests/e2e/lib.sh
source "$here/lib.sh"

load_program_texts
# podman prints its times in the local zone; the case reads them back as UTC.
export TZ=UTC
all_cases=(kept shell_cycle static_cycle shell_long static_long)
# The cycles wait out the start period (30 s); a check takes 5 s.
case_limit=150
report_logs=(health.out podman.err mosquitto.log)
base_image=localhost/mqtt-smoke-base:bookworm
refused_line="Error connecting to broker: network Error : dial tcp 127.0.0.1:1883: connect: connection refused"
login_line="Error connecting to broker: not Authorized"
no_echo_reason="mqtt-smoke-verdict: the run ended with status 0, but the echo of its greeting did not come back"

# ---------------------------------------------------------------------------------------------
# Inside one case's namespace (run_cases and report are lib.sh's).

# Starts the case's container of KIND (shell or static), named after the case, and keeps the
# ids of its processes so that stop_servers ends them even if podman cannot. The static image
# has no program that stays: a static pause(2) from the run's directory is its main process.
container_start() {
  kind=$1
  cname=mqtt-smoke-$name
  local -a run=(run -d --name "$cname" --network host --pull never)
  case $kind in
    shell) run+=("localhost/mqtt-smoke-check:shell" sleep infinity) ;;
    static) run+=(-v "$STATE/pause:/pause:ro" --entrypoint /pause "localhost/mqtt-smoke-check:static") ;;
  esac
  # Without systemd podman cannot set a timer for the interval, and says so.
  pm "${run[@]}" >/dev/null 2>>"$dir/podman.err" || { fail "podman run of the $kind image failed"; return 1; }
  read -r CONTAINER_PIDS started_at < <(pm inspect --format \
    '{{.State.ConmonPid}},{{.State.Pid}} {{.State.StartedAt.Format "2006-01-02T15:04:05.000000000Z07:00"}}' \
    "$cname")
}

stop_servers() {
  broker_stop
  if [[ -n ${cname:-} ]]; then
    pm rm -f -t 0 "$cname" >/dev/null 2>>"$dir/podman.err"
    local pid
    for pid in ${CONTAINER_PIDS//,/ }; do [[ $pid == 0 ]] || stop_pid "$pid"; done
  fi
  cname='' CONTAINER_PIDS=''
}

# The container's health as podman inspect shows it (.State.Health, or .State.Healthcheck in
# the podman versions that name it so): sets h_status, h_streak, h_code (the last check's exit
# status), h_in_start (1 when the last check ended within the start period, 0 past it, ? too
# close to tell) and writes the last check's output to DIR/health.out.
health_read() {
  local json summary
  json=$(pm inspect --format '{{json .State.Health}}' "$cname" 2>/dev/null) ||
    json=$(pm inspect --format '{{json .State.Healthcheck}}' "$cname") ||
    { fail "podman inspect shows no health"; return 1; }
  summary=$(python3 -c '
import datetime, json, sys
def when(text):
    # RFC 3339 with nanoseconds: Python takes microseconds.
    head, _, frac = text.rstrip("Z").partition(".")
    return datetime.datetime.fromisoformat(head).timestamp() + float("0." + (frac or "0"))
health = json.loads(sys.argv[1])
last = health["Log"][-1]
open(sys.argv[2], "w").write(last["Output"])
since = when(last["End"]) - when(sys.argv[3])
start_period = float(sys.argv[4])
in_start = "1" if since < start_period - 0.5 else "0" if since > start_period + 0.5 else "?"
print(health["Status"], health["FailingStreak"], last["ExitCode"], in_start)
' "$json" "$dir/health.out" "$started_at" "$start_period") || { fail "unreadable health: $json"; return 1; }
  read -r h_status h_streak h_code h_in_start <<<"$summary"
}

# Runs one check with `podman healthcheck run` and reads the health back: WORD (healthy or
# unhealthy: its exit status 0 or 1, and what it prints, nothing or "healthy" for a pass
# depending on podman's version), STATUS and STREAK as inspect must show them after it.
check() {
  local word=$1 status=$2 streak=$3 said rc=0
  said=$(PM_LIMIT=60 pm healthcheck run "$cname" 2>>"$dir/podman.err") || rc=$?
  ((++checks))
  case $word:$rc:$said in
    healthy:0: | healthy:0:healthy | unhealthy:1:unhealthy) ;;
    *) fail "check $checks: podman said '$said' with status $rc, expected $word" ;;
  esac
  health_read || return
  # shellcheck disable=SC2053  # STREAK may be a pattern: [01] where the start period may be over
  [[ $h_status == "$status" && $h_streak == $streak ]] ||
    fail "check $checks: health $h_status, failing streak $h_streak; expected $status, $streak"
  case $word:$h_code in healthy:0 | unhealthy:[1-9]*) ;; *) fail "check $checks: logged exit status $h_code" ;; esac
}

# True when the last check's output (DIR/health.out) holds LINE as a whole line.
logged() { grep -qxF -- "$1" "$dir/health.out"; }

# The last check's output must be LINE... in that order, but for "Connected to broker", which
# the client reports from a task of its own.
logged_exactly() {
  local connected="Connected to broker"
  [[ $(printf '%s\n' "$@" | grep -vxF "$connected") == "$(grep -vxF "$connected" "$dir/health.out")" &&
    $(printf '%s\n' "$@" | grep -cxF "$connected") == $(grep -cxF "$connected" "$dir/health.out") ]] ||
    fail "check $checks: the health log holds $(log_text) instead of the expected lines"
}

# The last check's output as one quoted line, for a failure's text.
log_text() { python3 -c 'import sys; print(repr(open(sys.argv[1]).read()[:600]))' "$dir/health.out"; }

# Healthy, then the broker stopped: a failure within the start period does not count, the next
# two leave the container healthy (a broker restart costs one), the third makes it unhealthy
# with the reason in its log; a broker that refuses the login is a failure with its own reason;
# once the broker echoes again, healthy.
cycle() {
  broker_start "$dir" || return
  container_start "$1" || return
  check healthy healthy 0 || return
  logged_exactly "Connecting to broker ..." "Connected to broker" "$echo_line" "Disconnected"
  broker_stop
  check unhealthy healthy 0 || return
  if [[ $h_in_start == 0 ]]; then
    # The machine was slow enough that the first check ended past the start period.
    [[ $h_streak == 1 ]] || fail "check $checks: a failure past the start period not counted"
  elif [[ $h_in_start == 1 && $h_streak != 0 ]]; then
    fail "check $checks: a failure within the start period counted"
  fi
  local streak=$h_streak
  logged_exactly "Connecting to broker ..." "$refused_line"
  # Past the start period (at most its 30 s after the start), every failure counts.
  local wait
  wait=$(python3 -c '
import datetime, sys, time
head, _, frac = sys.argv[1].rstrip("Z").partition(".")
start = datetime.datetime.fromisoformat(head).timestamp() + float("0." + frac)
print(max(0.0, min(float(sys.argv[2]), start + float(sys.argv[2]) + 1 - time.time())))
' "$started_at" "$start_period")
  sleep "$wait"
  while ((streak < 2)); do
    ((++streak))
    check unhealthy healthy "$streak" || return
  done
  check unhealthy unhealthy 3 || return
  logged "$refused_line" || fail "check $checks: the reason is not in the health log: $(log_text)"
  broker_start "$dir" "allow_anonymous false" || return
  check unhealthy unhealthy 4 || return
  logged_exactly "Connecting to broker ..." "$login_line"
  broker_stop
  broker_start "$dir" || return
  check healthy healthy 0
}

case_shell_cycle() { cycle shell; }
case_static_cycle() { cycle static; }

# One message retained on the topic, BYTES long, and an ACL (reading it alone, or everything):
# a broker for the next check.
broker_with_message() {
  broker_stop
  rm -f "$dir/mosquitto.log"
  broker_keeping "$(printf 'x%.0s' $(seq "$1"))" "$2"
}

# The wrapper's output stays within what podman keeps of it, 500 bytes, whatever the messages:
# one longer than those 500 but shorter than Docker's 4,096, one longer than both, and one with
# the echo withheld, whose reason must be there.
case_shell_long() {
  local passed note
  passed=$(sed -n 's/^  CMD \["env", "MQTT_SMOKE_OUTPUT_BYTES=\([0-9]*\)", .*$/\1/p' "$examples/Dockerfile.shell")
  note="(lines left out past $passed bytes: 1)"
  broker_start "$dir" || return
  container_start shell || return
  local row size acl word status streak
  for row in "600 readwrite_# healthy healthy 0" "5000 readwrite_# healthy healthy 0" \
    "5000 read_$topic unhealthy healthy [01]"; do
    read -r size acl word status streak <<<"$row"
    broker_with_message "$size" "topic ${acl//_/ }" || return
    check "$word" "$status" "$streak" || return
    local -a want=("Connecting to broker ..." "Connected to broker")
    [[ $word == unhealthy ]] || want+=("$echo_line")
    want+=("Disconnected" "$note")
    [[ $word == healthy ]] || want+=("$no_echo_reason")
    logged_exactly "${want[@]}"
    # Podman cuts at 500 bytes: an output shorter than that is whole.
    (($(wc -c <"$dir/health.out") < 500)) ||
      fail "check $checks ($size bytes): the health log is cut at $(wc -c <"$dir/health.out") bytes"
  done
}

# The static image's check is the program's exit status alone: with a message longer than the
# log keeps, the log holds the start of the run and the message cut, and the status says
# healthy; with the echo withheld it is healthy all the same, as the Dockerfile's header says.
case_static_long() {
  broker_start "$dir" || return
  container_start static || return
  local acl
  for acl in "readwrite #" "read $topic"; do
    broker_with_message 5000 "topic $acl" || return
    check healthy healthy 0 || return
    if [[ $(head -n 1 "$dir/health.out") != "Connecting to broker ..." ]] ||
      ! grep -q '^Received message: xxxxxxxxxx' "$dir/health.out"; then
      fail "check $checks: the health log holds otherwise: $(log_text)"
    fi
    (($(wc -c <"$dir/health.out") == 500)) ||
      fail "check $checks: the health log holds $(wc -c <"$dir/health.out") bytes, not podman's 500"
    ! logged Disconnected || fail "check $checks: the end of the run fitted in the health log"
  done
}

# What the images keep of their Dockerfiles' HEALTHCHECK lines: the command, the interval, the
# timeout, the start period and the retries, as the docker format carries them.
case_kept() {
  local kind line want got
  for kind in shell static; do
    # The HEALTHCHECK line and its continuations, as one.
    line=$(sed -n '/^HEALTHCHECK /,/[^\\]$/p' "$examples/Dockerfile.$kind" | sed 's/\\$//' | tr -s ' \n' ' ')
    want=$(python3 -c '
import json, re, sys
line = sys.argv[1]
def seconds(opt):
    m = re.search("--" + opt + r"=(\d+)([smh])", line)
    return int(m.group(1)) * {"s": 1, "m": 60, "h": 3600}[m.group(2)] * 10**9
print(json.dumps({"Test": ["CMD"] + json.loads(line.split(" CMD ", 1)[1]),
                  "Interval": seconds("interval"), "Timeout": seconds("timeout"),
                  "StartPeriod": seconds("start-period"),
                  "Retries": int(re.search(r"--retries=(\d+)", line).group(1))}, sort_keys=True))
' "$line") || { fail "Dockerfile.$kind: no HEALTHCHECK line to read"; continue; }
    got=$(pm image inspect --format '{{json .Config.Healthcheck}}' "localhost/mqtt-smoke-check:$kind" |
      python3 -c 'import json, sys; print(json.dumps(json.load(sys.stdin), sort_keys=True))')
    [[ $got == "$want" ]] || fail "the $kind image keeps $got, its Dockerfile says $want"
  done
}

# Inside a namespace: NAME BINARY DIR. Runs case_NAME; the verdict is in DIR/failures.
run_container_case() {
  name=$1 binary=$2 dir=$3 checks=0 cname='' CONTAINER_PIDS=''
  export TMPDIR=$STATE/tmp
  : >"$dir/failures"
  trap stop_servers EXIT
  trap 'exit 143' TERM INT
  ip link set lo up || { fail "cannot bring up lo in the namespace"; exit 0; }
  "case_$name"
  exit 0
}

# ---------------------------------------------------------------------------------------------
# The run: podman's private state, the images, then the cases side by side.

# The start period of the images, in seconds, from Dockerfile.shell (both say the same, which
# the case `kept` holds them to).
start_period=$(sed -n 's/^HEALTHCHECK .*--start-period=\([0-9]*\)s.*$/\1/p' "$examples/Dockerfile.shell")

# The images as the Dockerfiles' headers build them: a context holding what each says to copy,
# the base given as BASE.
build_images() {
  local base=$1 ctx
  # Documentation, manual pages, locales and apt's lists are of no use to a health check: left
  # out of the image, which vfs copies once for every layer and container.
  tar -C "$base" --exclude=./usr/share/doc --exclude=./usr/share/man --exclude=./usr/share/locale \
    --exclude=./usr/share/info --exclude=./var/cache/apt --exclude=./var/lib/apt/lists -c . |
    pm import - "$base_image" >"$STATE/import.log" 2>&1 ||
    { echo "FAIL: podman import of $base:"; tail -n 20 "$STATE/import.log"; return 1; }
  ctx=$STATE/context-shell
  mkdir "$ctx"
  cp "$binary" "$ctx/mqtt"
  cp "$examples/mqtt-smoke-verdict" "$ctx/"
  pm build --format docker --pull=never -f "$examples/Dockerfile.shell" --build-arg "BASE=$base_image" \
    -t localhost/mqtt-smoke-check:shell "$ctx" >"$STATE/build-shell.log" 2>&1 ||
    { echo "FAIL: podman build of Dockerfile.shell:"; tail -n 20 "$STATE/build-shell.log"; return 1; }
  ctx=$STATE/context-static
  mkdir "$ctx"
  cp "$binary" "$ctx/mqtt"
  pm build --format docker --pull=never -f "$examples/Dockerfile.static" \
    -t localhost/mqtt-smoke-check:static "$ctx" >"$STATE/build-static.log" 2>&1 ||
    { echo "FAIL: podman build of Dockerfile.static:"; tail -n 20 "$STATE/build-static.log"; return 1; }
  printf '#include <unistd.h>\nint main() { pause(); }\n' >"$STATE/pause.cpp"
  "${CXX:-c++}" -static -O2 -o "$STATE/pause" "$STATE/pause.cpp" ||
    { echo "FAIL: cannot build a static pause program with ${CXX:-c++}"; return 1; }
}

# In the run's own mount namespace: BASE BINARY CASE...
run_private() {
  local base=$1 outer_tmp=${TMPDIR:-/tmp}
  binary=$2
  shift 2
  STATE=$(mktemp -d "$outer_tmp/mqtt-podman.XXXXXX") || exit 1
  trap teardown_podman EXIT
  trap 'exit 143' TERM INT
  setup_podman || { echo "FAIL: cannot shadow /var/lib/containers and /run/systemd for podman"; exit 1; }
  local start=$SECONDS
  build_images "$base" || exit 1
  echo "images built in $((SECONDS - start)) s"
  netns_probe || exit 1
  # The cases' files outlive podman's state when kept.
  TMPDIR=$outer_tmp run_cases "$self" "$binary" mqtt-containers "$@"
}

case ${1:-} in
  --case) run_container_case "$2" "$3" "$4" ;;
  --private) shift; run_private "$@"; exit ;;
esac
select_cases "$@"
if ((EUID != 0)); then
  echo "SKIP: $(basename "$self") needs root (podman's storage, network and mount namespaces)"
  exit 77
fi
if ! netns_probe || ! unshare -m true 2>/dev/null; then
  echo "SKIP: $(basename "$self") needs private network and mount namespaces"
  exit 77
fi
missing=()
for need in podman runc debootstrap mosquitto mosquitto_pub python3 "${CXX:-c++}"; do
  PATH=$PATH:/usr/sbin:/sbin command -v "$need" >/dev/null || missing+=("$need")
done
if ((${#missing[@]} > 0)); then
  echo "FAIL: missing ${missing[*]} (make test installs them)"
  exit 1
fi
start=$SECONDS
base=$("$here/debian_base.sh" "${E2E_CACHE_DIR:-$(dirname "$binary")}") || exit 1
echo "Debian base in $((SECONDS - start)) s: $base"
unshare -m --propagation private bash "$self" --private "$base" "$binary" "${cases[@]}"
status=$?
echo "the tier ran $((SECONDS - start)) s"
exit "$status"
