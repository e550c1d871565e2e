#!/usr/bin/env bash
# The install rules, the manual page and the Debian package.
#
#   tests/package.sh BUILD_DIR
#
# BUILD_DIR is a plain tree configured for 127.0.0.1 with the program built (CTest passes its
# own). What `cmake --install` lays down from it is checked file by file, its package is built
# and checked (metadata, contents, lintian), and the packaged binary, unpacked, runs the normal
# end-to-end case against a private mosquitto in a network namespace of its own. A second tree,
# configured for 192.0.2.10 in a temporary directory, shows that the address reaches the page
# and the package; its binary is never run, since no broker of ours is there.
# Needs root (for the namespace, as the end-to-end tier); exits 77, the skip status, without.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
src=$(cd "$here/.." && pwd)
build=$(realpath -- "${1:?usage: tests/package.sh BUILD_DIR}")
other_host=192.0.2.10 # documentation range (RFC 5737): built for, never dialled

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

cache_value() { sed -n "s/^$1:[A-Z]*=//p" "$2/CMakeCache.txt"; }
if [[ $(cache_value MQTT_BROKER_HOST "$build") != 127.0.0.1 ||
  -n $(cache_value MQTT_SANITIZE "$build") || ! -x $build/mqtt ]]; then
  echo "$build is not a plain tree for 127.0.0.1 with the program built" >&2
  exit 1
fi
version=$(cache_value CMAKE_PROJECT_VERSION "$build")
arch=$(dpkg --print-architecture)
jobs=4 # beside the other tests of the tier

