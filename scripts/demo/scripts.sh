#!/usr/bin/env bash
# Offline scripts, end to end: the test appliance assigns two scripts through its script web
# service; the agent's updater fetches them, the scheduler runs one by its NOW event and the other
# by a one-minute schedule through the real runybot, and each run leaves its log.
# The agent runs under a clock ten times as fast (libfaketime) so the demo takes seconds, not
# minutes; without libfaketime it runs in real time (about two minutes).
# Usage: scripts/demo/scripts.sh [BUILD_DIR]
set -euo pipefail
src=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$src/build}" && pwd)
appliance="$src/tests/appliance/appliance.py"
work=$(mktemp -d /tmp/veqdemo.XXXXXX)
app_pid= agent_pid=
cleanup() {
  [ -n "$agent_pid" ] && kill "$agent_pid" 2>/dev/null && wait "$agent_pid" 2>/dev/null || true
  [ -n "$app_pid" ] && kill "$app_pid" 2>/dev/null && wait "$app_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

echo "== scripts demo: appliance with its script service"
/usr/bin/python3 "$appliance" serve --scripts --link-mode plain --web-mode plain \
  --info-file "$work/ports.json" >/dev/null 2>&1 &
app_pid=$!
for _ in $(seq 100); do [ -s "$work/ports.json" ] && break; sleep 0.1; done
port() { /usr/bin/python3 -c "import json,sys; print(json.load(open(sys.argv[1]))[sys.argv[2]])" "$work/ports.json" "$1"; }
link=$(port link_port) web=$(port web_port) ctl=$(port control_port)

assign() {  # id version events schedule-minutes text
  local doc
  doc=$(/usr/bin/python3 - "$@" <<'PY'
import json, os, sys
sys.path.insert(0, os.environ["APPLIANCE_DIR"])
from script_service import ybot_document
sid, version, events, minutes, text = sys.argv[1:6]
schedule = {"minutes": minutes} if minutes != "-" else {"minutes": "0", "hours": "0", "daysOfMonth": "1", "months": "1"}
doc = ybot_document(version, schedule=schedule, events=[e for e in events.split(",") if e],
                    steps=[("run", {"timeout": "30"}, text)])
print(json.dumps({"kind": "scripts", "action": "set", "id": int(sid), "version": version,
                  "document": doc.decode()}))
PY
)
  /usr/bin/python3 -c 'import sys, urllib.request
urllib.request.urlopen(sys.argv[1], data=sys.argv[2].encode(), timeout=10).read()' \
    "http://127.0.0.1:$ctl/send" "$doc"
  echo "appliance: assigns script $1 version $2 ($3${3:+, }minutes \"$4\"): $5"
}
export APPLIANCE_DIR="$src/tests/appliance"
assign 101 1 NOW - 'echo "NOW event: hello from $(hostname), run as $(id -un)"'
assign 102 1 "" '*' 'echo "one-minute schedule: run $YBOT_ID in $PWD"; uname -sr'

root="$work/root"
bin="$root/Library/Application Support/Marn/YELK/bin"
data="$root/Library/Application Support/Marn/YELK/data"
mkdir -p "$bin" "$data/user"
ln -s "$build/bin/runybot" "$bin/runybot"
env_clock=()
fake=/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1
if [ -e "$fake" ]; then
  env_clock=(LD_PRELOAD="$fake" FAKETIME="@$(date -u '+%Y-%m-%d %H:%M:50') x10" TZ=UTC NO_FAKE_STAT=1)
  echo "== the agent's clock runs ten times as fast, from the 50th second of this minute"
fi
echo "== starting the agent (VEQ_ROOT=$root)"
env VEQ_ROOT="$root" "${env_clock[@]}" "$build/bin/VEQAgent" -h 127.0.0.1 -p "$link" \
  -vequrl "http://127.0.0.1:$link" -webport "$web" -weburl "http://127.0.0.1:$web" -d \
  >/dev/null 2>&1 &
agent_pid=$!

logs="$data/user/ybotlogs"
count_runs() { ls "$logs" 2>/dev/null | grep -c "^$1-" || true; }
deadline=$((SECONDS + 200))
while [ "$(count_runs 101)" -lt 1 ] || [ "$(count_runs 102)" -lt 2 ]; do
  if [ $SECONDS -gt $deadline ]; then echo "== demo: the runs did not all happen in time"; exit 1; fi
  sleep 0.5
done
kill "$agent_pid"; wait "$agent_pid" 2>/dev/null || true; agent_pid=

echo "== what the agent logged about the scripts"
grep -E "Script updater|not found locally, downloading|Execute by|Running : runybot|Removed NOW|Setting Next" \
  "$data/user/YAgent.log" | sed 's/^/  /'
echo "== the runs' own logs (user data directory, ybotlogs/)"
for f in "$logs"/*; do echo "-- $(basename "$f")"; sed 's/^/  /' "$f"; done
