#!/usr/bin/env bash
# Builds every fuzz/*_fuzz.cpp (libFuzzer, with address and undefined-behaviour sanitizers)
# against the client library, then runs each for a set time on a copy of its seed corpus,
# fuzz/corpus/<name without _fuzz>/, so the repository's seeds are never rewritten.
# Exits non-zero when a target does not build or a run finds anything; the input that broke
# it is left in $FUZZ_OUT/artifacts/<name>/.
#
#   FUZZ_OUT          build and work directory (default /tmp/mqtt-fuzz)
#   FUZZ_SECONDS      run time of each target (default 60)
#   FUZZ_SEED         libFuzzer's seed (default: a new one each run)
#   FUZZ_LIB_SOURCES  library sources to link, separated by blanks
#                     (default: every client/*.cpp that is not a *_test.cpp)
set -euo pipefail
shopt -s nullglob

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
out=${FUZZ_OUT:-/tmp/mqtt-fuzz}
seconds=${FUZZ_SECONDS:-60}

find_clang() {
  command -v clang++ || command -v clang++-14 || true
}

cxx=$(find_clang)
if [[ -z "$cxx" ]]; then
  if [[ $(id -u) -eq 0 ]]; then
    apt-get install -y clang-14 >&2 || { apt-get update >&2 && apt-get install -y clang-14 >&2; }
    cxx=$(find_clang)
  fi
  if [[ -z "$cxx" ]]; then
    echo "fuzz: clang++ not found; install clang-14 (apt-get install clang-14)" >&2
    exit 1
  fi
fi

flags=(-std=c++20 -g -O1 "-fsanitize=fuzzer,address,undefined" -fno-sanitize-recover=all
  -I"$root/client")

mkdir -p "$out/obj"

# The fuzzer runtime comes in a package of its own on Debian; without it the link fails.
probe() {
  printf '%s\n' '#include <cstddef>' '#include <cstdint>' \
    'extern "C" int LLVMFuzzerTestOneInput(const uint8_t*, size_t) { return 0; }' \
    >"$out/probe.cpp"
  "$cxx" "${flags[@]}" "$out/probe.cpp" -o "$out/probe" 2>/dev/null
}
if ! probe; then
  if [[ $(id -u) -eq 0 ]]; then
    apt-get install -y libclang-rt-14-dev >&2 ||
      { apt-get update >&2 && apt-get install -y libclang-rt-14-dev >&2; }
  fi
  if ! probe; then
    echo "fuzz: $cxx cannot link -fsanitize=fuzzer; install libclang-rt-14-dev" >&2
    exit 1
  fi
fi

if [[ -n "${FUZZ_LIB_SOURCES:-}" ]]; then
  read -r -a sources <<<"$FUZZ_LIB_SOURCES"
else
  sources=()
  for src in "$root"/client/*.cpp; do
    [[ "$src" == *_test.cpp ]] || sources+=("$src")
  done
fi

# An archive, so each target takes only the objects it needs. A source that does not compile
# fails the run, but the targets that do not need it still get their time. This is also the
# test run's clang build of the library: its lock marks (client/mutex.h) are checked here, and
# a broken one fails the run.
failed=()
rm -f "$out"/obj/*.o "$out/libmqtt-fuzz.a"
for src in "${sources[@]}"; do
  [[ "$src" == /* ]] || src="$root/$src"
  if ! "$cxx" "${flags[@]}" -Wthread-safety -Werror=thread-safety -c "$src" \
    -o "$out/obj/$(basename "${src%.cpp}").o"; then
    failed+=("$(basename "$src") (does not compile)")
  fi
done
objects=("$out"/obj/*.o)
if [[ ${#objects[@]} -gt 0 ]]; then
  ar rcs "$out/libmqtt-fuzz.a" "${objects[@]}"
fi

targets=("$root"/fuzz/*_fuzz.cpp)
if [[ ${#targets[@]} -eq 0 ]]; then
  echo "fuzz: no fuzz/*_fuzz.cpp targets" >&2
  exit 1
fi

for target in "${targets[@]}"; do
  name=$(basename "${target%_fuzz.cpp}")
  bin="$out/${name}_fuzz"
  libs=()
  [[ -f "$out/libmqtt-fuzz.a" ]] && libs=("$out/libmqtt-fuzz.a")
  if ! "$cxx" "${flags[@]}" "$target" "${libs[@]}" -pthread -o "$bin"; then
    failed+=("$name (does not build)")
    continue
  fi

  work="$out/corpus/$name"
  artifacts="$out/artifacts/$name"
  rm -rf "$work"  # a fresh copy of the seeds; findings of earlier runs are kept
  mkdir -p "$work" "$artifacts"
  if [[ -d "$root/fuzz/corpus/$name" ]]; then
    cp -R "$root/fuzz/corpus/$name/." "$work/"
  fi

  echo "fuzz: $name for ${seconds}s"
  # A single allocation beyond 64 MiB can only come from a length a peer announced: inputs
  # are a few KiB. A slow input is a hang, and a hang is a finding.
  # FUZZ_SEED fixes the mutations, so that a finding can be replayed run for run.
  seed_flag=()
  [[ -n ${FUZZ_SEED:-} ]] && seed_flag=(-seed="$FUZZ_SEED")
  if "$bin" -max_total_time="$seconds" -error_exitcode=1 -timeout=10 -malloc_limit_mb=64 \
    "${seed_flag[@]}" -artifact_prefix="$artifacts/" "$work" >"$out/$name.log" 2>&1; then
    tail -n 1 "$out/$name.log"
  else
    echo "fuzz: $name FAILED; log $out/$name.log, inputs in $artifacts/" >&2
    tail -n 40 "$out/$name.log" >&2
    failed+=("$name")
  fi
done

if [[ ${#failed[@]} -gt 0 ]]; then
  printf 'fuzz: failed: %s\n' "${failed[@]}" >&2
  exit 1
fi
echo "fuzz: all targets clean"
