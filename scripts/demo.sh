#!/usr/bin/env bash
# Plays a 440 Hz test tone through the relay on the default output device: a
# local broadcaster simulator on 127.0.0.1:5005 and `tolvane-relay connect`
# against it. Ctrl-C stops both (the relay first, so it says bye).
#
#   scripts/demo.sh [BUILD_DIR [RELAY_OPTIONS...]]    BUILD_DIR defaults to build
#   e.g. scripts/demo.sh build --device usb --buffer-ms 20 -v
set -uo pipefail

build=${1:-build}
shift $(($# > 0 ? 1 : 0))
sim=$build/sim/tolvane-sim
relay=$build/relay/tolvane-relay
for bin in "$sim" "$relay"; do
  if [[ ! -x $bin ]]; then
    echo "demo: $bin not found; build first (./run.sh demo builds and runs this)" >&2
    exit 1
  fi
done
server=127.0.0.1:5005

# Each child gets its own process group, so a Ctrl-C on the terminal reaches
# only this script, which then stops the children in order.
set -m
"$sim" broadcast --listen "$server" --tone 440 &
sim_pid=$!
# The relay's first REGISTER should find the simulator listening: wait (at
# most 5 s) until the port is bound, or the simulator has given up.
for _ in $(seq 50); do
  kill -0 "$sim_pid" 2>/dev/null || break
  if command -v ss >/dev/null; then
    [[ -n $(ss -Hlun "sport = :${server##*:}" 2>/dev/null) ]] && break
  elif ((_ > 3)); then
    break
  fi
  sleep 0.1
done
"$relay" connect --server "$server" "$@" &
relay_pid=$!
set +m
echo "demo: simulator (pid $sim_pid) sends a 440 Hz tone on $server; relay (pid $relay_pid)" \
  "plays it on the output device; Ctrl-C stops both" >&2

interrupted=0
trap 'interrupted=1' INT TERM HUP
# A closed terminal or pipe must not end this script before its children.
trap '' PIPE

# Waits up to 5 s for a child to end after its Ctrl-C, then kills it.
stop() {
  local pid=$1
  kill -INT "$pid" 2>/dev/null
  for _ in $(seq 50); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$pid" 2>/dev/null; then
    echo "demo: pid $pid did not stop; killing it" >&2
    kill -KILL "$pid" 2>/dev/null
  fi
  wait "$pid" 2>/dev/null
}

# Returns when a signal arrives or when either child ends by itself.
wait -n "$sim_pid" "$relay_pid"
ended=$?
trap '' INT TERM HUP
if ((interrupted)); then
  echo "demo: stopping" >&2
else
  echo "demo: a process ended by itself (status $ended); stopping the other" >&2
fi
stop "$relay_pid"
relay_status=$?
stop "$sim_pid"
sim_status=$?
if ((interrupted)); then
  echo "demo: relay exited with $relay_status, simulator with $sim_status" >&2
  ((relay_status == 0 && sim_status == 0))
  exit $?
fi
exit 1
