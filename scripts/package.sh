#!/usr/bin/env bash
# Builds the Debian packages (zoveveru, python3-zoveveru) from a clean copy of this tree, as
# dpkg-buildpackage -us -uc -b does, then checks them with lintian: any error or warning fails.
#
#   scripts/package.sh [OUTDIR]     the .deb files, .buildinfo and .changes go to OUTDIR
#                                   (default build/package), the build log to OUTDIR/build.log
#   DEB_BUILD_OPTIONS=nocheck scripts/package.sh      without building or running the unit tests
#
# The copy holds what git tracks plus new files it does not ignore, so no build directory or
# cache of a working tree leaks into the package. The build sees Debian's tools only: a PATH of
# the system's folders and no variables of the caller's shell (a python3 of its own first on PATH
# would build the library for the wrong interpreter).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=$(mkdir -p "${1:-$root/build/package}" && cd "${1:-$root/build/package}" && pwd)
source "$root/scripts/deps.sh"
install_missing build package

version=$(dpkg-parsechangelog -l "$root/debian/changelog" -S Version)
src=$out/src/zoveveru-$version
rm -rf "$out/src"
mkdir -p "$src"
if git -C "$root" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  (cd "$root" && git ls-files -z --cached --others --exclude-standard |
    while IFS= read -r -d '' f; do [[ -e $f ]] && printf '%s\0' "$f"; done |
    tar --null -T - -cf -) | tar -xf - -C "$src"
else
  tar -C "$root" --exclude=./build --exclude=__pycache__ -cf - . | tar -xf - -C "$src"
fi

jobs=$(nproc)
((jobs <= 4)) || jobs=4
echo "package: building zoveveru $version in $src (log: $out/build.log)"
# The caller's build options and profiles (nocheck, for one) still count.
pass=()
for name in DEB_BUILD_OPTIONS DEB_BUILD_PROFILES; do
  [[ -z ${!name:-} ]] || pass+=("$name=${!name}")
done
if ! (cd "$src" && env -i HOME="$out/src" PATH=/usr/sbin:/usr/bin:/sbin:/bin LC_ALL=C.UTF-8 \
      TMPDIR="${TMPDIR:-/tmp}" "${pass[@]}" dpkg-buildpackage -us -uc -b -j"$jobs") \
      >"$out/build.log" 2>&1; then
  tail -n 40 "$out/build.log" >&2
  echo "package: dpkg-buildpackage failed; the whole log is $out/build.log" >&2
  exit 1
fi
changes=zoveveru_${version}_$(dpkg-architecture -q DEB_HOST_ARCH).changes
mv "$out"/src/*.deb "$out"/src/*.buildinfo "$out/src/$changes" "$out"/
rm -rf "$out/src"
ls "$out"/*.deb

echo "package: lintian"
lintian --fail-on error,warning --display-info "$out/$changes"
echo "package: lintian found no error and no warning"
