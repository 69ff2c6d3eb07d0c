#!/usr/bin/env bash
# Checks the Debian packages that packaging/build-debs.sh made from a build tree: exactly
# liblumbus-d2xx1, liblumbus-d2xx-dev, lumbus-tools, lumbus-module, lumbus-demo and
# python3-lumbus at the project's version; their control fields; their dependencies (the
# programs on the library package through its symbols, the development files on the exact
# library version, the desktop on the exact tools and virtual module, the tools on no desktop
# library, the virtual module on no Qt at all, the Python package on the library, every name
# a package that this system or these packages provide); what they recommend (Qt's Wayland
# plugin for the desktop programs, the virtual module for the command and the Python
# package, nothing else); the library's
# symbols, shlibs and ldconfig trigger; and their contents: each package but python3-lumbus
# holds its install component, with its manual pages and large documents compressed, and the
# components hold the whole install; python3-lumbus holds the package lumbus of python/ as
# Python 3 finds it; each has its copyright and changelog.
#
# Usage: check_debs.sh BINARY_DIR SOURCE_DIR VERSION DEB_DIR INSTALL_DIR
#
# INSTALL_DIR holds the install of BINARY_DIR that install_tree.sh made: the whole install
# in root/, each component on its own in components/NAME/.
set -euo pipefail

