#!/bin/sh
# Runs a command in a private network namespace that has only its own loopback, so that test
# files using fixed ports (52230) can run side by side. Usage: isolated.sh COMMAND [ARGS...]
exec unshare -n -- /bin/sh -c 'ip link set lo up && exec "$0" "$@"' "$@"
