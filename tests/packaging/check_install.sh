#!/usr/bin/env bash
# Checks what the install of a configured, built tree puts into its staging root: both
# programs, a menu entry, an icon and a manual page for each, the module's window program
# (which the installed lumbus-module becomes for its window), the udev rule, and the driver
# library for other programs (liblumbus-d2xx, <lumbus/d2xx.h>, the pkg-config module
# lumbus-d2xx and the CMake package LumbusD2xx, a manual page for each call, the README and
# the examples), which a C client then builds on.
# (check_debs.sh checks the Debian packages made from the same tree.)
#
# Usage: check_install.sh BINARY_DIR SOURCE_DIR ROOT
#
# ROOT is the whole install of BINARY_DIR (install_tree.sh), which stands for / (DESTDIR)
# with the prefix /usr, the layout of the package: an absolute rule folder such as
# /etc/udev/rules.d lands inside the root, never on this machine. The rule's folder is read
# from the build tree's cache, as the install uses it. Nothing is written into ROOT.
set -euo pipefail

[ $# -eq 3 ] || { echo "usage: $0 BINARY_DIR SOURCE_DIR ROOT" >&2; exit 2; }
binary_dir=$1 source_dir=$2 root=$3
[ -d "$root/usr" ] || { echo "FAIL: $root holds no install (install_tree.sh makes it)" >&2; exit 1; }
# shellcheck source=build_tree.sh
source "$source_dir/tests/packaging/build_tree.sh"
# shellcheck source=../support/bounded.sh
source "$source_dir/tests/support/bounded.sh"
udev_dir=$(cache_value LUMBUS_UDEV_RULES_DIR)
[ -n "$udev_dir" ] || { echo "FAIL: no LUMBUS_UDEV_RULES_DIR in $binary_dir/CMakeCache.txt" >&2; exit 1; }
libdir=$(under_usr "$(cache_value CMAKE_INSTALL_LIBDIR)")
includedir=$(under_usr "$(cache_value CMAKE_INSTALL_INCLUDEDIR)")
libexecdir=$(under_usr "$(cache_value CMAKE_INSTALL_LIBEXECDIR)")
# GNUInstallDirs leaves the manual pages' folder empty in the cache for its default.
mandir=$(cache_value CMAKE_INSTALL_MANDIR)
man1=$(under_usr "${mandir:-share/man}")/man1
man3=$(under_usr "${mandir:-share/man}")/man3
datadir=$(cache_value CMAKE_INSTALL_DATADIR)
datadir=$(under_usr "${datadir:-share}")
# The export's file per configuration: LumbusD2xxTargets-debug.cmake for a Debug build.
build_type=$(cache_value CMAKE_BUILD_TYPE | tr '[:upper:]' '[:lower:]')
cc=$(cache_value CMAKE_C_COMPILER)
version=$(cache_value CMAKE_PROJECT_VERSION)
cxx=$(cache_value CMAKE_CXX_COMPILER)

# The driver library's interface version: its file name and the SONAME that programs record.
library=liblumbus-d2xx.so
soversion=1
library_version=1.3.0

failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}
need() {
    command -v "$1" >/dev/null || { echo "FAIL: $1 is missing (scripts/setup installs it)" >&2; exit 1; }
}
need desktop-file-validate
need appstreamcli
need xmllint
need readelf
need nm
need pkg-config
need man
need sigrok-cli

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The programs, each with the command line of its menu entry: the module starts with its
# window, as it does without options.
programs=(lumbus-demo lumbus-module)
declare -A exec_line=([lumbus-demo]=lumbus-demo [lumbus-module]=lumbus-module)

