# shellcheck shell=bash
# Helpers shared by the end-to-end scripts and `make demo`: a private mosquitto on loopback,
# started from its own config and stopped by its pid, and the probes around it. Source this
# file; it defines functions only, changes no shell options and works under `set -e`.

e2e_repo_root() { (cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd); }

# Sets greeting, client_id, topic and echo_line (the line the echoed greeting prints) for a script.
# They are stated here, not read from the program's source, so that a program whose texts have
# drifted fails the tiers. Every tree the tests run is built with the default identifier.
load_program_texts() {
  greeting="hello, broker!"
  client_id=mqtt-smoke-cli
  topic=test/topic
  echo_line="Received message: $greeting from topic: $topic"
}

# True when something accepts TCP connections on HOST:PORT. The probe has its own short
# timeout, so a silent address cannot stall the caller.
port_open() {
  timeout 1 bash -c "exec 3<>/dev/tcp/$1/$2" 2>/dev/null
}

# Waits until HOST:PORT accepts, at most SECONDS; false if it never did.
wait_port() {
  local host=$1 port=$2 deadline=$((SECONDS + $3))
  until port_open "$host" "$port"; do
    ((SECONDS < deadline)) || return 1
    sleep 0.02
  done
}

mosquitto_path() {
  command -v mosquitto 2>/dev/null || { [[ -x /usr/sbin/mosquitto ]] && echo /usr/sbin/mosquitto; }
}

