#!/usr/bin/env bash
# The wrapper that bounds the programs of the shell tests (tests/support/bounded.sh) hands a
# signal to its program and sends nothing after it, so that a program built with
# LeakSanitizer that ends on SIGTERM gets through its leak check and exits.
#
# Usage: check_bounded.sh PROBE PACER SOURCE_DIR
#
# PROBE is leak_check_probe, which holds its leak check open at the moment that a late
# SIGCONT would break it; PACER is timeout_pacer, loaded into timeout so that anything it
# sends after the signal comes at that moment. A wrapper that sends SIGCONT after the
# signal leaves the probe hanging in its leak check until the wrapper's SIGKILL.
set -uo pipefail

[ $# -eq 3 ] || {
    echo "usage: $0 PROBE PACER SOURCE_DIR" >&2
    exit 2
}
probe=$1 pacer=$2 source_dir=$3
limit=60 # seconds for any one wait; they end as soon as the line comes

# shellcheck source=../support/bounded.sh
source "$source_dir/tests/support/bounded.sh"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkfifo "$work/gate" "$work/idle" "$work/out"
export LUMBUS_PACER_GATE=$work/gate LUMBUS_PACER_IDLE=$work/idle

LD_PRELOAD=$pacer "${bounded[@]}" "$limit" "$probe" >"$work/out" 2>"$work/err" &
wrapper=$!
exec {out}<"$work/out"
IFS= read -r -t "$limit" -u "$out" line
[ "$line" = ready ] || {
    echo "FAIL: the probe did not start: '$line' $(cat "$work/err")" >&2
    exit 1
}
kill -TERM "$wrapper"
said=$(cat <&"$out")
wait "$wrapper"
status=$?
[ "$said" = attached ] || {
    echo "FAIL: no leak check was seen (is the probe built with LeakSanitizer?): '$said'" >&2
    exit 1
}
[ "$status" = 0 ] || {
    echo "FAIL: the probe exited with $status after SIGTERM through the wrapper (137: it hung" \
        "in its leak check until SIGKILL, as after a SIGCONT that came late): $(cat "$work/err")" >&2
    exit 1
}
echo "the probe got SIGTERM alone through the wrapper and ended after its leak check"
