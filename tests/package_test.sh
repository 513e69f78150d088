#!/usr/bin/env bash
# What the Debian packages deliver: scripts/package.sh builds them (lintian clean), they install
# into a throwaway root with dpkg --root, never into this machine (other tests would find the
# installed agent on PATH), and the installed files work there: the agent, both commands, the
# library, the three pages. Purged, they leave nothing behind.
#
#   tests/package_test.sh
#
# dpkg runs the packages' scripts chrooted into the root: as root, or else as root of a user
# namespace of its own (unshare), where the kernel allows one; otherwise the test skips.
set -euo pipefail
source=$(cd "$(dirname "$0")/.." && pwd)
as_root=()
if ((EUID != 0)); then
  if ! unshare --map-root-user true 2>/dev/null; then
    echo "package_test: skipped: dpkg --root needs root, or a user namespace (unshare -r)"
    exit 77
  fi
  as_root=(unshare --map-root-user)
fi
work=$(mktemp -d "${TMPDIR:-/tmp}/zoveveru-package.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() {
  echo "package_test: $*" >&2
  exit 1
}

start=$SECONDS
"$source/scripts/package.sh" "$work/debs" || fail "scripts/package.sh failed"
echo "package_test: built and checked in $((SECONDS - start)) s"
version=$(dpkg-parsechangelog -l "$source/debian/changelog" -S Version)
project=$(sed -n 's/^project(zoveveru VERSION \([0-9.]*\).*/\1/p' "$source/CMakeLists.txt")
[[ $version == "$project" ]] || fail "debian/changelog says $version, CMakeLists.txt $project"

# The root: an empty dpkg database, and a static shell with its tools for the packages' scripts.
# It has no python3, so the library's postinst compiles nothing (it skips a missing py3compile);
# its prerm, which wants python3's py3clean, then has nothing to clean, and a stand-in says so.
root=$work/root
mkdir -p "$root"/var/lib/dpkg/{info,updates,triggers} "$root/bin" "$root/dev" "$root/tmp"
touch "$root"/var/lib/dpkg/{status,available}
cp /bin/busybox "$root/bin/busybox"
for tool in sh cat find rm rmdir sed xargs; do ln -s busybox "$root/bin/$tool"; done
printf '#!/bin/sh\necho "py3clean: nothing was compiled: $*"\n' >"$root/bin/py3clean"
chmod +x "$root/bin/py3clean"
# (a user namespace makes no device nodes; an empty file serves the scripts' redirections)
mknod -m 666 "$root/dev/null" c 1 3 2>/dev/null || : >"$root/dev/null"
debs=("$work/debs/zoveveru_${version}_"*.deb "$work/debs/python3-zoveveru_${version}_all.deb")
# Nothing of the packages' own dependencies (libc, python3) is in the root's database.
"${as_root[@]}" dpkg --root="$root" --force-depends -i "${debs[@]}" >"$work/dpkg.log" 2>&1 ||
  fail "dpkg -i: $(cat "$work/dpkg.log")"
for package in zoveveru python3-zoveveru; do
  [[ $(dpkg-query --root="$root" -W -f='${Status}' "$package") == "install ok installed" ]] ||
    fail "$package is not installed: $(cat "$work/dpkg.log")"
done

# The installed files, run with this machine's libraries and Debian's python3, and nothing of the
# source tree.
installed() {
  (cd "$work" && env -u PYTHONPATH PATH="$root/usr/bin:/usr/bin:/bin" \
    PYTHONPATH="$root/usr/lib/python3/dist-packages" MANPATH="$root/usr/share/man" "$@")
}
[[ $(installed zoveveru --version) == "zoveveru $version" ]] ||
  fail "zoveveru --version: $(installed zoveveru --version 2>&1)"
for command in zoveveru-term zoveveru-host; do
  [[ $(head -n 1 "$root/usr/bin/$command") == "#!/usr/bin/python3" ]] ||
    fail "$command starts with $(head -n 1 "$root/usr/bin/$command")"
  installed "$command" --help >"$work/out" 2>&1 || fail "$command --help: $(cat "$work/out")"
  grep -q "^usage: $command " "$work/out" || fail "$command --help: $(cat "$work/out")"
done
module=$(installed /usr/bin/python3 -c 'import zoveveru; print(zoveveru.__file__)') ||
  fail "import zoveveru: $module"
[[ $module == "$root/usr/lib/python3/dist-packages/zoveveru/__init__.py" ]] ||
  fail "import zoveveru took $module"
# The command finds the installed agent on PATH (without it, status 2), and the agent fails to
# open the device the command then names.
status=0
ZOVEVERU_COM1=$work/no-such-device installed zoveveru-host --download Y COM1 \
  >"$work/out" 2>&1 </dev/null || status=$?
((status == 1)) && grep -qF "$work/no-such-device" "$work/out" ||
  fail "zoveveru-host on a missing device: status $status, $(cat "$work/out")"
for page in zoveveru zoveveru-host zoveveru-term; do
  [[ $(installed man -w "$page") == "$root/usr/share/man/man1/$page.1.gz" ]] ||
    fail "man -w $page: $(installed man -w "$page" 2>&1)"
done

"${as_root[@]}" dpkg --root="$root" --purge zoveveru python3-zoveveru >"$work/dpkg.log" 2>&1 ||
  fail "dpkg --purge: $(cat "$work/dpkg.log")"
left=$(cd "$root" && find usr -mindepth 1 2>/dev/null || true)
[[ -z $left ]] || fail "the purge left: $left"
echo "package_test: installed into a throwaway root, ran from there, purged clean in $((SECONDS - start)) s"
