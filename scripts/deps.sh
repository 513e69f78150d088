# Sourced by the scripts: installs the Debian packages that a task needs, when any is missing.
#   install_missing [GROUP...]    the groups below; all of them when none is named

zv_group_build=(cmake ninja-build g++ python3)  # the agent and its commands
# The demo builds the test kit's null modem beside the agent, so it needs GoogleTest too.
zv_group_demo=("${zv_group_build[@]}" libgtest-dev lrzsz)
zv_group_test=("${zv_group_demo[@]}" socat clang-14 libclang-rt-14-dev man-db python3-venv tmux
  mypy ser2net)
# The guest of the real-driver tests (tests/guest), whose kernel comes from Debian's kernel package
# through apt-get download, the U-Boot board (tests/board), and labgrid in its local mode with its
# pytest plugin and ser2net for a network port (tests/labgrid). qemu's recommendations (a GUI,
# firmware for other machines) are not needed.
zv_group_guest=(qemu-system-x86 busybox-static kmod qemu-system-arm u-boot-qemu python3-labgrid
  python3-pytest ser2net)
# scripts/package.sh, and the package test's throwaway root (a static shell for its scripts).
zv_group_package=(build-essential debhelper dh-python pybuild-plugin-pyproject python3-all
  libgtest-dev lintian man-db busybox-static)
zv_no_recommends=(guest)

zv_missing() {  # package... : prints those not installed
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || echo "$p"
  done
}

zv_apt() {  # apt-get arguments... : says what to do when another program holds apt's lock
  local err rc=0
  err=$(mktemp)
  "${zv_sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=60 "$@" \
    2>"$err" || rc=$?
  cat "$err" >&2
  if ((rc)) && grep -qiE 'could not get lock|unable to acquire|unable to lock' "$err"; then
    echo "Another program holds apt's lock (often unattended-upgrades or a software updater" \
      "installing updates): wait until it finishes, or see which one with" \
      "'sudo fuser -v /var/lib/dpkg/lock-frontend', then run this script again." >&2
  fi
  rm -f "$err"
  return "$rc"
}

install_missing() {
  local groups=("$@") group missing plain=() bare=()
  ((${#groups[@]})) || groups=(test guest package)
  for group in "${groups[@]}"; do
    local -n list="zv_group_$group"
    mapfile -t missing < <(zv_missing "${list[@]}")
    if [[ " ${zv_no_recommends[*]} " == *" $group "* ]]; then bare+=("${missing[@]}")
    else plain+=("${missing[@]}"); fi
    unset -n list
  done
  ((${#plain[@]} + ${#bare[@]} == 0)) && return 0
  echo "installing: ${plain[*]} ${bare[*]}"
  zv_sudo=()
  [ "$(id -u)" -eq 0 ] || zv_sudo=(sudo)
  zv_apt update -q || return
  ((${#plain[@]} == 0)) || zv_apt install -y -q "${plain[@]}" || return
  ((${#bare[@]} == 0)) || zv_apt install -y -q --no-install-recommends "${bare[@]}"
}
