#!/usr/bin/env bash
# Configures and builds one tree. Usage: build.sh <build-dir> [sanitizers]
set -euo pipefail
dir=$1
san=${2:-}
src=$(cd "$(dirname "$0")/.." && pwd)
cmake -S "$src" -B "$dir" -DAGENT_SANITIZE="$san" >/dev/null
cmake --build "$dir" -j "$(nproc)" 2>&1 | grep -v -E '^\[ *[0-9]+%\]' || true
test "${PIPESTATUS[0]}" -eq 0
