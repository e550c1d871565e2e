#!/usr/bin/env bash
# The install rules, the manual page, the README's sample run and the Debian packages.
#
#   tests/package.sh BUILD_DIR
#
# BUILD_DIR is a plain tree configured for 127.0.0.1 and the default client identifier, with
# the program built (CTest passes its own). What `cmake --install` lays down from it is checked
# file by file, its package is built and checked (name, metadata, contents, lintian), and the
# packaged binary, unpacked, runs the normal end-to-end case against a private mosquitto in a
# network namespace of its own. Meanwhile a second checkout of the same sources, in another
# directory, builds two more: `make package` there for 192.0.2.10, another identifier and a user
# name, whose package must install beside the first under a name of its own (its binary is never
# run, since no broker of ours is there) and hold nowhere the password that its build had in
# reach, and again without CLIENT_ID, which must say that the identifier
# comes from the cache; and a tree for 127.0.0.1 under another umask, whose package must be the
# first one byte for byte, so that neither checkout's path reaches a package.
# Needs root (for the namespace, as the end-to-end tier); exits 77, the skip status, without.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
src=$(cd "$here/.." && pwd)
build=$(realpath -- "${1:?usage: tests/package.sh BUILD_DIR}")
other_host=192.0.2.10 # documentation range (RFC 5737): built for, never dialled
# Another identifier, with the characters a package version must spell otherwise.
other_id=mqtt_smoke-h01
# The package of each check, named for its broker and, when it is not the default, identifier.
first_name=mqtt-smoke-127.0.0.1
other_name=mqtt-smoke-$other_host-mqtt+5fsmoke-h01
other_user=smoke-packager
# Where a program reads its password when it runs; a build that read it would carry it.
password="never-built-in-$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n')"

if ((EUID != 0)); then
  echo "SKIP: the packaged binary runs in a private network namespace (run as root)"
  exit 77
fi
missing=()
for tool in mandoc groff man lintian dpkg dpkg-deb cpack gzip readelf make systemd-analyze; do
  command -v "$tool" >/dev/null || missing+=("$tool")
