#!/usr/bin/env bash
# Builds the Debian packages (debian/) from a configured and built tree, without building
# anything again, and prints their paths: liblumbus-d2xx1, liblumbus-d2xx-dev, lumbus-tools,
# lumbus-module and lumbus-demo, NAME_VERSION_ARCH.deb, and python3-lumbus, NAME_VERSION_all.deb (built
# here from python/), in OUT_DIR (earlier ones there are removed first).
#
# Usage: build-debs.sh BUILD_DIR OUT_DIR
#
# dpkg-buildpackage works in a copy of debian/, python/ and examples/python/ (the Python
# package's examples) in a folder of its own, where it leaves its by-products (.buildinfo,
# .changes, the packages' staging folders), so that neither the source tree nor another run
# sees them.
set -euo pipefail

[ $# -eq 2 ] || { echo "usage: $0 BUILD_DIR OUT_DIR" >&2; exit 2; }
build_dir=$(realpath "$1")
mkdir -p "$2"
out_dir=$(realpath "$2")
source_dir=$(realpath "$(dirname "$0")/..")
[ -f "$build_dir/CMakeCache.txt" ] || { echo "$0: $build_dir is not a configured build tree" >&2; exit 1; }

# The earlier packages of the names that debian/control gives.
shopt -s nullglob
old=()
while read -r name; do
    old+=("$out_dir/${name}"_*.deb)
done < <(sed -n 's/^Package: *//p' "$source_dir/debian/control")
rm -f "${old[@]}"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/src"
cp -r "$source_dir/debian" "$source_dir/python" "$work/src/"
mkdir "$work/src/examples"
cp -r "$source_dir/examples/python" "$work/src/examples/"

# Debian's own Python builds python3-lumbus, whatever python3 comes first on PATH here.
export PATH="/usr/bin:$PATH"
# No debugging-symbol packages (-dbgsym): these packages go to no archive.
export DEB_BUILD_OPTIONS="${DEB_BUILD_OPTIONS:+$DEB_BUILD_OPTIONS }noautodbgsym"
if ! (cd "$work/src" && LUMBUS_BUILD_DIR=$build_dir dpkg-buildpackage -b -uc -us) >"$work/log" 2>&1; then
    cat "$work/log" >&2
    echo "$0: dpkg-buildpackage failed" >&2
    exit 1
fi

debs=("$work"/*.deb)
[ ${#debs[@]} -gt 0 ] || { cat "$work/log" >&2; echo "$0: no packages were made" >&2; exit 1; }
mv "${debs[@]}" "$out_dir/"
for deb in "${debs[@]}"; do
    echo "$out_dir/$(basename "$deb")"
done
