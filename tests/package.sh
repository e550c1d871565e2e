#!/usr/bin/env bash
# The install rules, the manual page, the README's sample run and the Debian packages.
#
#   tests/package.sh BUILD_DIR
#
# BUILD_DIR is a plain tree configured for 127.0.0.1 and the default client identifier, with
# the program built (CTest passes its own). What `cmake --install` lays down from it is checked
# file by file, its package is built and checked (name, metadata, contents, lintian), and the
# packaged binary, unpacked, runs the normal end-to-end case against a private mosquitto in a
# network namespace of its own. Two more trees build in temporary directories meanwhile: one
# for 192.0.2.10 and another identifier, whose package must sit beside the first under a name
# and version of its own (its binary is never run, since no broker of ours is there), and one
# more for 127.0.0.1, configured and built elsewhere under another umask, whose package must be
# the first one byte for byte.
# Needs root (for the namespace, as the end-to-end tier); exits 77, the skip status, without.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
src=$(cd "$here/.." && pwd)
build=$(realpath -- "${1:?usage: tests/package.sh BUILD_DIR}")
other_host=192.0.2.10 # documentation range (RFC 5737): built for, never dialled
# Another identifier, with the characters a package version must spell otherwise.
other_id=mqtt_smoke-h01
other_version_suffix="+$other_host+mqtt.5fsmoke~h01"

if ((EUID != 0)); then
  echo "SKIP: the packaged binary runs in a private network namespace (run as root)"
  exit 77
fi
missing=()
for tool in mandoc groff man lintian dpkg-deb cpack gzip readelf; do
  command -v "$tool" >/dev/null || missing+=("$tool")
