#!/usr/bin/env bash
# The README's quick start with no hardware (socat's pseudo-terminal as a null modem, lrzsz's sb
# and then rb on its far end), run exactly as the README gives it: the indented block after the
# line that names this script, in a copy of the layout it expects (the source tree's python/,
# the binary as build/zoveveru). Both the download and the upload must arrive intact and report
# success.
#
#   tests/readme_recipe_test.sh SOURCE_DIR AGENT_BINARY
set -euo pipefail
source_dir=$(realpath -- "${1:?usage: readme_recipe_test.sh SOURCE_DIR AGENT_BINARY}")
agent=$(realpath -- "${2:?usage: readme_recipe_test.sh SOURCE_DIR AGENT_BINARY}")
top=$(mktemp -d "${TMPDIR:-/tmp}/zoveveru-recipe.XXXXXX")
trap 'rm -rf "$top"' EXIT

recipe=$(awk '
  /<!-- .*tests\/readme_recipe_test.sh/ { found = 1; next }
  found && /^    / { sub(/^    /, ""); print; started = 1; next }
  found && started && !/^$/ { exit }' "$source_dir/README.md")
[[ -n $recipe ]] || { echo "readme_recipe_test: no recipe found in README.md" >&2; exit 1; }

ln -s "$source_dir/python" "$top/"
mkdir "$top/build"
ln -s "$agent" "$top/build/zoveveru"
cd "$top"
# In a session of its own, so that whatever it leaves running (socat, sb) is ended with it.
setsid bash -e -c "$recipe" >"$top/out" 2>&1 &
group=$!
trap 'kill -- -"$group" 2>/dev/null || true; rm -rf "$top"' EXIT
for _ in $(seq 1200); do
  kill -0 "$group" 2>/dev/null || break
  sleep 0.1
done
kill -0 "$group" 2>/dev/null && kill -- -"$group"  # two minutes: it hangs
rc=0
wait "$group" || rc=$?
out=$(cat "$top/out")
((rc == 0)) || { echo "readme_recipe_test: the recipe failed ($rc):" >&2; echo "$out" >&2; exit 1; }
for said in received sent; do
  grep -qx "$said" <<<"$out" || { echo "readme_recipe_test: no '$said':" >&2; echo "$out" >&2; exit 1; }
done
echo "readme_recipe_test: the README's quick start downloaded and uploaded hello.txt intact"
