#!/usr/bin/env bash
# End-to-end figures of the relay against the simulator over loopback, into
# the paced test sink: latency from send to heard, under-runs, frames lost,
# CPU and memory, for several --buffer-ms values with and without send
# jitter, and idle CPU. Runs inside a private network namespace so that the
# connect-multicast runs never send multicast off the machine.
#   bench/e2e_latency.sh [--seconds N] [--idle-seconds N] [--buffers 5,10,20] [--jitters 0,4]
set -euo pipefail
cd "$(dirname "$0")/.."
./setup.sh
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DTOLVANE_BUILD_TESTS=OFF >/dev/null
cmake --build build-bench -j"$(nproc)" --target tolvane-e2e-latency tolvane-relay tolvane-sim \
  tolvane-test-sink >&2
exec relay/tests/support/in_netns.sh build-bench/bench/tolvane-e2e-latency "$@"
