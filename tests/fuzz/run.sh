#!/usr/bin/env bash
# Builds the libFuzzer targets (tests/fuzz/CMakeLists.txt, with clang) and runs each for a short
# time (CI) or as long as asked. Usage: tests/fuzz/run.sh [seconds-per-target] [build-dir]
set -euo pipefail
seconds=${1:-30}
src=$(cd "$(dirname "$0")/../.." && pwd)
out=${2:-$src/build-fuzz}
cmake -S "$src/tests/fuzz" -B "$out" -DCMAKE_CXX_COMPILER=clang++ >/dev/null
set +e
cmake --build "$out" -j "$(nproc)" 2>&1 | grep -v -E '^\[ *[0-9]+%\]'
status=${PIPESTATUS[0]}
set -e
[ "$status" -eq 0 ] || exit "$status"

failed=()
for target in $(sed -n 's/^fuzz_target(\([a-z0-9_]*\).*/\1/p' "$src/tests/fuzz/CMakeLists.txt"); do
  corpus="$out/$target.corpus"
  mkdir -p "$corpus"
  # Checked-in seeds (read only; new units go to the first directory).
  seeds=()
  if [ -d "$src/tests/fuzz/seeds/$target" ]; then seeds=("$src/tests/fuzz/seeds/$target"); fi
  # Everything a target prints (libFuzzer's progress, the refusals the parsers log) goes to its
  # own file; the run shows one line a target, and the end of the file when it found something.
  # A finding in one target does not keep the others from running; the input that shows it is
  # written beside the target ($out/<target>-crash-*, -leak-*, -timeout-*).
  log="$out/$target.log"
  if "$out/$target" -max_total_time="$seconds" -max_len=4096 -print_final_stats=1 \
    -artifact_prefix="$out/$target-" "$corpus" "${seeds[@]}" >"$log" 2>&1; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
    cov=$(grep -o 'cov: [0-9]*' "$log" | tail -n 1)
    printf '%-20s ok: %s runs in %ss, %s, %s units in the corpus\n' "$target" "${runs:-?}" \
      "$seconds" "${cov:-cov: ?}" "$(find "$corpus" -type f | wc -l)"
  else
    printf '%-20s FOUND SOMETHING (whole output: %s); its end:\n' "$target" "$log"
    tail -n 40 "$log" | sed 's/^/    /'
    failed+=("$target")
  fi
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz targets with findings: ${failed[*]}" >&2
  exit 1
fi
