#!/usr/bin/env bash
# The whole suite: installs what is missing, builds, and runs every test plainly, then again
# under ASan+UBSan, after the threaded tests under TSan and a short run of every fuzz target.
# Ends with CTest's summary line.
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
bash "$src/scripts/install-deps.sh"
jobs=$(nproc)

run() {  # <build-dir> <sanitizers> <targets, or "all"> [ctest args...]
  local dir=$1 san=$2 targets=$3
  shift 3
  echo "== build $dir ${san:+($san)}"
  if [ "$targets" = all ]; then
    bash "$src/scripts/build.sh" "$dir" "$san"
  else
    # shellcheck disable=SC2086
    bash "$src/scripts/build.sh" "$dir" "$san" $targets
  fi
  echo "== test $dir"
  (cd "$dir" && ctest -j "$jobs" --output-on-failure --timeout 900 "$@")
}

# The unit tests marked "threaded" (see tests/CMakeLists.txt); only they run under TSan.
threaded=$(grep -l '^// ctest-labels:.*threaded' "$src"/tests/unit/*_test.cpp |
  xargs -n1 basename | sed 's/\.cpp$//' | tr '\n' ' ')

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
run "$src/build-tsan" thread "$threaded" -L threaded
echo "== fuzz (each parser briefly)"
bash "$src/tests/fuzz/run.sh" "${FUZZ_SECONDS:-10}" "$src/build-fuzz"
run "$src/build" "" all
run "$src/build-asan" address,undefined all