[ $# -eq 5 ] || { echo "usage: $0 BINARY_DIR SOURCE_DIR VERSION DEB_DIR INSTALL_DIR" >&2; exit 2; }
binary_dir=$1 source_dir=$2 version=$3 deb_dir=$4 install_dir=$5
# shellcheck source=build_tree.sh
source "$source_dir/tests/packaging/build_tree.sh"

failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}
for tool in dpkg-deb dpkg-parsechangelog apt-get readelf; do
    command -v $tool >/dev/null || { echo "FAIL: $tool is missing (scripts/setup installs it)" >&2; exit 1; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Each package and the install component it holds.
declare -A component=([liblumbus-d2xx1]=library [liblumbus-d2xx-dev]=development
    [lumbus-tools]=tools [lumbus-module]=module [lumbus-demo]=programs)
declare -A section=([liblumbus-d2xx1]=libs [liblumbus-d2xx-dev]=libdevel [lumbus-tools]=electronics
    [lumbus-module]=electronics [lumbus-demo]=electronics [python3-lumbus]=python)
packages=(liblumbus-d2xx1 liblumbus-d2xx-dev lumbus-tools lumbus-module lumbus-demo python3-lumbus)
# The packages made from install components; python3-lumbus is built from python/.
component_packages=(liblumbus-d2xx1 liblumbus-d2xx-dev lumbus-tools lumbus-module lumbus-demo)
arch=$(dpkg --print-architecture)
declare -A package_arch=([liblumbus-d2xx1]=$arch [liblumbus-d2xx-dev]=$arch [lumbus-tools]=$arch
    [lumbus-module]=$arch [lumbus-demo]=$arch [python3-lumbus]=all)

# The packaging's changelog gives the packages' version; it must be the project's.
changelog_version=$(dpkg-parsechangelog -l "$source_dir/debian/changelog" -S Version)
[ "$changelog_version" = "$version" ] ||
    fail "debian/changelog is at $changelog_version, the project at $version: add a changelog entry"

(cd "$deb_dir" && find . -maxdepth 1 -name '*.deb' -printf '%f\n') | sort >"$work/made"
for p in "${packages[@]}"; do
    echo "${p}_${version}_${package_arch[$p]}.deb"
done | sort >"$work/wanted"
if ! diff -u "$work/wanted" "$work/made" >&2; then
    echo "FAIL: $deb_dir does not hold exactly the ${#packages[@]} packages (- wanted, + made)" >&2
    exit 1
fi
deb() { echo "$deb_dir/${1}_${version}_${package_arch[$1]}.deb"; }
field() { dpkg-deb -f "$(deb "$1")" "$2"; }

# Each component installed on its own, as the package's staging folder gets it.
component_root() {  # package
    echo "$install_dir/components/${component[$1]}"
}
for p in "${component_packages[@]}"; do
    [ -d "$(component_root "$p")" ] ||
        { echo "FAIL: no install of the component ${component[$p]} in $install_dir (install_tree.sh)" >&2; exit 1; }
done
installed_files() {  # root: its files
    (cd "$1" && find . -type f -o -type l) | sed 's|^\./||' | sort
}
# A document's path in its package, which compresses the documents above 4 KiB.
packaged_doc() {  # path, the file
    if [ "$(stat -c %s "$2")" -gt 4096 ]; then echo "$1.gz"; else echo "$1"; fi
}
# python3-lumbus's files: the package lumbus of python/ where Debian's Python 3 finds it, and
# its metadata under the project's version (so the package's __version__ is the project's),
# with the entry point of its pytest plugin; its README (compressed above 4 KiB) and its
# examples, the files that debian/python3-lumbus.docs and .examples name.
python_dir=usr/lib/python3/dist-packages
python_doc=usr/share/doc/python3-lumbus
python_docs=(python/README.md)
python_examples=(examples/python/test_virtual_module.py)
python_files() {
    (cd "$source_dir/python" && find lumbus -type f ! -path '*/__pycache__/*') | sed "s|^|$python_dir/|"
    printf "$python_dir/lumbus-$version.dist-info/%s\n" METADATA RECORD WHEEL top_level.txt \
        entry_points.txt
    for file in "${python_docs[@]}"; do
        packaged_doc "$python_doc/$(basename "$file")" "$source_dir/$file"
    done
    for file in "${python_examples[@]}"; do
        echo "$python_doc/examples/$(basename "$file")"
    done
}
for p in "${packages[@]}"; do
    [ "$(field "$p" Package)" = "$p" ] || fail "$p: Package is '$(field "$p" Package)'"
    [ "$(field "$p" Version)" = "$version" ] || fail "$p: Version is '$(field "$p" Version)'"
    [ "$(field "$p" Architecture)" = "${package_arch[$p]}" ] || fail "$p: Architecture is '$(field "$p" Architecture)'"
    [ "$(field "$p" Section)" = "${section[$p]}" ] || fail "$p: Section is '$(field "$p" Section)'"
    [ "$(field "$p" Priority)" = optional ] || fail "$p: Priority is '$(field "$p" Priority)'"
    [[ "$(field "$p" Maintainer)" =~ ^[^\<]+\ \<[^@\>]+@[^\>]+\>$ ]] || fail "$p: Maintainer is '$(field "$p" Maintainer)'"
    [ "$(field "$p" Description | wc -l)" -ge 2 ] || fail "$p: Description has no long text"

    # The files: the component's, the manual pages compressed and so the documents above
    # 4 KiB but the examples, and the package's copyright and changelog (and lintian
    # overrides). Binaries executable, all else not, all owned by root.
    dpkg-deb -c "$(deb "$p")" >"$work/listing-$p"
    grep -v '^d' "$work/listing-$p" | awk '{ print $6 }' | sed 's|^\./||' | sort >"$work/packaged-$p"
    {
        if [ "$p" = python3-lumbus ]; then
            python_files
        else
            installed_files "$(component_root "$p")" | while read -r file; do
                case $file in
                usr/share/man/*) echo "$file.gz" ;;
                usr/share/doc/*/examples/*) echo "$file" ;;
                usr/share/doc/*) packaged_doc "$file" "$(component_root "$p")/$file" ;;
                *) echo "$file" ;;
                esac
            done
        fi
        printf '%s\n' "usr/share/doc/$p/copyright" "usr/share/doc/$p/changelog.gz"
        # A lintian override that debian/ gives, with its reason.
        [ ! -f "$source_dir/debian/$p.lintian-overrides" ] || echo "usr/share/lintian/overrides/$p"
    } | sort >"$work/expected-$p"
    if ! diff -u "$work/expected-$p" "$work/packaged-$p" >&2; then
        fail "$p: the files are not its component's (- expected, + packaged)"
    fi
    while read -r mode owner _ _ _ path _; do
        case $mode,$path in
        l*) want=lrwxrwxrwx ;;  # the library's links: "PATH -> TARGET"
        *,*/) want=drwxr-xr-x ;;
        *,./usr/bin/* | *,./usr/libexec/*/*) want=-rwxr-xr-x ;;
        *) want=-rw-r--r-- ;;
        esac
        [ "$mode" = "$want" ] || fail "$p: $path has mode $mode, not $want"
        [ "$owner" = root/root ] || fail "$p: $path is owned by $owner"
    done <"$work/listing-$p"

    # The copyright is the machine-readable one of debian/, the changelog debian/'s.
    contents=$work/contents-$p
    mkdir "$contents"
    dpkg-deb -x "$(deb "$p")" "$contents"
    doc=$contents/usr/share/doc/$p
    if [ -f "$doc/copyright" ]; then
        cmp -s "$doc/copyright" "$source_dir/debian/copyright" || fail "$p: the copyright is not debian/copyright"
        head -1 "$doc/copyright" | grep -q '^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/$' ||
            fail "$p: the copyright file is not machine-readable"
    fi
    if [ -f "$doc/changelog.gz" ]; then
        gzip -dc "$doc/changelog.gz" | cmp -s - "$source_dir/debian/changelog" ||
            fail "$p: changelog.gz is not debian/changelog"
    fi
    if [ "$p" = python3-lumbus ]; then
        while read -r file; do
            cmp -s "$contents/$python_dir/$file" "$source_dir/python/$file" ||
                fail "$p: $python_dir/$file is not python/$file"
        done < <(cd "$source_dir/python" && find lumbus -type f ! -path '*/__pycache__/*')
        grep -qx 'lumbus = lumbus.pytest_plugin' "$contents/$python_dir/lumbus-$version.dist-info/entry_points.txt" ||
            fail "$p: the entry point pytest11 does not name lumbus.pytest_plugin"
        for file in "${python_docs[@]}" "${python_examples[@]}"; do
            packaged=$(find "$doc" -name "$(basename "$file")*" -type f)
            case $packaged in
            *.gz) gzip -dc "$packaged" | cmp -s - "$source_dir/$file" ;;
            *) cmp -s "$packaged" "$source_dir/$file" ;;
            esac || fail "$p: ${packaged#"$contents"/} is not $file"
        done
        continue  # nothing of it comes from an install component
    fi
    for file in "$doc"/*.gz; do
        [ -e "$file" ] && [ "$(basename "$file")" != changelog.gz ] || continue
        # A document of the component, compressed.
        gzip -dc "$file" | cmp -s - "$(component_root "$p")/usr/share/doc/$p/$(basename "$file" .gz)" ||
            fail "$p: ${file#"$contents"/} is not the installed $(basename "$file" .gz) compressed"
    done
    for page in "$contents"/usr/share/man/man*/*; do
        [ -e "$page" ] || continue
        gzip -dc "$page" | cmp -s - "$source_dir/packaging/man/$(basename "$page" .gz)" ||
            fail "$p: ${page#"$contents"/} is not packaging/man/$(basename "$page" .gz) compressed"
    done
