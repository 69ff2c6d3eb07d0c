#!/usr/bin/env bash
# Checks a built or installed liblumbus-d2xx: its SONAME, and that it exports exactly the
# calls that its header declares, each under a version node LUMBUS_D2XX_x.y, and nothing
# else (no internal symbol, no template code of the standard library).
#
# Usage: check_library.sh LIBRARY HEADER SONAME
set -euo pipefail

[ $# -eq 3 ] || { echo "usage: $0 LIBRARY HEADER SONAME" >&2; exit 2; }
library=$1 header=$2 soname=$3
for tool in readelf nm; do
    command -v $tool >/dev/null || { echo "FAIL: $tool is missing (scripts/setup installs it)" >&2; exit 1; }
done
[ -f "$library" ] || { echo "FAIL: no library $library" >&2; exit 1; }
[ -f "$header" ] || { echo "FAIL: no header $header" >&2; exit 1; }

failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

actual=$(readelf -d "$library" | sed -n 's/.*(SONAME).*\[\(.*\)\]$/\1/p')
[ "$actual" = "$soname" ] || fail "$library: SONAME is '$actual', not '$soname'"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The calls that the header declares: every FT_STATUS FT_Name( or const char* FT_Name( (a
# declaration may span lines).
tr '\n' ' ' <"$header" | grep -oE '(FT_STATUS|const char\*) +FT_[A-Za-z]+ *\(' |
    sed -E 's/^(FT_STATUS|const char\*) +//; s/ *\($//' | sort -u >"$work/declared"
[ -s "$work/declared" ] || fail "$header declares no FT_ call"

# The defined dynamic symbols; the version nodes themselves are absolute symbols.
nm -D --defined-only "$library" | awk '$2 != "A" { print $3 }' | sort >"$work/exported"
sed -E 's/@@?.*//' "$work/exported" | sort -u >"$work/exported_names"
if ! diff -u "$work/declared" "$work/exported_names" >&2; then
    fail "$library does not export exactly the calls of $(basename "$header") (- declared, + exported)"
fi
if grep -vE '^FT_[A-Za-z]+@@LUMBUS_D2XX_[0-9]+\.[0-9]+$' "$work/exported" >"$work/unversioned"; then
    fail "exported without a version node LUMBUS_D2XX_x.y: $(tr '\n' ' ' <"$work/unversioned")"
fi

if [ $failures -ne 0 ]; then
    echo "$failures check(s) failed" >&2
    exit 1
fi
echo "$(basename "$library"): SONAME $soname, exports $(wc -l <"$work/declared") calls of $(basename "$header")"
