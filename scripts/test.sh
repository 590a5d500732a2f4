#!/usr/bin/env bash
# The whole suite: installs what is missing, checks that every C and C++ file is formatted as the
# root .clang-format says, then builds and runs each tree for what it adds:
#   tsan   the threaded unit tests and the daemon's link, plugin and transfer files (races)
#   fuzz   a short run of every fuzz target
#   plain  the unit tests, and the integration tests marked plain_only (timing-sensitive)
#   asan   every unit test and every other integration test under ASan+UBSan
#   packages  the Debian packages of every release (amd64 with its unit tests, arm64) built in
#          roots of each release, and their signed apt repository (scripts/build-packages.sh)
#   system the packages installed from that repository on booted Debian systems in containers
# Each stage's duration is printed as it ends; the run closes with all stages' durations and
# one line counting the tests of every tree.
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
# Two more than the cores: the integration tests mostly wait on the agent's timers.
jobs=$(nproc)
log=$(mktemp /tmp/veqsuite.XXXXXX)
start=$SECONDS
stages=()

summary() {
  local rc=$?
  echo "== stage durations"
  for s in "${stages[@]}"; do echo "   $s"; done
  printf '   total %dm%02ds\n' $(((SECONDS - start) / 60)) $(((SECONDS - start) % 60))
  # CTest prints "N% tests passed, F tests failed out of T" per run; skipped ones count in T.
  awk '/tests passed, [0-9]+ tests failed out of/ { total += $NF; failed += $(NF-5) }
       /\(Skipped\)$/ { skipped++ }
       END { printf "tests: %d passed, %d failed, %d skipped\n",
             total - failed - skipped, failed, skipped }' "$log"
  rm -f "$log"
  exit "$rc"
}
trap summary EXIT

stage() {  # <name> <command...>: runs the command and records how long it took
  local name=$1 t0=$SECONDS
  shift
  echo "== $name"
  "$@"
  local d=$((SECONDS - t0))
  stages+=("$(printf '%-28s %dm%02ds' "$name" $((d / 60)) $((d % 60)))")
  echo "== $name: ${d}s"
}

build() {  # <build-dir> <sanitizers> [targets...]
  bash "$src/scripts/build.sh" "$@"
}

# Two more tests than cores at a time: the integration tests mostly wait on the agent's timers.
check() {  # <build-dir> <VEQ_TESTS value> [ctest args...]
  local dir=$1 which=$2
  shift 2
  (cd "$dir" && VEQ_TESTS=$which ctest -j "$((jobs + 2))" --output-on-failure --timeout 900 "$@") 2>&1 |
    tee -a "$log"
  return "${PIPESTATUS[0]}"
}

# The unit tests marked "threaded" (see tests/CMakeLists.txt), and the daemon they drive.
threaded=$(grep -rl --include='*_test.cpp' '^// ctest-labels:.*threaded' "$src"/tests/unit |
  xargs -n1 basename | sed 's/\.cpp$//' | tr '\n' ' ')

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

# Every C and C++ file of the tree as the root .clang-format has it; the files that differ are
# named and the run stops (clang-format -i on them mends it).
format() {
  (cd "$src" && git ls-files -z '*.c' '*.cpp' '*.h' | xargs -0 clang-format --dry-run --Werror)
}

stage "install deps" bash "$src/scripts/install-deps.sh"
stage "format" format
# shellcheck disable=SC2086
stage "build tsan" build "$src/build-tsan" thread VEQAgent veqtransfer $threaded
stage "test tsan" check "$src/build-tsan" sanitized -L threaded
stage "fuzz" bash "$src/tests/fuzz/run.sh" "${FUZZ_SECONDS:-10}" "$src/build-fuzz"
stage "build plain" build "$src/build" ""
stage "packages" bash "$src/scripts/build-packages.sh" "$src/build/packages"
stage "test plain" check "$src/build" plain -LE system
stage "build asan" build "$src/build-asan" address,undefined
stage "test asan" check "$src/build-asan" sanitized -LE system
stage "test system" check "$src/build" system -L system
