#!/usr/bin/env bash
# Builds the libFuzzer targets with clang, replays each target's corpus (seeds and the findings
# kept as regression cases), then gives each a bounded run from a copy of its corpus. Any crash,
# sanitizer report, broken invariant, leak or time-out fails the script; the input that caused it
# is kept under build/fuzz/findings/. ZOVEVERU_FUZZ_SECONDS sets the length of each bounded run.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=$root/build/fuzz
targets=(characteristics host_requests receiver telnet)
seconds=${ZOVEVERU_FUZZ_SECONDS:-30}

CC=clang-14 CXX=clang++-14 cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DZOVEVERU_FUZZ=ON >/dev/null
cmake --build "$build" -j "$(nproc)" --target "${targets[@]/#/fuzz_}"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The targets make their scratch directories under TMPDIR; a run that dies leaves them here.
export TMPDIR=$work/tmp
rm -rf "$build/findings"
mkdir -p "$TMPDIR" "$build/findings"
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
# Every path absolute: the targets change their working directory.
common=(-timeout=10 -rss_limit_mb=2048)

run() {  # target: replay the corpus, then fuzz a copy of it
  local t=$1 bin=$build/tests/fuzz/fuzz_$1 dict=()
  [ -f "$root/tests/fuzz/$t.dict" ] && dict=(-dict="$root/tests/fuzz/$t.dict")
  if ! "$bin" "${common[@]}" "$root"/tests/fuzz/corpus/"$t"/*; then
    echo "fuzz_$t: an input of tests/fuzz/corpus/$t fails (the last 'Running:' line above)"
    return 1
  fi
  cp -r "$root/tests/fuzz/corpus/$t" "$work/corpus-$t"
  "$bin" "${common[@]}" "${dict[@]}" -max_total_time="$seconds" -print_final_stats=1 \
    -artifact_prefix="$build/findings/$t-" "$work/corpus-$t"
}

# They run side by side, each with its own log.
pids=()
for t in "${targets[@]}"; do
  run "$t" >"$work/$t.log" 2>&1 &
  pids+=($!)
done
failed=()
for i in "${!targets[@]}"; do
  t=${targets[$i]}
  if wait "${pids[$i]}"; then
    runs=$(awk '/^stat::number_of_executed_units/ {print $2}' "$work/$t.log")
    echo "fuzz_$t: $runs runs in ${seconds}s, no findings"
  else
    failed+=("$t")
    echo "fuzz_$t: FAILED"
    tail -n 60 "$work/$t.log"
  fi
done
if ((${#failed[@]} > 0)); then
  echo "fuzzing found problems in: ${failed[*]}"
  echo "new inputs that fail are in $build/findings/; keep each in tests/fuzz/corpus/<target>/"
  exit 1
fi
