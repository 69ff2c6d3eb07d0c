#!/usr/bin/env bash
# Runs lintian, Debian's package checker, with its default profile on the packages in
# DEB_DIR (made from the build tree BINARY_DIR): it must report no error and no warning.
# Exits 77, which ctest counts as skipped, where lintian is not installed.
#
# Usage: lintian.sh DEB_DIR BINARY_DIR
set -euo pipefail

[ $# -eq 2 ] || { echo "usage: $0 DEB_DIR BINARY_DIR" >&2; exit 2; }
deb_dir=$1 binary_dir=$2
if ! command -v lintian >/dev/null; then
    echo "lintian is not installed (scripts/setup installs it): skipped"
    exit 77
fi
shopt -s nullglob
debs=("$deb_dir"/*.deb)
[ ${#debs[@]} -gt 0 ] || { echo "FAIL: no packages in $deb_dir" >&2; exit 1; }

# Errors and warnings fail; the informational tags are shown too.
if lintian --fail-on error,warning --info --display-info "${debs[@]}"; then
    echo "lintian: no error and no warning on ${#debs[@]} packages"
    exit 0
fi
# A tree configured before the library went to lib/<multiarch> keeps lib in its cache.
libdir=$(sed -n 's/^CMAKE_INSTALL_LIBDIR:[A-Z]*=//p' "$binary_dir/CMakeCache.txt")
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
if [ "$libdir" != "lib/$multiarch" ]; then
    echo "note: $binary_dir installs libraries into $libdir, not lib/$multiarch as Debian" \
        "wants; configure it again with -DCMAKE_INSTALL_LIBDIR=lib/$multiarch or afresh" >&2
fi
echo "FAIL: lintian reports errors or warnings" >&2
exit 1