work=$(mktemp -d "${TMPDIR:-/tmp}/mqtt-package.XXXXXX")
other_pid=
cleanup() {
  if [[ -n $other_pid ]]; then
    # The build runs in a session of its own: its process group goes, compilers included.
    kill -TERM -- "-$other_pid" 2>/dev/null || true
    wait "$other_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 143' TERM INT

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# The tree for the other address builds while the first one is checked.
setsid bash -c 'cmake -S "$1" -B "$2" -DCMAKE_BUILD_TYPE=Release -DMQTT_TESTS=OFF \
  -DMQTT_BROKER_HOST="$3" && cmake --build "$2" -j"$4"' build-other \
  "$src" "$work/other" "$other_host" "$jobs" >"$work/other.log" 2>&1 &
other_pid=$!

# The texts that the program prints, taken from its source: the page must show every one.
mapfile -t program_texts < <(grep -oE '(writeLine|fail|append)\("[^"]*"' "$src/mqtt.cpp" |
  sed -E 's/^[a-zA-Z]+\("//; s/"$//; s/\\n$//; s/^ +//; s/ +$//' | sort -u)
((${#program_texts[@]} >= 7)) || fail "found only ${#program_texts[@]} output texts in mqtt.cpp"

# check_page FILE HOST: the page is clean for mandoc and groff, renders with man, and names
# HOST as the broker and no other address of ours.
check_page() {
  local page=$1 host=$2 what="manual page for $2"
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
  for want in "smoke test for the MQTT broker at $host" "$host:1883" "${program_texts[@]}"; do
    [[ $text == *"$want"* ]] || fail "$what: the rendered page lacks \"$want\""
  done
  local other
  for other in 127.0.0.1 "$other_host"; do
    [[ $other == "$host" || $text != *"$other"* ]] || fail "$what: it names $other"
  done
}

# The install from BUILD_DIR, staged: exactly these files, and nothing beside DESTDIR.
prefix=/opt/mqtt-package-test
DESTDIR=$work/stage cmake --install "$build" --prefix "$prefix" >"$work/install.log"
[[ ! -e $prefix ]] || fail "cmake --install wrote to $prefix despite DESTDIR"
installed=$(cd "$work/stage" && find . ! -type d | sort)
expected=$(printf './%s\n' "${prefix#/}/bin/mqtt" "${prefix#/}/share/doc/mqtt/LICENSE" \
  "${prefix#/}/share/doc/mqtt/README.md" "${prefix#/}/share/man/man1/mqtt.1")
[[ $installed == "$expected" ]] ||
  fail "cmake --install laid down:"$'\n'"$installed"$'\n'"instead of:"$'\n'"$expected"
[[ -x $work/stage$prefix/bin/mqtt ]] || fail "the installed program is not executable"
[[ ! -f $work/stage$prefix/share/man/man1/mqtt.1 ]] ||
  check_page "$work/stage$prefix/share/man/man1/mqtt.1" 127.0.0.1

# check_package TREE HOST: builds TREE's package and checks it; leaves it unpacked in
# $work/root-HOST.
check_package() {
  local tree=$1 host=$2 what="package for $2"
  local out=$work/pkg-$host root=$work/root-$host
  if ! cpack --config "$tree/CPackConfig.cmake" -B "$out" >"$out.log" 2>&1; then
    fail "$what: cpack failed:"$'\n'"$(tail -n 20 "$out.log")"
    return
  fi
  local deb=$out/mqtt-smoke_${version}_$arch.deb
  [[ -f $deb ]] || { fail "$what: no $(basename "$deb") in $out"; return; }

  local field want
  for field in Package=mqtt-smoke Version="$version" Architecture="$arch" Section=net; do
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

  local contents
  contents=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $6 }' | sort)
  want=$(printf '%s\n' ./usr/bin/mqtt ./usr/share/doc/mqtt-smoke/README.md.gz \
    ./usr/share/doc/mqtt-smoke/changelog.gz ./usr/share/doc/mqtt-smoke/copyright \
    ./usr/share/lintian/overrides/mqtt-smoke ./usr/share/man/man1/mqtt.1.gz)
  [[ $contents == "$want" ]] || fail "$what: it holds:"$'\n'"$contents"$'\n'"instead of:"$'\n'"$want"

  # lintian's own exit status fails on errors; warnings and notes are printed for the record.
  local verdict status=0
  timeout 120 lintian --info --pedantic "$deb" >"$out.lintian" 2>&1 || status=$?
  verdict=$(grep -v 'with root privileges' "$out.lintian" || true)
  [[ -z $verdict ]] || echo "lintian on the $what:"$'\n'"$verdict"
  if ((status != 0)) || grep -q '^E: ' <<<"$verdict"; then fail "$what: lintian reports errors"; fi

  mkdir "$root"
  dpkg-deb -x "$deb" "$root"
  local changelog
  changelog=$(zcat "$root/usr/share/doc/mqtt-smoke/changelog.gz" | head -n 1)
  [[ $changelog == "mqtt-smoke ($version) "* ]] ||
    fail "$what: the changelog's latest entry is not $version: $changelog"
  grep -qaF "tcp://$host:1883" "$root/usr/bin/mqtt" || fail "$what: the binary lacks tcp://$host:1883"
  ! readelf -S "$root/usr/bin/mqtt" | grep -qF .symtab || fail "$what: the binary is not stripped"
  zcat "$root/usr/share/man/man1/mqtt.1.gz" >"$work/mqtt-$host.1"
  check_page "$work/mqtt-$host.1" "$host"
}

check_package "$build" 127.0.0.1
if [[ -x $work/root-127.0.0.1/usr/bin/mqtt ]]; then
  if ! "$src/tests/e2e/run.sh" "$work/root-127.0.0.1/usr/bin/mqtt" normal; then
    fail "the packaged binary's normal run"
  fi
fi

status=0
wait "$other_pid" || status=$?
other_pid=
if ((status == 0)); then
  check_package "$work/other" "$other_host"
else
  fail "building the tree for $other_host:"$'\n'"$(tail -n 20 "$work/other.log")"
fi

if ((failures)); then
  echo "$failures check(s) failed"
  exit 1
fi
echo "install, manual page and packages for 127.0.0.1 and $other_host: all checks passed"
