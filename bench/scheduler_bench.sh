#!/usr/bin/env bash
# One scheduler pass over 1000 cached scripts, all due, with a runner that exits at once, beside
# 1000 launches of the same runner from a shell loop in the same run. Every launch of the agent
# goes through "/bin/sh -c" (the launcher's rule), so the loop does the same; a loop of direct
# launches is shown too. The pass's own share (pass minus launches: list, documents, schedules,
# the execution state file, the launcher) should stay under 0.5 s.
# Builds nothing: give it a build directory that has fixtures/ybot_tools/ybotpass.
# Usage: bench/scheduler_bench.sh BUILD_DIR [SCRIPTS]
set -euo pipefail
build=$(cd "$1" && pwd)
count=${2:-1000}
pass=$build/fixtures/ybot_tools/ybotpass
[ -x "$pass" ] || { echo "no $pass: build the ybotpass target first" >&2; exit 2; }

work=$(mktemp -d /tmp/veqbench.XXXXXX)
trap 'rm -rf "$work"' EXIT
export VEQ_ROOT=$work
base="$work/Library/Application Support/Marn/YELK"
mkdir -p "$base/bin" "$base/data/ybots_cache" "$base/data/user"
printf '#!/bin/sh\nexit 0\n' >"$base/bin/runybot"
chmod 755 "$base/bin/runybot"

# The cache: the list, one document per script (schedule "*" everywhere) and a state file whose
# stored times have all passed, so that every script runs in the pass.
/usr/bin/python3 - "$base/data" "$count" <<'PY'
import struct, sys
data, n = sys.argv[1], int(sys.argv[2])
items = "".join("<YBotDesc><id>%d</id><version>1</version></YBotDesc>" % i for i in range(10, 10 + n))
open(data + "/ybots_cache/ybots.xml", "w").write(
    '<?xml version="1.0" encoding="utf-8"?>\n<ArrayOfYBotDesc>%s</ArrayOfYBotDesc>\n' % items)
doc = ('<ybots><ybot><config version="1"><execute><schedule minutes="*" hours="*" '
       'daysOfMonth="*" months="*" daysOfWeek="*"/></execute></config></ybot></ybots>\n')
for i in range(10, 10 + n):
    open(data + "/ybots_cache/%d-1.xml" % i, "w").write(doc)
with open(data + "/YLocalExecutionState.dat", "wb") as f:
    for i in range(10, 10 + n):
        f.write(struct.pack("<i64siqq", i, b"1", 0, 0, 1))
PY

cd "$base/bin"
direct_start=$(date +%s.%N)
for ((i = 10; i < 10 + count; i++)); do ./runybot "$i" 1 -noLogUpload; done
direct_end=$(date +%s.%N)
loop_start=$(date +%s.%N)
for ((i = 10; i < 10 + count; i++)); do /bin/sh -c "'./runybot' $i 1 -noLogUpload"; done
loop_end=$(date +%s.%N)
out=$("$pass" | tail -n 1)
ran=$(grep -c "Execute by schedule" "$base/data/user/YAgent.log" || true)

pass_s=${out#pass_seconds=}
loop_s=$(echo "$loop_end - $loop_start" | bc -l)
share=$(echo "$pass_s - $loop_s" | bc -l)
printf 'scripts run in the pass:   %d of %d\n' "$ran" "$count"
printf 'scheduler pass:            %.3f s\n' "$pass_s"
printf 'shell loop of launches:    %.3f s (sh -c, as the launcher does)\n' "$loop_s"
printf 'shell loop, direct:        %.3f s\n' "$(echo "$direct_end - $direct_start" | bc -l)"
printf 'agent share (pass - loop): %.3f s (%.2f ms per script)\n' "$share" "$(echo "$share * 1000 / $count" | bc -l)"
[ "$ran" -eq "$count" ] || { echo "FAIL: not every script ran"; exit 1; }
if (( $(echo "$share < 0.5" | bc -l) )); then echo "PASS: share under 0.5 s"; else echo "FAIL: share not under 0.5 s"; exit 1; fi
