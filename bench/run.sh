#!/usr/bin/env bash
# The benchmark: the smoke test (build/mqtt) side by side with mosquitto_sub and three reference
# clients, on loopback inside a private network namespace with a private mosquitto. The
# references: ref_client, one thread over a raw socket, the floor; ref_client+idle, the same
# with one idle thread, so multi-threaded as the program must be (the yardstick of the floods);
# ref_tasks, a raw-socket client on exactly the tasks the program's client must run (the
# yardstick of a normal run). Over TLS, ref_tls_client and ref_tls_tasks are ref_client and
# ref_tasks with OpenSSL over their raw socket, ref_tls_tasks the yardstick. The clients are
# interleaved run by run, so the machine's drift falls on all of them alike, and each figure is
# a median with its min..max. It prints figures and ratios; it never fails on a number, only
# when something breaks.
#
#   bash bench/run.sh                 full round (9 runs of each measurement, 27 of a normal run)
#   BENCH_QUICK=1 bash bench/run.sh   one short run of each, smaller floods (CI)
#
# A normal run (plain and TLS) is repeated within each round: its goals are 10% and less apart,
# while one run's CPU and time to the echo vary by a third from run to run here, so that the
# medians of 9 runs of the same code were seen to fall on either side of a goal.
#
# Settings: BENCH_OUT (tools and scratch, default build-bench/ of this checkout), BENCH_RUNS (runs per
# figure), BENCH_NORMAL_REPEATS (normal runs of each client per round), MQTT_BIN (the program to
# measure; default build/mqtt, brought up to date first).
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
export BENCH_OUT=${BENCH_OUT:-$ROOT/build-bench}
export BENCH_QUICK=${BENCH_QUICK:-0}
GREETING='hello, broker!'
LINE_BYTES=74 # "Received message: " + 32-byte payload + " from topic: test/topic\n"
BIG_MESSAGE=$((64 << 20)) # the payload whose peak RSS is measured

say() { printf '%s\n' "$*" >&2; }

