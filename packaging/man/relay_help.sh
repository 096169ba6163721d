#!/bin/sh
# The relay's help text as help2man reads it: the top-level help with every
# command's usage line, then the options of each command, all taken from the
# built binary named in $TOLVANE_RELAY so the manual page never drifts from the
# program.
set -eu
relay=${TOLVANE_RELAY:?TOLVANE_RELAY must name the tolvane-relay binary}
if [ "${1:-}" = "--version" ]; then
  exec "$relay" --version
fi
top=$("$relay" --help)
commands=$(printf '%s\n' "$top" | sed -n '/^Commands:/,/^$/s/^  \([a-z-]*\) .*/\1/p' | grep -vx help)
usages=""
for cmd in $commands; do
  usages="$usages
   or: $("$relay" help "$cmd" | sed -n 's/^Usage: //p')"
done
printf '%s\n' "$top" | awk -v usages="$usages" '{ print } /^Usage:/ { printf "%s\n", substr(usages, 2) }'
for cmd in $commands; do
  # Commands with no option besides --help get no section of their own.
  options=$("$relay" help "$cmd" | sed -n '/^Options:/,$p' | sed '1d' | grep -v -- '--help' || true)
  [ -n "$options" ] || continue
  printf '\nOptions of %s:\n%s\n' "$cmd" "$options"
done
