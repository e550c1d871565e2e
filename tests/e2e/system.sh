#!/usr/bin/env bash
# The Debian packages on a Debian system of their own: apt and systemd, as an operator meets them.
#
#   tests/e2e/system.sh BUILD_DIR
#
# Two checks are packaged from a copy of the sources, each at two commits in a row: the check of
# 127.0.0.1 with the default identifier, and that of 192.0.2.10 with another one (built, never
# dialled). Their packages make a local apt repository (file: URI), first holding the older
# versions, then both. In a podman container of Debian's, with systemd as its PID 1 and the host's
# network replaced by a namespace of the test's own where a private mosquitto listens on
# loopback:
#   - apt-get installs the other check, then 127.0.0.1's beside it; neither unit is enabled or
#     started by installing;
#   - `systemctl enable --now` of the 127.0.0.1 check's timer is the whole set-up: the timer fires
#     and the service runs against the broker (Result=success, ExecMainStatus=0, the echo in the
#     journal), and fails when the broker is gone (Result=exit-code, ExecMainStatus=1);
#   - `apt-get upgrade` from the repository holding both versions brings each package to its own
#     newer version and nothing else: the same two packages, each still with its broker and
#     identifier (its manual page, its recipes, its program byte for byte the one built for it),
#     the timer still enabled and the upgraded service still reaching the broker.
# The timer fires by a drop-in that the test adds, in place of the shipped schedule (on the five
# minutes, with up to four more), which would make the test wait that long and could start a run
# in the middle of the test's own: OnActiveSec=, no calendar, no random delay.
#
# The base image is a debootstrap of Debian (debian_base.sh, cached in BUILD_DIR), imported, since
# no image can be pulled. All of podman's state lives in a directory of the test's own, removed at
# the end. Needs root (the namespace, podman, debootstrap), as the other tiers; exits 77, the skip
# status, without.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
src=$(cd "$here/../.." && pwd)

# The checks: broker, identifier, the package's name.
main_host=127.0.0.1
main_id=mqtt-smoke-cli
main_name=mqtt-smoke-127.0.0.1
other_host=192.0.2.10 # documentation range (RFC 5737): built for, never dialled
other_id=smoke_host-b01
other_name=mqtt-smoke-192.0.2.10-smoke+5fhost-b01
main_unit=$main_name # no "+" in the name, so the units' names are the package's

# shellcheck source=tests/e2e/lib.sh
source "$here/lib.sh"
# Failures are counted here, not in a case's file as lib.sh's cases do.
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
# A command that stops the script under `set -e` says which.
trap 'echo "FAIL: line $LINENO: $BASH_COMMAND (status $?)"' ERR

