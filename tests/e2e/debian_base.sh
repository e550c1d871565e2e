#!/usr/bin/env bash
# debian_base.sh DIR [--include=PACKAGE[,PACKAGE...]]: a Debian bookworm root file system
# (debootstrap's minbase variant, plus the packages named), made once in DIR and kept there for
# every later call; prints its absolute path. The container tiers import it as their base image,
# since no image can be pulled on the test machines.
#
# The packages come from the Debian archive that apt's own sources name (the first source for
# bookworm in /etc/apt/sources.list and /etc/apt/sources.list.d), or from DEBIAN_MIRROR when set.
# Each set of packages has a tree of its own, DIR/debian-base-minbase[+PACKAGE...] with the names
# sorted, so that a caller that needs more packages never changes another caller's tree. Calls
# that run at once wait for each other on a lock per tree: one makes it, the others find it
# made. A tree is made beside its final place and renamed there when debootstrap succeeded, so
# that a failed or killed run leaves nothing that a later call could take for a finished tree.
#
# Needs root (debootstrap) and the network to reach the archive; exits 1 with debootstrap's last
# lines on standard error when the tree cannot be made, 2 on a usage error.
set -euo pipefail
PATH=$PATH:/usr/sbin:/sbin

suite=bookworm
variant=minbase

usage() {
  echo "usage: $0 DIR [--include=PACKAGE[,PACKAGE...]]" >&2
  exit 2
}

(($# >= 1)) || usage
dir=$1
shift
packages=()
for arg in "$@"; do
  case $arg in
    --include=*)
      IFS=, read -r -a more <<<"${arg#--include=}"
      packages+=("${more[@]}") ;;
    *) usage ;;
  esac
done
for p in ${packages[@]+"${packages[@]}"}; do
  # Debian's rule for package names; anything else would reach debootstrap's command line and the
  # tree's name.
  [[ $p =~ ^[a-z0-9][a-z0-9+.-]+$ ]] || { echo "$0: not a package name: '$p'" >&2; exit 2; }
done
name=debian-base-$variant
include=()
if ((${#packages[@]} > 0)); then
  mapfile -t packages < <(printf '%s\n' "${packages[@]}" | sort -u)
  name+=$(printf '+%s' "${packages[@]}")
  include=("--include=$(IFS=,; echo "${packages[*]}")")
fi

if ((EUID != 0)); then
  echo "$0: debootstrap needs root" >&2
  exit 1
fi
mkdir -p "$dir"
dir=$(realpath -- "$dir")
tree=$dir/$name

# The first URI of a source that serves the suite itself (not -updates or -security), from
# one-line .list files and deb822 .sources files, the only ones apt reads.
apt_mirror() {
  local f
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [[ -f $f ]] || continue
    awk -v suite="$suite" '$1 == "deb" {
        i = 2
        if ($i ~ /^\[/) { while ($i !~ /\]$/) i++; i++ }
        if ($(i + 1) == suite) { print $i; exit }
      }' "$f"
  done
  for f in /etc/apt/sources.list.d/*.sources; do
    [[ -f $f ]] || continue
    # Paragraphs are separated by blank lines; a paragraph counts when it is of type deb, is not
    # disabled and names the suite.
    awk -v suite="$suite" '
      function done_paragraph() {
        if (deb && enabled && has_suite && uri != "") { print uri; exit }
        deb = 0; enabled = 1; has_suite = 0; uri = ""
      }
      BEGIN { enabled = 1 }
      /^[ \t]*$/ { done_paragraph(); next }
      /^#/ { next }
      tolower($1) == "types:" { for (i = 2; i <= NF; i++) if ($i == "deb") deb = 1 }
      tolower($1) == "enabled:" { enabled = (tolower($2) != "no") }
      tolower($1) == "uris:" { uri = $2 }
      tolower($1) == "suites:" { for (i = 2; i <= NF; i++) if ($i == suite) has_suite = 1 }
      END { done_paragraph() }' "$f"
  done
}

exec 8>"$tree.lock"
flock 8
if [[ ! -d $tree ]]; then
  mirror=${DEBIAN_MIRROR:-$(apt_mirror | head -n 1)}
  if [[ -z $mirror ]]; then
    echo "$0: no source for $suite in /etc/apt/sources.list(.d); set DEBIAN_MIRROR" >&2
    exit 1
  fi
  work=$tree.new
  rm -rf "$work"
  trap 'rm -rf "$work"' EXIT
  if ! debootstrap --variant="$variant" ${include[@]+"${include[@]}"} "$suite" "$work" "$mirror" \
    >"$tree.log" 2>&1; then
    echo "$0: debootstrap of $suite from $mirror failed (log: $tree.log):" >&2
    tail -n 20 "$tree.log" >&2
    exit 1
  fi
  mv "$work" "$tree"
  trap - EXIT
fi
echo "$tree"
