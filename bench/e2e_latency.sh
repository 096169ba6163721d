#!/usr/bin/env bash
# End-to-end figures of the relay against the simulator over loopback, into
# the paced test sink: latency from send to heard, its drift and its recovery
# after a send stall, under-runs, concealments, frames lost, CPU, wake-ups and
# memory, for the relay with --adaptive at several targets (or as it is) and a
# socat | aplay reference receiver at several device buffers, under several
# send scenarios; and idle CPU. Or two adaptive relays on one multicast bus,
# their sinks' clocks apart, and the offset between what they play. Runs
# inside a private network namespace so that multicast never leaves the
# machine. Then draws each run's latency over time (bench/plot_latency.py).
#   bench/e2e_latency.sh [--seconds 120] [--idle-seconds N] [--buffers 5,10,20,auto]
#                        [--reference 10/2.5,20/5,30/7.5] [--scenarios steady,jitter4,...]
#                        [--modes default,adaptive,reference] [--commands connect,...]
#                        [--out bench/results]
#                        [--cpu-side-by-side ROUNDS | --sync-seconds S [--sync-ppm N]]
#   (tolvane-e2e-latency --help lists every option; no options: the whole matrix of
#   bench/README.md, about two hours)
set -euo pipefail
cd "$(dirname "$0")/.."
./setup.sh
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DTOLVANE_BUILD_TESTS=OFF >/dev/null
cmake --build build-bench -j"$(nproc)" --target tolvane-e2e-latency tolvane-relay tolvane-sim \
  tolvane-test-sink >&2

out=bench/results
plots=1
args=("$@")
for ((i = 0; i < ${#args[@]}; i++)); do
  case ${args[i]} in
    --out) out=${args[i + 1]:-$out} ;;
    --out=*) out=${args[i]#--out=} ;;
    # CPU rounds only: no series to draw.
    --cpu-side-by-side | --cpu-side-by-side=*) plots=0 ;;
    -h | --help) exec build-bench/bench/tolvane-e2e-latency --help ;;
  esac
done

status=0
relay/tests/support/in_netns.sh build-bench/bench/tolvane-e2e-latency "$@" || status=$?
if ((plots)) && [[ -s $out/runs.txt ]]; then
  echo
  echo "latency plots:"
  # Debian's python3, which has python3-matplotlib, whatever python3 comes first in PATH.
  /usr/bin/python3 bench/plot_latency.py --combined "$out" || status=1
fi
exit "$status"