done

# Nothing installed is left out: the components make the whole install, but for the udev
# rule, which the package puts where packages' rules go.
udev_dir=$(cache_value LUMBUS_UDEV_RULES_DIR)
rule=70-lumbus-ftdi.rules
installed_files "$install_dir/root" | sed "s|^${udev_dir#/}/$rule\$|usr/lib/udev/rules.d/$rule|" |
    sort >"$work/whole-files"
for p in "${component_packages[@]}"; do
    installed_files "$(component_root "$p")"
done | sort >"$work/component-files"
if ! diff -u "$work/whole-files" "$work/component-files" >&2; then
    fail "the packages' components are not the whole install (- installed, + in the components)"
fi

# The dependencies. The development files need exactly this library; the programs need the
# library package, through its symbols, and the system libraries and the fonts.
dev_depends=$(field liblumbus-d2xx-dev Depends)
grep -qE "(^|, )liblumbus-d2xx1 \(= ${version//./\\.}\)(,|$)" <<<"$dev_depends" ||
    fail "liblumbus-d2xx-dev does not depend on liblumbus-d2xx1 (= $version): $dev_depends"
names() {  # package: the names its Depends gives
    field "$1" Depends | sed -E 's/[,|]/\n/g' | sed -E 's/\(.*\)//; s/:[a-z0-9]+//; s/^ +| +$//g' | grep .
}
declare -A wanted_depends=(
    [liblumbus-d2xx1]="libc6 libstdc++6 libftdi1-2 libusb-1.0-0"
    [liblumbus-d2xx-dev]="liblumbus-d2xx1"
    [lumbus-tools]="liblumbus-d2xx1 libc6 libstdc++6 libqt6core6"
    [lumbus-module]="libc6 libstdc++6"
    [lumbus-demo]="lumbus-tools lumbus-module liblumbus-d2xx1 libc6 libstdc++6 libqt6core6 libqt6gui6 libqt6widgets6 fonts-ipafont-gothic"
    [python3-lumbus]="python3 liblumbus-d2xx1"
)
for p in "${packages[@]}"; do
    mapfile -t depends < <(names "$p")
    for name in ${wanted_depends[$p]}; do
        # Not grep -q: it would leave at the first match, and printf, still writing, would
        # end on SIGPIPE, which pipefail makes the pipeline's failure.
        printf '%s\n' "${depends[@]}" | grep -x -- "$name" >/dev/null ||
            fail "$p: Depends lacks $name: $(field "$p" Depends)"
    done
    for name in "${depends[@]}"; do
        if [[ ! $name =~ ^[a-z0-9][a-z0-9.+-]+$ ]]; then
            fail "$p: Depends names '$name', not a Debian package name"
        elif [[ " ${packages[*]} " != *" $name "* ]] &&
            ! dpkg-query -W -f='${Status}' "$name" 2>/dev/null | grep -q 'install ok installed'; then
            fail "$p: Depends names '$name', which is neither installed here nor one of the packages"
        fi
    done
