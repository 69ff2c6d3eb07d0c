#!/usr/bin/env bash
# The checks of a built tree's install and of the Debian packages made from it, in one
# place: scripts/package runs them all after making the packages, and the test suite runs
# each stage as a test of its own (packaging_install, packaging_deb, packaging_lintian), so
# that the two cannot drift apart.
#
#   install  check_install.sh: what the install puts where, and a C client built on it
#   debs     check_debs.sh: the packages' fields, dependencies, symbols and contents; and
#            apt's simulation of the installs that docs/packaging.md shows: all of them,
#            and python3-lumbus with liblumbus-d2xx1 and lumbus-module beside it (alone it
#            has none to depend on)
#   lintian  lintian.sh: Debian's checker, no error and no warning
#
# Usage: check_packages.sh BINARY_DIR DEB_DIR INSTALL_DIR [STAGE...]
#
# BINARY_DIR is the configured, built tree; DEB_DIR holds the packages that
# packaging/build-debs.sh made from it; INSTALL_DIR its install by install_tree.sh. Without
# a stage it runs the three in that order. Exit status: 0 when every stage passed, else the
# status of the first that failed (lintian.sh's 77: lintian is not installed).
set -euo pipefail

usage() {
    echo "usage: $0 BINARY_DIR DEB_DIR INSTALL_DIR [install|debs|lintian]..." >&2
    exit 2
}
[ $# -ge 3 ] || usage
binary_dir=$1 deb_dir=$2 install_dir=$3
shift 3
stages=("$@")
[ ${#stages[@]} -gt 0 ] || stages=(install debs lintian)
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/../.." && pwd)
# shellcheck source=build_tree.sh
source "$here/build_tree.sh"
version=$(cache_value CMAKE_PROJECT_VERSION)

# apt-get install -s: what apt would do, with nothing installed.
simulate() {  # expected outcome (installs|refuses), packages...
    local expected=$1 outcome=installs report
    shift
    report=$(apt-get install -s "$@" 2>&1) || outcome=refuses
    if [ "$outcome" != "$expected" ]; then
        echo "$report" >&2
        echo "FAIL: apt $outcome ${*##*/}, which docs/packaging.md says it $expected" >&2
        exit 1
    fi
}
simulate_installs() {
    local arch python library module
    arch=$(dpkg --print-architecture)
    python=$deb_dir/python3-lumbus_${version}_all.deb
    library=$deb_dir/liblumbus-d2xx1_${version}_$arch.deb
    module=$deb_dir/lumbus-module_${version}_$arch.deb
    simulate installs "$deb_dir"/*.deb
    simulate installs "$python" "$library" "$module"
    if ! dpkg -s liblumbus-d2xx1 >/dev/null 2>&1; then  # none installed here to lean on
        simulate refuses "$python"
    fi
    echo "apt would install the packages, and python3-lumbus with its library beside it"
}

for stage in "${stages[@]}"; do
    case $stage in
    install) bash "$here/check_install.sh" "$binary_dir" "$source_dir" "$install_dir/root" ;;
    debs)
        bash "$here/check_debs.sh" "$binary_dir" "$source_dir" "$version" "$deb_dir" "$install_dir"
        simulate_installs
        ;;
    lintian) bash "$here/lintian.sh" "$deb_dir" "$binary_dir" ;;
    *) usage ;;
    esac
done
