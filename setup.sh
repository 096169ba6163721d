#!/usr/bin/env bash
# Installs the Debian packages needed to build, test, benchmark and package the relay.
# Quick when everything is already there: apt runs only for missing packages.
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config
  libasound2-dev alsa-utils libsystemd-dev
  libcli11-dev libfmt-dev nlohmann-json3-dev libutf8proc-dev libre2-dev
  libzita-resampler-dev
  googletest libgtest-dev libbenchmark-dev libboost-dev
  libspeexdsp-dev libsamplerate0-dev libsoxr-dev  # only for bench/resampler_bench.cpp
  iproute2 util-linux procps
  socat python3-matplotlib  # bench/e2e_latency.sh: the reference receiver, the plots
  help2man dpkg-dev systemd file bash-completion man-db lintian
  clang-16 libclang-rt-16-dev
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}" >&2
  sudo_cmd=()
  if [[ $(id -u) -ne 0 ]]; then sudo_cmd=(sudo); fi
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
