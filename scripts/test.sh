#!/usr/bin/env bash
# Installs whatever is missing (Debian), then builds and runs every test twice: a normal build
# and an AddressSanitizer + UndefinedBehaviorSanitizer build, both with warnings as errors; then
# the fuzzers. Every stage runs even when an earlier one failed (only a stage that needs one that
# did not pass is skipped), so that one failure never hides what the others would have found.
# The last line says which stages passed, failed or were skipped; the exit status is 1 if any
# failed.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh

jobs=$(nproc)

build() {  # build directory, extra CMake options...
  local dir=$1
  shift
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZOVEVERU_TESTS=ON \
    -DZOVEVERU_TEST_HOOKS=ON "$@"
  cmake --build "$dir" -j "$jobs"
}
run_tests() {  # build directory, extra ctest options...
  local dir=$1
  shift
  ctest --test-dir "$dir" --output-on-failure -j "$((jobs < 4 ? jobs : 4))" --timeout 900 "$@"
}
# Every test of a build but those of the labels that have a stage of their own, and `leave_out`
# (a ctest label regex).
own_labels=()
all_tests() {  # build directory, leave_out
  local leave_out=${2:-} label
  for label in "${own_labels[@]}"; do leave_out+="${leave_out:+|}^$label\$"; done
  run_tests "$1" ${leave_out:+-LE "$leave_out"}
}
# The guest, the board and labgrid run with the normal build's agent only: real drivers, U-Boot
# and labgrid as peers do not change with the sanitizers; the package builds itself from the tree.
sanitized_tests() {
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    all_tests build/sanitize "guest|board|labgrid|package"
}

stages=()
stage() {  # name, the stage it needs to have passed (- for none), command...
  stages+=("$(printf '%q ' "$@")")
}
label_stage() {  # name, the build's stage, build directory, CTest label
  own_labels+=("$4")
  stage "$1" "$2" run_tests "$3" -L "^$4\$"
}

# The stages, in order. A new one is one line here: a check of its own (stage "mypy" - mypy ...),
# or a CTest label of the normal build that is to be reported apart, which then stays out of
# the builds' "tests" stages (label_stage "net tests" "normal build" build/test net).
stage "dependencies" - install_missing
# The benchmark is built here too, not run: it builds on the test kit, and a change to either
# should not wait for the next benchmark run to show that it breaks the build.
stage "normal build" - build build/test -DZOVEVERU_BENCH=ON
stage "normal tests" "normal build" all_tests build/test
stage "sanitizer build" - build build/sanitize -DZOVEVERU_SANITIZE=ON
stage "sanitizer tests" "sanitizer build" sanitized_tests
stage "fuzzers" - scripts/fuzz.sh

names=() results=()
result_of() {  # stage name
  for i in "${!names[@]}"; do [ "${names[$i]}" != "$1" ] || echo "${results[$i]}"; done
}
run_stage() {  # name, needs, command...
  local name=$1 needs=$2 started=$SECONDS status
  shift 2
  names+=("$name")
  if [ "$needs" != - ] && [ "$(result_of "$needs")" != passed ]; then
    results+=(skipped)
    echo "== $name: skipped ($needs did not pass)"
    return
  fi
  echo "== $name"
  # A subshell of its own with -e on stops the stage at its first failing step and lets the
  # script go on; a command tested by `if` or `||` would run with -e off throughout.
  set +e
  (set -e; "$@")
  status=$?
  set -e
  results+=("$([ "$status" -eq 0 ] && echo passed || echo failed)")
  echo "== $name: ${results[-1]} ($((SECONDS - started)) s)"
}
trap 'echo "== interrupted"; exit 130' INT TERM
for s in "${stages[@]}"; do eval "run_stage $s"; done

with() {  # result: the stages that had it, or "none"
  local list=""
  for i in "${!names[@]}"; do
    [ "${results[$i]}" != "$1" ] || list+="${list:+, }${names[$i]}"
  done
  echo "${list:-none}"
}
failed=$(with failed)
verdict=$([ "$failed" = none ] && echo PASSED || echo FAILED)
echo "== $verdict: passed: $(with passed); failed: $failed; skipped: $(with skipped)"
[ "$verdict" = PASSED ]
