#!/usr/bin/env bash
# The README's Prometheus recipe on a stock Debian 12, in a booted systemd
# container. Run by hand as root (CI does not run it):
#   packaging/tests/container_metrics.sh [CACHE_DIR]
# It builds the package (./run.sh package) and the simulator, makes a minimal
# Debian 12 root with debootstrap once (kept in CACHE_DIR, default
# /var/cache/tolvane-relay-tests) and works on a copy of it: apt installs
# prometheus-node-exporter and the relay's libraries (the only traffic off
# this machine), then the copy boots with systemd-nspawn on a private network
# (loopback alone). Inside, the package is installed with dpkg, a simulator
# sends a tone on 127.0.0.1, an instance is set up and started as the README
# says, and node_exporter must serve its statistics and still its own
# directory's; then with prometheus-node-exporter installed after the relay,
# and with a textfile directory set in its ARGS; an upgrade must restart the
# instance and a removal stop it. The instance plays into the tests' paced
# ALSA sink, the container's default device.
# Needs debootstrap, systemd-container and a C++ compiler on this machine.
set -euo pipefail
cd "$(dirname "$0")/../.."
cache=${1:-/var/cache/tolvane-relay-tests}
base=$cache/bookworm-minbase

fail() {
  echo "FAIL: $*" >&2
  exit 1
}
step() { echo "== $*"; }

[[ $(id -u) -eq 0 ]] || fail "run as root (debootstrap, systemd-nspawn)"
for tool in debootstrap systemd-nspawn nsenter c++ pkg-config; do
  command -v "$tool" >/dev/null || fail "$tool is missing"
done

step "building the package and the simulator"
deb=$(./run.sh package | tail -n1)
cmake --build build --target tolvane-sim >&2
[[ -f $deb && -x build/sim/tolvane-sim ]] || fail "build: no $deb or build/sim/tolvane-sim"

if [[ ! -d $base ]]; then
  step "debootstrap: a minimal Debian 12 with systemd into $base"
  mkdir -p "$cache"
  rm -rf "$base.tmp"
  debootstrap --variant=minbase --include=systemd,systemd-sysv,dbus bookworm "$base.tmp" >&2
  mv "$base.tmp" "$base"
fi

