#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, a CMake project of its own in
# build-fuzz/) and runs each for SECONDS, one after another, on one core.
#   fuzz/fuzz.sh [SECONDS] [TARGET...]     default: 600 s, every target
# Each run starts from the checked-in seeds (fuzz/corpus/TARGET) and keeps
# what it finds in build-fuzz/corpus/TARGET for the next run; a crash, leak,
# time-out or broken invariant leaves its input in build-fuzz/artifacts/ and
# makes the script fail after the remaining targets have run.
# FUZZ_ARGS adds libFuzzer options (e.g. FUZZ_ARGS=-runs=100000000).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
seconds=${1:-600}
[[ $# -gt 0 ]] && shift

cmake -S "$root/fuzz" -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER=clang++-16 >/dev/null
cmake --build build-fuzz -j"$(nproc)" >&2

targets=("$@")
if ((${#targets[@]} == 0)); then
  for seeds in fuzz/corpus/*/; do
    targets+=("$(basename "$seeds")")
  done
fi

mkdir -p build-fuzz/artifacts
status=0
for t in "${targets[@]}"; do
  echo "== fuzz $t: ${seconds} s" >&2
  mkdir -p "build-fuzz/corpus/$t"
  dict=()
  [[ -f "fuzz/dict/$t.dict" ]] && dict=("-dict=fuzz/dict/$t.dict")
  # shellcheck disable=SC2086 # FUZZ_ARGS is a list of options
  if ! "build-fuzz/${t}_fuzz" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="build-fuzz/artifacts/$t-" "${dict[@]}" ${FUZZ_ARGS:-} \
    "build-fuzz/corpus/$t" "fuzz/corpus/$t" 2>"build-fuzz/$t.log"; then
    echo "fuzz $t FAILED; see build-fuzz/$t.log and build-fuzz/artifacts/" >&2
    tail -n 40 "build-fuzz/$t.log" >&2
    status=1
  fi
  grep -E '^(#[0-9]+.*DONE|stat::number_of_executed_units|Done [0-9]+ runs)' "build-fuzz/$t.log" >&2 || true
done
exit $status
