#!/usr/bin/env bash
# The scheduler's cost as the catalogue grows: at 1 000, 10 000 and 100 000 cached scripts with
# nothing due, the first pass (every next time computed and stored) and a pass with nothing to
# do, per script, beside a plain loop that reads the same documents and the same list. The
# ratio of each figure to its value at the smallest size shows the growth (linear: about 1).
# Builds nothing: give it a build directory that has bench/passbench.
# Usage: bench/scale_bench.sh BUILD_DIR [SIZES...]
set -euo pipefail
build=$(cd "$1" && pwd)
shift
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(1000 10000 100000)
tool=$build/bench/passbench
[ -x "$tool" ] || { echo "no $tool: build the passbench target first" >&2; exit 2; }

work=$(mktemp -d /tmp/veqscale.XXXXXX)
trap 'rm -rf "$work"' EXIT
calc() { awk "BEGIN { print $1 }"; }
printf '%-9s %-22s %-22s %-22s %s\n' scripts "first pass, us/script" "idle pass, us/script" \
  "plain loop, us/script" "growth first/idle/loop"
base_first="" base_idle="" base_loop=""
for n in "${sizes[@]}"; do
  root=$work/$n
  export VEQ_ROOT=$root
  data="$root/Library/Application Support/Marn/YELK/data"
  mkdir -p "$data/ybots_cache" "$data/user" "$root/Library/Application Support/Marn/YELK/bin"
  printf '#!/bin/sh\nexit 0\n' >"$root/Library/Application Support/Marn/YELK/bin/runybot"
  chmod 755 "$root/Library/Application Support/Marn/YELK/bin/runybot"
  # Every script yearly (1 January, 00:00): nothing is due in the passes.
  /usr/bin/python3 - "$data" "$n" <<'PY'
import sys
data, n = sys.argv[1], int(sys.argv[2])
items = "".join("<YBotDesc><id>%d</id><version>1</version></YBotDesc>" % i for i in range(10, 10 + n))
open(data + "/ybots_cache/ybots.xml", "w").write(
    '<?xml version="1.0" encoding="utf-8"?>\n<ArrayOfYBotDesc>%s</ArrayOfYBotDesc>\n' % items)
doc = ('<ybots><ybot><config version="1"><execute><schedule minutes="0" hours="0" '
       'daysOfMonth="1" months="1" daysOfWeek="*"/></execute></config></ybot></ybots>\n')
for i in range(10, 10 + n):
    open(data + "/ybots_cache/%d-1.xml" % i, "w").write(doc)
PY
  sync
  out=$("$tool" 3)
  first=$(sed -n 's/^first=//p' <<<"$out")
  idle=$(sed -n 's/^idle=//p' <<<"$out")
  records=$(($(stat -c %s "$data/YLocalExecutionState.dat") / 88))
  [ "$records" -eq "$n" ] || { echo "FAIL: $records next times stored of $n" >&2; exit 1; }
  # The plain loop: every document and the list read once, as a shell tool does it.
  start=$(date +%s.%N)
  find "$data/ybots_cache" -name '*.xml' -exec cat {} + >/dev/null
  loop=$(calc "$(date +%s.%N) - $start")
  f=$(calc "$first * 1e6 / $n") i=$(calc "$idle * 1e6 / $n") l=$(calc "$loop * 1e6 / $n")
  [ -n "$base_first" ] || { base_first=$f; base_idle=$i; base_loop=$l; }
  printf '%-9s %-22s %-22s %-22s %s\n' "$n" "$(printf '%.1f (%.2f s)' "$f" "$first")" \
    "$(printf '%.1f (%.3f s)' "$i" "$idle")" "$(printf '%.1f (%.3f s)' "$l" "$loop")" \
    "$(printf '%.2fx / %.2fx / %.2fx' "$(calc "$f / $base_first")" "$(calc "$i / $base_idle")" \
      "$(calc "$l / $base_loop")")"
  rm -rf "$root"
done