# ---------------------------------------------------------------------------------------------
# Outside the namespace: install what is missing, build, then re-run this script inside a
# private network namespace, where 127.0.0.1:1883 is ours alone.
if [[ ${BENCH_IN_NETNS:-} != 1 ]]; then
  needs=(mosquitto:mosquitto mosquitto_sub:mosquitto-clients valgrind:valgrind
    callgrind_annotate:valgrind strace:strace cmake:cmake g++:g++ ip:iproute2 unshare:util-linux
    /usr/include/benchmark/benchmark.h:libbenchmark-dev /usr/include/openssl/ssl.h:libssl-dev
    openssl:openssl)
  missing=()
  for need in "${needs[@]}"; do
    what=${need%%:*} pkg=${need##*:}
    if [[ $what == /* ]]; then
      [[ -e $what ]] || missing+=("$pkg")
    else
      PATH=$PATH:/usr/sbin:/sbin command -v "$what" >/dev/null || missing+=("$pkg")
    fi
  done
  if ((${#missing[@]} > 0)); then
    say "installing: ${missing[*]}"
    apt-get update
    DEBIAN_FRONTEND=noninteractive apt-get install -y "${missing[@]}"
  fi

  # A CMake tree made from another checkout refuses to configure ("does not match the source");
  # a tool tree is only scratch, so it is made anew.
  own_tree() {
    local home
    home=$(sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' "$1/CMakeCache.txt" 2>/dev/null) || true
    [[ -z $home || $home == "$ROOT" ]] || { say "$1 was made from $home; making it anew"; rm -rf "$1"; }
  }

  # The program's address is fixed at build time; only a build for 127.0.0.1 can be measured.
  if [[ -z ${MQTT_BIN:-} ]]; then
    host=
    [[ -f $ROOT/build/CMakeCache.txt ]] &&
      host=$(sed -n 's/^MQTT_BROKER_HOST:STRING=//p' "$ROOT/build/CMakeCache.txt")
    if [[ -z $host || $host == 127.0.0.1 ]]; then
      tree=$ROOT/build
      [[ -f $tree/CMakeCache.txt ]] || cmake -S "$ROOT" -B "$tree" -DCMAKE_BUILD_TYPE=Release
    else
      tree=$BENCH_OUT/program
      own_tree "$tree"
      say "build/ is made for the broker at $host; building the program for 127.0.0.1 in $tree"
      cmake -S "$ROOT" -B "$tree" -DCMAKE_BUILD_TYPE=Release -DMQTT_BROKER_HOST=127.0.0.1 \
        -DMQTT_TESTS=OFF
    fi
    # Always, so that a tree built before the last change is not measured for the current one.
    cmake --build "$tree" --target mqtt -j"$(($(nproc) < 8 ? $(nproc) : 8))" >&2
    MQTT_BIN=$tree/mqtt
  fi
  export MQTT_BIN

  mkdir -p "$BENCH_OUT"
  # The TLS row: a CA and the broker's certificate for 127.0.0.1, made anew for each run (no key
  # is kept anywhere), and the program built for ssl://127.0.0.1:8883 with that CA as its CA
  # file, which it reads when it runs.
  tls=$BENCH_OUT/tls
  rm -rf "$tls"
  mkdir -p "$tls"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
    -keyout "$tls/ca.key" -out "$tls/ca.crt" -subj /CN=bench-ca \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign \
    >"$tls/openssl.log" 2>&1 &&
    openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes \
      -keyout "$tls/broker.key" -out "$tls/broker.csr" -subj /CN=bench-broker >>"$tls/openssl.log" 2>&1 &&
    openssl x509 -req -in "$tls/broker.csr" -CA "$tls/ca.crt" -CAkey "$tls/ca.key" -set_serial 2 \
      -days 2 -extfile <(printf 'subjectAltName=IP:127.0.0.1\n') -out "$tls/broker.crt" \
      >>"$tls/openssl.log" 2>&1 || { say "openssl could not make the TLS row's certificates"; exit 1; }
  if [[ -z ${MQTT_TLS_BIN:-} ]]; then
    own_tree "$BENCH_OUT/program-tls"
    cmake -S "$ROOT" -B "$BENCH_OUT/program-tls" -DCMAKE_BUILD_TYPE=Release -DMQTT_TESTS=OFF \
      -DMQTT_BROKER_HOST=ssl://127.0.0.1:8883 -DMQTT_CA_FILE="$tls/ca.crt" >&2
    cmake --build "$BENCH_OUT/program-tls" --target mqtt -j"$(($(nproc) < 8 ? $(nproc) : 8))" >&2
    MQTT_TLS_BIN=$BENCH_OUT/program-tls/mqtt
  fi
  export MQTT_TLS_BIN
  cxx=(g++ -std=c++20 -O2 -DNDEBUG -Wall -Wextra -Wshadow -Wconversion -Werror)
  "${cxx[@]}" "$ROOT/bench/ref_client.cpp" -static-libstdc++ -static-libgcc -o "$BENCH_OUT/ref_client"
  "${cxx[@]}" -DREF_IDLE_THREAD "$ROOT/bench/ref_client.cpp" -pthread -static-libstdc++ -static-libgcc \
    -o "$BENCH_OUT/ref_client_mt"
  # Static like the program, so that the two differ in their work alone.
  "${cxx[@]}" "$ROOT/bench/ref_tasks.cpp" -pthread -static -o "$BENCH_OUT/ref_tasks"
  # Static OpenSSL warns at link time of what it would load at run time; only a failure is shown.
  "${cxx[@]}" "$ROOT/bench/ref_tls_client.cpp" -static -o "$BENCH_OUT/ref_tls_client" \
    -lssl -lcrypto -pthread 2>"$BENCH_OUT/ref_tls_client.log" ||
    { cat "$BENCH_OUT/ref_tls_client.log" >&2; exit 1; }
  "${cxx[@]}" -DREF_TLS "$ROOT/bench/ref_tasks.cpp" -static -o "$BENCH_OUT/ref_tls_tasks" \
    -lssl -lcrypto -pthread 2>"$BENCH_OUT/ref_tls_tasks.log" ||
    { cat "$BENCH_OUT/ref_tls_tasks.log" >&2; exit 1; }
  for tool in flood_broker flood_pub timestamps; do
    "${cxx[@]}" "$ROOT/bench/$tool.cpp" -o "$BENCH_OUT/$tool"
  done
  "${cxx[@]}" -I"$ROOT/client" "$ROOT/bench/codec_bench.cpp" "$ROOT/client/codec.cpp" \
    -lbenchmark -pthread -o "$BENCH_OUT/codec_bench"

  if ! grep -qF "kGreeting = \"$GREETING\"" "$ROOT/mqtt.cpp"; then
    say "warning: the program's greeting is no longer \"$GREETING\"; update bench/ to match"
  fi
  BENCH_IN_NETNS=1 exec unshare -n -- bash "${BASH_SOURCE[0]}"
fi

# ---------------------------------------------------------------------------------------------
# Inside the namespace.
ip link set lo up
if ((BENCH_QUICK)); then
  RUNS=${BENCH_RUNS:-1} BROKER_FLOOD=20000 DIRECT_FLOOD=200000 BENCH_MIN_TIME=0.01
  NORMAL_REPEATS=${BENCH_NORMAL_REPEATS:-1}
else
  RUNS=${BENCH_RUNS:-9} BROKER_FLOOD=200000 DIRECT_FLOOD=2000000 BENCH_MIN_TIME=0.5
  NORMAL_REPEATS=${BENCH_NORMAL_REPEATS:-3}
fi
B=$BENCH_OUT
WORK=$(mktemp -d "$B/run.XXXXXX")
RESULTS=$WORK/results.txt
: >"$RESULTS"
BROKER_PID=
FEEDER_PID=
started=$SECONDS

stop_pid() { # pid: TERM, up to 2 s, then KILL
  local pid=$1 i
  [[ -n $pid ]] || return 0
  kill "$pid" 2>/dev/null || return 0
  for ((i = 0; i < 200; i++)); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.01
  done
  kill -9 "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}
cleanup() {
  stop_pid "$FEEDER_PID"
  stop_pid "$TLS_BROKER_PID"
  stop_pid "$BROKER_PID"
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

port_open() { (exec 3<>"/dev/tcp/127.0.0.1/${1:-1883}") 2>/dev/null; }
wait_listening() { # port: up to 2 s, else the run ends
  local i
  for ((i = 0; i < 200; i++)); do
    port_open "$1" && return 0
    sleep 0.01
  done
  say "mosquitto did not start listening on 127.0.0.1:$1"
  exit 1
}

# Starts a private mosquitto: name port pidvar config-lines... Its config is the lines given
# and what every broker here has, its log of subscriptions $WORK/NAME.log; sets the variable
# PIDVAR to its pid and waits until it listens on PORT.
mosquitto_start() {
  local name=$1 port=$2 var=$3
  shift 3
  printf '%s\n' "$@" "allow_anonymous true" "persistence false" "user root" \
    "log_dest file $WORK/$name.log" "log_type subscribe" >"$WORK/$name.conf"
  : >"$WORK/$name.log"
  /usr/sbin/mosquitto -c "$WORK/$name.conf" 2>>"$WORK/mosquitto.stderr" &
  printf -v "$var" '%s' "$!"
  wait_listening "$port"
}
broker_start() { mosquitto_start mosquitto 1883 BROKER_PID "listener 1883 127.0.0.1"; }
broker_stop() {
  stop_pid "$BROKER_PID"
  BROKER_PID=
}

# The TLS row's broker, beside none other: a TLS listener on 127.0.0.1:8883 with the
# certificates made outside, and no-delay on its sockets, without which its handshake waits on
# delayed ACKs (about 50 ms to the echo against 10 ms, for every client).
TLS_BROKER_PID=
tls_broker_start() {
  mosquitto_start mosquitto-tls 8883 TLS_BROKER_PID "listener 8883 127.0.0.1" \
    "cafile $B/tls/ca.crt" "certfile $B/tls/broker.crt" "keyfile $B/tls/broker.key" \
    "set_tcp_nodelay true"
}
tls_broker_stop() {
  stop_pid "$TLS_BROKER_PID"
  TLS_BROKER_PID=
}

# The feeder of the direct flood, for one run; its figures land in $WORK/feeder.log.
feeder_start() { # [count [payload bytes [storm]]]
  : >"$WORK/feeder.log"
  "$B/flood_broker" "${1:-$DIRECT_FLOOD}" 30 "${2:-32}" ${3:+"$3"} 2>"$WORK/feeder.log" &
  FEEDER_PID=$!
  local i
  for ((i = 0; i < 500; i++)); do
    grep -q listening "$WORK/feeder.log" && return 0
    kill -0 "$FEEDER_PID" 2>/dev/null || break
    sleep 0.01
  done
  say "flood_broker did not start listening"
  exit 1
}
feeder_wait() { # it ends when its subscriber closes; bounded by its own alarm and ours
  local i
  for ((i = 0; i < 1000; i++)); do
    kill -0 "$FEEDER_PID" 2>/dev/null || break
    sleep 0.01
  done
  stop_pid "$FEEDER_PID"
  FEEDER_PID=
}

# The command line of each client.
client_cmd() {
  case $1 in
    mqtt) CMD=("$MQTT_BIN") ;;
    mosquitto_sub) CMD=(mosquitto_sub -t test/topic -q 1 -W 5 -F 'Received message: %p from topic: %t') ;;
    ref) CMD=("$B/ref_client") ;;
    ref_mt) CMD=("$B/ref_client_mt") ;;
    tasks) CMD=("$B/ref_tasks") ;;
    mqtt_tls) CMD=("$MQTT_TLS_BIN") ;;
    mosquitto_sub_tls) CMD=(mosquitto_sub -h 127.0.0.1 -p 8883 --cafile "$B/tls/ca.crt" -t test/topic
      -q 1 -W 5 -F 'Received message: %p from topic: %t') ;;
    ref_tls) CMD=("$B/ref_tls_client" "$B/tls/ca.crt") ;;
    tasks_tls) CMD=("$B/ref_tls_tasks" "$B/tls/ca.crt") ;;
  esac
}
# Who takes part in what. ref_client+idle serves the direct flood alone: its normal run is
# ref_client's with one more thread, and its lines and writes are ref_client's (below, where a
# flood's own writes are told from the rest). The references skip large packets, so only the
# program receives the large message.
NORMAL_CLIENTS=(mqtt mosquitto_sub ref tasks)
DFLOOD_CLIENTS=(mqtt mosquitto_sub ref ref_mt)
BFLOOD_CLIENTS=(mqtt mosquitto_sub ref)
# The TLS row: the program built for the TLS broker, mosquitto's pair with --cafile, and the
# two references over OpenSSL (ref_tasks' tasks, the yardstick, and ref_client's single loop),
# against one broker and one certificate.
TLS_CLIENTS=(mqtt_tls mosquitto_sub_tls ref_tls tasks_tls)
declare -A TITLE=([mqtt]="mqtt (ours)" [mosquitto_sub]=mosquitto_sub [ref]=ref_client
  [ref_mt]=ref_client+idle [tasks]=ref_tasks [mqtt_tls]="mqtt (ours)"
  [mosquitto_sub_tls]="mosquitto_sub --cafile" [ref_tls]=ref_tls_client [tasks_tls]=ref_tls_tasks)
PUB_GREETING="mosquitto_pub -t test/topic -m '$GREETING'"
PUB_GREETING_TLS="mosquitto_pub -h 127.0.0.1 -p 8883 --cafile '$B/tls/ca.crt' -t test/topic -m '$GREETING'"

kv() { # key line -> value
  local k=$1 line=$2
  line=" $line"
  line=${line##* "$k"=}
  printf '%s' "${line%% *}"
}

# One measured run: kind client [timestamps options...]; appends one result line.
measure() {
  local kind=$1 client=$2 line
  shift 2
  client_cmd "$client"
  # The clients' standard error is kept apart; the program must write nothing there.
  line=$("$B/timestamps" --window-ms 5000 --timeout-ms 30000 "$@" -- "${CMD[@]}" 2>"$WORK/stderr")
  if [[ $client == mqtt && -s $WORK/stderr ]]; then
    say "warning: mqtt wrote to standard error ($kind): $(head -c 300 "$WORK/stderr")"
  fi
  if [[ $(kv exit "$line") != 0 && ! ($client == mosquitto_sub* && $(kv exit "$line") == 27) ]]; then
    say "warning: $client ($kind) ended with status $(kv exit "$line")"
  fi
  [[ $(kv timed_out "$line") == 1 ]] && say "warning: $client ($kind) timed out and was killed"
  printf '%s %s %s\n' "$kind" "$client" "$line" >>"$RESULTS"
}

# The trigger that makes a client's subscription the start of something.
on_subscribe() { # command [log] -> options for timestamps, on mosquitto's subscription log line
  printf '%s\0' --trigger-log "${2:-$WORK/mosquitto.log}" --trigger-text " 1 test/topic" --trigger "$1"
}

say "benchmark: $RUNS run(s) of each figure, $((RUNS * NORMAL_REPEATS)) of a normal run; program $MQTT_BIN"

# A different client goes first each round, so no client always runs on a cold machine.
rotate() { # run clients... -> ORDER
  local run=$1 k
  shift
  ORDER=()
  for ((k = 0; k < $#; k++)); do ORDER+=("${@:$(((run + k) % $# + 1)):1}"); done
}

for ((run = 1; run <= RUNS; run++)); do
  say "round $run/$RUNS ($((SECONDS - started)) s so far)"

  broker_start
  for ((rep = 0; rep < NORMAL_REPEATS; rep++)); do
    rotate "$((run * NORMAL_REPEATS + rep))" "${NORMAL_CLIENTS[@]}"
    for c in "${ORDER[@]}"; do
      if [[ $c == mosquitto_sub ]]; then
        mapfile -d '' trig < <(on_subscribe "$PUB_GREETING")
        measure normal "$c" --match "$GREETING" "${trig[@]}"
      else
        measure normal "$c" --match "$GREETING"
      fi
    done
  done
  "$B/flood_pub" both "$BROKER_FLOOD" 2>>"$WORK/broker_rate.log" || say "warning: flood_pub both failed"
  rotate "$run" "${BFLOOD_CLIENTS[@]}"
  for out in file null; do
    for c in "${ORDER[@]}"; do
      pub="$B/flood_pub pub $BROKER_FLOOD 2>>$WORK/pub_$c.log"
      [[ $c == mosquitto_sub ]] && pub="$PUB_GREETING; $pub"
      mapfile -d '' trig < <(on_subscribe "$pub")
      target=null
      verify=()
      if [[ $out == file ]]; then
        target=$WORK/out.txt
        verify=(--verify "$target" --expect "$BROKER_FLOOD")
      fi
      measure "bflood_$out" "$c" --stdout "$target" --flood-line-bytes $LINE_BYTES \
        "${trig[@]}" "${verify[@]}"
    done
  done
  broker_stop

  tls_broker_start
  for ((rep = 0; rep < NORMAL_REPEATS; rep++)); do
    rotate "$((run * NORMAL_REPEATS + rep))" "${TLS_CLIENTS[@]}"
    for c in "${ORDER[@]}"; do
      if [[ $c == mosquitto_sub_tls ]]; then
        mapfile -d '' trig < <(on_subscribe "$PUB_GREETING_TLS" "$WORK/mosquitto-tls.log")
        measure tls "$c" --match "$GREETING" "${trig[@]}"
      else
        measure tls "$c" --match "$GREETING"
      fi
    done
  done
  tls_broker_stop

  # The feeder's own ceiling: a sink that only counts.
  feeder_start
  "$B/flood_pub" sink "$DIRECT_FLOOD" 2>>"$WORK/feeder_ceiling.log" || say "warning: flood_pub sink failed"
  feeder_wait
  rotate "$run" "${DFLOOD_CLIENTS[@]}"
  for out in file null; do
    for c in "${ORDER[@]}"; do
      feeder_start
      trig=()
      [[ $c == mosquitto_sub ]] && trig=(--trigger-log "$WORK/feeder.log"
        --trigger-text "flood_broker: subscribed" --trigger "$PUB_GREETING")
      target=null
      verify=()
      if [[ $out == file ]]; then
        target=$WORK/out.txt
        verify=(--verify "$target" --expect "$DIRECT_FLOOD")
      fi
      measure "dflood_$out" "$c" --stdout "$target" --flood-line-bytes $LINE_BYTES \
        "${trig[@]}" "${verify[@]}"
      feeder_wait
      printf 'feeder_%s %s %s\n' "$out" "$c" "$(grep feeder_rate "$WORK/feeder.log" || true)" >>"$RESULTS"
    done
  done
  rm -f "$WORK/out.txt"

  # One large message, to /dev/null: the program's peak RSS holds its copies of it.
  feeder_start 1 "$BIG_MESSAGE"
  measure big mqtt --stdout null
  feeder_wait
  big_written=$(kv wchar "$(grep '^big mqtt ' "$RESULTS" | tail -1)")
  ((big_written > BIG_MESSAGE)) || say "warning: mqtt wrote $big_written bytes of a $BIG_MESSAGE-byte message"

  # Hostile brokers for the whole window: the program's peak RSS follows what it chose to hold,
  # not what the broker sends. PUBRELs while the broker reads none of the answers; QoS 2
  # messages of 60 KiB never released.
  feeder_start 0 32 pubrel
  measure storm_pubrel mqtt --stdout null
  feeder_wait
  printf 'feeder_storm_pubrel mqtt %s\n' "$(grep feeder_storm "$WORK/feeder.log" || true)" >>"$RESULTS"
  feeder_start 0 $((60 << 10)) qos2
  measure storm_qos2 mqtt --stdout null
  feeder_wait
  printf 'feeder_storm_qos2 mqtt %s\n' "$(grep feeder_storm "$WORK/feeder.log" || true)" >>"$RESULTS"
done

# Instructions of one normal run: valgrind counts every thread's, and the count does not move
# with the machine's load.
say "callgrind: one normal run of each client ($((SECONDS - started)) s so far)"
broker_start
for c in "${NORMAL_CLIENTS[@]}"; do
  client_cmd "$c"
  trig=()
  if [[ $c == mosquitto_sub ]]; then mapfile -d '' trig < <(on_subscribe "$PUB_GREETING"); fi
  "$B/timestamps" --timeout-ms 60000 --match "$GREETING" "${trig[@]}" -- \
    valgrind --tool=callgrind --log-file="$WORK/cg_$c.log" --callgrind-out-file="$WORK/cg_$c.out" \
    "${CMD[@]}" >"$WORK/cg_$c.run" 2>"$WORK/stderr"
  ir=$(sed -n 's/^summary: *\([0-9]*\).*/\1/p' "$WORK/cg_$c.out" 2>/dev/null | head -1)
  echoed=$(kv echo_ms "$(cat "$WORK/cg_$c.run")")
  [[ $echoed == -1.000 ]] && say "warning: $c under callgrind printed no echo"
  printf 'callgrind %s ir=%s\n' "$c" "${ir:--1}" >>"$RESULTS"
done

# Threads one normal run creates, in all and before its SUBSCRIBE leaves (the first write to the
# socket that starts with the SUBSCRIBE's byte 0x82), counted from strace's record of clone calls.
say "strace: threads of one normal run of each client"
for c in "${NORMAL_CLIENTS[@]}"; do
  client_cmd "$c"
  trig=()
  if [[ $c == mosquitto_sub ]]; then mapfile -d '' trig < <(on_subscribe "$PUB_GREETING"); fi
  "$B/timestamps" --timeout-ms 60000 --match "$GREETING" "${trig[@]}" -- \
    strace -f -qq -e trace=clone,clone3,write,sendto,sendmsg -o "$WORK/st_$c.log" "${CMD[@]}" \
    >"$WORK/st_$c.run" 2>"$WORK/stderr"
  total=$(grep -c -E '^[0-9]+ +clone3?\(' "$WORK/st_$c.log" || true)
  before=$(awk '/^[0-9]+ +clone3?\(/ { n++ } /(write|sendto|sendmsg)\([0-9]+, (\{.*)?"\\202/ { print n + 0; found = 1; exit }
    END { if (!found) print "-" }' "$WORK/st_$c.log")
  printf 'threads %s total=%s before=%s\n' "$c" "${total:--1}" "$before" >>"$RESULTS"
done
broker_stop

# ---------------------------------------------------------------------------------------------
# Figures.
stats() { # kind client key -> "median min max" (or "- - -")
  awk -v k="$1" -v c="$2" -v key="$3" '$1 == k && $2 == c {
      for (i = 3; i <= NF; i++) { n = index($i, "="); if (substr($i, 1, n - 1) == key) print substr($i, n + 1) }
    }' "$RESULTS" | sort -g | awk '{ v[NR] = $1 }
    END {
      if (NR == 0) { print "- - -"; exit }
      m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
      print m, v[1], v[NR]
    }'
}
med() { stats "$@" | cut -d' ' -f1; }
fmt() { # kind client key scale decimals -> "median (min..max)"
  stats "$1" "$2" "$3" | awk -v s="$4" -v d="$5" '$1 == "-" { print "-"; exit }
    { f = "%." d "f"; printf(f " (" f ".." f ")\n", $1 * s, $2 * s, $3 * s) }'
}
logstat() { # file key -> median of key=value over the file's lines
  grep -o "$2=[0-9.]*" "$1" 2>/dev/null | cut -d= -f2 | sort -g | awk '{ v[NR] = $1 }
    END { if (NR == 0) { print "-"; exit } m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; printf("%.0f\n", m) }'
}
row() { # label cells...
  local label=$1
  shift
  printf '  %-40s' "$label"
  printf '  %-26s' "$@"
  printf '\n'
}

# Lines a client printed in a flood to /dev/null, from the bytes it wrote beyond a normal run.
lines_null() { # kind client -> median lines
  local base
  base=$(med normal "$2" wchar)
  awk -v k="$1" -v c="$2" -v base="$base" -v lb=$LINE_BYTES '$1 == k && $2 == c {
      for (i = 3; i <= NF; i++) if ($i ~ /^wchar=/) { split($i, a, "="); print int((a[2] - base) / lb + 0.5) }
    }' "$RESULTS" | sort -g | awk '{ v[NR] = $1 } END { if (NR == 0) { print "-"; exit }
      print v[int((NR + 1) / 2)] }'
}

# Per-line figures of each direct flood run go onto its own result line, so that they get medians
# and ranges like any other key. A client's writes besides the flood (its fixed lines, the echo,
# a wake-up) are those of its normal run, so their median comes off before dividing: otherwise
# a handful of short lines would read as more than one write(2) per flood line. For /dev/null
# there is no file to count, so the lines come from the bytes, as lines_null counts them.
for c in "${DFLOOD_CLIENTS[@]}"; do
  base=$c
  [[ $c == ref_mt ]] && base=ref
  awk -v c="$c" -v bw="$(med normal "$base" wchar)" -v bs="$(med normal "$base" syscw)" -v lb=$LINE_BYTES '
    function key(k, i, n) {
      for (i = 3; i <= NF; i++) { n = index($i, "="); if (substr($i, 1, n - 1) == k) return substr($i, n + 1) }
      return ""
    }
    $2 == c && $1 == "dflood_file" && key("verified_lines") > 0 {
      n = key("verified_lines")
      $0 = $0 sprintf(" cpu_us_per_line=%.4f", key("cpu_ms") * 1000 / n)
      if (bs != "-") $0 = $0 sprintf(" flood_writes_per_line=%.4f", (key("syscw") - bs) / n)
    }
    $2 == c && $1 == "dflood_null" && bw != "-" {
      n = int((key("wchar") - bw) / lb + 0.5)
      if (n > 0) $0 = $0 sprintf(" cpu_us_per_line=%.4f", key("cpu_ms") * 1000 / n)
    }
    { print }' "$RESULTS" >"$RESULTS.new"
  mv "$RESULTS.new" "$RESULTS"
done

echo
echo "Benchmark: $RUNS run(s) per figure, $((RUNS * NORMAL_REPEATS)) of a normal run, median (min..max); loopback, private mosquitto $(/usr/sbin/mosquitto -h 2>&1 | sed -n 's/^mosquitto version //p' | head -1)"
echo "program: $MQTT_BIN"
echo
# Each table has its own clients: COLS, set before its rows.
header() { # clients...
  COLS=("$@")
  local c cells=()
  for c in "$@"; do cells+=("${TITLE[$c]}"); done
  row "" "${cells[@]}"
}
r() { # label kind key scale decimals
  local c cells=()
  for c in "${COLS[@]}"; do cells+=("$(fmt "$2" "$c" "$3" "$4" "$5")"); done
  row "$1" "${cells[@]}"
}
rf() { # label function: one cell per client from "function client"
  local c cells=()
  for c in "${COLS[@]}"; do cells+=("$("$2" "$c")"); done
  row "$1" "${cells[@]}"
}
header "${NORMAL_CLIENTS[@]}"
r "time to echo line, ms (*)" normal echo_ms 1 3
r "wall beyond the 5 s window, ms" normal beyond_ms 1 3
r "peak RSS, MiB" normal rss_kb 0.0009765625 2
r "user+sys CPU, ms" normal cpu_ms 1 3
r "page faults (minor)" normal minflt 1 0
r "voluntary context switches" normal nvcsw 1 0
r "instructions (callgrind Ir)" callgrind ir 1 0
threads() { echo "$(med threads "$1" total) ($(med threads "$1" before) before SUBSCRIBE)"; }
rf "threads created (strace)" threads
echo "  (*) for mosquitto_sub this includes starting mosquitto_pub, which publishes the greeting"
echo
echo "A normal run over TLS: mosquitto's TLS listener with set_tcp_nodelay, one CA file for all"
header "${TLS_CLIENTS[@]}"
r "time to echo line, ms (*)" tls echo_ms 1 3
r "wall beyond the 5 s window, ms" tls beyond_ms 1 3
r "peak RSS, MiB" tls rss_kb 0.0009765625 2
r "user+sys CPU, ms" tls cpu_ms 1 3
echo "  (*) for mosquitto_sub this includes starting mosquitto_pub, which publishes the greeting"
echo
echo "One message of $((BIG_MESSAGE >> 20)) MiB from flood_broker, stdout to /dev/null"
header mqtt
r "peak RSS, MiB" big rss_kb 0.0009765625 2
r "bytes written, MiB" big wchar 0.00000095367431640625 2
echo
echo "Hostile brokers for the 5 s window, stdout to /dev/null"
header mqtt
r "peak RSS under a PUBREL storm, MiB" storm_pubrel rss_kb 0.0009765625 2
r "  PUBRELs the broker got out, MiB" feeder_storm_pubrel feeder_storm_bytes 0.00000095367431640625 1
r "peak RSS under a QoS 2 flood of 60 KiB, MiB" storm_qos2 rss_kb 0.0009765625 2
r "  QoS 2 messages the broker got out, MiB" feeder_storm_qos2 feeder_storm_bytes 0.00000095367431640625 1
echo
echo "Flood through mosquitto: $BROKER_FLOOD messages of 32 bytes at QoS 0"
header "${BFLOOD_CLIENTS[@]}"
r "lines/s, stdout to a file" bflood_file rate 1 0
r "lines/s, stdout to /dev/null" bflood_null rate 1 0
r "lost, to a file" bflood_file lost 1 0
lost_null() { # client -> messages of the broker flood missing from its /dev/null output
  local n
  n=$(lines_null bflood_null "$1")
  if [[ $n == - ]]; then echo -; else echo $((BROKER_FLOOD - n)); fi
}
rf "lost, to /dev/null (from bytes written)" lost_null
r "out of order, to a file" bflood_file out_of_order 1 0
r "write(2) calls per line, to a file" bflood_file writes_per_line 1 3
pub_rate=$(cat "$WORK"/pub_*.log 2>/dev/null | grep -o 'pub_rate=[0-9]*' | cut -d= -f2 | sort -g |
  awk '{ v[NR] = $1 } END { print (NR ? v[int((NR + 1) / 2)] : "-") }')
broker_rate=$(logstat "$WORK/broker_rate.log" sink_rate)
echo "  publisher's own rate while a client listens: $pub_rate msg/s (median)"
echo "  broker's own rate to a counting sink: $broker_rate msg/s; publisher alone: $(logstat "$WORK/broker_rate.log" pub_rate) msg/s"
echo
echo "Direct flood from flood_broker: $DIRECT_FLOOD messages of 32 bytes (clients stop after their 5 s window)"
header "${DFLOOD_CLIENTS[@]}"
r "lines/s, stdout to a file" dflood_file rate 1 0
r "lines/s, stdout to /dev/null" dflood_null rate 1 0
r "lines delivered, to a file" dflood_file verified_lines 1 0
r "out of order, to a file" dflood_file out_of_order 1 0
r "write(2) calls per line, to a file" dflood_file writes_per_line 1 3
r "CPU per line, us, to a file" dflood_file cpu_us_per_line 1 3
r "CPU per line, us, to /dev/null" dflood_null cpu_us_per_line 1 3
r "feeder's rate meanwhile, to a file" feeder_file feeder_rate 1 0
r "feeder's rate meanwhile, to /dev/null" feeder_null feeder_rate 1 0
echo "  feeder's own ceiling to a counting sink: $(logstat "$WORK/feeder_ceiling.log" sink_rate) msg/s"

echo
echo "Targets (informational; a number never fails the benchmark)"
verdict_line() { # label value comparison limit verdict
  printf '  %-66s %12s  %s %-8s %s\n' "$@"
}
target() { # label value comparison limit
  local label=$1 value=$2 op=$3 limit=$4 verdict
  if [[ $value == - || -z $value || $value == *inf* || $value == *nan* ]]; then
    verdict="no figure"
  elif awk -v v="$value" -v l="$limit" -v op="$op" 'BEGIN { exit !((op == "<=") ? v <= l : v >= l) }'; then
    verdict=met
  else
    verdict=MISSED
  fi
  verdict_line "$label" "$value" "$op" "$limit" "$verdict"
}
figure() { verdict_line "$1" "$2" "" "" "(no goal)"; } # label value
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a == "-" || b == "-" || b == 0) print "-"; else printf("%.3f\n", a / b) }'; }
diff_() { awk -v a="$1" -v b="$2" 'BEGIN { if (a == "-" || b == "-") print "-"; else printf("%.3f\n", a - b) }'; }
mvs() { ratio "$(med "$2" mqtt "$3")" "$(med "$2" "$1" "$3")"; }                 # ref kind key -> mqtt / ref
tvs() { ratio "$(med tls mqtt_tls "$2")" "$(med tls "$1" "$2")"; }                # ref key -> mqtt / ref, TLS
beyond() { diff_ "$(med normal mqtt beyond_ms)" "$(med normal "$1" beyond_ms)"; } # ref -> mqtt - ref, ms
mib() { awk -v k="$1" 'BEGIN { if (k == "-") print "-"; else printf("%.2f\n", k / 1024) }'; }
# The team's goals first, then what every run must keep. A run is held against the client on the
# same tasks, a flood against the floor with a second thread; "a few MiB" is 4.
big_limit=$(awk -v b="$BIG_MESSAGE" 'BEGIN { printf("%.1f\n", 1.3 * b / 1048576 + 4) }')
target "time to echo line, mqtt / ref_tasks" "$(mvs tasks normal echo_ms)" "<=" 1.1
target "user+sys CPU of a normal run, mqtt / ref_tasks" "$(mvs tasks normal cpu_ms)" "<=" 1.1
target "wall beyond window, mqtt - ref_tasks, ms" "$(beyond tasks)" "<=" 0.5
target "direct flood to /dev/null, lines/s, mqtt / ref_client+idle" "$(mvs ref_mt dflood_null rate)" ">=" 0.95
target "direct flood to a file, lines/s, mqtt / ref_client+idle" "$(mvs ref_mt dflood_file rate)" ">=" 0.95
target "direct flood to a file, CPU per line, mqtt / ref_client+idle" "$(mvs ref_mt dflood_file cpu_us_per_line)" "<=" 1.1
target "peak RSS with one $((BIG_MESSAGE >> 20)) MiB message, MiB (1.3x it + 4)" "$(mib "$(med big mqtt rss_kb)")" "<=" "$big_limit"
target "peak RSS of a normal run of mqtt, MiB" "$(mib "$(med normal mqtt rss_kb)")" "<=" 1.5
target "peak RSS under a 5 s PUBREL storm, MiB (under 16)" "$(mib "$(med storm_pubrel mqtt rss_kb)")" "<=" 16
target "peak RSS under a 5 s QoS 2 flood of 60 KiB, MiB (under 16)" "$(mib "$(med storm_qos2 mqtt rss_kb)")" "<=" 16
target "threads a normal run of mqtt creates" "$(med threads mqtt total)" "<=" 4
target "threads mqtt creates before its SUBSCRIBE" "$(med threads mqtt before)" "<=" 2
for out in file null; do
  target "direct flood to $out, mqtt / mosquitto_sub" "$(mvs mosquitto_sub dflood_$out rate)" ">=" 3
