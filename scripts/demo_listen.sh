#!/usr/bin/env bash
# What the demo's file-backed device heard, once a second: the last second of
# the recording (a 64-byte header, then 16-bit stereo frames) gives the
# frequency of the left channel's tone from its rising zero crossings and its
# RMS level; the relay's last --stats json line gives the audio it held queued.
#
#   scripts/demo_listen.sh RECORDING STATS_FILE
set -uo pipefail
recording=$1
stats=$2
while sleep 1; do
  [[ -s $recording ]] || continue
  read -r _ _ channels rate < <(head -c 64 "$recording")
  [[ ${channels:-0} -eq 2 && ${rate:-0} -gt 0 ]] || continue
  size=$(stat -c %s "$recording")
  frames=$(((size - 64) / 4))
  ((frames > rate)) && frames=$rate
  ((frames > 0)) || continue
  heard=$(tail -c $((frames * 4)) "$recording" | od -An -v -t d2 | tr -s ' ' '\n' |
    awk -v rate="$rate" '
      NF == 0 { next }
      { n++ }
      n % 2 == 1 {
        frames++
        sum += $1 * $1
        if (frames > 1 && prev < 0 && $1 >= 0) {
          if (crossings++ == 0) first = frames
          last = frames
        }
        prev = $1
      }
      END {
        if (frames == 0) exit
        rms = sqrt(sum / frames)
        if (rms < 1) { print "silence"; exit }
        # Whole periods between the first and the last rising crossing.
        hz = crossings > 1 ? (crossings - 1) * rate / (last - first) : 0
        printf "%.0f Hz, %.1f dBFS", hz, 20 * log(rms / 32768) / log(10)
      }')
  queued=$(tail -n 1 "$stats" 2>/dev/null | grep -o '"fill_ms":[0-9.]*' | cut -d: -f2)
  echo "demo: heard ${heard:-nothing}${queued:+, ${queued} ms queued in the relay}" >&2
done
