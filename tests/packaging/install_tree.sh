#!/usr/bin/env bash
# Installs a configured, built tree once for the checks that read an install: into
# OUT_DIR/root the whole install, and into OUT_DIR/components/NAME each install component
# that the tree has on its own (the packages' contents, one component each). Each stands
# for / (DESTDIR) with the prefix /usr, the layout of the packages: an absolute folder such
# as /etc/udev/rules.d lands inside it, never on this machine. An earlier OUT_DIR is
# removed first. The checks only read what is there.
#
# Usage: install_tree.sh BINARY_DIR OUT_DIR
set -euo pipefail

[ $# -eq 2 ] || { echo "usage: $0 BINARY_DIR OUT_DIR" >&2; exit 2; }
binary_dir=$1 out_dir=$2
[ -f "$binary_dir/cmake_install.cmake" ] || {
    echo "FAIL: $binary_dir is not a configured build tree" >&2
    exit 1
}

rm -rf "$out_dir"
mkdir -p "$out_dir/components"
log=$out_dir/install.log
install() {  # root, cmake --install arguments...
    local root=$1
    shift
    if ! DESTDIR=$root cmake --install "$binary_dir" --prefix /usr "$@" >>"$log" 2>&1; then
        cat "$log" >&2
        echo "FAIL: cmake --install $* (is everything built?)" >&2
        exit 1
    fi
}
install "$out_dir/root"
# The components that the tree's install rules name.
mapfile -t components < <(find "$binary_dir" -name cmake_install.cmake -exec \
    sed -n 's/.*CMAKE_INSTALL_COMPONENT STREQUAL "\([^"]*\)".*/\1/p' {} + | sort -u)
[ ${#components[@]} -gt 0 ] || { echo "FAIL: $binary_dir names no install component" >&2; exit 1; }
for component in "${components[@]}"; do
    install "$out_dir/components/$component" --component "$component"
done
echo "installed into $out_dir/root, and the components ${components[*]} into $out_dir/components"
