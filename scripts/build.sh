#!/usr/bin/env bash
# Configures and builds one tree. Usage: build.sh <build-dir> [sanitizers] [targets...]
# With no targets, everything is built.
set -euo pipefail
dir=$1
san=${2:-}
shift $(( $# < 2 ? $# : 2 ))
src=$(cd "$(dirname "$0")/.." && pwd)
cmake -S "$src" -B "$dir" -DAGENT_SANITIZE="$san" >/dev/null
targets=()
[ $# -gt 0 ] && targets=(--target "$@")
# The progress lines are dropped; the build's own status is the script's status.
set +e
cmake --build "$dir" -j "$(nproc)" "${targets[@]}" 2>&1 | grep -v -E '^\[ *[0-9]+%\]'
status=${PIPESTATUS[0]}
set -e
exit "$status"