done
# Recommends: the window programs run natively on Wayland through Qt's Wayland plugin, which a
# desktop without Wayland does without; the command and the Python package work with the
# virtual module, which a machine with a real module does without; nothing else is
# recommended, and the other packages recommend nothing.
declare -A wanted_recommends=(
    [liblumbus-d2xx1]="" [liblumbus-d2xx-dev]="" [lumbus-tools]="lumbus-module" [lumbus-module]=""
    [lumbus-demo]="qt6-wayland" [python3-lumbus]="lumbus-module"
)
for p in "${packages[@]}"; do
    recommends=$(field "$p" Recommends)
    [ "$recommends" = "${wanted_recommends[$p]}" ] ||
        fail "$p: Recommends is '$recommends', not '${wanted_recommends[$p]}'"
    for name in ${recommends//,/ }; do
        [[ " ${packages[*]} " == *" $name "* ]] ||
            dpkg-query -W -f='${Status}' "$name" 2>/dev/null | grep -q 'install ok installed' ||
            fail "$p: Recommends names '$name', which is not installed here (scripts/setup installs it)"
    done
done
for p in lumbus-tools lumbus-demo; do
    lumbus_lib=$(field "$p" Depends | grep -oE 'liblumbus-d2xx1 \([^)]*\)' || true)
    [ "$lumbus_lib" = "liblumbus-d2xx1 (>= $version)" ] ||
        fail "$p depends on '$lumbus_lib', not liblumbus-d2xx1 (>= $version)"
done
for p in lumbus-tools lumbus-module; do
    exact=$(field lumbus-demo Depends | grep -oE "$p \\([^)]*\\)" || true)
    [ "$exact" = "$p (= $version)" ] || fail "lumbus-demo depends on '$exact', not $p (= $version)"
done

# A package that does without WHAT: no package matching DEPENDS among its dependencies, no
# library matching LOADED among those that its programs load (the library package's beside).
does_without() {  # package, what, DEPENDS, LOADED
    local p=$1 what=$2 found program linked
    if found=$(names "$p" | grep -E "$3"); then
        fail "$p depends on $what: $(echo $found)"
    fi
    for program in "$work/contents-$p"/usr/bin/*; do
        linked=$(LD_LIBRARY_PATH=$work/contents-liblumbus-d2xx1/$(under_usr "$(cache_value CMAKE_INSTALL_LIBDIR)") ldd "$program")
        if found=$(grep -oE "$4" <<<"$linked"); then
            fail "$p: $(basename "$program") loads $what: $(echo $found)"
        fi
    done
}
# The tools need no desktop: no GUI toolkit, X, GL or fonts.
does_without lumbus-tools "the desktop" \
    '^(libqt6gui6|libqt6widgets6|libqt6opengl6|libx11-6|libxcb1|libgl1|libegl1|libglx0|libopengl0|fonts-.*)$' \
    'lib(Qt6Gui|Qt6Widgets|X11|xcb|EGL|GL|GLX|OpenGL)[.][^ ]*'
# The virtual module needs no Qt at all, so that a test machine with it and the Python
# package takes a few megabytes, not Qt, ICU and their data.
does_without lumbus-module "Qt" '^libqt6|^libicu' 'lib(Qt6[A-Za-z]*|icu[a-z]*)[.][^ ]*'

# The Python package calls the library's calls of 1.1, which this version has: on it or later.
python_lib=$(field python3-lumbus Depends | grep -oE 'liblumbus-d2xx1 \([^)]*\)' || true)
[ "$python_lib" = "liblumbus-d2xx1 (>= $version)" ] ||
    fail "python3-lumbus depends on '$python_lib', not liblumbus-d2xx1 (>= $version)"

# apt agrees: the packages install together on this system, while the programs, the
# development files and the Python package alone lack their library.
debs=()
for p in "${packages[@]}"; do
    debs+=("$(deb "$p")")
done
if ! apt-get install --simulate --no-install-recommends "${debs[@]}" >"$work/apt.log" 2>&1; then
    fail "apt-get cannot install the packages together: $(cat "$work/apt.log")"
fi
for p in "${packages[@]}"; do
    # The virtual module speaks to the library's users over a socket: it does not need it.
    if [ "$p" != liblumbus-d2xx1 ] && [ "$p" != lumbus-module ] &&
        apt-get install --simulate --no-install-recommends "$(deb "$p")" >"$work/apt.log" 2>&1; then
        fail "apt-get would install $p without liblumbus-d2xx1"
    fi
done

# The library package: the SONAME of its library in its shlibs and symbols, the symbols
# being exactly those that the library exports, and the ldconfig trigger instead of
# maintainer scripts.
control=$work/control
dpkg-deb -e "$(deb liblumbus-d2xx1)" "$control"
library=$(find "$work/contents-liblumbus-d2xx1" -name 'liblumbus-d2xx.so.*.*.*' -type f)
soname=$(readelf -d "$library" | sed -n 's/.*(SONAME).*\[\(.*\)\]$/\1/p')
[ "$soname" = liblumbus-d2xx.so.1 ] || fail "the packaged library's SONAME is '$soname'"
[ "$(cat "$control/shlibs" 2>/dev/null)" = "liblumbus-d2xx 1 liblumbus-d2xx1 (>= $version)" ] ||
    fail "liblumbus-d2xx1's shlibs is '$(cat "$control/shlibs" 2>/dev/null)'"
head -1 "$control/symbols" 2>/dev/null | grep -qx "$soname liblumbus-d2xx1 #MINVER#" ||
    fail "liblumbus-d2xx1's symbols file does not name $soname"
sed -n 's/^ \([^ ]*\) .*/\1/p' "$control/symbols" | sort >"$work/symbols"
# readelf shows a default version as NAME@@NODE, and a version node as the bare NODE.
readelf --dyn-syms -W "$library" | awk '$7 != "UND" && $5 == "GLOBAL" {
        name = $8; if (sub(/@@/, "@", name) == 0 && index(name, "@") == 0) name = name "@" name; print name
    }' | sort >"$work/exported"
if ! diff -u "$work/exported" "$work/symbols" >&2; then
    fail "liblumbus-d2xx1's symbols file is not what the library exports (- exported, + listed)"
fi
grep -qx 'activate-noawait ldconfig' "$control/triggers" 2>/dev/null ||
    fail "liblumbus-d2xx1 does not activate the ldconfig trigger"
for script in preinst postinst prerm postrm; do
    [ ! -e "$control/$script" ] || fail "liblumbus-d2xx1 has a $script"
done

if [ $failures -ne 0 ]; then
    echo "$failures check(s) failed" >&2
    exit 1
fi
echo "packages as expected: ${packages[*]}"