work=$(mktemp -d "$cache/run.XXXXXX")
root=$work/root
nspawn_pid=
init_pid=
# Powers the container off (at most 30 s; nspawn's own shutdown on SIGTERM
# for one whose manager was not up yet, then SIGKILL) and deletes the copy.
cleanup() {
  if [[ -n $nspawn_pid ]]; then
    if [[ -n $init_pid ]]; then
      nsenter -t "$init_pid" -a systemctl poweroff >/dev/null 2>&1 || kill -TERM "$nspawn_pid" || true
    fi
    for _ in $(seq 60); do
      kill -0 "$nspawn_pid" 2>/dev/null || break
      sleep 0.5
    done
    kill -KILL "$nspawn_pid" 2>/dev/null || true
    wait "$nspawn_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
cp -a "$base" "$root"

step "apt: prometheus-node-exporter, curl and the relay's libraries"
depends=$(dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed 's/^ *//; s/[ (:].*//' | xargs)
# Not booted, the host's network: apt's downloads alone.
systemd-nspawn -q --register=no --keep-unit -D "$root" /bin/sh -c "
  apt-get update -qq &&
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
    prometheus-node-exporter curl $depends >/dev/null" ||
  fail "apt in the container"

# The package, the simulator and the tests' paced sink as the default ALSA
# device (alsa-lib loads it by path).
cp "$deb" "$root/root/tolvane-relay.deb"
install -m 0755 build/sim/tolvane-sim "$root/usr/local/bin/tolvane-sim"
mkdir -p "$root/usr/local/lib/alsa"
# shellcheck disable=SC2046 # pkg-config prints several flags
c++ -std=c++20 -O2 -shared -fPIC -DPIC -o "$root/usr/local/lib/alsa/libasound_module_pcm_tolvanesink.so" \
  relay/tests/support/alsa_sink/tolvane_sink.cpp $(pkg-config --cflags --libs alsa)
cat >"$root/etc/asound.conf" <<'CONF'
pcm_type.tolvanesink { lib "/usr/local/lib/alsa/libasound_module_pcm_tolvanesink.so" }
pcm.!default {
    type tolvanesink
    file "/tmp/heard.rec"
    formats [ "S16_LE" ]
    channels_min 2
    channels_max 2
    rate_min 8000
    rate_max 192000
    min_buffer_frames 0
}
CONF

step "booting the container on a private network"
systemd-nspawn -q -b --register=no --keep-unit --private-network --console=read-only \
  -D "$root" >"$work/console.log" 2>&1 &
nspawn_pid=$!
for _ in $(seq 100); do
  init_pid=$(pgrep -P "$nspawn_pid" || true)
  [[ -n $init_pid ]] && break
  sleep 0.1
done
[[ -n $init_pid ]] || fail "the container did not start: $(cat "$work/console.log")"
inside() { nsenter -t "$init_pid" -a "$@"; }
# At most 2 min for the boot to finish (systemd answers only once its
# manager socket is up).
state=
for _ in $(seq 240); do
  state=$(inside systemctl is-system-running 2>/dev/null || true)
  [[ $state == running || $state == degraded ]] && break
  sleep 0.5
done
[[ $state == running ]] || fail "boot: $state; $(inside systemctl --failed --no-legend)"
echo "links in the container: $(inside ls /sys/class/net | xargs)"
[[ $(inside ls /sys/class/net | xargs) == lo ]] || fail "the container has more than loopback"

step "installing $(basename "$deb") in the booted container"
inside dpkg -i /root/tolvane-relay.deb

inside systemd-run -q --unit tolvane-sim /usr/local/bin/tolvane-sim broadcast --listen 127.0.0.1:5005 --tone 440

# The README's steps: the example settings with the server, the device and
# --metrics-file into node_exporter's textfile directory.
metrics=/run/tolvane-relay/studio/metrics.prom
inside cp /usr/share/tolvane-relay/tolvane-relay.default /etc/default/tolvane-relay-studio
inside sed -i "s|^TOLVANE_RELAY_ARGS=.*|TOLVANE_RELAY_ARGS=\"--server 127.0.0.1:5005 --buffer-ms 40 --wait-for-device --metrics-file $metrics\"|" \
  /etc/default/tolvane-relay-studio
inside grep '^TOLVANE_RELAY_' /etc/default/tolvane-relay-studio

# Waits (at most 30 s) until node_exporter serves the instance's figures with
# audio played, and prints what it serves.
expect_metrics() {
  local out=
  for _ in $(seq 60); do
    out=$(inside curl -s localhost:9100/metrics | grep '^tolvane_relay_' || true)
    if grep -q '^tolvane_relay_packets_total [1-9]' <<<"$out" &&
      grep -q '^tolvane_relay_sample_rate_hertz 48000$' <<<"$out"; then
      break
    fi
    sleep 0.5
  done
  echo "$ curl -s localhost:9100/metrics | grep '^tolvane_relay_'"
  echo "${out:-(nothing)}"
  inside systemctl status --no-pager --lines 0 tolvane-relay@studio || true
  inside journalctl -q --no-pager -u tolvane-relay@studio -p warning
  grep -q '^tolvane_relay_packets_total [1-9]' <<<"$out" ||
    fail "node_exporter serves no played packets of the instance"
  ! inside journalctl -q --no-pager -u tolvane-relay@studio | grep 'metrics file' ||
    fail "the instance could not write its statistics"
}
main_pid() { inside systemctl show -P MainPID tolvane-relay@studio; }

# Debian's own textfile directory, written by root as its collectors do,
# stays read.
inside sh -c 'echo "debian_textfile_check 1" >/var/lib/prometheus/node-exporter/check.prom'
expect_debian_textfile() {
  inside curl -s localhost:9100/metrics | grep '^debian_textfile_check 1$' ||
    fail "node_exporter no longer reads /var/lib/prometheus/node-exporter"
}

step "node_exporter installed first: systemctl enable --now tolvane-relay@studio"
inside systemctl enable --now tolvane-relay@studio || inside journalctl -q --no-pager -u tolvane-relay@studio
inside ls -lA /run/tolvane-relay
ne_pid=$(inside systemctl show -P MainPID prometheus-node-exporter)
echo "node_exporter runs: $(inside cat "/proc/$ne_pid/cmdline" | tr '\0' ' ')"
expect_metrics
expect_debian_textfile
inside systemd-analyze security --no-pager tolvane-relay@studio | tail -n1

step "a stopped instance leaves no figures behind"
inside systemctl stop tolvane-relay@studio
[[ ! -e $root$metrics ]] || fail "$metrics outlived the instance"
inside curl -s localhost:9100/metrics | grep -c '^tolvane_relay_' && fail "stale figures served"

step "prometheus-node-exporter installed after the relay"
inside dpkg --purge prometheus-node-exporter >/dev/null
inside sh -c 'dpkg -i /var/cache/apt/archives/prometheus-node-exporter_*.deb' >/dev/null
inside sh -c 'echo "debian_textfile_check 1" >/var/lib/prometheus/node-exporter/check.prom'
inside systemctl start tolvane-relay@studio
expect_metrics
expect_debian_textfile

step "a textfile directory of the administrator's own is kept"
inside sh -c 'mkdir -p /srv/textfile && echo "own_textfile_check 1" >/srv/textfile/own.prom'
inside sed -i 's|^ARGS=.*|ARGS="--collector.textfile.directory=/srv/textfile"|' /etc/default/prometheus-node-exporter
inside systemctl restart prometheus-node-exporter
for _ in $(seq 20); do
  inside curl -s localhost:9100/metrics | grep '^own_textfile_check 1$' && break
  sleep 0.5
done
inside curl -s localhost:9100/metrics | grep -q '^own_textfile_check 1$' ||
  fail "node_exporter with its own textfile directory: $(inside systemctl status --no-pager prometheus-node-exporter)"

step "upgrading the package restarts the running instance"
before=$(main_pid)
inside dpkg -i /root/tolvane-relay.deb >/dev/null
after=$(main_pid)
echo "main PID before: $before, after: $after"
[[ $after != "$before" && $after != 0 ]] || fail "the instance was not restarted"

step "removing the package stops the instance"
inside dpkg -r tolvane-relay >/dev/null
state=$(inside systemctl is-active tolvane-relay@studio || true)
[[ $state == inactive ]] || fail "after removal the instance is $state"
echo "tolvane-relay@studio: $state"
echo "PASS: node_exporter in a booted Debian 12 serves the relay's statistics"
