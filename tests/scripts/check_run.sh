#!/usr/bin/env bash
# scripts/run as its user meets it, on a private X server (Xvfb): the program's window and
# the virtual module's window come up, the module is listed, and when the user clicks
# "終了" the program ends, and so does the module that the script started, and the script
# exits with status 0. The programs are the debug build's (LUMBUS_RUN_BUILD): the set-up and
# the release build that the script makes otherwise are the suite's own stages.
#
# Usage: check_run.sh SOURCE_DIR BINARY_DIR
set -euo pipefail

[ $# -eq 2 ] || { echo "usage: $0 SOURCE_DIR BINARY_DIR" >&2; exit 2; }
source_dir=$1 binary_dir=$2
limit=60  # seconds for each step; each ends as soon as its condition holds
for tool in Xvfb xdotool; do
    command -v $tool >/dev/null || { echo "FAIL: $tool is missing (scripts/setup installs it)" >&2; exit 1; }
done

work=$(mktemp -d)
xvfb_pid= run_pid=
cleanup() {
    [ -z "$run_pid" ] || kill -KILL "$run_pid" 2>/dev/null || true
    [ -z "$xvfb_pid" ] || kill "$xvfb_pid" 2>/dev/null || true
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
fail() {
    echo "FAIL: $*" >&2
    exit 1
}

# Xvfb picks a free display itself and writes its number once it takes connections.
mkfifo "$work/display"
Xvfb -displayfd 3 -noreset -screen 0 1280x960x24 -nolisten tcp 3>"$work/display" \
    2>"$work/xvfb.log" &
xvfb_pid=$!
display=
read -r -t "$limit" display <"$work/display" || true
[ -n "$display" ] || fail "Xvfb did not start: $(cat "$work/xvfb.log")"
export DISPLAY=:$display QT_QPA_PLATFORM=xcb
unset WAYLAND_DISPLAY
if [ -z "${XDG_RUNTIME_DIR:-}" ]; then
    export XDG_RUNTIME_DIR=$work/runtime
    mkdir -m 700 "$XDG_RUNTIME_DIR"
fi

# A module folder of its own, so that the program lists this module and no other.
export LUMBUS_MODULE_DIR=$work/modules LUMBUS_RUN_BUILD=$binary_dir
bash "$source_dir/scripts/run" >"$work/run.log" 2>&1 &
run_pid=$!

# Both windows, found by their programs' names (the X resource name, which Qt takes from
# the program's name; the module's program becomes its window program with its own name),
# and their programs by the windows: each must be a child of the script.
window() {  # program name: its visible window, within the limit
    timeout "$limit" xdotool search --sync --onlyvisible --classname "^$1\$" | head -n 1
}
child() {  # program name, window: the process id of the window's program, the script's child
    local pid
    pid=$(xdotool getwindowpid "$2")
    [ "$(ps -o ppid= -p "$pid" | tr -d ' ')" = "$run_pid" ] ||
        fail "the window of $1 is not of a program that scripts/run started"
    echo "$pid"
}
demo_window=$(window lumbus-demo)
[ -n "$demo_window" ] || fail "lumbus-demo showed no window: $(cat "$work/run.log")"
module_window=$(window lumbus-module)
[ -n "$module_window" ] || fail "the virtual module showed no window: $(cat "$work/run.log")"
demo_pid=$(child lumbus-demo "$demo_window")
module_pid=$(child lumbus-module "$module_window")
echo "scripts/run: lumbus-demo $demo_pid window $demo_window, lumbus-module $module_pid window $module_window"

# The user clicks "終了" (ExitBtn, 65x37 at 8,8 in the window).
xdotool mousemove --sync --window "$demo_window" 40 26 click 1
status=0
timeout "$limit" tail --pid="$run_pid" -f /dev/null || fail "scripts/run did not end within $limit s of 終了"
wait "$run_pid" || status=$?
run_pid=
[ "$status" -eq 0 ] || fail "scripts/run exited with $status: $(cat "$work/run.log")"
if kill -0 "$module_pid" 2>/dev/null; then
    fail "the module $module_pid still runs after scripts/run ended"
fi
shopt -s nullglob
left=("$LUMBUS_MODULE_DIR"/*)
[ ${#left[@]} -eq 0 ] || fail "the module left ${left[*]} behind"
echo "scripts/run: 終了 ended the program (status 0) and the module $module_pid with it"
