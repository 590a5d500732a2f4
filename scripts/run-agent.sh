#!/usr/bin/env bash
# The agent's main job on this machine: builds it, starts the bundled test appliance, runs the
# agent against it in a temporary VEQ_ROOT (connect, payloads, acknowledgements, message-dones,
# a heartbeat, a disconnect and reconnect), stops it and shows its log.
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
bash "$src/scripts/install-deps.sh"
bash "$src/scripts/build.sh" "$src/build" ""
/usr/bin/python3 "$src/tests/appliance/appliance.py" demo --agent "$src/build/bin/VEQAgent" "$@"
bash "$src/scripts/demo/scripts.sh" "$src/build"
bash "$src/scripts/demo/commands.sh" "$src/build"