done
target "direct flood to a file, write(2) calls per flood line of mqtt" "$(med dflood_file mqtt flood_writes_per_line)" "<=" 1
target "direct flood to a file, lines out of order of mqtt" "$(med dflood_file mqtt out_of_order)" "<=" 0
target "broker flood to a file, messages lost at mqtt" "$(med bflood_file mqtt lost)" "<=" 0
target "broker flood to /dev/null, messages lost at mqtt" "$(lost_null mqtt)" "<=" 0
for out in file null; do
  target "broker flood to $out, mqtt / broker's own rate" "$(ratio "$(med bflood_$out mqtt rate)" "$broker_rate")" ">=" 1
done
target "TLS: time to echo line, mqtt / ref_tls_tasks" "$(tvs tasks_tls echo_ms)" "<=" 1.1
target "TLS: user+sys CPU of a normal run, mqtt / ref_tls_tasks" "$(tvs tasks_tls cpu_ms)" "<=" 1.1
target "TLS: time to echo line, mqtt / ref_tls_client" "$(tvs ref_tls echo_ms)" "<=" 1.1
target "TLS: user+sys CPU of a normal run, mqtt / ref_tls_client" "$(tvs ref_tls cpu_ms)" "<=" 1.1
target "TLS: time to echo line, mqtt / mosquitto_sub --cafile" "$(tvs mosquitto_sub_tls echo_ms)" "<=" 1
target "TLS: user+sys CPU of a normal run, mqtt / mosquitto_sub --cafile" "$(tvs mosquitto_sub_tls cpu_ms)" "<=" 1
echo "Against the other references, for comparison (the goals against the single-threaded client are dropped)"
figure "time to echo line, mqtt / ref_client" "$(mvs ref normal echo_ms)"
figure "user+sys CPU of a normal run, mqtt / ref_client" "$(mvs ref normal cpu_ms)"
figure "wall beyond window, mqtt - ref_client, ms" "$(beyond ref)"
figure "instructions of a normal run, mqtt / ref_client" "$(mvs ref callgrind ir)"
figure "instructions of a normal run, mqtt / ref_tasks" "$(mvs tasks callgrind ir)"
figure "peak RSS of a normal run, mqtt / ref_tasks" "$(mvs tasks normal rss_kb)"
figure "direct flood to /dev/null, lines/s, mqtt / ref_client" "$(mvs ref dflood_null rate)"
figure "direct flood to a file, lines/s, mqtt / ref_client" "$(mvs ref dflood_file rate)"
figure "direct flood to a file, CPU per line, mqtt / ref_client" "$(mvs ref dflood_file cpu_us_per_line)"
figure "direct flood to /dev/null, CPU per line, mqtt / ref_client+idle" "$(mvs ref_mt dflood_null cpu_us_per_line)"

echo
echo "Where the program's instructions of a normal run go (callgrind, self cost, top 12)"
callgrind_annotate --inclusive=no "$WORK/cg_mqtt.out" 2>/dev/null |
  sed -n '/^Ir *file:function/,$p' | sed -n '3,14p' | sed 's/^/  /' | cut -c1-150 || true

echo
echo "Codec micro-benchmarks (Google Benchmark)"
"$B/codec_bench" --benchmark_min_time="$BENCH_MIN_TIME" 2>&1 | sed -n '/^Benchmark\|^[a-zA-Z]*\//p'
say "benchmark done in $((SECONDS - started)) s"