applications=usr/share/applications
icons=usr/share/icons/hicolor/scalable/apps
rule=${udev_dir#/}/70-lumbus-ftdi.rules
expected=("$rule")
for p in "${programs[@]}"; do
    expected+=("usr/bin/$p" "$applications/$p.desktop" "$icons/$p.svg" "$man1/$p.1")
done
# The command for the shell and its manual page; the module's window program.
expected+=("usr/bin/lumbus" "usr/share/man/man1/lumbus.1" "usr/share/man/man5/lumbus-test.5" "$libexecdir/lumbus-demo/lumbus-module-window")
cmake_package=$libdir/cmake/LumbusD2xx
expected+=("$libdir/$library" "$libdir/$library.$soversion" "$libdir/$library.$library_version"
    "$includedir/lumbus/d2xx.h" "$libdir/pkgconfig/lumbus-d2xx.pc"
    "$cmake_package/LumbusD2xxConfig.cmake" "$cmake_package/LumbusD2xxConfigVersion.cmake"
    "$cmake_package/LumbusD2xxTargets.cmake"
    "$cmake_package/LumbusD2xxTargets-${build_type:-noconfig}.cmake")
# Its reference: a manual page for each call and the overview, the README and the examples.
calls=(FT_ListDevices FT_GetDeviceInfo FT_Open FT_OpenEx FT_ResetDevice FT_Purge FT_Write FT_Read
    FT_SetTimeouts FT_Close FT_GetQueueStatus FT_StatusText FT_GetLibraryVersion
    FT_GetModuleFolderProblem FT_SetTrace FT_GetLastFailure)
for page in "${calls[@]}" lumbus-d2xx; do
    expected+=("$man3/$page.3")
done
dev_doc=$datadir/doc/liblumbus-d2xx-dev
# The packages' README, for their users, with the library.
users_readme=$datadir/doc/liblumbus-d2xx1/README.md
expected+=("$users_readme" "$datadir/doc/liblumbus-d2xx1/usb.md" "$dev_doc/examples/c/CMakeLists.txt" "$dev_doc/examples/c/chaser.c"
    "$dev_doc/examples/c/first_exchange.c" "$dev_doc/examples/python/chaser.py")
# What the viewers need for a trace: the protocol decoder, PulseView's setup, GTKWave's script.
expected+=("$datadir/libsigrokdecode/decoders/lumbus/__init__.py"
    "$datadir/libsigrokdecode/decoders/lumbus/pd.py" "$datadir/lumbus-tools/lumbus.pvs"
    "$datadir/lumbus-tools/lumbus.tcl" "$datadir/lumbus-tools/lumbus-modes.txt")
# What software centres list the program by.
metainfo=usr/share/metainfo/example.c_seed_21791fa3.lumbus_demo.metainfo.xml
expected+=("$metainfo")
printf '%s\n' "${expected[@]}" | sort >"$work/expected"
(cd "$root" && find . -type f -o -type l) | sed 's|^\./||' | sort >"$work/installed"
if ! diff -u "$work/expected" "$work/installed" >&2; then
    fail "the installed files are not the expected set (- expected, + installed)"
fi

# A key's value in the [Desktop Entry] group.
entry_value() {  # file key
    awk -F= -v key="$2" '
        /^\[/ { group = $0; next }
        group == "[Desktop Entry]" && $1 == key { sub(/^[^=]*=/, ""); print; exit }' "$1"
}

for p in "${programs[@]}"; do
    program=$root/usr/bin/$p
    if [ ! -f "$program" ] || [ ! -x "$program" ]; then
        fail "$p: usr/bin/$p is not an executable file"
        continue
    fi
    if readelf -d "$program" | grep -qE 'RPATH|RUNPATH'; then
        fail "$p: carries a run path: $(readelf -d "$program" | grep -E 'RPATH|RUNPATH')"
    fi
    # The system's libraries, and the driver library from the install tree.
    if LD_LIBRARY_PATH=$root/$libdir ldd "$program" | grep -q 'not found'; then
        fail "$p: libraries not found: $(LD_LIBRARY_PATH=$root/$libdir ldd "$program" | grep 'not found')"
    fi

    entry=$root/$applications/$p.desktop
    if [ -f "$entry" ]; then
        # Clean: hints (no main category, say) count as well as errors.
        if ! report=$(desktop-file-validate "$entry" 2>&1) || [ -n "$report" ]; then
            fail "$p.desktop does not validate cleanly: $report"
        fi
        [ "$(entry_value "$entry" Type)" = Application ] || fail "$p.desktop: Type is not Application"
        [ -n "$(entry_value "$entry" Name)" ] || fail "$p.desktop: no Name"
        [ "$(entry_value "$entry" Terminal)" = false ] || fail "$p.desktop: Terminal is not false"
        exec=$(entry_value "$entry" Exec)
        [ "$exec" = "${exec_line[$p]}" ] || fail "$p.desktop: Exec is '$exec', not '${exec_line[$p]}'"
        [ -x "$root/usr/bin/${exec%% *}" ] || fail "$p.desktop: Exec names no installed program"
        icon=$(entry_value "$entry" Icon)
        [ "$icon" = "$p" ] || fail "$p.desktop: Icon is '$icon', not '$p'"
        [ -f "$root/$icons/$icon.svg" ] || fail "$p.desktop: no icon $icons/$icon.svg installed"
    fi

    svg=$root/$icons/$p.svg
    if [ -f "$svg" ]; then
        if xmllint --noout "$svg"; then
            if [ "$(xmllint --xpath 'namespace-uri(/*)' "$svg")" != http://www.w3.org/2000/svg ] ||
                [ "$(xmllint --xpath 'local-name(/*)' "$svg")" != svg ]; then
                fail "$p.svg: the root element is not an SVG element"
            fi
            [[ "$(xmllint --xpath 'string(/*/@viewBox)' "$svg")" =~ ^0\ 0\ [0-9]+\ [0-9]+$ ]] ||
                fail "$p.svg: no viewBox, so it does not scale"
        else
            fail "$p.svg is not well-formed XML"
        fi
    fi
done

# The metainfo: valid AppStream (a warning fails too), also together with the installed
# tree (its desktop entry), naming the program's menu entry and command, with a caption for
# each screenshot in English and Japanese, and screenshots that the sources hold in docs/.
if [ -f "$root/$metainfo" ]; then
    if ! report=$(appstreamcli validate --no-net "$root/$metainfo" 2>&1); then
        fail "the metainfo does not validate: $report"
    fi
    if ! report=$(appstreamcli validate-tree --no-net "$root" 2>&1); then
        fail "the install tree does not validate for AppStream: $report"
    fi
    xpath() { xmllint --xpath "$1" "$root/$metainfo"; }
    [ -f "$root/$applications/$(xpath 'string(//launchable[@type="desktop-id"])')" ] ||
        fail "the metainfo launches no installed desktop entry"
    [ "$(xpath 'string(//provides/binary)')" = lumbus-demo ] ||
        fail "the metainfo does not provide lumbus-demo"
    shots=$(xpath 'count(//screenshot)')
    [ "$shots" -ge 3 ] || fail "the metainfo has $shots screenshots, not the three of docs/"
    for ((i = 1; i <= shots; i++)); do
        image=$(xpath "string(//screenshot[$i]/image)")
        [ -f "$source_dir/docs/${image##*/}" ] || fail "the metainfo's screenshot $image is not in docs/"
        for lang in en ja; do
            if [ $lang = en ]; then
                caption=$(xpath "string(//screenshot[$i]/caption[not(@xml:lang)])")
            else
                caption=$(xpath "string(//screenshot[$i]/caption[@xml:lang='ja'])")
            fi
            [ -n "$caption" ] || fail "the metainfo's screenshot $image has no $lang caption"
        done
    done
fi

# Every command installed has its manual page, which man formats without a warning.
for program in "$root"/usr/bin/*; do
    page=$root/$man1/$(basename "$program").1
    if [ ! -f "$page" ]; then
        fail "$(basename "$program") has no manual page $man1/$(basename "$program").1"
    elif ! report=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l "$page" 2>&1 >/dev/null) ||
        [ -n "$report" ]; then
        fail "${page#"$root"/} does not format cleanly: $report"
    fi
done

# Every call that the header declares and the library exports has its manual page, and
# the overview names them all; each page formats without a warning.
mapfile -t declared < <(sed -n 's/^LUMBUS_D2XX_API [^(]* \**\(FT_[A-Za-z]*\)(.*/\1/p' \
    "$source_dir/d2xx/include/lumbus/d2xx.h" | sort)
[ "${declared[*]}" = "$(printf '%s\n' "${calls[@]}" | sort | tr '\n' ' ' | sed 's/ $//')" ] ||
    fail "the header declares ${declared[*]}, the manual pages are for ${calls[*]}"
for page in "$root/$man3"/*.3; do
    [ -f "$page" ] || continue
    if ! report=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l "$page" 2>&1 >/dev/null) ||
        [ -n "$report" ]; then
        fail "${page#"$root"/} does not format cleanly: $report"
    fi
    name=$(basename "$page" .3)
    if [ "$name" != lumbus-d2xx ]; then
        grep -qE "^\.BR( .*)? $name (\"?)\(3\)" "$root/$man3/lumbus-d2xx.3" ||
            fail "lumbus-d2xx(3) does not refer to $name(3)"
    fi
done
for file in examples/c/chaser.c examples/python/chaser.py; do
    cmp -s "$root/$dev_doc/$file" "$source_dir/$file" || fail "$dev_doc/$file is not $file"
done
cmp -s "$root/$users_readme" "$source_dir/docs/README.users.md" ||
    fail "$users_readme is not docs/README.users.md"

# The installed virtual module runs on its own, away from the build tree.
if help=$("$root/usr/bin/lumbus-module" --help 2>&1); then
    [[ "$help" == "Usage: lumbus-module"* ]] || fail "lumbus-module --help printed: $help"
else
    fail "the installed lumbus-module --help failed: $help"
fi

# It is plain C++: no Qt among the libraries it loads (its window program has them).
linked=$(ldd "$root/usr/bin/lumbus-module")
if qt=$(grep -oE 'libQt6[A-Za-z]*[.][^ ]*' <<<"$linked"); then
    fail "the installed lumbus-module loads Qt: $(echo $qt)"
fi

# Without --headless the installed lumbus-module becomes the installed window program (here
# on the offscreen platform) and runs the module as ever: attached, ended by SIGTERM.
modules=$work/modules
mkdir -m 700 "$modules"
coproc module {
    LUMBUS_MODULE_DIR=$modules QT_QPA_PLATFORM=offscreen exec "$root/usr/bin/lumbus-module" \
        --serial INSTALLED 2>"$work/module.err"
}
module_pid=$module_PID
# Its output, held here past its end: bash closes the coprocess's own descriptor once it
# has ended.
exec {module_out}<&"${module[0]}"
if read -r -t 60 line <&"$module_out" && [ "$line" = "attached INSTALLED" ]; then
    running=$(readlink "/proc/$module_pid/exe" || true)
    [ "$running" = "$root/$libexecdir/lumbus-demo/lumbus-module-window" ] ||
        fail "the installed lumbus-module runs its window as '$running'"
else
    fail "the installed lumbus-module did not start with its window: $(cat "$work/module.err")"
fi
kill -TERM "$module_pid" 2>/dev/null || true
# Its output ends when it does; one that outlives the bound is ended, so that the wait below
# cannot hang.
if ! "${bounded[@]}" 60 cat <&"$module_out" >/dev/null; then
    fail "the installed lumbus-module's window did not end within 60 s of SIGTERM"
    kill -KILL "$module_pid" 2>/dev/null || true
fi
exec {module_out}<&-
ended=0
wait "$module_pid" || ended=$?
[ "$ended" -eq 0 ] || fail "the installed lumbus-module's window ended with $ended: $(cat "$work/module.err")"

# The installed command has no run path and runs with the installed driver library.
lumbus=$root/usr/bin/lumbus
if readelf -d "$lumbus" 2>/dev/null | grep -qE 'RPATH|RUNPATH'; then
    fail "lumbus carries a run path"
fi
if said=$(LD_LIBRARY_PATH=$root/$libdir "$lumbus" --version 2>&1); then
    [ "$said" = "lumbus $version"$'\n'"liblumbus-d2xx $library_version" ] ||
        fail "lumbus --version printed: $said"
    # Read whole first: grep -q leaving early would fail the pipe (pipefail).
    linked=$(LD_LIBRARY_PATH=$root/$libdir ldd "$lumbus")
    grep -qF "=> $root/$libdir/$library.$soversion " <<<"$linked" ||
        fail "the installed lumbus does not use the installed $library.$soversion"
    # A command for the shell needs no desktop: no GUI toolkit, no X or GL in its libraries.
    gui=$(grep -oE 'lib(Qt6Gui|Qt6Widgets|X11|xcb|EGL|GL|GLX|OpenGL)[.][^ ]*' <<<"$linked" || true)
    [ -z "$gui" ] || fail "the installed lumbus links desktop libraries: $(echo $gui)"
else
    fail "the installed lumbus --version failed: $said"
fi

if [ -f "$root/$rule" ]; then
    cmp -s "$root/$rule" "$source_dir/packaging/udev/70-lumbus-ftdi.rules" ||
        fail "$rule differs from packaging/udev/70-lumbus-ftdi.rules"
    [ "$(stat -c %a "$root/$rule")" = 644 ] || fail "$rule is not mode 644"
fi

# The driver library: the file, the SONAME link and the link for building, no run path,
# exactly the calls of the header exported.
lib=$root/$libdir/$library
[ "$(readlink "$lib")" = "$library.$soversion" ] || fail "$libdir/$library does not link to $library.$soversion"
[ "$(readlink "$lib.$soversion")" = "$library.$library_version" ] ||
    fail "$libdir/$library.$soversion does not link to $library.$library_version"
if [ -f "$lib.$library_version" ] && [ ! -L "$lib.$library_version" ]; then
    [ "$(stat -c %a "$lib.$library_version")" = 644 ] || fail "$library.$library_version is not mode 644"
    if readelf -d "$lib.$library_version" | grep -qE 'RPATH|RUNPATH'; then
        fail "$library carries a run path"
    fi
    bash "$source_dir/tests/packaging/check_library.sh" "$lib.$library_version" \
        "$root/$includedir/lumbus/d2xx.h" "$library.$soversion" >/dev/null || fail "$library: see above"
else
    fail "$libdir/$library.$library_version is not a file"
fi

# The .pc and the CMake package name no place of this build and none of the staging root:
# their paths come from the prefix and from where they lie.
for file in "$root/$libdir/pkgconfig/lumbus-d2xx.pc" "$root/$cmake_package"/*.cmake; do
    for place in "$binary_dir" "$source_dir" "$root"; do
        if grep -qF "$place" "$file"; then
            fail "${file#"$root"/} names $place"
        fi
    done
done

# A C client (tests/packaging/consumer) builds on the installed tree and runs: through
# pkg-config as C11 and as C++, both with warnings as errors, and through the CMake package.
# The staging root stands for /, as a sysroot; only its .pc files are seen.
client=$source_dir/tests/packaging/consumer
export PKG_CONFIG_LIBDIR=$root/$libdir/pkgconfig PKG_CONFIG_SYSROOT_DIR=$root
export PKG_CONFIG_ALLOW_SYSTEM_CFLAGS=1 PKG_CONFIG_ALLOW_SYSTEM_LIBS=1
if pc_flags=$(pkg-config --cflags --libs lumbus-d2xx); then
    want="-I$root/$includedir -L$root/$libdir -llumbus-d2xx"
    [ "$(echo $pc_flags)" = "$want" ] || fail "pkg-config --cflags --libs lumbus-d2xx gave '$pc_flags', not '$want'"
    [ "$(pkg-config --modversion lumbus-d2xx)" = "$library_version" ] ||
        fail "pkg-config --modversion lumbus-d2xx is '$(pkg-config --modversion lumbus-d2xx)'"
    warnings=(-Wall -Wextra -Wpedantic -Werror)
    # shellcheck disable=SC2086  # the flags are words
    if ! "$cc" -std=c11 "${warnings[@]}" -Wstrict-prototypes $sanitize_flags "$client/list_devices.c" \
        $pc_flags -o "$work/client_c" 2>"$work/client_c.log"; then
        fail "the C client does not build as C11 with pkg-config's flags: $(cat "$work/client_c.log")"
    elif ! LD_LIBRARY_PATH=$root/$libdir "$work/client_c" >"$work/client_c.log" 2>&1; then
        fail "the C client failed: $(cat "$work/client_c.log")"
    fi
    # shellcheck disable=SC2086
    if ! "$cxx" -x c++ -std=c++17 "${warnings[@]}" $sanitize_flags "$client/list_devices.c" -x none \
        $pc_flags -o "$work/client_cxx" 2>"$work/client_cxx.log"; then
        fail "the client does not build as C++ with pkg-config's flags: $(cat "$work/client_cxx.log")"
    elif ! LD_LIBRARY_PATH=$root/$libdir "$work/client_cxx" >"$work/client_cxx.log" 2>&1; then
        fail "the client built as C++ failed: $(cat "$work/client_cxx.log")"
    fi
else
    fail "pkg-config finds no lumbus-d2xx in $libdir/pkgconfig"
fi
unset PKG_CONFIG_LIBDIR PKG_CONFIG_SYSROOT_DIR PKG_CONFIG_ALLOW_SYSTEM_CFLAGS PKG_CONFIG_ALLOW_SYSTEM_LIBS

if ! cmake -S "$client" -B "$work/client" -DCMAKE_PREFIX_PATH="$root/usr" \
    -DCMAKE_C_COMPILER="$cc" -DCMAKE_C_FLAGS="-Wall -Wextra -Wpedantic -Werror $sanitize_flags" \
    >"$work/client.log" 2>&1 || ! cmake --build "$work/client" >>"$work/client.log" 2>&1; then
    fail "the client does not build with find_package(LumbusD2xx): $(cat "$work/client.log")"
else
    found=$(sed -n 's/^LumbusD2xx_DIR:[A-Z]*=//p' "$work/client/CMakeCache.txt")
    [ "$found" = "$root/$cmake_package" ] || fail "find_package(LumbusD2xx) found $found, not the install tree's"
    # Its run path leads to the installed library.
    "$work/client/list_devices" >"$work/client.log" 2>&1 ||
        fail "the client built with the CMake package failed: $(cat "$work/client.log")"
fi

# The decoder lumbus is where libsigrokdecode looks: under a data folder of the system
# (XDG_DATA_DIRS, /usr/share for the packages), in libsigrokdecode/decoders.
decoders=$(XDG_DATA_DIRS=$root/$datadir sigrok-cli -L 2>&1)
if ! grep -qE '^ +lumbus +Lumbus LED and switch module$' <<<"$decoders"; then
    fail "sigrok-cli -L does not list the decoder lumbus installed under $datadir"
fi

if [ $failures -ne 0 ]; then
    echo "$failures check(s) failed" >&2
    exit 1
fi
echo "install tree as expected"
