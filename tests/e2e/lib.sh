# shellcheck shell=bash
# Helpers shared by the end-to-end scripts and `make demo`: a private mosquitto on loopback,
# started from its own config and stopped by its pid, and the probes around it. Source this
# file; it defines functions only, changes no shell options and works under `set -e`.

# The fixed texts of the program, read from its source so that the tests follow it. The
# defaults are only for a binary tested away from its source tree.
e2e_repo_root() { (cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd); }

e2e_program_constant() {  # NAME DEFAULT: the string value of `constexpr ... NAME = "..."`
  local value
  value=$(sed -n "s/^.*constexpr std::string_view $1 = \"\\(.*\\)\";.*$/\\1/p" \
    "$(e2e_repo_root)/mqtt.cpp" 2>/dev/null | head -n 1)
  printf '%s' "${value:-$2}"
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
# accepts connections. Sets BROKER_PID; the caller stops it with broker_stop, from a trap.
# Logging everything lets a test see what the broker received (CONNECT flags, PUBACK, ...).
broker_start() {
  local dir=$1 bin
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
  "$bin" -c "$dir/mosquitto.conf" >>"$dir/mosquitto.out" 2>&1 &
  BROKER_PID=$!
  if ! wait_port 127.0.0.1 1883 5; then
    echo "mosquitto did not start listening on 127.0.0.1:1883 within 5 s:" >&2
    cat "$dir/mosquitto.out" "$dir/mosquitto.log" >&2 2>/dev/null
    broker_stop
    return 1
  fi
}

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
# whole; then the caller's `report NAME DIR` for each, and "N passed, M failed". Case files are
# kept on failure or with E2E_KEEP set. False when any case failed.
run_cases() {  # SELF BINARY WORKNAME CASE...
  local self=$1 binary=$2 workname=$3 work c
  shift 3
  work=$(mktemp -d "${TMPDIR:-/tmp}/$workname.XXXXXX") || return 1
  local -A pids
  for c in "$@"; do
    mkdir "$work/$c"
    # The namespace goes with its last process.
    timeout -k 5 90 "${NETNS[@]}" bash "$self" --case "$c" "$binary" "$work/$c" \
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
