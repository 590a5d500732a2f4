#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a short time (CI) or as long as
# asked. Usage: tests/fuzz/run.sh [seconds-per-target] [build-dir]
set -euo pipefail
seconds=${1:-30}
src=$(cd "$(dirname "$0")/../.." && pwd)
out=${2:-$src/build-fuzz}
mkdir -p "$out"

# target: its sources besides the target file (each parser is fuzzed without the rest of the
# agent, so a target stays small and fast).
declare -A sources=(
  [yarrier_fuzz]="src/agent/TalvorAgentLib/yarrier.cpp"
  [ystring_fuzz]="src/agent/ycommon/ystring.cpp"
  [base64_fuzz]="src/agent/ycommon/base64.cpp"
  [scrub_fuzz]="src/agent/ycommon/ylog.cpp src/agent/ycommon/lock.cpp src/agent/ycommon/fs.cpp
    src/agent/ycommon/util.cpp src/agent/ycommon/ystring.cpp src/agent/ycommon/loadtesting.cpp"
  [veqconfig_fuzz]="src/agent/ycommon/veqconfig.cpp src/agent/ycommon/fs.cpp
    src/agent/ycommon/util.cpp src/agent/ycommon/ystring.cpp src/agent/ycommon/loadtesting.cpp"
  [cmdparse_fuzz]="src/agent/ycommon/ycmd_file_utils.cpp"
  [netreport_fuzz]="src/agent/ycommon/NetworkInterfaceBuilder_Mac.cpp
    src/agent/ycommon/ynetwork_linux_mac.cpp src/agent/ycommon/ycmd_file_utils.cpp
    src/agent/ycommon/loadtesting.cpp src/agent/ycommon/ystring.cpp
    src/agent/ycommon/platform/netreport.cpp"
  [smburl_fuzz]="src/agent/ycommon/ysamba.cpp src/agent/ycommon/fs.cpp src/agent/ycommon/util.cpp
    src/agent/ycommon/ystring.cpp src/agent/ycommon/loadtesting.cpp src/agent/ycommon/yrun.cpp"
)
# Libraries a target needs besides the C++ runtime.
declare -A libs=(
  [smburl_fuzz]="-lcrypto"
)
includes=(-I"$src/src/agent/TalvorAgentLib" -I"$src/src/agent/ycommon" -I"$src/src/agent"
  -I/usr/include/libxml2)

failed=()
for target in "${!sources[@]}"; do
  srcs=()
  for f in ${sources[$target]}; do srcs+=("$src/$f"); done
  clang++ -std=c++17 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all \
    "${includes[@]}" "$src/tests/fuzz/$target.cpp" "${srcs[@]}" -o "$out/$target" \
    ${libs[$target]:-}
  corpus="$out/$target.corpus"
  mkdir -p "$corpus"
  # Checked-in seeds (read only; new units go to the first directory).
  seeds=()
  if [ -d "$src/tests/fuzz/seeds/$target" ]; then seeds=("$src/tests/fuzz/seeds/$target"); fi
  echo "== $target: ${seconds}s"
  # A finding in one target does not keep the others from running; the input that shows it is
  # written beside the target ($out/<target>-crash-*, -leak-*, -timeout-*).
  if ! "$out/$target" -max_total_time="$seconds" -max_len=4096 -print_final_stats=1 \
    -artifact_prefix="$out/$target-" "$corpus" "${seeds[@]}"; then
    failed+=("$target")
  fi
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz targets with findings: ${failed[*]}" >&2
  exit 1
fi
