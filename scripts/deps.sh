# Sourced by the scripts: installs the Debian packages the build, the tests and the demo need,
# when any is missing.
zv_packages=(cmake ninja-build g++ libgtest-dev lrzsz socat clang-14 libclang-rt-14-dev man-db python3
  python3-venv python3-setuptools python3-pip tmux ser2net)
# The guest of the real-driver tests (tests/guest), whose kernel comes from Debian's kernel package
# through apt-get download, and the U-Boot board (tests/board). qemu's recommendations (a GUI,
# firmware for other machines) are not needed.
zv_guest_packages=(qemu-system-x86 busybox-static kmod qemu-system-arm u-boot-qemu)

zv_missing() {  # package... : prints those not installed
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || echo "$p"
  done
}

install_missing() {
  local missing guest
  mapfile -t missing < <(zv_missing "${zv_packages[@]}")
  mapfile -t guest < <(zv_missing "${zv_guest_packages[@]}")
  ((${#missing[@]} + ${#guest[@]} == 0)) && return 0
  echo "installing: ${missing[*]} ${guest[*]}"
  local sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  "${sudo[@]}" apt-get update -q
  ((${#missing[@]} == 0)) ||
    DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -q "${missing[@]}"
  ((${#guest[@]} == 0)) ||
    DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -q --no-install-recommends \
      "${guest[@]}"
}
