#!/usr/bin/env bash
# What `cmake --install` delivers: the binary and its manual page where a user looks for them,
# nothing of the test suite, a page that renders without a single groff warning, and a binary
# that runs from where it was installed.
#
#   tests/install_test.sh BUILD_DIR
set -euo pipefail
build=${1:?usage: install_test.sh BUILD_DIR}
prefix=$(mktemp -d "${TMPDIR:-/tmp}/zoveveru-install.XXXXXX")
agent=
cleanup() {
  if [[ -n $agent ]]; then
    kill "$agent" 2>/dev/null || true
    wait "$agent" 2>/dev/null || true
  fi
  rm -rf "$prefix"
}
trap cleanup EXIT
fail() {
  echo "install_test: $*" >&2
  exit 1
}

cmake --install "$build" --prefix "$prefix/root" >/dev/null
root=$prefix/root
binary=$root/bin/zoveveru
page=$root/share/man/man1/zoveveru.1
[[ -f $binary && -x $binary ]] || fail "no executable bin/zoveveru"
[[ -f $page ]] || fail "no share/man/man1/zoveveru.1"
stray=$(find "$root" -type f \( -name 'zv-*' -o -name '*_tests' -o -name '*.a' \) -print)
[[ -z $stray ]] || fail "test files installed: $stray"

# Every groff warning there is (-ww); man itself exits 0 on warnings, so it is their text that
# fails the test.
rendered=$(LC_ALL=C.UTF-8 MANWIDTH=80 MANPAGER=cat PAGER=cat man -l --warnings=w "$page" \
  2>"$prefix/warnings") || fail "man failed: $(cat "$prefix/warnings")"
[[ ! -s $prefix/warnings ]] || fail "the manual page renders with warnings:
$(cat "$prefix/warnings")"
for heading in NAME SYNOPSIS DESCRIPTION; do
  grep -q "^$heading" <<<"$rendered" || fail "the rendered page has no $heading section"
done
grep -q "zoveveru PORT" <<<"$rendered" || fail "the synopsis does not show zoveveru PORT"
long=$(LC_ALL=C.UTF-8 grep -E '^.{81,}' <<<"$rendered" || true)
[[ -z $long ]] || fail "rendered lines wider than MANWIDTH:
$long"

# The installed binary starts: with no port named it says so on standard error and holds, and it
# touches no device on the way.
"$binary" </dev/null >"$prefix/out" 2>"$prefix/err" &
agent=$!
# (compared as files: $(...) would drop the line's LF)
printf 'ZOVEVERU ERROR: illegal serial port name\r\n' >"$prefix/expected"
for _ in $(seq 600); do
  cmp -s "$prefix/err" "$prefix/expected" && break
  kill -0 "$agent" 2>/dev/null || fail "the installed binary ended: $(cat "$prefix/err")"
  sleep 0.1
done
cmp -s "$prefix/err" "$prefix/expected" || fail "unexpected stderr: $(cat -A "$prefix/err")"
[[ ! -s $prefix/out ]] || fail "unexpected stdout: $(cat -A "$prefix/out")"

# --help and --version as the only argument answer and end; with anything more, "--help" is a port
# name like any other.
for word in --help --version; do
  "$binary" "$word" >"$prefix/out" 2>"$prefix/err" || fail "$word exits $?"
  [[ ! -s $prefix/err ]] || fail "$word writes to standard error: $(cat "$prefix/err")"
done
"$binary" --help >"$prefix/out"
grep -q '^usage: zoveveru PORT \[OPTION...\]$' "$prefix/out" || fail "--help: $(cat "$prefix/out")"
! grep -qE '^.{80,}' "$prefix/out" || fail "--help has lines of 80 columns or more"
version=$(sed -n 's/^project(zoveveru VERSION \([0-9.]*\).*/\1/p' "$(dirname "$0")/../CMakeLists.txt")
[[ $("$binary" --version) == "zoveveru $version" ]] || fail "--version: $("$binary" --version)"
kill "$agent" 2>/dev/null || true
wait "$agent" 2>/dev/null || true
"$binary" --help COM1 </dev/null >"$prefix/out" 2>"$prefix/err" &
agent=$!
for _ in $(seq 600); do
  cmp -s "$prefix/err" "$prefix/expected" && break
  sleep 0.1
done
cmp -s "$prefix/err" "$prefix/expected" || fail "--help COM1: $(cat -A "$prefix/err")"
kill -0 "$agent" 2>/dev/null || fail "--help COM1 did not hold"

# The host library's commands, from where they were installed and nowhere else: run from an empty
# directory, with no PYTHONPATH.
for command in zoveveru-host zoveveru-term; do
  [[ -x $root/bin/$command ]] || fail "no executable bin/$command"
  (cd "$prefix" && env -u PYTHONPATH "$root/bin/$command" --help >"$prefix/out" 2>&1) ||
    fail "bin/$command --help: $(cat "$prefix/out")"
  grep -q "^usage: $command " "$prefix/out" || fail "bin/$command --help: $(cat "$prefix/out")"
done

# pip install ./python, offline, with Debian's own Python and setuptools (no build isolation):
# the same commands in a virtual environment.
if /usr/bin/python3 -c 'import setuptools, venv, ensurepip' 2>/dev/null; then
  /usr/bin/python3 -m venv --system-site-packages "$prefix/venv" >"$prefix/pip.log" 2>&1 ||
    fail "no virtual environment: $(cat "$prefix/pip.log")"
  # From a copy: setuptools builds in the tree it is given.
  cp -r "$(dirname "$0")/../python" "$prefix/python"
  PIP_NO_INDEX=1 "$prefix/venv/bin/pip" install --no-build-isolation "$prefix/python" \
    >>"$prefix/pip.log" 2>&1 ||
    fail "pip install ./python: $(cat "$prefix/pip.log")"
  for command in zoveveru-host zoveveru-term; do
    (cd "$prefix" && env -u PYTHONPATH "$prefix/venv/bin/$command" --help >"$prefix/out" 2>&1) ||
      fail "pip's $command --help: $(cat "$prefix/out")"
  done
  [[ -f $("$prefix/venv/bin/python" -c 'import zoveveru, os; print(os.path.dirname(zoveveru.__file__))')/py.typed ]] ||
    fail "pip installed no py.typed"
else
  fail "Debian's python3 lacks setuptools or venv (scripts/deps.sh installs them)"
fi

# A plain build needs no GoogleTest: configured as if it were missing, it builds the program
# and no test.
plain=$prefix/plain
cmake -S "$(dirname "$0")/.." -B "$plain" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON >"$prefix/plain.log" 2>&1 ||
  fail "a plain configure without GoogleTest failed: $(cat "$prefix/plain.log")"
cmake --build "$plain" -j 2 >>"$prefix/plain.log" 2>&1 || fail "the plain build failed: $(cat "$prefix/plain.log")"
[[ -x $plain/zoveveru && ! -e $plain/tests ]] || fail "the plain build: $(ls "$plain")"

echo "install_test: bin/zoveveru, zoveveru(1) and the host library's commands installed (and by pip); the page renders"
echo "install_test: cleanly; --help and --version answer; a build without GoogleTest builds"