# ---------------------------------------------------------------------------------------------
# Inside the namespace: --inside WORK. The container's whole life, with the broker beside it.
if [[ ${1:-} == --inside ]]; then
  work=$2 base=$3
  load_program_texts
  STATE=$work/podman
  trap 'teardown_podman; broker_stop' EXIT
  trap 'exit 143' TERM INT
  setup_podman || { fail "cannot shadow /var/lib/containers and /run/systemd for podman"; exit 1; }
  ip link set lo up
  mkdir -p "$work/broker" "$work/repo"
  broker_start "$work/broker"
  # The image: Debian with systemd, imported into podman's private store.
  tar -C "$base" -cf - . | PM_LIMIT=120 pm import -q - localhost/mqtt-smoke-debian:test \
    >"$work/import.log" 2>&1 || { fail "podman import: $(tail -n 5 "$work/import.log")"; exit 1; }

  read -r old_version new_version <"$work/versions"
  # ctr ARGS...: a command in the container, bounded.
  ctr() { PM_LIMIT=120 pm exec "$container" "$@" </dev/null; }
  # repository VERSION...: the repository serves the packages of these versions, and apt knows it.
  repository() {
    rm -rf "$work/repo/pool"
    mkdir -p "$work/repo/pool"
    local v
    for v in "$@"; do cp "$work/debs/$v"/*.deb "$work/repo/pool/"; done
    (cd "$work/repo" && dpkg-scanpackages --multiversion pool /dev/null >Packages 2>scan.log)
    ctr apt-get update -q >"$work/apt-update.log" 2>&1 ||
      fail "apt-get update: $(tail -n 5 "$work/apt-update.log")"
  }
  # installed: "NAME VERSION" of every mqtt-smoke package installed, sorted.
  installed() {
    { ctr dpkg-query -W -f '${db:Status-Status} ${Package} ${Version}\n' 'mqtt-smoke*' || true; } |
      sed -n 's/^installed //p' | sort
  }
  # last_run: the invocation id of the service's latest run (empty before the first).
  last_run() { ctr systemctl show -P InvocationID "$main_unit.service"; }
  # wait_run BEFORE: waits (60 s at most) until a run other than BEFORE has ended, then sets
  # `result`, `status` and `journal_run` (its invocation id); false if none did.
  wait_run() {
    local before=$1 deadline=$((SECONDS + 60)) run
    result=none status=none journal_run=''
    while ((SECONDS < deadline)); do
      run=$(last_run)
      if [[ -n $run && $run != "$before" ]] &&
        [[ $(ctr systemctl show -P ActiveState "$main_unit.service") != activating ]]; then
        result=$(ctr systemctl show -P Result "$main_unit.service")
        status=$(ctr systemctl show -P ExecMainStatus "$main_unit.service")
        journal_run=$run
        return 0
      fi
      sleep 0.5
    done
    return 1
  }
  # journal_has TEXT: the last run's lines in the journal hold TEXT, waiting for them (10 s at
  # most), since journald may read the service's output after the service ended; sets `journal`.
  journal_has() {
    local deadline=$((SECONDS + 10))
    while :; do
      journal=$(ctr journalctl --no-pager -o cat _SYSTEMD_INVOCATION_ID="$journal_run" + \
        INVOCATION_ID="$journal_run")
      [[ $journal != *"$1"* ]] || return 0
      ((SECONDS < deadline)) || return 1
      sleep 0.5
    done
  }

  # The container: systemd as PID 1 on the namespace's network, the repository for apt.
  if ! container=$(PM_LIMIT=120 pm run -d --systemd=always --network host --hostname smoke-host \
    -v "$work/repo:/srv/repo:ro" localhost/mqtt-smoke-debian:test /lib/systemd/systemd 2>"$work/run.err"); then
    fail "podman run: $(cat "$work/run.err")"
    exit 1
  fi
  # Whatever becomes of this shell, the outer run can end the container's monitor.
  PM_LIMIT=60 pm inspect --format '{{.State.ConmonPid}}' "$container" >"$work/conmon.pid" || true
  state=$(PM_LIMIT=60 pm exec "$container" systemctl is-system-running --wait 2>&1) || true
  if [[ $state != running && $state != degraded ]]; then
    # Why systemd did not come up as PID 1 here, in its own words.
    fail "systemd in the container is '$state'; its log:"$'\n'"$(PM_LIMIT=60 pm logs "$container" 2>&1 | tail -n 30)"
    exit 1
  fi
  echo "systemd runs as PID 1 in the container ($state)"
  ctr sh -c 'echo "deb [trusted=yes] file:/srv/repo ./" >/etc/apt/sources.list.d/smoke.list'

  # The older versions: the other check alone, then 127.0.0.1's beside it.
  repository "$old_version"
  for name in "$other_name" "$main_name"; do
    ctr env DEBIAN_FRONTEND=noninteractive apt-get install -y -q "$name" >"$work/install.log" 2>&1 ||
      fail "apt-get install $name: $(tail -n 10 "$work/install.log")"
  done
  found=$(installed)
  wanted=$(printf '%s %s\n' "$main_name" "$old_version" "$other_name" "$old_version" | sort)
  [[ $found == "$wanted" ]] || fail "installed side by side:"$'\n'"$found"$'\n'"instead of:"$'\n'"$wanted"
  for unit in "$main_unit.timer" "$main_unit.service"; do
    enabled=$(ctr systemctl is-enabled "$unit" 2>&1 || true)
    active=$(ctr systemctl is-active "$unit" 2>&1 || true)
    [[ $enabled == disabled || $enabled == static ]] || fail "$unit is $enabled after installing"
    [[ $active == inactive ]] || fail "$unit is $active after installing"
  done

  # The set-up, with the timer made to fire soon and once.
  ctr mkdir -p "/etc/systemd/system/$main_unit.timer.d"
  ctr sh -c "printf '[Timer]\nOnCalendar=\nRandomizedDelaySec=0\nOnActiveSec=2s\n' \
    >/etc/systemd/system/$main_unit.timer.d/soon.conf"
  before=$(last_run)
  ctr systemctl enable --now "$main_unit.timer" >"$work/enable.log" 2>&1 ||
    fail "systemctl enable --now $main_unit.timer: $(cat "$work/enable.log")"
  if wait_run "$before"; then
    echo "the timer fired; the service ended with Result=$result ExecMainStatus=$status"
    journal_has "$echo_line" || fail "the timer's run has no echo in the journal:"$'\n'"$journal"
    [[ $result == success && $status == 0 ]] ||
      fail "the timer's run: Result=$result ExecMainStatus=$status"$'\n'"$journal"
  else
    fail "the timer did not run $main_unit.service within 60 s of enable --now; the timer:"$'\n'"$(ctr systemctl status --no-pager "$main_unit.timer" 2>&1)"
  fi
  [[ $(ctr systemctl show -P LastTriggerUSec "$main_unit.timer") != n/a ]] ||
    fail "the timer says it never fired"
  # Without the broker the check fails, and says so where systemd keeps it.
  broker_stop
  grep -q "New client connected from 127.0.0.1.* as $main_id " "$work/broker/mosquitto.log" ||
    fail "the broker never saw $main_id connect"
  before=$(last_run)
  ctr systemctl start "$main_unit.service" >/dev/null 2>&1 || true
  if wait_run "$before"; then
    echo "without the broker: Result=$result ExecMainStatus=$status"
    journal_has "connection refused" || fail "the failed run's journal:"$'\n'"$journal"
    [[ $result == exit-code && $status == 1 ]] ||
      fail "the run without a broker: Result=$result ExecMainStatus=$status"$'\n'"$journal"
  else
    fail "the service did not run without the broker"
  fi
  broker_start "$work/broker"

  # The newer versions beside the older: an upgrade brings each package to its own.
  repository "$old_version" "$new_version"
  ctr env DEBIAN_FRONTEND=noninteractive apt-get upgrade -y -q >"$work/upgrade.log" 2>&1 ||
    fail "apt-get upgrade: $(tail -n 10 "$work/upgrade.log")"
  grep -qx "2 upgraded, 0 newly installed, 0 to remove and 0 not upgraded." "$work/upgrade.log" ||
    fail "apt-get upgrade did more or less than upgrade the two:"$'\n'"$(cat "$work/upgrade.log")"
  found=$(installed)
  wanted=$(printf '%s %s\n' "$main_name" "$new_version" "$other_name" "$new_version" | sort)
  [[ $found == "$wanted" ]] || fail "after apt-get upgrade:"$'\n'"$found"$'\n'"instead of:"$'\n'"$wanted"
  # Each package's broker and identifier, as what is installed tells them.
  while read -r name host id other_host_of other_id_of; do
    page=$(ctr zcat "/usr/share/man/man1/$name.1.gz") || page=''
    [[ $page == *"connects over plain TCP to $host:1883"* && $page == *".Dq $id ,"* ]] ||
      fail "$name's manual page does not name $host:1883 and $id"
    [[ $page != *"$other_host_of"* ]] || fail "$name's manual page names $other_host_of"
    writer=$(ctr cat "/usr/bin/$name-textfile") || writer=''
    [[ $writer == *$'\n'"broker='tcp://$host:1883'"$'\n'"client_id='$id'"$'\n'* ]] ||
      fail "$name-textfile does not name tcp://$host:1883 and $id"
    [[ $(ctr cat "/usr/bin/$name-verdict") == *$'\n'"client_id='$id'"$'\n'* ]] ||
      fail "$name-verdict does not name $id"
    [[ $writer != *"$other_id_of"* ]] || fail "$name-textfile names $other_id_of"
    plugin=$(ctr "/usr/lib/nagios/plugins/check_$name" --version 2>&1) || true
    [[ $plugin == "check_$name $new_version" ]] ||
      fail "check_$name --version says '$plugin', not $new_version"
    # The program is the one built for this package and version, byte for byte.
    wanted=$(dpkg-deb --fsys-tarfile "$work/debs/$new_version/${name}_${new_version}_"*.deb |
      tar -xOf - "./usr/bin/$name" | sha256sum | cut -d' ' -f1)
    found=$(ctr sha256sum "/usr/bin/$name" | cut -d' ' -f1)
    [[ $found == "$wanted" ]] || fail "/usr/bin/$name is not the program of $name $new_version"
  done <<EOF
$main_name $main_host $main_id $other_host $other_id
$other_name $other_host $other_id $main_host $main_id
EOF
  [[ $(ctr systemctl is-enabled "$main_unit.timer" 2>&1) == enabled ]] ||
    fail "$main_unit.timer is no longer enabled after the upgrade"
  [[ $(ctr systemctl is-active "$main_unit.timer" 2>&1) == active ]] ||
    fail "$main_unit.timer is no longer active after the upgrade"
  before=$(last_run)
  ctr systemctl start "$main_unit.service" >/dev/null 2>&1 || true
  if wait_run "$before"; then
    echo "after the upgrade: Result=$result ExecMainStatus=$status"
    journal_has "$echo_line" || fail "the upgraded service's run has no echo:"$'\n'"$journal"
    [[ $result == success && $status == 0 ]] ||
      fail "the upgraded service: Result=$result ExecMainStatus=$status"$'\n'"$journal"
  else
    fail "the upgraded service did not run"
  fi
  exit $((failures > 0))
fi

# ---------------------------------------------------------------------------------------------
build=$(realpath -- "${1:?usage: tests/e2e/system.sh BUILD_DIR}")
if ((EUID != 0)); then
  echo "SKIP: the container runs in a private network namespace (run as root)"
  exit 77
fi
missing=()
for tool in podman runc debootstrap dpkg-scanpackages dpkg-deb unshare flock git make cmake cpack; do
  PATH=$PATH:/usr/sbin:/sbin command -v "$tool" >/dev/null || missing+=("$tool")
done
if ((${#missing[@]})); then
  echo "missing: ${missing[*]} (make deps installs them)" >&2
  exit 1
fi
export PATH=$PATH:/usr/sbin:/sbin
started=$SECONDS

work=$(mktemp -d "${TMPDIR:-/tmp}/mqtt-system.XXXXXX")
declare -A builder_pids=()
cleanup() {
  local pid
  for pid in "${builder_pids[@]}"; do
    kill -TERM -- "-$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  # The container's monitor, when the inner run could not end it; the mount namespace that holds
  # podman's mounts goes with its last process.
  [[ ! -s $work/conmon.pid ]] || stop_pid "$(<"$work/conmon.pid")"
  # Whatever is still mounted under the directory would stop its removal.
  awk -v w="$work/" 'index($2, w) == 1 { print $2 }' /proc/mounts | sort -r |
    while read -r m; do umount -l "$m" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 143' TERM INT

# The packages: a copy of the sources as a checkout of its own, committed as it stands, for each
# check; each packages its check at that commit, and again at the commit after it.
copy_checkout "$src" "$work/main"
git -C "$work/main" add -A
export GIT_AUTHOR_NAME=smoke GIT_AUTHOR_EMAIL=smoke@example.org GIT_COMMITTER_NAME=smoke \
  GIT_COMMITTER_EMAIL=smoke@example.org
git -C "$work/main" commit -q --allow-empty -m "as the test found it"
git clone -q --no-hardlinks "$work/main" "$work/other"
# package_twice CHECKOUT MAKE-ARGS...: the check's package at the checkout's commit, then at the
# next one. Both checkouts make the same next commit (same parent, tree, author and time).
next_time="@$(($(git -C "$work/main" log -1 --format=%ct) + 60)) +0000"
package_twice() {
  local checkout=$1 v
  shift
  for v in old new; do
    if [[ $v == new ]]; then
      GIT_AUTHOR_DATE=$next_time GIT_COMMITTER_DATE=$next_time \
        git -C "$checkout" commit -q --allow-empty -m "the next commit" || return 1
    fi
    env -u BROKER -u CLIENT_ID -u MAINTAINER make -C "$checkout" --no-print-directory package \
      JOBS=4 "$@" || return 1
    mkdir -p "$checkout/$v"
    mv "$checkout"/*.deb "$checkout/$v/"
  done
}
setsid bash -c "$(declare -f package_twice); next_time='$next_time'; package_twice \"\$@\"" package \
  "$work/main" BROKER="$main_host" >"$work/main.log" 2>&1 &
builder_pids[main]=$!
setsid bash -c "$(declare -f package_twice); next_time='$next_time'; package_twice \"\$@\"" package \
  "$work/other" BROKER="$other_host" CLIENT_ID="$other_id" >"$work/other.log" 2>&1 &
builder_pids[other]=$!

base=$("$here/debian_base.sh" "$build/debian-base" --include=systemd) || exit 1

for b in main other; do
  status=0
  wait "${builder_pids[$b]}" || status=$?
  unset "builder_pids[$b]"
  ((status == 0)) || { fail "packaging the $b check:"$'\n'"$(tail -n 20 "$work/$b.log")"; exit 1; }
done
for v in old new; do
  mkdir -p "$work/debs/$v"
  cp "$work/main/$v"/*.deb "$work/other/$v"/*.deb "$work/debs/$v/"
done
old_version=$(dpkg-deb -f "$work/main/old"/*.deb Version)
new_version=$(dpkg-deb -f "$work/main/new"/*.deb Version)
for v in old new; do
  version=${v}_version
  found=$(for deb in "$work/debs/$v"/*.deb; do echo "$(dpkg-deb -f "$deb" Package) $(dpkg-deb -f "$deb" Version)"; done | sort)
  wanted=$(printf '%s %s\n' "$main_name" "${!version}" "$other_name" "${!version}" | sort)
  [[ $found == "$wanted" ]] || fail "the $v packages:"$'\n'"$found"$'\n'"instead of:"$'\n'"$wanted"
done
dpkg --compare-versions "$new_version" gt "$old_version" ||
  fail "the next commit's version $new_version does not sort after $old_version"
((failures == 0)) || exit 1
# The repository's files carry the versions' names, not old/new.
mv "$work/debs/old" "$work/debs/$old_version"
mv "$work/debs/new" "$work/debs/$new_version"
echo "$old_version $new_version" >"$work/versions"
echo "packaged $main_name and $other_name at $old_version and $new_version"

status=0
timeout -k 10 400 unshare -n -m --propagation private bash "$0" --inside "$work" "$base" ||
  status=$?
((status == 124)) && fail "the container part did not end within 400 s"
((status == 0)) || fail "the container part ended with status $status"
echo "$((SECONDS - started)) s"
if ((failures > 0)); then
  echo "FAIL"
  exit 1
fi
echo "PASS"
