#!/usr/bin/env bash
# Runs the tests of the Python package lumbus (tests/python, pytest) against real headless
# lumbus-module programs, with the package and the driver library as a user has them:
#
#   installed  the Debian packages python3-lumbus and liblumbus-d2xx1 (from DEB_DIR) unpacked
#              into a temporary root: PYTHONPATH and LD_LIBRARY_PATH lead into it;
#   venv       the package installed with `pip install --no-build-isolation` from a copy of
#              python/ into a virtual environment that sees the system's packages (setuptools,
#              pytest, pytest-xdist), and the driver library of the build's install (ROOT).
#
# Either way pytest finds the package's plugin (the fixture lumbus_module) through its
# entry point, and the example test (examples/python/test_virtual_module.py, the package's
# copy when installed) is run too.
#
# The virtual modules are the build's lumbus-module, from ROOT too: the whole install that
# install_tree.sh made, which stands for / with the prefix /usr. Debian's
# Python runs everything (/usr/bin/python3: pytest and setuptools are its packages). Any
# status of pytest but 0 fails, 5 (no test collected) among them.
#
# Usage: run_pytest.sh installed|venv BINARY_DIR SOURCE_DIR ROOT [DEB_DIR]
set -euo pipefail

[ $# -ge 4 ] && [[ $1 =~ ^(installed|venv)$ ]] || {
    echo "usage: $0 installed|venv BINARY_DIR SOURCE_DIR ROOT [DEB_DIR]" >&2
    exit 2
}
mode=$1 binary_dir=$2 source_dir=$3 root=$4 deb_dir=${5:-}
# shellcheck source=../packaging/build_tree.sh
source "$source_dir/tests/packaging/build_tree.sh"
libdir=$(under_usr "$(cache_value CMAKE_INSTALL_LIBDIR)")
python=/usr/bin/python3

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The build installed (lumbus-module, and the library unless the package brings it).
[ -x "$root/usr/bin/lumbus-module" ] || {
    echo "FAIL: $root holds no usr/bin/lumbus-module (install_tree.sh makes it)" >&2
    exit 1
}
version=$(cache_value CMAKE_PROJECT_VERSION)
library=$(find "$root/$libdir" -name 'liblumbus-d2xx.so.*.*.*' -type f)
library_version=${library##*.so.}

case $mode in
installed)
    [ -n "$deb_dir" ] || { echo "usage: $0 installed BINARY_DIR SOURCE_DIR ROOT DEB_DIR" >&2; exit 2; }
    arch=$(dpkg --print-architecture)
    packaged=$work/packaged
    for deb in "$deb_dir/liblumbus-d2xx1_${version}_$arch.deb" "$deb_dir/python3-lumbus_${version}_all.deb"; do
        [ -f "$deb" ] || { echo "FAIL: no $deb (packaging_debs makes it)" >&2; exit 1; }
        dpkg-deb -x "$deb" "$packaged"
    done
    package_dir=$packaged/usr/lib/python3/dist-packages
    library=$(find "$packaged/$libdir" -name 'liblumbus-d2xx.so.*.*.*' -type f)
    [ -n "$library" ] || { echo "FAIL: liblumbus-d2xx1 holds no library in $libdir" >&2; exit 1; }
    [ -f "$package_dir/lumbus/__init__.py" ] || { echo "FAIL: python3-lumbus holds no $package_dir/lumbus" >&2; exit 1; }
    example=$packaged/usr/share/doc/python3-lumbus/examples/test_virtual_module.py
    [ -f "$example" ] || { echo "FAIL: python3-lumbus holds no ${example#"$packaged"}" >&2; exit 1; }
    export PYTHONPATH=$package_dir LD_LIBRARY_PATH=$packaged/$libdir
    ;;
venv)
    cp -R "$source_dir/python" "$work/source"
    "$python" -m venv --system-site-packages "$work/venv"
    if ! "$work/venv/bin/python" -m pip install --no-build-isolation --no-index --no-deps --no-cache-dir \
        "$work/source" >"$work/pip.log" 2>&1; then
        cat "$work/pip.log" >&2
        echo "FAIL: pip install --no-build-isolation python/" >&2
        exit 1
    fi
    python=$work/venv/bin/python
    package_dir=$("$python" -c 'import sysconfig; print(sysconfig.get_path("purelib"))')
    [ -f "$package_dir/lumbus/__init__.py" ] || { echo "FAIL: pip put no lumbus in $package_dir" >&2; exit 1; }
    unset PYTHONPATH
    export LD_LIBRARY_PATH=$root/$libdir
    example=$source_dir/examples/python/test_virtual_module.py
    ;;
esac

# A Python that loads a sanitized library needs the sanitizer's run-time first (and no leak
# report about the interpreter's own memory).
case ";$sanitize;" in
*";address;"*) export ASAN_OPTIONS=detect_leaks=0 ;;
esac
[ -z "$sanitizer_runtime" ] || export LD_PRELOAD=$sanitizer_runtime

export LUMBUS_MODULE_PROGRAM=$root/usr/bin/lumbus-module LUMBUS_EXPECT_PACKAGE_DIR=$package_dir \
    LUMBUS_EXAMPLE_TEST=$example \
    LUMBUS_EXPECT_LIBRARY=$library LUMBUS_PROJECT_VERSION=$version \
    LUMBUS_LIBRARY_VERSION=$library_version
unset LUMBUS_D2XX_LIBRARY LUMBUS_MODULE_DIR
# The tests from a copy, so that no cache lands in the source tree; from a folder where
# no copy of the package lies, so that the one under test is imported.
cp -R "$source_dir/tests/python" "$work/tests"
cd "$work/tests"
status=0
"$python" -m pytest -p no:cacheprovider -q -o console_output_style=classic "$work/tests" || status=$?
if [ $status -ne 0 ]; then
    echo "FAIL: pytest exited with $status ($mode)" >&2
    exit 1
fi
echo "the Python package passed its tests ($mode)"
