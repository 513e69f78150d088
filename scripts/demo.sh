#!/usr/bin/env bash
# zoveveru against lrzsz over a virtual null modem, driven by zoveveru-host: it uploads a file
# to lrzsz's rb and downloads one from sb, shows every status line as the host receives it, and
# checks that both files arrived byte for byte.
#
#   scripts/demo.sh                                   installs what is missing, builds build/demo
#   scripts/demo.sh --agent BIN --nullmodem BIN       uses binaries already built (the test suite)
#
# No serial hardware: zv-nullmodem joins a pseudo-terminal, which the agent opens as COM1, to a
# socket that is lrzsz's standard input and output.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

agent=
nullmodem=
while (($#)); do
  case $1 in
    --agent) agent=$2; shift 2 ;;
    --nullmodem) nullmodem=$2; shift 2 ;;
    *) echo "usage: $0 [--agent BIN --nullmodem BIN]" >&2; exit 2 ;;
  esac
done

if [[ -z $agent || -z $nullmodem ]]; then
  source "$root/scripts/deps.sh"
  install_missing demo
  # The null modem lives with the tests, so they are configured too; only the two programs are built.
  cmake -S "$root" -B "$root/build/demo" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZOVEVERU_TESTS=ON
  cmake --build "$root/build/demo" --target zoveveru zv-nullmodem
  agent=$root/build/demo/zoveveru
  nullmodem=$root/build/demo/testkit/zv-nullmodem
fi
agent=$(realpath -- "$agent")
nullmodem=$(realpath -- "$nullmodem")

work=$(mktemp -d "${TMPDIR:-/tmp}/zoveveru-demo.XXXXXX")
relay=
cleanup() {
  if [[ -n $relay ]]; then
    kill "$relay" 2>/dev/null || true  # the relay ends its peer with it
    wait "$relay" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

mkdir "$work/host" "$work/far"
# Random data with the bytes that trip up careless links up front: NUL, XON, XOFF, CAN, SUB.
make_file() {  # path, size
  { printf '\000\021\023\030\032'; head -c "$(($2 - 5))" /dev/urandom; } >"$1"
}
make_file "$work/host/outgoing.bin" 20000
make_file "$work/far/incoming.bin" 9000

# The far side: rb takes the upload, then sb offers its file. Its output file is made here: the
# background job may not have opened it yet when the loop below first reads it.
: >"$work/relay.out"
(cd "$work/far" && exec "$nullmodem" -- sh -c 'rb && exec sb -k incoming.bin') \
  >"$work/relay.out" 2>"$work/relay.err" &
relay=$!
port=
for _ in $(seq 100); do
  port=$(sed -n 's/^A //p' "$work/relay.out")
  [[ -n $port ]] && break
  kill -0 "$relay" 2>/dev/null || break
  sleep 0.1
done
if [[ -z $port ]]; then
  echo "demo: the null modem did not start" >&2
  cat "$work/relay.err" >&2
  exit 1
fi

echo "== COM1 is $port; lrzsz is on the far end of the null modem"
echo "== zoveveru-host: upload outgoing.bin with YMODEM, then download with YMODEM"
echo "   (status lines as they arrive; \\n\\r\\0 is the terminator every line ends with)"
(cd "$work/host" && ZOVEVERU_COM1=$port PYTHONPATH="$root/python" python3 -m zoveveru.host --agent "$agent" \
   --verbose --upload Y:outgoing.bin --download Y COM1 19200 -tandem)

echo "== comparing"
cmp "$work/host/outgoing.bin" "$work/far/outgoing.bin"
echo "uploaded:   outgoing.bin, $(stat -c %s "$work/far/outgoing.bin") bytes, identical"
cmp "$work/far/incoming.bin" "$work/host/incoming.bin"
echo "downloaded: incoming.bin, $(stat -c %s "$work/host/incoming.bin") bytes, identical"
echo "== demo passed"
