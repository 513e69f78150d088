#!/usr/bin/env bash
# Installs whatever is missing (Debian), builds the release agent and the benchmark driver in
# build/bench, measures the agent against lrzsz, prints the tables and keeps them as Markdown in
# bench/results/<date>-<host>.md. Takes about twenty minutes; nothing else should be
# running on the machine meanwhile, since part of it measures CPU time.
#
#   scripts/bench.sh [zv-bench options: --quick, --only PHASE,..., --match TEXT,..., --agent BINARY,
#                     --captures DIR, --list]
#
# Phases: throttled, scale, slow, board, fast, idle, requests, memory, lifecycle, network (see
# bench/main.cpp), then the host library's cost (bench/library.py) and the console's latency
# (bench/console.py) unless --only, --match or --agent. With --quick, --only, --match or --agent
# the run is partial and its file is named ...-partial.md. --list prints the exchanges each phase
# would run and keeps no file.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh
install_missing

cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DZOVEVERU_TESTS=OFF \
  -DZOVEVERU_TEST_HOOKS=OFF -DZOVEVERU_SANITIZE=OFF -DZOVEVERU_FUZZ=OFF -DZOVEVERU_BENCH=ON
cmake --build build/bench -j "$(nproc)"

for a in "$@"; do
  [[ $a == --list ]] && exec build/bench/bench/zv-bench "$@"
done

host=$(hostname -s 2>/dev/null || hostname)
mkdir -p bench/results
# A run that leaves part out, or measures another binary, is kept apart from the full ones.
partial=""
for a in "$@"; do
  case $a in --quick | --only | --match | --agent) partial=-partial ;; esac
done
result="bench/results/$(date +%Y-%m-%d)-${host:-unknown}$partial.md"
# Which source the figures belong to.
label=""
if version=$(git rev-parse --short HEAD 2>/dev/null); then
  label="source $version"
  git diff --quiet HEAD -- platform comport xymodem host 2>/dev/null ||
    label="$label with uncommitted changes to the program"
fi
# Written beside the result first, so a failed run leaves no half a table under its name.
build/bench/bench/zv-bench --label "$label" --out "$result.tmp" "$@"
# The host library's own cost and the console's latency, on the same build, after the agent's
# phases: on a whole run and on --quick, not when --only, --match or --agent pick phases or another
# binary.
quick=() console_quick=() python_benches=1
for a in "$@"; do
  case $a in
    --quick) quick=(--size $((1 << 20)) --runs 1) console_quick=(--rounds 50) ;;
    --only | --match | --agent) python_benches=0 ;;
  esac
done
if ((python_benches)); then
  PYTHONPATH=python python3 bench/library.py --agent build/bench/zoveveru \
    --nullmodem build/bench/testkit/zv-nullmodem "${quick[@]}" | tee -a "$result.tmp"
  python3 bench/console.py --agent build/bench/zoveveru "${console_quick[@]}" | tee -a "$result.tmp"
fi
mv "$result.tmp" "$result"
echo "results: $result"