# Makes sure mosquitto (and, with "clients", mosquitto_pub/sub) is installed: apt-get when we are
# root, otherwise a message naming the package and a failure.
ensure_mosquitto() {
  local pkgs=()
  [[ -n $(mosquitto_path) ]] || pkgs+=(mosquitto)
  if [[ ${1:-} == clients ]] && ! command -v mosquitto_pub >/dev/null; then
    pkgs+=(mosquitto-clients)
  fi
  ((${#pkgs[@]} == 0)) && return 0
  if ((EUID != 0)); then
    echo "missing: ${pkgs[*]}; install it with: sudo apt-get install -y ${pkgs[*]}" >&2
    return 1
  fi
  apt-get update && apt-get install -y "${pkgs[@]}"
}

# Starts mosquitto on 127.0.0.1:1883 with its config, log and output in DIR, and waits until it
# accepts connections; each further argument is a line added to its config. Sets BROKER_PID; the
# caller stops it with broker_stop, from a trap. Logging everything lets a test see what the
# broker received (CONNECT flags, PUBACK, ...).
broker_start() {
  local dir=$1 bin
  shift
  bin=$(mosquitto_path) || return 1
  # mosquitto started as root drops to its own user and could no longer write the log here.
  cat >"$dir/mosquitto.conf" <<EOF
listener 1883 127.0.0.1
allow_anonymous true
persistence false
user root
log_type all
log_dest file $dir/mosquitto.log
EOF
  (($# == 0)) || printf '%s\n' "$@" >>"$dir/mosquitto.conf"
  "$bin" -c "$dir/mosquitto.conf" >>"$dir/mosquitto.out" 2>&1 &
  BROKER_PID=$!
  if ! wait_port 127.0.0.1 1883 30; then
    echo "mosquitto did not start listening on 127.0.0.1:1883 within 30 s:" >&2
    cat "$dir/mosquitto.out" "$dir/mosquitto.log" >&2 2>/dev/null
    broker_stop
    return 1
  fi
}

# Starts mosquitto (broker_start) with MESSAGE retained on the topic, then, with an ACL line,
# reloads it with that ACL alone. Inside a case: a failure is recorded with `fail`.
broker_keeping() {
  printf 'topic readwrite #\n' >"$dir/acl"
  broker_start "$dir" "acl_file $dir/acl" || return
  timeout 10 mosquitto_pub -h 127.0.0.1 -p 1883 -q 1 -t "$topic" -r -m "$1" ||
    { fail "mosquitto_pub -r failed"; return 1; }
  [[ -n ${2:-} ]] || return 0
  printf '%s\n' "$2" >"$dir/acl"
  kill -HUP "$BROKER_PID"
  local i
  for ((i = 0; i < 250; i++)); do
    grep -q 'Reloading config' "$dir/mosquitto.log" && break
    sleep 0.02
  done
  ((i < 250)) || { fail "mosquitto did not reload its ACL"; return 1; }
}

# copy_checkout SRC DEST: another checkout of SRC's sources in DEST: a clone of its commit with
# the working tree laid over it, the tracked files and the new ones git does not ignore (outside
# git, a copy of the sources without the build trees and packages).
copy_checkout() {
  local src=$1 dest=$2
  if git -C "$src" rev-parse --verify -q HEAD >/dev/null 2>&1; then
    git clone --quiet --no-hardlinks "$src" "$dest" &&
      git -C "$src" ls-files -z --cached --others --exclude-standard |
      (cd "$src" && tar --null -T - -cf - 2>/dev/null) |
        tar -C "$dest" -xf -
  else
    mkdir "$dest" &&
      tar -C "$src" --exclude='./build*' --exclude=./fuzz-out --exclude='./*.deb' -cf - . |
      tar -C "$dest" -xf -
  fi
}

# ---------------------------------------------------------------------------------------------
# Podman for the container tiers, with every piece of its state in a directory of the run's own
# (STATE), as root, in a mount namespace of the run's own (setup_podman mounts there).

# Podman with the run's own state: STATE is set and the environment exported by setup_podman.
# With PM_LIMIT set, podman is stopped after that many seconds.
pm() {
  local -a bound=()
  [[ -z ${PM_LIMIT:-} ]] || bound=(timeout -k 5 "$PM_LIMIT")
  "${bound[@]}" podman --root "$STATE/root" --runroot "$STATE/runroot" --storage-driver vfs --runtime runc \
    --cgroup-manager cgroupfs "$@"
}

# Makes STATE and podman's configuration in it, and exports what points podman there.
setup_podman() {
  mkdir -p "$STATE"/{root,runroot,tmp,networks,volumes,varlib-upper,varlib-work}
  cat >"$STATE/storage.conf" <<EOF
[storage]
driver = "vfs"
graphroot = "$STATE/root"
runroot = "$STATE/runroot"
EOF
  # Podman's defaults limit what a container may open and start, which these machines refuse.
  cat >"$STATE/containers.conf" <<EOF
[containers]
default_ulimits = []
pids_limit = 0

[engine]
cgroup_manager = "cgroupfs"
lock_type = "file"
events_logger = "file"
events_logfile_path = "$STATE/events.log"
tmp_dir = "$STATE/tmp"
volume_path = "$STATE/volumes"
image_copy_tmp_dir = "$STATE/tmp"

[network]
network_config_dir = "$STATE/networks"
EOF
  # No registry at all: an image name that is not local fails rather than goes looking.
  : >"$STATE/registries.conf"
  export STATE CONTAINERS_CONF=$STATE/containers.conf CONTAINERS_STORAGE_CONF=$STATE/storage.conf \
    CONTAINERS_REGISTRIES_CONF=$STATE/registries.conf TMPDIR=$STATE/tmp
  # Podman keeps a cache of image blobs under /var/lib/containers whatever its root: here it is
  # written to the run's directory through an overlay that this mount namespace alone sees.
  mount -t overlay overlay \
    -o "lowerdir=/var/lib,upperdir=$STATE/varlib-upper,workdir=$STATE/varlib-work" /var/lib ||
    return
  # Where systemd runs, podman asks it for a timer per container that runs the health check
  # every interval, with podman's default state rather than ours: hidden from podman here, as
  # on a machine without systemd, and the checks run on the cases' word alone.
  [[ ! -d /run/systemd ]] || mount -t tmpfs -o size=1m,mode=755 tmpfs /run/systemd
}

# Removes every container, ends what podman left running, then the state.
teardown_podman() {
  local -a ids leftover=()
  local pid
  mapfile -t ids < <(pm ps -aq 2>/dev/null)
  # read ends false at the end of its input, which has no NUL: under `set -e` too, go on.
  ((${#ids[@]} == 0)) ||
    read -r -d '' -a leftover < <(pm inspect --format '{{.State.ConmonPid}} {{.State.Pid}}' "${ids[@]}" 2>/dev/null) ||
    true
  pm rm -a -f -t 0 >/dev/null 2>&1 || true
  for pid in ${leftover[@]+"${leftover[@]}"}; do [[ $pid == 0 ]] || stop_pid "$pid"; done
  umount /var/lib
  rm -rf "$STATE"
}

# ---------------------------------------------------------------------------------------------

# Stops the process PID (nothing when empty): TERM, up to 5 s to end, then KILL.
stop_pid() {
  local pid=${1:-} i
  [[ -n $pid ]] || return 0
  kill -TERM "$pid" 2>/dev/null || true
  for ((i = 0; i < 250; i++)); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.02
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

# Stops the broker started by broker_start, by its pid.
broker_stop() {
  local pid=${BROKER_PID:-}
  BROKER_PID=
  stop_pid "$pid"
}

# The arguments of a case-based script, BINARY [CASE...]: sets the caller's `binary` (an
# absolute path) and `cases` (all_cases when none is named); exits 2 on a usage error.
select_cases() {
  if (($# < 1)); then
    echo "usage: $0 BINARY [CASE...]   cases: ${all_cases[*]}" >&2
    exit 2
  fi
  binary=$(realpath -- "$1") || exit 2
  shift
  [[ -x $binary ]] || { echo "not an executable: $binary" >&2; exit 2; }
  cases=("${all_cases[@]}")
  (($# > 0)) && cases=("$@")
  local c
  for c in "${cases[@]}"; do
    declare -F "case_$c" >/dev/null || { echo "unknown case: $c" >&2; exit 2; }
  done
}

# The outer run of a case-based script: runs `bash SELF --case NAME BINARY DIR` for each case
# side by side, each in its own network namespace (NETNS, from netns_probe) and bounded as a
# whole (90 s, or the script's case_limit); then the caller's `report NAME DIR` for each, and
# "N passed, M failed". Case files are kept on failure or with E2E_KEEP set. False when any case
# failed.
run_cases() {  # SELF BINARY WORKNAME CASE...
  local self=$1 binary=$2 workname=$3 work c
  shift 3
  work=$(mktemp -d "${TMPDIR:-/tmp}/$workname.XXXXXX") || return 1
  local -A pids
  for c in "$@"; do
    mkdir "$work/$c"
    # The namespace goes with its last process.
    timeout -k 5 "${case_limit:-90}" "${NETNS[@]}" bash "$self" --case "$c" "$binary" "$work/$c" \
      >"$work/$c/harness.out" 2>&1 &
    pids[$c]=$!
  done
  local passed=0 failed=0
  for c in "$@"; do
    wait "${pids[$c]}"
    if report "$c" "$work/$c"; then
      passed=$((passed + 1))
    else
      failed=$((failed + 1))
      [[ -s $work/$c/harness.out ]] && sed 's/^/  harness: /' "$work/$c/harness.out"
    fi
  done
  echo "$passed passed, $failed failed"
  if ((failed == 0)) && [[ -z ${E2E_KEEP:-} ]]; then
    rm -rf "$work"
  else
    echo "case files kept in $work"
  fi
  ((failed == 0))
}

# Sets NETNS to the command prefix that runs a command in a new, private network namespace:
# `unshare -n` as root, else a user namespace where the system allows one. False when neither
# works.
# shellcheck disable=SC2034  # NETNS is the caller's
netns_probe() {
  if ((EUID == 0)) && unshare -n true 2>/dev/null; then
    NETNS=(unshare -n)
  elif unshare -rn true 2>/dev/null; then
    NETNS=(unshare -rn)
  else
    return 1
  fi
}

# ---------------------------------------------------------------------------------------------
# One case, inside its namespace. A case script defines `case_NAME` functions; run_case runs one
# and judges it. A case starts what it needs (stopped by pid in stop_servers, which the script
# may redefine), runs the program once with run_program, writes the lines it expects with
# `expect`, sets want_rc, min_ms and max_ms, and records any check of its own that broke with
# `fail`. The verdict is DIR/failures: empty when the case passed.

fail() { printf '%s\n' "$*" >>"$dir/failures"; }

expect() { printf '%s\n' "$@" >"$dir/expected"; }

stop_servers() { broker_stop; }

# Runs the program once: [NAME=VALUE ...] [--when LINE COMMAND ...]. The assignments are its
# environment, with no other proxy variable passed on from ours. With --when, COMMAND runs once,
# as soon as the program has printed LINE: the output passes through a fifo, so the case reacts
# to the line itself rather than to a guessed delay. Bounded by program_timeout seconds (30
# unless the case sets it). With the array run_through set, the program runs under that command
# (strace and its arguments). Sets rc and elapsed_ms; output in DIR/stdout and DIR/stderr.
run_program() {
  local -a assignments=()
  while (($# > 0)) && [[ $1 =~ ^[A-Za-z_][A-Za-z0-9_]*= ]]; do
    assignments+=("$1")
    shift
  done
  local watch='' line fired=0
  if [[ ${1:-} == --when ]]; then
    watch=$2
    shift 2
  fi
  local limit=${program_timeout:-30}
  mkfifo "$dir/stdout.fifo"
  {
    local start end status
    start=$(date +%s%N)
    env -u ALL_PROXY -u all_proxy -u NO_PROXY -u no_proxy "${assignments[@]}" \
      timeout "$limit" ${run_through[@]+"${run_through[@]}"} "$binary" 2>"$dir/stderr"
    status=$?
    end=$(date +%s%N)
    echo "$status $(((end - start) / 1000000))" >"$dir/status"
  } | tee "$dir/stdout" >"$dir/stdout.fifo" &
  local pipeline=$!
  # Every read is bounded and the program is killed after its limit, so the loop ends either way.
  while IFS= read -r -t $((limit + 5)) line; do
    if [[ -n $watch && $fired == 0 && $line == "$watch" ]]; then
      fired=1
      "$@" || fail "action after \"$watch\" failed: $*"
    fi
  done <"$dir/stdout.fifo"
  wait "$pipeline"
  [[ -z $watch || $fired == 1 ]] || fail "never saw the line \"$watch\""
  read -r rc elapsed_ms <"$dir/status" || { rc=none elapsed_ms=0; }
}

# Compares the program's output (DIR/stdout, or the file in `compared` when the case has
# filtered it) with DIR/expected. "Connected to broker" comes from a task of the client's own,
# and nothing orders it against the lines that follow, so those lines are matched apart: as
# many as expected, anywhere after the first line. Every other line must match exactly, in order.
check_output() {
  local got_file=${compared:-$dir/stdout} connected="Connected to broker" i
  local -a want got w=() g=()
  mapfile -t want <"$dir/expected"
  mapfile -t got <"$got_file"
  for i in "${want[@]}"; do [[ $i == "$connected" ]] || w+=("$i"); done
  for i in "${got[@]}"; do [[ $i == "$connected" ]] || g+=("$i"); done
  local same=1
  ((${#want[@]} == ${#got[@]} && ${#w[@]} == ${#g[@]})) || same=0
  for i in "${!w[@]}"; do [[ ${w[i]} == "${g[i]:-}" ]] || same=0; done
  [[ ${got[0]:-} != "$connected" ]] || same=0
  if ((!same)); then
    fail "standard output differs from the expected lines"
  elif [[ -s $got_file && -n $(tail -c 1 "$got_file") ]]; then
    fail "the last line has no line feed"
  fi
}

# Inside the namespace: NAME BINARY DIR. Runs case_NAME, then judges exit status, run time,
# standard error and output. Always exits 0; the verdict is in DIR/failures.
run_case() {
  name=$1 binary=$2 dir=$3
  : >"$dir/failures"
  trap stop_servers EXIT
  trap 'exit 143' TERM INT
  ip link set lo up || { fail "cannot bring up lo in the namespace"; exit 0; }
  want_rc=0 min_ms=0 max_ms=30000 rc=none elapsed_ms=0 compared=''
  "case_$name"
  stop_servers # so that the servers' logs are complete before anything reads them
  if [[ ! -f $dir/status ]]; then
    fail "the program was not run"
    exit 0
  fi
  [[ $rc == 124 ]] && fail "killed after ${program_timeout:-30} s: the program hung"
  [[ $rc == "$want_rc" ]] || fail "exit status $rc, expected $want_rc"
  ((elapsed_ms >= min_ms && elapsed_ms <= max_ms)) ||
    fail "ran ${elapsed_ms} ms, expected ${min_ms} to ${max_ms} ms"
  [[ -s $dir/stderr ]] && fail "standard error is not empty"
  check_output
  exit 0
}

# The outer run's verdict on one case: NAME DIR. One PASS/FAIL line; on failure what broke, the
# output against the expected lines, standard error and the last lines of each log the script
# names in report_logs.
report() {
  local name=$1 d=$2 f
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
  for f in stderr "${report_logs[@]}"; do
    [[ -s $d/$f ]] && { echo "  $f (last lines):"; tail -n 25 "$d/$f" | sed 's/^/    /'; }
  done
  return 1
}

# The entry of a case-based script: SELF WORKNAME [ARGS...]. Inside a namespace (`--case NAME
# BINARY DIR`) it runs that one case; otherwise it reads BINARY [CASE...], skips with 77 when no
# namespace can be made, checks the script's own needs (e2e_needs, when defined) and runs the
# cases side by side.
e2e_main() {
  local self=$1 workname=$2
  shift 2
  if [[ ${1:-} == --case ]]; then
    run_case "$2" "$3" "$4"
  fi
  local binary
  local -a cases
  select_cases "$@"
  if ! netns_probe; then
    echo "SKIP: $(basename "$self") needs private network namespaces (run as root)"
    exit 77
  fi
  if declare -F e2e_needs >/dev/null; then
    e2e_needs || exit 1
  fi
  run_cases "$self" "$binary" "$workname" "${cases[@]}"
}
