#!/usr/bin/env bash
# doc/agent.md's recipe for typing requests to the agent by hand, as a person runs it: in an
# interactive bash in a real terminal (tmux), the agent on a pseudo-terminal whose far end
# echoes what it gets (socat and cat). A typed T request ended by Ctrl-D reaches the far end and
# comes back, and after Ctrl-C, the one way to end the agent there, the terminal is canonical
# again (a plain `stty -icanon; zoveveru ...; stty icanon` never runs its last command).
#
#   tests/hand_recipe_test.sh SOURCE_DIR AGENT_BINARY
set -euo pipefail
source_dir=$(realpath -- "${1:?usage: hand_recipe_test.sh SOURCE_DIR AGENT_BINARY}")
agent=$(realpath -- "${2:?usage: hand_recipe_test.sh SOURCE_DIR AGENT_BINARY}")
work=$(mktemp -d "${TMPDIR:-/tmp}/zoveveru-hand.XXXXXX")
tmux=(tmux -S "$work/tmux.sock" -f /dev/null)
# The far end runs in the tmux server too, so ending the server ends everything the test started.
trap '"${tmux[@]}" kill-server 2>/dev/null || true; rm -rf "$work"' EXIT
fail() {
  echo "hand_recipe_test: $*" >&2
  "${tmux[@]}" capture-pane -p -t zv:0 >&2 2>/dev/null || true
  exit 1
}

recipe=$(awk '
  /<!-- .*tests\/hand_recipe_test.sh/ { found = 1; next }
  found && /^    / { sub(/^    /, ""); print; started = 1; next }
  found && started && !/^$/ { exit }' "$source_dir/doc/agent.md")
[[ -n $recipe ]] || fail "no recipe found in doc/agent.md"

mkdir "$work/bin"
ln -s "$agent" "$work/bin/zoveveru"
"${tmux[@]}" new-session -d -s zv -x 120 -y 30 \
  env -i HOME="$work" TERM=xterm PATH="$work/bin:/usr/bin:/bin" ZOVEVERU_COM1="$work/com1" \
  PS1='zv-prompt> ' bash --norc --noprofile -i
"${tmux[@]}" new-window -d -t zv:1 "socat pty,rawer,link=$work/com1 EXEC:cat 2>$work/socat.err"
for _ in $(seq 100); do [[ -e $work/com1 ]] && break; sleep 0.1; done
[[ -e $work/com1 ]] || fail "socat made no pty: $(cat "$work/socat.err")"
screen() { "${tmux[@]}" capture-pane -p -J -t zv:0; }
wait_for() {  # extended regular expression, how many times it is on the screen
  for _ in $(seq 300); do
    (($(screen | grep -oE "$1" | wc -l) >= ${2:-1})) && return 0
    sleep 0.1
  done
  fail "never on the screen: $1"
}
keys() { "${tmux[@]}" send-keys -t zv:0 "$@"; }

wait_for '^zv-prompt> '
keys -l "$recipe"
keys Enter
wait_for '^READY'
keys -l 'T typed-by-hand'
keys C-d
wait_for 'typed-by-hand' 2  # the terminal's echo, then the port's
keys C-c
wait_for '^zv-prompt> ' 2
keys -l "stty -a | tr ' ;' '\n\n' | grep -x -- '-*icanon' | sed 's/^/canonical: /'"
keys Enter
wait_for '^canonical: (-?icanon)$'
screen | grep -qx 'canonical: icanon' || fail "the terminal is left non-canonical"
echo "hand_recipe_test: the request went through, and Ctrl-C gave the terminal back canonical"