done
if ((${#missing[@]})); then
  echo "missing: ${missing[*]} (make deps installs them)" >&2
  exit 1
fi

# The greeting and topic of the program, from the source it was built from.
# shellcheck source=tests/e2e/lib.sh
source "$src/tests/e2e/lib.sh"
load_program_texts

cache_value() { sed -n "s/^$1:[A-Z]*=//p" "$2/CMakeCache.txt"; }
if [[ $(cache_value MQTT_BROKER_HOST "$build") != 127.0.0.1 ||
  -n $(cache_value MQTT_SANITIZE "$build") || ! -x $build/mqtt ]]; then
  echo "$build is not a plain tree for 127.0.0.1 with the program built" >&2
  exit 1
fi
version=$(cache_value CMAKE_PROJECT_VERSION "$build")
client_id=$(cache_value MQTT_CLIENT_ID "$build")
arch=$(dpkg --print-architecture)
jobs=4 # beside the other tests of the tier

work=$(mktemp -d "${TMPDIR:-/tmp}/mqtt-package.XXXXXX")
declare -A builder_pids=()
cleanup() {
  local pid
  for pid in "${builder_pids[@]}"; do
    # Each build runs in a session of its own: its process group goes, compilers included.
    kill -TERM -- "-$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 143' TERM INT

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# The tree for the other broker first shows that refused values leave it as it was: after a
# broker address and an identifier that configuring refuses, it still builds for its own.
setsid bash -c '
  set -e
  src=$1 tree=$2 host=$3 id=$4 jobs=$5
  cmake -S "$src" -B "$tree" -DCMAKE_BUILD_TYPE=Release -DMQTT_TESTS=OFF \
    -DMQTT_BROKER_HOST="$host" -DMQTT_CLIENT_ID="$id"
  for bad in MQTT_BROKER_HOST=192.0.2 MQTT_CLIENT_ID=short "MQTT_CLIENT_ID=with a blank!"; do
    if cmake -S "$src" -B "$tree" -D"$bad" >"$tree/refused.log" 2>&1; then
      echo "configuring accepted $bad"
      exit 1
    fi
    grep -q "${bad%%=*} must be" "$tree/refused.log" || { cat "$tree/refused.log"; exit 1; }
  done
  cmake --build "$tree" -j"$jobs"' build-other \
  "$src" "$work/other" "$other_host" "$other_id" "$jobs" >"$work/other.log" 2>&1 &
builder_pids[other]=$!
setsid bash -c 'umask 002 && cmake -S "$1" -B "$2" -DCMAKE_BUILD_TYPE=Release -DMQTT_TESTS=OFF &&
  cmake --build "$2" -j"$3"' build-again "$src" "$work/again" "$jobs" >"$work/again.log" 2>&1 &
builder_pids[again]=$!

# wait_tree NAME: waits for that tree's build; false, with its log's end reported, if it failed.
wait_tree() {
  local status=0
  wait "${builder_pids[$1]}" || status=$?
  unset "builder_pids[$1]"
  ((status == 0)) || fail "building the tree $1:"$'\n'"$(tail -n 20 "$work/$1.log")"
  ((status == 0))
}

# The texts that the program prints, taken from its source: the page must show every one.
mapfile -t program_texts < <(grep -oE '(writeLine|fail|append)\("[^"]*"' "$src/mqtt.cpp" |
  sed -E 's/^[a-zA-Z]+\("//; s/"$//; s/\\n$//; s/^ +//; s/ +$//' | sort -u)
((${#program_texts[@]} >= 7)) || fail "found only ${#program_texts[@]} output texts in mqtt.cpp"

# The README shows the sample run and names the default identifier: what this build prints and
# sends, or the README tells a reader something else.
readme=$(tr -s ' \n' '  ' <"$src/README.md")
[[ $readme == *"Connected to broker $echo_line Disconnected"* ]] ||
  fail "README.md's sample run lacks \"$echo_line\" after \"Connected to broker\""
[[ $readme == *"\`$client_id\`"* ]] || fail "README.md does not name the identifier $client_id"

# The recipes, as install(1) would list them with their modes: the executable ones 755.
examples=()
if [[ -d $src/examples ]]; then
  mapfile -t examples < <(cd "$src/examples" && find . -type f | sed 's|^\./||' | sort)
fi
# listing DIR: "MODE PATH" of every file under DIR.
listing() { (cd "$1" && find . -type f -printf '%m %P\n' | sort -k 2); }
# expected_examples DIR: the listing of examples/ installed under DIR.
expected_examples() {
  local example mode
  for example in "${examples[@]}"; do
    mode=644
    [[ -x $src/examples/$example ]] && mode=755
    echo "$mode $1/examples/$example"
  done
}

# check_page FILE HOST ID: the page is clean for mandoc and groff, renders with man, names HOST
# as the broker, ID as the identifier, and no other address or identifier of ours.
check_page() {
  local page=$1 host=$2 id=$3 what="manual page for $2"
  local lint
  # Whether a referenced page is installed depends on the machine, not on this page.
  lint=$(mandoc -Tlint -Wstyle "$page" 2>&1 | grep -v 'referenced manual not found' |
    grep -v 'mandoc.db' || true)
  [[ -z $lint ]] || fail "$what: mandoc -Tlint:"$'\n'"$lint"
  lint=$(groff -mandoc -ww -z "$page" 2>&1 || echo "groff failed")
  [[ -z $lint ]] || fail "$what: groff -ww:"$'\n'"$lint"
  local text
  if ! text=$(LC_ALL=C.UTF-8 MANWIDTH=200 man -l "$page" 2>"$work/man.err") || [[ -s $work/man.err ]]; then
    fail "$what: man -l: $(cat "$work/man.err")"
    return
  fi
  text=$(tr -s ' \n' '  ' <<<"$text")
  local want
  for want in "smoke test for the MQTT broker at $host" "$host:1883" "client identifier “$id”" \
    "connects as “$id”" "$echo_line" "${#greeting}-byte greeting “$greeting”" \
    "mqtt-smoke $version" "${program_texts[@]}"; do
    [[ $text == *"$want"* ]] || fail "$what: the rendered page lacks \"$want\""
  done
  local other
  for other in 127.0.0.1 "$other_host" "$client_id" "$other_id"; do
    [[ $other == "$host" || $other == "$id" || $text != *"$other"* ]] || fail "$what: it names $other"
  done
}

# The install from BUILD_DIR, staged: exactly these files with these modes, nothing beside
# DESTDIR.
prefix=/opt/mqtt-package-test
DESTDIR=$work/stage cmake --install "$build" --prefix "$prefix" >"$work/install.log"
[[ ! -e $prefix ]] || fail "cmake --install wrote to $prefix despite DESTDIR"
installed=$(listing "$work/stage")
expected=$({
  p=${prefix#/}
  printf '%s\n' "755 $p/bin/mqtt" "644 $p/share/doc/mqtt/LICENSE" "644 $p/share/doc/mqtt/README.md" \
    "644 $p/share/man/man1/mqtt.1"
  expected_examples "$p/share/doc/mqtt"
} | sort -k 2)
[[ $installed == "$expected" ]] ||
  fail "cmake --install laid down:"$'\n'"$installed"$'\n'"instead of:"$'\n'"$expected"
[[ ! -f $work/stage$prefix/share/man/man1/mqtt.1 ]] ||
  check_page "$work/stage$prefix/share/man/man1/mqtt.1" 127.0.0.1 "$client_id"

# make_package TREE DIR: builds TREE's package into DIR as `make package` does (under umask 022,
# as dpkg-buildpackage does: cpack gives its archive members the umask's modes) and sets `made`
# to its path; false, with a failure recorded, when cpack fails.
make_package() {
  made=
  if ! (umask 022 && cpack --config "$1/CPackConfig.cmake" -B "$2") >"$2.log" 2>&1; then
    fail "cpack in $1 failed:"$'\n'"$(tail -n 20 "$2.log")"
    return 1
  fi
  made=$(compgen -G "$2/*.deb" | head -n 1)
  [[ -n $made ]] || { fail "cpack in $1 wrote no .deb"; return 1; }
}

# check_package DEB HOST ID VERSION: the package's name, fields, contents and lintian's verdict;
# leaves it unpacked in $work/root-HOST.
check_package() {
  local deb=$1 host=$2 id=$3 package_version=$4 what="package for $2"
  local root=$work/root-$host
  [[ $(basename "$deb") == "mqtt-smoke_${package_version}_$arch.deb" ]] ||
    fail "$what: named $(basename "$deb"), not mqtt-smoke_${package_version}_$arch.deb"
  local field want
  for field in Package=mqtt-smoke Version="$package_version" Architecture="$arch" Section=net; do
    want=${field#*=} field=${field%%=*}
    [[ $(dpkg-deb -f "$deb" "$field") == "$want" ]] ||
      fail "$what: $field is '$(dpkg-deb -f "$deb" "$field")', not '$want'"
  done
  [[ -n $(dpkg-deb -f "$deb" Maintainer) ]] || fail "$what: no Maintainer"
  [[ -z $(dpkg-deb -f "$deb" Depends Pre-Depends) ]] || fail "$what: it depends on something"
  local description
  description=$(dpkg-deb -f "$deb" Description)
  [[ $(head -n 1 <<<"$description") == *"$host"* ]] || fail "$what: the synopsis lacks $host"
  [[ $(tail -n +2 <<<"$description") == *"$host"* ]] ||
    fail "$what: the long description lacks $host"
  [[ $(tail -n +2 <<<"$description") == *"connects as $id."* ]] ||
    fail "$what: the long description does not name the identifier $id"

  # lintian's own exit status fails on errors; warnings and notes are printed for the record.
  local verdict status=0
  timeout 120 lintian --info --pedantic "$deb" >"$work/lintian-$host" 2>&1 || status=$?
  verdict=$(grep -v 'with root privileges' "$work/lintian-$host" || true)
  [[ -z $verdict ]] || echo "lintian on the $what:"$'\n'"$verdict"
  if ((status != 0)) || grep -q '^E: ' <<<"$verdict"; then fail "$what: lintian reports errors"; fi

  mkdir "$root"
  dpkg-deb -x "$deb" "$root"
  local contents
  contents=$(listing "$root")
  want=$({
    printf '%s\n' "755 usr/bin/mqtt" "644 usr/share/doc/mqtt-smoke/README.md.gz" \
      "644 usr/share/doc/mqtt-smoke/changelog.gz" "644 usr/share/doc/mqtt-smoke/copyright" \
      "644 usr/share/lintian/overrides/mqtt-smoke" "644 usr/share/man/man1/mqtt.1.gz"
    expected_examples usr/share/doc/mqtt-smoke
  } | sort -k 2)
  [[ $contents == "$want" ]] || fail "$what: it holds:"$'\n'"$contents"$'\n'"instead of:"$'\n'"$want"
  local changelog
  changelog=$(zcat "$root/usr/share/doc/mqtt-smoke/changelog.gz" | head -n 1)
  [[ $changelog == "mqtt-smoke ($version) "* ]] ||
    fail "$what: the changelog's latest entry is not $version: $changelog"
  local bin=$root/usr/bin/mqtt
  grep -qaF "tcp://$host:1883" "$bin" || fail "$what: the binary lacks tcp://$host:1883"
  grep -qaF "$id" "$bin" || fail "$what: the binary lacks the identifier $id"
  grep -qaF "$greeting" "$bin" || fail "$what: the binary lacks the greeting $greeting"
  ! readelf -S "$bin" | grep -qF .symtab || fail "$what: the binary is not stripped"
  zcat "$root/usr/share/man/man1/mqtt.1.gz" >"$work/mqtt-$host.1"
  check_page "$work/mqtt-$host.1" "$host" "$id"
}

# Every package lands in one directory, as in a repository: each must keep a name of its own.
repo=$work/repo
mkdir "$repo"
deb=
if make_package "$build" "$work/pkg-first"; then
  deb=$made
  check_package "$deb" 127.0.0.1 "$client_id" "$version+127.0.0.1"
  cp "$deb" "$repo/"
fi
if [[ -x $work/root-127.0.0.1/usr/bin/mqtt ]]; then
  if ! "$src/tests/e2e/run.sh" "$work/root-127.0.0.1/usr/bin/mqtt" normal; then
    fail "the packaged binary's normal run"
  fi
fi

if wait_tree other && make_package "$work/other" "$work/pkg-other"; then
  check_package "$made" "$other_host" "$other_id" "$version$other_version_suffix"
  [[ ! -e $repo/$(basename "$made") ]] || fail "the two packages have one file name"
  cp "$made" "$repo/"
  (($(find "$repo" -name '*.deb' | wc -l) == 2)) || fail "the two packages do not sit side by side"
fi

# Built again elsewhere, later and under another umask: the same package, byte for byte.
if wait_tree again && make_package "$work/again" "$work/pkg-again" && [[ -n $deb ]]; then
  if cmp "$deb" "$made"; then
    echo "built twice, in $build and in a tree of its own: $(basename "$deb") the same," \
      "sha256 $(sha256sum <"$deb" | cut -c 1-16)..."
  else
    fail "two builds of one commit give different packages"
  fi
fi

if ((failures)); then
  echo "$failures check(s) failed"
  exit 1
fi
echo "install, manual page, README and packages for 127.0.0.1 and $other_host: all checks passed"
