#!/usr/bin/env bash
# The agent's main job on this machine: builds it, starts the bundled test appliance, runs the
# agent against it in a temporary VEQ_ROOT with the diagnostics plugin in its program directory
# (connect, payloads answered by plugin zero and the plugin, acknowledgements, message-dones, a
# heartbeat, a disconnect and reconnect), stops it and shows its log; then the scripts and the
# built-in commands demos. Installs only what that needs: the build without the tests and the
# desktop alert, and the appliance (scripts/test.sh installs the rest).
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
build=$src/build-demo
bash "$src/scripts/install-deps.sh" build demo
cmake -S "$src" -B "$build" -DAGENT_TESTS=OFF -DAGENT_USERALERT=OFF >/dev/null
set +e
cmake --build "$build" -j "$(nproc)" --target VEQAgent VEQTools runybot plugindiagnostics 2>&1 |
  grep -v -E '^\[ *[0-9]+%\]'
status=${PIPESTATUS[0]}
set -e
[ "$status" -eq 0 ] || exit "$status"
/usr/bin/python3 "$src/tests/appliance/appliance.py" demo --agent "$build/bin/VEQAgent" \
  --plugin "$build/bin/plugindiagnostics.so" "$@"
bash "$src/scripts/demo/scripts.sh" "$build"
bash "$src/scripts/demo/commands.sh" "$build"
