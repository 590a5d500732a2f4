#!/usr/bin/env bash
# Every figure of the agent's performance as a ratio against its baseline, measured in the same
# run: link latency against an echo server, the burst drain against an echo peer (a process that
# only acknowledges and answers each payload, bench/echo_peer.py), idle footprint against two
# packaged agents, the data functions against the command-line tools, 200 load-testing instances,
# the RSS growth of a traffic run, and the scheduler's pass time per script as the catalogue grows
# (bench/scale_bench.sh). Not part of the test suite.
#
#   bash bench/run.sh [--traffic SECONDS] [--idle SECONDS] [--instances N] [--size MIB]
#                     [--payloads N] [--burst N] [--build DIR]
#
# Defaults: a 600 s traffic run, 120 s idle, 200 instances, 256 MiB data, 1000 payloads, a
# 10000-payload burst, the plain tree $src/build (the needed targets are built first).
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
build=$src/build traffic=600 idle=120 instances=200 size=256 payloads=1000 burst=10000
while [ $# -gt 0 ]; do
  case $1 in
    --traffic) traffic=$2 ;; --idle) idle=$2 ;; --instances) instances=$2 ;;
    --size) size=$2 ;; --payloads) payloads=$2 ;; --burst) burst=$2 ;; --build) build=$2 ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
  shift 2
done

# The baselines of the idle figures come from Debian; they are the benchmark's, not the tests'.
if ! command -v zabbix_agentd >/dev/null || ! command -v munin-node >/dev/null; then
  [ "$(id -u)" -eq 0 ] && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq \
    --no-install-recommends zabbix-agent munin-node >/dev/null || true
fi
bash "$src/scripts/build.sh" "$build" "" VEQAgent veqtransfer veqbench pluginalpha passbench >&2

work=$(mktemp -d /tmp/veqbench.XXXXXX)
trap 'rm -rf "$work"' EXIT
tool=$build/bench/veqbench

row() { printf '%-44s %-30s %-36s %s\n' "$@"; }
calc() { awk "BEGIN { print $1 }"; }
best() {  # <rounds> <command...>: the command's least CPU time (user + system) over the rounds
  # CPU time rather than wall time: the machine may be shared, and every tool here is one process.
  local rounds=$1 b=999999 t
  shift
  for _ in $(seq "$rounds"); do
    t=$( { TIMEFORMAT='%3U %3S'; time "$@" >/dev/null 2>&1; } 2>&1 | awk '{ print $1 + $2 }')
    b=$(calc "($t < $b) ? $t : $b")
  done
  echo "$b"
}
compare() {  # <figure> <agent seconds> <tool name> <tool seconds>
  row "$1, CPU s" "$(printf %.3f "$2")" "$3 $(printf %.3f "$4")" "$(printf %.2fx "$(calc "$2 / $4")")"
}

row figure agent baseline ratio
# The data functions: the same input, the same output, best of three.
head -c "$((size * 1024 * 1024))" /dev/urandom >"$work/random"
sh -c "base64 -w0 '$work/random' >'$work/b64.tool'"
"$tool" base64 "$work/random" "$work/b64.agent"
cmp -s "$work/b64.tool" "$work/b64.agent" || { echo "base64 output differs" >&2; exit 1; }
compare "base64 of $size MiB" "$(best 3 "$tool" base64 "$work/random" "$work/b64.agent")" \
  "base64 -w0" "$(best 3 sh -c "base64 -w0 '$work/random' >'$work/b64.tool'")"

[ "$("$tool" md5 "$work/random")" = "$(md5sum <"$work/random" | cut -d' ' -f1)" ] ||
  { echo "md5 differs" >&2; exit 1; }
compare "md5 of $size MiB" "$(best 3 "$tool" md5 "$work/random")" \
  md5sum "$(best 3 md5sum "$work/random")"

# Compressible input for gzip and zip: the base64 text with runs of repeated lines.
head -c "$((size / 4 * 1024 * 1024))" "$work/b64.tool" | fold -w 76 | awk '{ print; if (NR % 3 == 0) print; }' \
  >"$work/text"
compare "gzip of $(($(stat -c %s "$work/text") >> 20)) MiB text" \
  "$(best 3 "$tool" gzip "$work/text" "$work/text.agent.gz")" \
  "gzip -c" "$(best 3 sh -c "gzip -c '$work/text' >'$work/text.tool.gz'")"
cmp -s <(gzip -dc "$work/text.agent.gz") "$work/text" || { echo "gzip round trip differs" >&2; exit 1; }

mkdir -p "$work/tree"
for i in $(seq 200); do
  head -c $((RANDOM * 8)) "$work/text" >"$work/tree/t$i.txt"
  head -c $((RANDOM * 8)) "$work/random" >"$work/tree/r$i.bin"
done
(cd "$work/tree" && zip -q -r "$work/tree.zip" .)
compare "unzip of $(($(stat -c %s "$work/tree.zip") >> 20)) MiB, 400 entries" \
  "$(best 3 "$tool" unzip "$work/tree.zip" "$work/out.agent")" \
  "unzip -o -q" "$(best 3 unzip -o -q "$work/tree.zip" -d "$work/out.tool")"
diff -r "$work/tree" "$work/out.agent" >/dev/null || { echo "unzip output differs" >&2; exit 1; }
rm -rf "$work/tree" "$work/out.agent" "$work/out.tool" "$work/b64."*

ratio=$(bash "$src/bench/download_bench.sh" "$build" "$size" 3 | tee "$work/download.txt" |
  sed -n 's/^ratio.*: //p')
agent=$(sed -n 's/^DownloadUsingCurl: //p' "$work/download.txt")
curl=$(sed -n 's/^curl command line: //p' "$work/download.txt")
row "download of $size MiB over http" "$agent" "curl $curl" "$(printf %.2fx "$(calc "1 / $ratio")")"

# The scheduler as the catalogue grows: per-script pass times at 1 000, 10 000 and 100 000.
bash "$src/bench/scale_bench.sh" "$build" 1000 10000 100000

# The link and the daemon, in a private network namespace (loopback only, port 52230 its own).
"$src/tests/integration/isolated.sh" /usr/bin/python3 "$src/bench/agentbench.py" "$build" \
  --payloads "$payloads" --burst "$burst" --idle "$idle" --instances "$instances" \
  --traffic "$traffic"
