#!/bin/sh
# Runs a command inside a private network namespace with only loopback up and
# multicast routed to it, so group joins and multicast sends never leave the
# machine.
exec unshare -n sh -c 'ip link set lo up && ip route add 224.0.0.0/4 dev lo && exec "$@"' in_netns "$@"
