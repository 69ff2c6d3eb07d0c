#!/bin/bash
# The English translation is complete: lupdate, run on the sources as the build's
# update_translations target runs it, into a copy of the .ts, finds no new text and drops
# none, the copy is the file as kept (so nothing is missing, stale or out of date), and no
# entry is left unfinished.
# Arguments: lupdate, the .ts file, then lupdate's options, "--", the translated sources.
set -euo pipefail

lupdate=$1
ts=$2
shift 2
options=()
while [ "$1" != "--" ]; do
    options+=("$1")
    shift
done
shift

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$ts" "$work/copy.ts"

"$lupdate" "${options[@]}" "$@" -ts "$work/copy.ts" >"$work/lupdate.log" 2>&1 || {
    cat "$work/lupdate.log"
    echo "FAIL: lupdate failed"
    exit 1
}
cat "$work/lupdate.log"

status=0
fail() {
    echo "FAIL: $*"
    status=1
}

found=$(grep -oE 'Found [0-9]+ source text\(s\) \([0-9]+ new and [0-9]+ already existing\)' \
    "$work/lupdate.log") || fail "lupdate printed no counts"
if [[ $found =~ Found\ ([0-9]+).*\(([0-9]+)\ new ]]; then
    [ "${BASH_REMATCH[1]}" -gt 0 ] || fail "lupdate found no texts in the sources"
    [ "${BASH_REMATCH[2]}" -eq 0 ] || fail "${BASH_REMATCH[2]} texts of the sources are missing"
fi
if grep -qE 'Removed [0-9]+ obsolete' "$work/lupdate.log"; then
    fail "the .ts holds texts that the sources no longer have"
fi
if ! cmp -s "$ts" "$work/copy.ts"; then
    diff -u "$ts" "$work/copy.ts" || true
    fail "the .ts is not what lupdate makes of the sources (build update_translations)"
fi
unfinished=$(grep -c 'type="unfinished"' "$ts" || true)
[ "$unfinished" -eq 0 ] || fail "$unfinished entries are unfinished"
empty=$(grep -c '<translation></translation>' "$ts" || true)
[ "$empty" -eq 0 ] || fail "$empty entries are empty"
entries=$(grep -c '<source>' "$ts" || true)
[ "$status" -eq 0 ] && echo "complete: $entries texts translated"
exit "$status"