done
if ((${#missing[@]})); then
  echo "missing: ${missing[*]} (make deps installs them)" >&2
  exit 1
fi

# The greeting and topic the program must print.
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

# The software's version: the project's for a commit tagged with it, else a snapshot that names
# the commit and sorts after the release.
if commit=$(git -C "$src" rev-parse --short=7 HEAD 2>/dev/null); then
  if git -C "$src" tag --points-at HEAD | grep -qxF "v$version"; then
    software_version_pattern="${version//./\\.}"
  else
    software_version_pattern="${version//./\\.}\\+git[0-9]+\\.g$commit"
  fi
else
  commit='' software_version_pattern="${version//./\\.}"
fi

# A tree configured before the last commit would package an older version than the checkout's:
# say so, rather than fail every comparison below.
configured=$(sed -n 's/^set(CPACK_DEBIAN_PACKAGE_VERSION "\(.*\)")$/\1/p' "$build/CPackConfig.cmake")
if [[ ! $configured =~ ^($software_version_pattern)$ ]]; then
  echo "$build is configured for version $configured, not the checkout's: build it again" >&2
  exit 1
fi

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

# A second checkout of the same sources, elsewhere.
checkout=$work/checkout
copy_checkout "$src" "$checkout"

# The other check through the Makefile, as an operator makes it; then refused values, which
# leave its tree as it was; then the Makefile again without CLIENT_ID, which must keep the
# identifier and say where it came from.
mkdir -m 700 "$work/secret"
printf '%s\n' "$password" >"$work/secret/mqtt-password"
setsid env MQTT_PASSWORD_FILE="$work/secret/mqtt-password" CREDENTIALS_DIRECTORY="$work/secret" \
  bash -c '
  set -e
  checkout=$1 host=$2 id=$3 jobs=$4 user=$5
  tree=$checkout/build-package
  env -u BROKER -u CLIENT_ID -u MAINTAINER make -C "$checkout" --no-print-directory package \
    BROKER="$host" CLIENT_ID="$id" USERNAME="$user" JOBS="$jobs" >"$checkout/first-make.log" 2>&1 ||
    { cat "$checkout/first-make.log"; exit 1; }
  for bad in MQTT_BROKER_HOST=192.0.2 MQTT_BROKER_HOST=tcp://$host:0 \
    MQTT_BROKER_HOST=http://$host MQTT_CLIENT_ID=short "MQTT_CLIENT_ID=with a blank!!" \
    MQTT_CA_FILE=relative.pem MQTT_KEY_FILE=/etc/key.pem; do
    if cmake -S "$checkout" -B "$tree" -D"$bad" >"$tree/refused.log" 2>&1; then
      echo "configuring accepted $bad"
      exit 1
    fi
    grep -q "${bad%%=*} must be" "$tree/refused.log" || { cat "$tree/refused.log"; exit 1; }
  done
  env -u BROKER -u CLIENT_ID -u MAINTAINER make -C "$checkout" --no-print-directory package \
    BROKER="$host" JOBS="$jobs" >"$checkout/again-make.log" 2>&1 ||
    { cat "$checkout/again-make.log"; exit 1; }' build-other \
  "$checkout" "$other_host" "$other_id" "$jobs" "$other_user" >"$work/other.log" 2>&1 &
builder_pids[other]=$!
# With the first tree's choice of TLS, which the tests' trees make and a default build does not.
setsid bash -c 'umask 002 && cmake -S "$1" -B "$2" -DCMAKE_BUILD_TYPE=Release -DMQTT_TESTS=OFF \
  -DMQTT_TLS="$4" && cmake --build "$2" -j"$3"' build-again "$checkout" "$work/again" "$jobs" \
  "$(cache_value MQTT_TLS "$build")" >"$work/again.log" 2>&1 &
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
# listing DIR: "MODE PATH" of every file under DIR, "link PATH -> TARGET" of every symbolic link.
listing() {
  (cd "$1" && find . \( -type f -printf '%m %P\n' \) -o \( -type l -printf 'link %P -> %l\n' \) |
    sort -k 2)
}
# expected_examples DIR: the listing of examples/ installed under DIR.
expected_examples() {
  local example mode
  for example in "${examples[@]}"; do
    mode=644
    [[ -x $src/examples/$example ]] && mode=755
    echo "$mode $1/examples/$example"
  done
}

# check_page FILE HOST ID PROGRAM: the page is clean for mandoc and groff, renders with man, is
# PROGRAM's, names HOST as the broker, ID as the identifier, the software's version, and no other
# address or identifier of ours.
check_page() {
  local page=$1 host=$2 id=$3 program=$4 what="manual page for $2"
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
  for want in "NAME $program " "smoke test for the MQTT broker at $host" "SYNOPSIS $program DESCRIPTION" \
    "\$ $program; echo" "$host:1883" "client identifier “$id”" "connects as “$id”" "$echo_line" \
    "${#greeting}-byte greeting “$greeting”" "${program_texts[@]}"; do
    [[ $text == *"$want"* ]] || fail "$what: the rendered page lacks \"$want\""
  done
  [[ $text =~ mqtt-smoke\ ($software_version_pattern)\  ]] ||
    fail "$what: the rendered page lacks the version mqtt-smoke $software_version_pattern"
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
  check_page "$work/stage$prefix/share/man/man1/mqtt.1" 127.0.0.1 "$client_id" mqtt

# make_package TREE DIR: builds TREE's package into DIR as `make package` does (under umask 022,
# as dpkg-buildpackage does: cpack gives its archive members the umask's modes) and sets `made`
# to its path; false, with a failure recorded, when cpack fails.
make_package() {
  made=
  if ! (umask 022 && cpack --config "$1/CPackConfig.cmake" -B "$2") >"$2.log" 2>&1; then
    fail "cpack in $1 failed:"$'\n'"$(tail -n 20 "$2.log")"
    return 1
  fi
  made=$(compgen -G "$2/*.deb" | head -n 1 || true)
  [[ -n $made ]] || { fail "cpack in $1 wrote no .deb"; return 1; }
}

# check_package DEB HOST ID NAME: the package's name, fields, contents and lintian's verdict;
# leaves it unpacked in $work/root-HOST.
check_package() {
  local deb=$1 host=$2 id=$3 name=$4 what="package for $2"
  local root=$work/root-$host
  local package_version
  package_version=$(dpkg-deb -f "$deb" Version)
  [[ $package_version =~ ^($software_version_pattern)$ ]] ||
    fail "$what: version $package_version, not the software's ($software_version_pattern)"
  dpkg --compare-versions "$package_version" ge "$version" ||
    fail "$what: version $package_version sorts before the release $version"
  [[ $(basename "$deb") == "${name}_${package_version}_$arch.deb" ]] ||
    fail "$what: named $(basename "$deb"), not ${name}_${package_version}_$arch.deb"
  local field want
  for field in Package="$name" Architecture="$arch" Section=net; do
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

  # lintian's own exit status fails on errors; warnings fail here too, notes are printed for the
  # record.
  local verdict status=0
  timeout 120 lintian --info --pedantic "$deb" >"$work/lintian-$host" 2>&1 || status=$?
  verdict=$(grep -v 'with root privileges' "$work/lintian-$host" || true)
  [[ -z $verdict ]] || echo "lintian on the $what:"$'\n'"$verdict"
  if ((status != 0)) || grep -q '^[EW]: ' <<<"$verdict"; then
    fail "$what: lintian reports errors or warnings"
  fi

  mkdir "$root"
  dpkg-deb -x "$deb" "$root"
  local contents
  contents=$(listing "$root")
  want=$({
    printf '%s\n' "755 usr/bin/$name" "644 usr/share/doc/$name/README.md.gz" \
      "644 usr/share/doc/$name/changelog.gz" "644 usr/share/doc/$name/copyright" \
      "644 usr/share/lintian/overrides/$name" "644 usr/share/man/man1/$name.1.gz" \
      "755 usr/bin/$name-verdict" "755 usr/bin/$name-textfile" \
      "755 usr/lib/nagios/plugins/check_$name" "644 lib/systemd/system/${name//+/_}.service" \
      "644 lib/systemd/system/${name//+/_}.timer" "644 etc/nagios-plugins/config/$name.cfg" \
      "644 usr/share/icinga2/include/plugins-contrib.d/$name.conf" \
      "link usr/share/man/man1/$name-verdict.1.gz -> $name.1.gz" \
      "link usr/share/man/man1/$name-textfile.1.gz -> $name.1.gz"
    expected_examples "usr/share/doc/$name"
  } | sort -k 2)
  [[ $contents == "$want" ]] || fail "$what: it holds:"$'\n'"$contents"$'\n'"instead of:"$'\n'"$want"
  local changelog
  changelog=$(zcat "$root/usr/share/doc/$name/changelog.gz" | head -n 1)
  [[ $changelog == "mqtt-smoke ($version) "* ]] ||
    fail "$what: the changelog's latest entry is not $version: $changelog"
  # The scripts run this package's program (no `mqtt` is on the PATH beside them), and name its
  # identifier and the software's version.
  local script examples=$root/usr/share/doc/$name/examples
  for script in check_mqtt_smoke mqtt-smoke-textfile mqtt-smoke-verdict; do
    grep -qF "\${MQTT_SMOKE:-/usr/bin/$name}" "$examples/$script" ||
      fail "$what: its $script does not run /usr/bin/$name"
  done
  for script in check_mqtt_smoke mqtt-smoke-verdict mqtt-smoke-textfile; do
    grep -qxF "client_id='$id'" "$examples/$script" ||
      fail "$what: its $script does not name the identifier $id"
  done
  grep -qxF "broker='tcp://$host:1883'" "$examples/mqtt-smoke-textfile" ||
    fail "$what: its mqtt-smoke-textfile does not name the broker tcp://$host:1883"
  # The recipes where their tools look, bound to the package's program; the Nagios command a
  # conffile; the units shipped, not enabled (no maintainer script), and valid for systemd.
  for script in "usr/bin/$name-verdict" "usr/bin/$name-textfile" "usr/lib/nagios/plugins/check_$name"; do
    grep -qF "\${MQTT_SMOKE:-/usr/bin/$name}" "$root/$script" ||
      fail "$what: /$script does not run /usr/bin/$name"
  done
  [[ $(dpkg-deb -I "$deb" conffiles) == "/etc/nagios-plugins/config/$name.cfg" ]] ||
    fail "$what: its conffiles are not the Nagios command definition"
  grep -qF "command_line    /usr/lib/nagios/plugins/check_$name -t 140" \
    "$root/etc/nagios-plugins/config/$name.cfg" || fail "$what: the Nagios command runs another plugin"
  grep -qF "command = [ PluginDir + \"/check_$name\" ]" \
    "$root/usr/share/icinga2/include/plugins-contrib.d/$name.conf" ||
    fail "$what: the Icinga 2 CheckCommand runs another plugin"
  ! dpkg-deb -I "$deb" postinst >/dev/null 2>&1 || fail "$what: it has a postinst"
  local unit=${name//+/_}
  grep -qx "ExecStart=/usr/bin/$name-verdict" "$root/lib/systemd/system/$unit.service" ||
    fail "$what: the service does not run /usr/bin/$name-verdict"
  mkdir "$work/units-$host"
  sed "s|^ExecStart=/|ExecStart=$root/|" "$root/lib/systemd/system/$unit.service" \
    >"$work/units-$host/$unit.service"
  cp "$root/lib/systemd/system/$unit.timer" "$work/units-$host/"
  local verified
  verified=$(cd "$work/units-$host" && systemd-analyze verify --man=no "$unit.service" \
    "$unit.timer" 2>&1) || fail "$what: systemd-analyze verify: $verified"
  [[ -z $verified ]] || fail "$what: systemd-analyze verify: $verified"
  local said
  said=$("$examples/check_mqtt_smoke" -V) || true
  [[ $said == "check_$name $package_version" ]] ||
    fail "$what: check_mqtt_smoke -V says '$said', not check_$name $package_version"
  local bin=$root/usr/bin/$name
  grep -qaF "tcp://$host:1883" "$bin" || fail "$what: the binary lacks tcp://$host:1883"
  grep -qaF "$id" "$bin" || fail "$what: the binary lacks the identifier $id"
  grep -qaF "$greeting" "$bin" || fail "$what: the binary lacks the greeting $greeting"
  ! readelf -S "$bin" | grep -qF .symtab || fail "$what: the binary is not stripped"
  zcat "$root/usr/share/man/man1/$name.1.gz" >"$work/mqtt-$host.1"
  check_page "$work/mqtt-$host.1" "$host" "$id" "$name"
}

# Every package lands in one directory, as in a repository: each must keep a name of its own.
repo=$work/repo
mkdir "$repo"
deb=
if make_package "$build" "$work/pkg-first"; then
  deb=$made
  check_package "$deb" 127.0.0.1 "$client_id" "$first_name"
  cp "$deb" "$repo/"
fi
if [[ -x $work/root-127.0.0.1/usr/bin/$first_name ]]; then
  if ! "$src/tests/e2e/run.sh" "$work/root-127.0.0.1/usr/bin/$first_name" normal; then
    fail "the packaged binary's normal run"
  fi
fi

if wait_tree other; then
  # make names each value and where it came from; the second run was not given the identifier.
  for entry in "first-make:broker     $other_host (BROKER from the command line)" \
    "first-make:identifier $other_id (CLIENT_ID from the command line)" \
    "first-make:user       $other_user (USERNAME from the command line)" \
    "again-make:broker     $other_host (BROKER from the command line)" \
    "again-make:identifier $other_id (CLIENT_ID not given: kept in build-package/CMakeCache.txt)"; do
    grep -qxF -- "${entry#*:}" "$checkout/${entry%%:*}.log" ||
      fail "make package (${entry%%:*}) did not print: ${entry#*:}"
  done
  made=$(compgen -G "$checkout/${other_name}_*_$arch.deb" | head -n 1 || true)
  if [[ -z $made ]]; then
    fail "make package wrote no ${other_name}_*.deb:"$'\n'"$(ls "$checkout")"
  else
    check_package "$made" "$other_host" "$other_id" "$other_name"
    [[ $(dpkg-deb -f "$made" Description) == *"It sends the user name $other_user, with the"* ]] ||
      fail "package for $other_host: the long description does not name the user $other_user"
    ! grep -rqaF -- "$password" "$made" "$work/root-$other_host" "$checkout/build-package" ||
      fail "package for $other_host: the password is in the package or its build"
    [[ ! -e $repo/$(basename "$made") ]] || fail "the two packages have one file name"
    cp "$made" "$repo/"
  fi
  # Both install into one system side by side, neither taking a file of the other.
  dpkg_root=$work/dpkg-root
  mkdir -p "$dpkg_root/var/lib/dpkg/info" "$dpkg_root/var/lib/dpkg/updates"
  : >"$dpkg_root/var/lib/dpkg/status"
  if ! dpkg --root="$dpkg_root" --force-not-root --force-script-chrootless --no-triggers \
    --log=/dev/null -i "$repo"/*.deb >"$work/dpkg.log" 2>&1; then
    fail "the two packages do not install side by side:"$'\n'"$(cat "$work/dpkg.log")"
  else
    for name in "$first_name" "$other_name"; do
      [[ $(dpkg --root="$dpkg_root" -s "$name" 2>/dev/null) == *"Status: install ok installed"* &&
        -x $dpkg_root/usr/bin/$name ]] || fail "after installing both, $name is not installed"
    done
  fi
fi

# Built again elsewhere, later and under another umask: the same package, byte for byte.
if wait_tree again && make_package "$work/again" "$work/pkg-again" && [[ -n $deb ]]; then
  if cmp "$deb" "$made"; then
    echo "built twice, from $src and from $checkout: $(basename "$deb") the same," \
      "sha256 $(sha256sum <"$deb" | cut -c 1-16)..."
  else
    fail "two builds of one commit from two checkouts give different packages"
  fi
fi
# Neither checkout's path is in a program built from it, stripped or not.
for binary in "$build/mqtt" "$work/again/mqtt" "$checkout/build-package/mqtt"; do
  [[ -f $binary ]] || continue
  for path in "$src" "$checkout"; do
    ! grep -qaF -- "$path" "$binary" || fail "$binary holds the checkout's path $path"
  done
done

if ((failures)); then
  echo "$failures check(s) failed"
  exit 1
fi
echo "install, manual page, README and packages for 127.0.0.1 and $other_host: all checks passed"
