# Sourced by the scripts: installs the Debian packages the build, the tests and the demo need,
# when any is missing.
zv_packages=(cmake ninja-build g++ libgtest-dev lrzsz socat clang-14 libclang-rt-14-dev man-db python3)

install_missing() {
  local missing=()
  for p in "${zv_packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  ((${#missing[@]} == 0)) && return 0
  echo "installing: ${missing[*]}"
  local sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  "${sudo[@]}" apt-get update -q
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -q "${missing[@]}"
}
