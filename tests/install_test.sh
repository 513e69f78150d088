#!/usr/bin/env bash
# What `cmake --install` delivers: the binary, its commands and their manual pages where a user
# looks for them, nothing of the test suite, pages that render without a single groff warning, and
# programs that run from where they were installed; and the host library as `pip install
# ./python` puts it into a plain virtual environment, offline.
#
#   tests/install_test.sh BUILD_DIR
set -euo pipefail
build=${1:?usage: install_test.sh BUILD_DIR}
source=$(cd "$(dirname "$0")/.." && pwd)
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
[[ -f $binary && -x $binary ]] || fail "no executable bin/zoveveru"
stray=$(find "$root" -type f \( -name 'zv-*' -o -name '*_tests' -o -name '*.a' \) -print)
[[ -z $stray ]] || fail "test files installed: $stray"

# Each page: every groff warning there is (-ww); man itself exits 0 on warnings, so it is their
# text that fails the test.
for command in zoveveru zoveveru-host zoveveru-term; do
  page=$root/share/man/man1/$command.1
  [[ -f $page ]] || fail "no share/man/man1/$command.1"
  rendered=$(LC_ALL=C.UTF-8 MANWIDTH=80 MANPAGER=cat PAGER=cat man -l --warnings=w "$page" \
    2>"$prefix/warnings") || fail "man $command failed: $(cat "$prefix/warnings")"
  [[ ! -s $prefix/warnings ]] || fail "$command(1) renders with warnings:
$(cat "$prefix/warnings")"
  for heading in NAME SYNOPSIS DESCRIPTION "EXIT STATUS" "SEE ALSO"; do
    grep -q "^$heading" <<<"$rendered" || fail "$command(1) has no $heading section"
  done
  synopsis=$(grep -A3 "^SYNOPSIS" <<<"$rendered")
  [[ $synopsis == *"$command "* && $synopsis == *PORT* ]] ||
    fail "the synopsis of $command(1) shows no $command ... PORT: $synopsis"
  long=$(LC_ALL=C.UTF-8 grep -E '^.{81,}' <<<"$rendered" || true)
  [[ -z $long ]] || fail "$command(1) has lines wider than MANWIDTH:
$long"
done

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
version=$(sed -n 's/^project(zoveveru VERSION \([0-9.]*\).*/\1/p' "$source/CMakeLists.txt")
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

# pip install ./python as the README gives it, offline, in a plain virtual environment: Debian's
# venv has pip and setuptools but no wheel, and the package's own build backend needs neither.
/usr/bin/python3 -m venv "$prefix/venv" >"$prefix/pip.log" 2>&1 ||
  fail "no virtual environment (scripts/deps.sh installs python3-venv): $(cat "$prefix/pip.log")"
! "$prefix/venv/bin/python" -c 'import wheel' 2>/dev/null || fail "the plain venv has wheel"
pip_install() {  # pip's arguments...
  (cd "$source" && PIP_NO_INDEX=1 "$prefix/venv/bin/pip" install "$@") >>"$prefix/pip.log" 2>&1 ||
    fail "pip install $*: $(cat "$prefix/pip.log")"
}
installed_at() {
  (cd "$prefix" && "$prefix/venv/bin/python" -c 'import zoveveru, os; print(os.path.dirname(zoveveru.__file__))')
}
tree_listing() { (cd "$source/python" && find . -path '*/__pycache__' -prune -o -print | sort); }
tree_listing >"$prefix/tree.before"
pip_install ./python
tree_listing | cmp -s - "$prefix/tree.before" ||
  fail "pip install wrote into the source tree: $(tree_listing | diff "$prefix/tree.before" -)"
for command in zoveveru-host zoveveru-term; do
  (cd "$prefix" && env -u PYTHONPATH "$prefix/venv/bin/$command" --help >"$prefix/out" 2>&1) ||
    fail "pip's $command --help: $(cat "$prefix/out")"
done
[[ -f $(installed_at)/py.typed ]] || fail "pip installed no py.typed"
# An editable install runs the source tree itself.
pip_install -e ./python
[[ $(installed_at) == "$source/python/zoveveru" ]] || fail "pip install -e: zoveveru from $(installed_at)"

# A plain build needs no GoogleTest: configured as if it were missing, it builds the program
# and no test. Without the host library (where pip or pybuild installs it), it installs the
# agent and all three pages, and nothing of Python.
plain=$prefix/plain
cmake -S "$source" -B "$plain" -DCMAKE_BUILD_TYPE=Release -DZOVEVERU_INSTALL_PYTHON=OFF \
  -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON >"$prefix/plain.log" 2>&1 ||
  fail "a plain configure without GoogleTest failed: $(cat "$prefix/plain.log")"
cmake --build "$plain" -j 2 >>"$prefix/plain.log" 2>&1 || fail "the plain build failed: $(cat "$prefix/plain.log")"
[[ -x $plain/zoveveru && ! -e $plain/tests ]] || fail "the plain build: $(ls "$plain")"
cmake --install "$plain" --prefix "$prefix/bare" >/dev/null
installed=$(cd "$prefix/bare" && find . -type f | sort | tr '\n' ' ')
[[ $installed == "./bin/zoveveru ./share/man/man1/zoveveru-host.1 ./share/man/man1/zoveveru-term.1 ./share/man/man1/zoveveru.1 " ]] ||
  fail "ZOVEVERU_INSTALL_PYTHON=OFF installs: $installed"

echo "install_test: bin/zoveveru, its commands and their three pages installed (the library by pip too,"
echo "install_test: offline in a plain venv); the pages render cleanly; --help and --version answer;"
echo "install_test: a build without GoogleTest builds, and without the library installs none of it"
