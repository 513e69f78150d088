#!/usr/bin/env bash
# Installs whatever is missing (Debian), then builds and runs every test twice: a normal build
# and an AddressSanitizer + UndefinedBehaviorSanitizer build, both with warnings as errors.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh
install_missing

jobs=$(nproc)
run_suite() {  # build directory, extra ctest options, -- extra CMake options...
  local dir=$1
  shift
  local tests=()
  while [ "$#" -gt 0 ] && [ "$1" != -- ]; do tests+=("$1"); shift; done
  [ "$#" -gt 0 ] && shift
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZOVEVERU_TESTS=ON \
    -DZOVEVERU_TEST_HOOKS=ON "$@"
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" --output-on-failure -j "$(( jobs < 4 ? jobs : 4 ))" --timeout 900 \
    "${tests[@]}"
}

echo "== normal build (with the real-driver tests in a qemu guest and U-Boot under qemu)"
# The benchmark is built here too, not run: it builds on the test kit, and a change to either
# should not wait for the next benchmark run to show that it breaks the build.
run_suite build/test -- -DZOVEVERU_BENCH=ON
# The guest, the board and labgrid run with the normal build's agent only: real drivers, U-Boot
# and labgrid as peers do not change with the sanitizers; the package builds itself from the tree.
echo "== sanitizer build"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  run_suite build/sanitize -LE "guest|board|labgrid|package" -- -DZOVEVERU_SANITIZE=ON
echo "== fuzzing"
scripts/fuzz.sh
echo "== all tests passed"
