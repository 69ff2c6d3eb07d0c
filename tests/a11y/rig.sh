#!/usr/bin/env bash
# The accessibility rig: a private display (Xvfb, or weston's headless back end for
# Wayland), a private D-Bus session with at-spi2-core's accessibility bus and registry, a
# private module folder and runtime folder; then the reader (reader.py) with the arguments
# given, under Debian's python3 (pyatspi is Debian's package, not the pyenv python's).
#
#   rig.sh x11|wayland READER-ARGUMENTS...
#
# Exit status: the reader's; 77 (skipped) where a program the rig needs is missing. Every
# process started here is ended on the way out, on failure too.
set -euo pipefail

display_kind=$1
shift
here=$(cd "$(dirname "$0")" && pwd)
limit=30  # seconds for any one thing to start; far more than it takes

python=/usr/bin/python3
launcher=/usr/libexec/at-spi-bus-launcher
registry=/usr/libexec/at-spi2-registryd
needed=("$python" "$launcher" "$registry" dbus-daemon gdbus)
case $display_kind in
    x11) needed+=(Xvfb xdotool) ;;
    wayland) needed+=(weston) ;;
    *)
        echo "rig.sh: x11 or wayland, not '$display_kind'" >&2
        exit 2
        ;;
esac
for program in "${needed[@]}"; do
    if ! command -v "$program" >/dev/null; then
        echo "SKIPPED: $program is missing (scripts/setup installs it)" >&2
        exit 77
    fi
done
if ! "$python" -c 'import pyatspi' 2>/dev/null; then
    echo "SKIPPED: $python has no pyatspi (Debian's python3-pyatspi; scripts/setup installs it)" >&2
    exit 77
fi
if [ "$display_kind" = wayland ] &&
    ! compgen -G "/usr/lib/*/qt6/plugins/platforms/libqwayland-generic.so" >/dev/null; then
    echo "SKIPPED: Qt's Wayland plugin is missing (qt6-wayland; scripts/setup installs it)" >&2
    exit 77
fi

work=$(mktemp -d)
pids=()
finish() {
    local status=$? i
    # Last started, first ended: the registry and the buses before the display.
    # A negative id is a process group's (the reader's, with what it started).
    for ((i = ${#pids[@]} - 1; i >= 0; --i)); do
        kill -TERM -- "${pids[i]}" 2>/dev/null || true
        wait "${pids[i]#-}" 2>/dev/null || true
    done
    if [ "$status" -ne 0 ] && [ "$status" -ne 77 ]; then
        for log in "$work"/*.log; do
            [ -s "$log" ] && { echo "--- $(basename "$log")"; cat "$log"; }
        done
    fi
    rm -rf "$work"
    exit "$status"
}
trap finish EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

fail() {
    echo "rig.sh: $*" >&2
    exit 1
}

# Reads one line from a fifo that a process started in the background writes once ready.
read_ready() {  # fifo what
    local line=
    read -r -t "$limit" line <"$1" || true
    [ -n "$line" ] || fail "$2 did not start"
    printf '%s\n' "$line"
}

export XDG_RUNTIME_DIR="$work/runtime" LUMBUS_MODULE_DIR="$work/modules"
mkdir -m 700 "$XDG_RUNTIME_DIR"
unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS AT_SPI_BUS_ADDRESS

case $display_kind in
    x11)
        # -noreset: a server that resets when its last client leaves refuses the next
        # client for a moment. It writes its display number once it takes connections.
        mkfifo "$work/display"
        Xvfb -displayfd 3 -noreset -screen 0 1280x800x24 -nolisten tcp \
            3>"$work/display" 2>"$work/xvfb.log" &
        pids+=($!)
        DISPLAY=":$(read_ready "$work/display" Xvfb)"
        export DISPLAY
        ;;
    wayland)
        # Weston's headless back end, no screen. It tells no one that it is ready: the
        # reader waits for its socket.
        export WAYLAND_DISPLAY=lumbus-a11y
        # Its own configuration. The kiosk shell: it fills the screen with each window that
        # lets it, so a window that keeps its size there keeps it anywhere; and, unlike the
        # desktop shell, it starts no helper program of its own that would outlive weston.
        # No on-screen keyboard program either.
        printf '[core]\nshell=kiosk-shell.so\n[input-method]\npath=\n' >"$work/weston.ini"
        weston --backend=headless-backend.so --socket="$WAYLAND_DISPLAY" --idle-time=0 \
            --width=1280 --height=800 --config="$work/weston.ini" >"$work/weston.log" 2>&1 &
        pids+=($!)
        ;;
esac

# The private session bus writes its address once it takes connections.
mkfifo "$work/bus"
dbus-daemon --session --nofork --print-address=3 3>"$work/bus" 2>"$work/dbus.log" &
pids+=($!)
DBUS_SESSION_BUS_ADDRESS=$(read_ready "$work/bus" dbus-daemon)
export DBUS_SESSION_BUS_ADDRESS

# The accessibility bus, then its registry once the bus's launcher owns its name (the
# registry would otherwise have the session bus start a second launcher).
"$launcher" --launch-immediately --a11y=1 2>"$work/launcher.log" &
pids+=($!)
gdbus wait --session --timeout "$limit" org.a11y.Bus || fail "the accessibility bus did not start"
"$registry" >"$work/registry.log" 2>&1 &
pids+=($!)
# The reader starts once the registry owns its name, so that the bus has no cause to start
# another one for the reader.
a11y_bus=$(gdbus call --session --dest org.a11y.Bus --object-path /org/a11y/bus \
    --method org.a11y.Bus.GetAddress | sed -E "s/^\('(.*)',\)$/\1/")
gdbus wait --address "$a11y_bus" --timeout "$limit" org.a11y.atspi.Registry ||
    fail "the accessibility registry did not start"

# In a process group of its own: whatever it started goes with the rig, even if it fails.
setsid "$python" "$here/reader.py" "$@" &
reader=$!
pids+=("-$reader")
wait "$reader"
