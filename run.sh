#!/usr/bin/env bash
# One entry point for people and CI:
#   ./run.sh relay ARGS...   set up, build and run tolvane-relay with ARGS
#   ./run.sh demo            set up, build and play a test tone from a local simulator
#   ./run.sh sim ARGS...     set up, build and run tolvane-sim with ARGS
#   ./run.sh test            set up, build and run every test (plain, ASan+UBSan, TSan)
#   ./run.sh bench           set up, build and run the benchmarks (micro, then end to end)
#   ./run.sh package         set up, build the relay's Debian package and print its path
#   ./run.sh fuzz [SECONDS]  set up, build and run each fuzz target for SECONDS (default 600)
set -euo pipefail
cd "$(dirname "$0")"
root=$(pwd)
jobs=$(nproc)

build() {  # build DIR [cmake args...]
  local dir=$1
  shift
  cmake -S "$root" -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" -j"$jobs"
}

build_programs() {  # the two programs alone, optimised, without tests or benchmarks
  cmake -S "$root" -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DTOLVANE_BUILD_TESTS=OFF \
    -DTOLVANE_BUILD_BENCH=OFF >/dev/null
  cmake --build build -j"$jobs" --target tolvane-relay tolvane-sim >&2
}

cmd=${1:-}
[[ $# -gt 0 ]] && shift
case "$cmd" in
  relay)
    ./setup.sh
    build_programs
    exec build/relay/tolvane-relay "$@"
    ;;
  sim)
    ./setup.sh
    build_programs
    exec build/sim/tolvane-sim "$@"
    ;;
  demo)
    ./setup.sh
    build_programs
    exec scripts/demo.sh build "$@"
    ;;
  test)
    ./setup.sh
    status=0
    echo "== tests: RelWithDebInfo build" >&2
    # Benchmarks are built here too, so that they keep compiling.
    build build-test -DCMAKE_BUILD_TYPE=RelWithDebInfo
    ctest --test-dir build-test --output-on-failure -j"$jobs" || status=1
    echo "== tests: AddressSanitizer + UndefinedBehaviorSanitizer" >&2
    build build-asan -DCMAKE_BUILD_TYPE=Debug -DTOLVANE_SANITIZE="address;undefined" -DTOLVANE_BUILD_BENCH=OFF
    ASAN_OPTIONS=allocator_may_return_null=1:detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
      ctest --test-dir build-asan --output-on-failure -j"$jobs" || status=1
    echo "== tests: ThreadSanitizer (threaded tests)" >&2
    cmake -S "$root" -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTOLVANE_SANITIZE=thread \
      -DTOLVANE_BUILD_BENCH=OFF >/dev/null
    # Only the threaded test binaries run here; build just those.
    mapfile -t threaded < <(cmake --build build-tsan --target help | sed -n 's/^\(tolvane-[a-z-]*-threaded-tests\):.*/\1/p')
    cmake --build build-tsan -j"$jobs" --target "${threaded[@]}"
    TSAN_OPTIONS=halt_on_error=1 ctest --test-dir build-tsan --output-on-failure -L threaded -j"$jobs" || status=1
    echo "== fuzz: each target for 20 s" >&2
    fuzz/fuzz.sh 20 || status=1
    exit $status
    ;;
  fuzz)
    ./setup.sh
    exec fuzz/fuzz.sh "${1:-600}"
    ;;
  bench)
    ./setup.sh
    build build-bench -DCMAKE_BUILD_TYPE=Release -DTOLVANE_BUILD_TESTS=OFF
    for b in build-bench/bench/tolvane-*-bench; do
      echo "== $b"
      "$b" --benchmark_min_time=0.2
    done
    echo "== end to end"
    exec bench/e2e_latency.sh
    ;;
  package)
    ./setup.sh
    cmake -S "$root" -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DTOLVANE_BUILD_TESTS=OFF \
      -DTOLVANE_BUILD_BENCH=OFF >/dev/null
    # The package holds the relay and its manual page, nothing else to build.
    cmake --build build -j"$jobs" --target tolvane-relay tolvane-relay-man tolvane-relay-changelog >&2
    (cd build && cpack -G DEB >&2)
    ls build/package/*.deb
    ;;
  *)
    sed -n '2,/^[^#]/s/^# \{0,1\}//p' "$0" >&2
    exit 2
    ;;
esac
