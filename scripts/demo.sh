#!/usr/bin/env bash
# Plays a 440 Hz test tone through the relay on the default output device: a
# local broadcaster simulator on 127.0.0.1:5005 and `tolvane-relay connect`
# against it. Ctrl-C stops both (the relay first, so it says bye).
#
# Without a playback device (no sound card, or TOLVANE_DEMO_OUTPUT=file) the
# relay plays into a file-backed test device instead, built here from the test
# sources, and the demo prints once a second what that device heard: the
# tone's frequency, its level and the audio queued in the relay.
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
here=$(cd "$(dirname "$0")" && pwd)

# A playback device is there when the relay lists one (or one is named).
file_output=0
if [[ ${TOLVANE_DEMO_OUTPUT:-} == file ]]; then
  file_output=1
elif [[ " $* " != *" --device "* ]] && ! "$relay" list-devices 2>/dev/null | grep -q '^  \['; then
  file_output=1
fi
relay_env=()
relay_extra=()
output_name="the output device"
if ((file_output)); then
  work=$(mktemp -d "${TMPDIR:-/tmp}/tolvane-demo.XXXXXX")
  trap 'rm -rf "$work"' EXIT
  plugin=$work/libasound_module_pcm_tolvanesink.so
  # The paced recording device of the tests: alsa-lib loads it by path.
  if ! c++ -std=c++20 -O2 -shared -fPIC -DPIC -o "$plugin" \
    "$here/../relay/tests/support/alsa_sink/tolvane_sink.cpp" $(pkg-config --cflags --libs alsa); then
    echo "demo: cannot build the file-backed test device" >&2
    exit 1
  fi
  recording=$work/heard.rec
  cat >"$work/asoundrc" <<CONF
pcm_type.tolvanesink { lib "$plugin" }
pcm.!default {
    type tolvanesink
    file "$recording"
    formats [ "S16_LE" ]
    channels_min 2
    channels_max 2
    rate_min 8000
    rate_max 192000
    min_buffer_frames 0
    hint { show on description "Demo file-backed output" }
}
CONF
  relay_env=(env "ALSA_CONFIG_PATH=$work/asoundrc" "HOME=$work")
  relay_extra=(--stats json)
  output_name="the file-backed device"
  echo "demo: no playback device; playing into $recording" >&2
fi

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
if ((file_output)); then
  "${relay_env[@]}" "$relay" connect --server "$server" "$@" "${relay_extra[@]}" >"$work/stats" &
else
  "$relay" connect --server "$server" "$@" &
fi
relay_pid=$!
if ((file_output)); then
  "$here/demo_listen.sh" "$recording" "$work/stats" &
  listen_pid=$!
fi
set +m
echo "demo: simulator (pid $sim_pid) sends a 440 Hz tone on $server; relay (pid $relay_pid)" \
  "plays it on ${output_name}; Ctrl-C stops both" >&2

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
if ((file_output)); then
  kill "$listen_pid" 2>/dev/null
  wait "$listen_pid" 2>/dev/null
fi
stop "$sim_pid"
sim_status=$?
if ((interrupted)); then
  echo "demo: relay exited with $relay_status, simulator with $sim_status" >&2
  ((relay_status == 0 && sim_status == 0))
  exit $?
fi
exit 1
