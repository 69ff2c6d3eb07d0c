#!/usr/bin/env bash
# Builds and runs the examples (examples/) as their users do: against the driver library
# installed into a root (ROOT, the whole install of BINARY_DIR that install_tree.sh made,
# which stands for / with the prefix /usr), never against this build tree, each run with real
# headless lumbus-module programs (the installed one) in a private module folder. Nothing is
# written into ROOT.
#
# Usage: check_examples.sh c|python BINARY_DIR SOURCE_DIR ROOT
#
#   c       examples/c built from a copy outside the source tree, with pkg-config's flags
#           (the root as the sysroot, warnings as errors) and with find_package(LumbusD2xx)
#           (CMAKE_PREFIX_PATH the root); neither build names a place of this build or of
#           the source tree, and both find the library in the root; examples/c/first_exchange.c
#           makes its exchange.
#   python  examples/python/chaser.py with the package lumbus (a copy of python/ on PYTHONPATH)
#           loading the library by its SONAME (LD_LIBRARY_PATH the root's library folder), by
#           --library and by LUMBUS_D2XX_LIBRARY.
#
# Then, for each: the module list, the LED bytes that the module receives and the switch
# byte set on it in the example's output, an end on SIGINT or SIGTERM that closes the module,
# and the failures (no module, a serial that no module has, a module in use, a module that
# stops answering or goes, bad arguments) with their messages and exit statuses.
#
# No sleeps: every wait is for a line (a module's event, the example's output) or for an
# example's end, each bounded by $limit seconds.
set -uo pipefail

[ $# -eq 4 ] && [[ $1 =~ ^(c|python)$ ]] || {
    echo "usage: $0 c|python BINARY_DIR SOURCE_DIR ROOT" >&2
    exit 2
}
language=$1 binary_dir=$2 source_dir=$3 root=$4
limit=60 # seconds for any one wait; they end as soon as the line comes

failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

# shellcheck source=../packaging/build_tree.sh
source "$source_dir/tests/packaging/build_tree.sh"
# shellcheck source=../support/bounded.sh
source "$source_dir/tests/support/bounded.sh"
libdir=$(under_usr "$(cache_value CMAKE_INSTALL_LIBDIR)")
cc=$(cache_value CMAKE_C_COMPILER)
# A Python that loads a sanitized library needs the sanitizer's run-time first (and no leak
# report about the interpreter's own memory).
python_env=(${sanitizer_runtime:+LD_PRELOAD="$sanitizer_runtime"})
case ";$sanitize;" in
*";address;"*) python_env+=(ASAN_OPTIONS=detect_leaks=0) ;;
esac

work=$(mktemp -d)
declare -A module_pid=() module_in=() module_out=()
syncs=0  # sync commands sent, to all modules
cleanup() {
    local pid
    for pid in "${module_pid[@]}"; do
        kill -KILL "$pid" 2>/dev/null
    done
    rm -rf "$work"
}
trap cleanup EXIT

module_program=$root/usr/bin/lumbus-module
library=$root/$libdir/liblumbus-d2xx.so.1
[ -x "$module_program" ] && [ -f "$library" ] || {
    echo "FAIL: no usr/bin/lumbus-module or $libdir/liblumbus-d2xx.so.1 in $root (install_tree.sh makes them)" >&2
    exit 1
}
# The examples as a user has them: a copy, away from the source tree.
examples=$work/examples
cp -R "$source_dir/examples" "$examples"

# --- Lines and processes -------------------------------------------------------------------

# expect_line FD LOG REGEX WHAT: reads lines from FD, each appended to LOG, until one matches
# REGEX; false (with a failure) at the end of the input or after $limit seconds.
expect_line() {
    local fd=$1 log=$2 regex=$3 what=$4 line
    local end=$((SECONDS + limit))
    while ((SECONDS < end)); do
        if IFS= read -r -t $((end - SECONDS)) -u "$fd" line; then
            printf '%s\n' "$line" >>"$log"
            [[ $line =~ $regex ]] && return 0
        elif (($? <= 128)); then # the end of the input, not the time-out
            break
        fi
    done
    fail "$what: no line matching '$regex' (read: $(tr '\n' '|' <"$log" 2>/dev/null))"
    return 1
}

# start_module NAME SERIAL DESCRIPTION: a headless module in $modules, answering at once;
# waits until it has attached. Its commands go to ${module_in[NAME]}, its events are read
# from ${module_out[NAME]} into $work/NAME.events.
start_module() {
    local name=$1 serial=$2 description=$3 fd
    mkfifo "$work/$name.in" "$work/$name.out"
    : >"$work/$name.events"
    LUMBUS_MODULE_DIR=$modules "$module_program" --headless --events all --latency-us 0 --serial "$serial" \
        --description "$description" <"$work/$name.in" >"$work/$name.out" 2>"$work/$name.err" &
    module_pid[$name]=$!
    # The module opens its input, then its output; these opens meet them in that order.
    exec {fd}>"$work/$name.in"
    module_in[$name]=$fd
    exec {fd}<"$work/$name.out"
    module_out[$name]=$fd
    expect_line "${module_out[$name]}" "$work/$name.events" "^attached $serial\$" "module $name"
}

send() { # NAME COMMAND (in a subshell: a module that has gone ends it with SIGPIPE, not us)
    (printf '%s\n' "$2" >&"${module_in[$1]}")
}

event() { # NAME REGEX WHAT: waits for the module's next event matching REGEX
    expect_line "${module_out[$1]}" "$work/$1.events" "$2" "module $1: $3"
}

# set_switches NAME HH: the module answers with switch byte HH from now on: `sync N` after
# the command is answered by `synced N` once the command has been taken.
set_switches() {
    syncs=$((syncs + 1))
    send "$1" "switches $2"
    send "$1" "sync $syncs"
    event "$1" "^synced $syncs\$" "switches $2 taken"
}

# stop_modules: quits every module, reads its events to the end and waits for it.
stop_modules() {
    local name
    for name in "${!module_pid[@]}"; do
        send "$name" quit
        # Its output ends when it does; one that outlives the bound is ended, so that the
        # wait below cannot hang.
        if ! "${bounded[@]}" "$limit" cat <&"${module_out[$name]}" >>"$work/$name.events"; then
            fail "module $name did not end within $limit s of quit"
            kill -KILL "${module_pid[$name]}" 2>/dev/null
        fi
        wait "${module_pid[$name]}" || fail "module $name exited with $?: $(cat "$work/$name.err")"
        local in=${module_in[$name]} out=${module_out[$name]}
        exec {in}>&- {out}<&-
        rm -f "$work/$name.in" "$work/$name.out"
    done
    module_pid=() module_in=() module_out=()
}

folders=0
new_folder() { # a private, empty module folder in $modules
    folders=$((folders + 1))
    modules=$work/modules$folders
    mkdir -m 700 "$modules"
}

# run NAME COMMAND...: runs an example to its end (at most $limit seconds) in $modules; its
# output in $work/NAME.stdout and .stderr, its exit status in $status.
run() {
    local name=$1
    shift
    LUMBUS_MODULE_DIR=$modules "${bounded[@]}" "$limit" "$@" >"$work/$name.stdout" 2>"$work/$name.stderr"
    status=$?
}

# start NAME COMMAND...: starts an example in $modules; its output is read from $example_out
# into $work/NAME.stdout. A signal for it goes to $example_pid, which hands it on to the
# example alone. finish waits for its end.
start() {
    local name=$1 fd
    shift
    mkfifo "$work/$name.pipe"
    : >"$work/$name.stdout"
    LUMBUS_MODULE_DIR=$modules "${bounded[@]}" "$limit" "$@" >"$work/$name.pipe" 2>"$work/$name.stderr" &
    example_pid=$!
    exec {fd}<"$work/$name.pipe"
    example_out=$fd
}

finish() { # NAME: reads the rest of the example's output, waits for it; status in $status
    cat <&"$example_out" >>"$work/$1.stdout"
    wait "$example_pid"
    status=$?
    exec {example_out}<&-
    rm -f "$work/$1.pipe"
}

# --- What the output must be ---------------------------------------------------------------

# The chaser's first N LED bytes: one lit LED moving up from LED 0, after LED 7 LED 0 again.
chaser_leds() { # N
    local i
    for ((i = 0; i < $1; i++)); do
        printf '%02X\n' $((1 << (i % 8)))
    done
}

# The pressed switches of switch byte HH (a clear bit is pressed), from 7 down to 0.
pressed() { # HH
    local n list=()
    for ((n = 7; n >= 0; n--)); do
        (((0x$1 >> n & 1) == 0)) && list+=("$n")
    done
    if ((${#list[@]} == 0)); then echo none; else echo "${list[*]}"; fi
}

# The LED bytes that module NAME received, in order, from its events read so far.
received_leds() { # NAME
    sed -n 's/^led \([0-9A-F][0-9A-F]\) .*/\1/p' "$work/$1.events"
}

# The LED bytes of the step lines in output FILE, checking that the steps count 1, 2, ...
# and that each shows switch byte HH (any byte when HH is empty).
step_leds() { # FILE HH
    awk -v want="$2" '
        /^step / {
            n++
            if ($2 != n ":" || $3 != "led" || $5 != "switches" || (want != "" && $6 != want)) {
                print "bad step line: " $0 > "/dev/stderr"
                exit 1
            }
            sub(/,$/, "", $4)
            print $4
        }' "$1"
}

# check_run NAME SERIAL STEPS HH WHAT: the example NAME ran STEPS steps on module SERIAL,
# whose switch byte was HH all along, and closed it; module MODULE saw the same LED bytes.
check_finite_run() { # NAME MODULE SERIAL DESCRIPTION STEPS HH WHAT
    local name=$1 module=$2 serial=$3 description=$4 steps=$5 hh=$6 what=$7
    local out=$work/$name.stdout
    [ "$status" = 0 ] || fail "$what: exit status $status: $(cat "$work/$name.stderr")"
    [ -s "$work/$name.stderr" ] && fail "$what: wrote to standard error: $(cat "$work/$name.stderr")"
    event "$module" '^close$' "$what: closed" || return
    {
        printf 'opened %s (%s)\n' "$serial" "$description"
        local i=0 led
        while read -r led; do
            i=$((i + 1))
            printf 'step %d: led %s, switches %s (pressed: %s)\n' $i "$led" "$hh" "$(pressed "$hh")"
        done < <(chaser_leds "$steps")
        printf 'closed %s after %d step%s\n' "$serial" "$steps" "$([ "$steps" = 1 ] || echo s)"
    } >"$work/$name.expected"
    # The listing comes first; what follows it must be exactly this.
    grep -v $'^[0-9]*\t' "$out" | diff -u "$work/$name.expected" - >&2 ||
        fail "$what: the output after the listing is not as expected (- expected, + printed)"
    diff <(chaser_leds "$steps") <(received_leds "$module") >&2 ||
        fail "$what: module $serial did not receive the chaser's LED bytes (< sent, > received)"
}

# check_listing NAME LINES...: the example's listing is exactly these modules (in any
# order), indexed from 0.
check_listing() { # NAME WHAT "SERIAL<TAB>DESCRIPTION"...
    local name=$1 what=$2
    shift 2
    local listed
    listed=$(grep $'^[0-9]*\t' "$work/$name.stdout")
    [ "$(cut -f1 <<<"$listed" | tr '\n' ' ')" = "$(seq -s ' ' 0 $(($# - 1))) " ] ||
        fail "$what: the listing's indexes are not 0..$(($# - 1)): $listed"
    diff <(printf '%s\n' "$@" | sort) <(cut -f2- <<<"$listed" | sort) >&2 ||
        fail "$what: the listing is not the modules running (< running, > listed)"
}

# --- Scenarios, each in a fresh module folder ----------------------------------------------

# Module B's description is as long as the driver allows and not ASCII: it comes back byte
# for byte.
description_a="Example A"
description_b="Beispiel B – Größe $(printf 'x%.0s' {1..40})"

# Two modules; ten steps at full speed on the second, whose switches are set first.
finite_run() { # WHAT COMMAND...
    local what=$1
    shift
    new_folder
    start_module a EXA "$description_a" && start_module b EXB "$description_b" &&
        set_switches b A5 || return
    run finite "$@" --serial EXB --steps 10 --interval 0
    check_listing finite "$what" $'EXA\t'"$description_a" $'EXB\t'"$description_b"
    check_finite_run finite b EXB "$description_b" 10 A5 "$what"
    stop_modules
    grep -q '^open$' "$work/a.events" && fail "$what: module EXA was opened too"
    cp "$work/finite.stdout" "$work/finite.$folders.stdout"
}

# The first module listed, until a stop signal; a switch set meanwhile shows in the output;
# a second run cannot open the module in use.
until_signal() { # WHAT SIGNAL COMMAND...
    local what=$1 signal=$2
    shift 2
    new_folder
    start_module a EXA "$description_a" && start_module b EXB "$description_b" || return
    start endless "$@" --interval 20
    local line first
    expect_line "$example_out" "$work/endless.stdout" $'^0\t' "$what: listing" || return
    first=$(head -n 1 "$work/endless.stdout" | cut -f2)
    local module=${first#EX}
    module=${module,,}
    [ "$first" = EXA ] || [ "$first" = EXB ] || {
        fail "$what: index 0 is '$first'"
        return
    }
    expect_line "$example_out" "$work/endless.stdout" "^opened $first " "$what: opened" &&
        event "$module" '^led 01 ' "$what: first step" &&
        event "$module" '^led 04 ' "$what: third step" || return

    run busy "$@" --serial "$first" --steps 1
    [ "$status" = 1 ] || fail "$what: a second run on the module in use exited with $status"
    grep -q "cannot open the module $first: in use by another program" "$work/busy.stderr" ||
        fail "$what: a second run on the module in use said: $(cat "$work/busy.stderr")"
    grep -q '^opened' "$work/busy.stdout" && fail "$what: a second run opened the module in use"

    send "$module" "switches 5A"
    expect_line "$example_out" "$work/endless.stdout" \
        '^step [0-9]+: led [0-9A-F]{2}, switches 5A \(pressed: 7 5 2 0\)$' "$what: switches 5A" ||
        return
    kill -"$signal" "$example_pid"
    finish endless
    [ "$status" = 0 ] || fail "$what: exit status $status after SIG$signal: $(cat "$work/endless.stderr")"
    event "$module" '^close$' "$what: closed after SIG$signal" || return
    local steps
    steps=$(grep -c '^step ' "$work/endless.stdout")
    [ "$(tail -n 1 "$work/endless.stdout")" = "interrupted; closed $first after $steps steps" ] ||
        fail "$what: the last line is '$(tail -n 1 "$work/endless.stdout")'"
    diff <(chaser_leds "$steps") <(step_leds "$work/endless.stdout" "") >&2 ||
        fail "$what: the printed LED bytes are not the chaser's (< chaser, > printed)"
    diff <(step_leds "$work/endless.stdout" "") <(received_leds "$module") >&2 ||
        fail "$what: module $first did not receive the LED bytes printed (< printed, > received)"
    stop_modules
    local other=a
    [ "$module" = a ] && other=b
    grep -q '^open$' "$work/$other.events" && fail "$what: the other module was opened too"
}

# The module stops answering (hang) or goes (unplug) while the example runs.
exchange_fails() { # WHAT COMMAND REASON EXAMPLE...
    local what=$1 command=$2 reason=$3
    shift 3
    new_folder
    start_module a EXA "$description_a" || return
    start broken "$@" --interval 0
    event a '^led 04 ' "$what: running" || return
    send a "$command"
    finish broken
    [ "$status" = 1 ] || fail "$what: exit status $status after '$command'"
    grep -q "exchange failed: $reason" "$work/broken.stderr" ||
        fail "$what: said '$(cat "$work/broken.stderr")', not 'exchange failed: $reason'"
    if [ "$command" = hang ]; then
        # The module is still there: the example closes it, and says so.
        event a '^close$' "$what: closed" &&
            grep -qE '^closed EXA after [0-9]+ steps?$' "$work/broken.stdout" ||
            fail "$what: the module was not closed: $(tail -n 1 "$work/broken.stdout")"
    fi
    stop_modules
}

# Failures before any exchange: exit status and message.
refused() { # WHAT STATUS MESSAGE MODULES(0|1) EXAMPLE...
    local what=$1 want=$2 message=$3 with_module=$4
    shift 4
    new_folder
    if [ "$with_module" = 1 ]; then
        start_module a EXA "$description_a" || return
    fi
    run refused "$@"
    [ "$status" = "$want" ] || fail "$what: exit status $status, not $want: $(cat "$work/refused.stderr")"
    grep -qF -- "$message" "$work/refused.stderr" ||
        fail "$what: said '$(cat "$work/refused.stderr")', not '$message'"
    grep -qE '^(opened|step)' "$work/refused.stdout" && fail "$what: opened a module"
    stop_modules
    if [ "$with_module" = 1 ] && grep -q '^open$' "$work/a.events"; then
        fail "$what: the module was opened"
    fi
}

# The table of refusals, the same for every example.
refusals() { # EXAMPLE...
    refused "no module" 1 "no module found" 0 "$@"
    refused "serial not found" 1 "cannot open the module NOPE: no such module" 1 "$@" --serial NOPE
    refused "serial too long" 2 "serial number has 1 to 15" 0 "$@" --serial 0123456789ABCDEF
    refused "empty serial" 2 "serial number has 1 to 15" 0 "$@" --serial ""
    local steps
    for steps in abc -1 +3 " 3" 3x ""; do
        refused "--steps '$steps'" 2 "$steps'" 0 "$@" --steps "$steps"
    done
    refused "--interval above 10000" 2 "10001'" 0 "$@" --interval 10001
    refused "--interval without a value" 2 "--interval" 0 "$@" --interval
    refused "unknown option" 2 "--colour" 0 "$@" --colour
    run help "$@" --help
    [ "$status" = 0 ] && grep -q -- '--serial' "$work/help.stdout" && grep -q -- '--steps' "$work/help.stdout" &&
        grep -q -- '--interval' "$work/help.stdout" || fail "--help: status $status: $(cat "$work/help.stdout")"
}

# Everything with one way of running the example.
all_scenarios() { # EXAMPLE...
    until_signal "SIGINT" INT "$@"
    until_signal "SIGTERM" TERM "$@"
    exchange_fails "module hangs" hang "no answer within the read time-out" "$@"
    exchange_fails "module unplugged" unplug "" "$@"
    refusals "$@"
}

# --- The examples --------------------------------------------------------------------------

# No place of this build or of the source tree in FILES, but for the root's own path, which
# the builds are pointed at and which lies in the build tree.
no_build_places() { # WHAT FILE...
    local what=$1 file place text
    shift
    for file in "$@"; do
        text=$(tr -d '\0' <"$file")
        text=${text//"$root"/}
        for place in "$binary_dir" "$source_dir"; do
            [[ $text == *"$place"* ]] && fail "$what: $file names $place"
        done
    done
}

if [ "$language" = c ]; then
    # With pkg-config, the root as the sysroot: only its .pc files are seen.
    export PKG_CONFIG_LIBDIR=$root/$libdir/pkgconfig PKG_CONFIG_SYSROOT_DIR=$root
    export PKG_CONFIG_ALLOW_SYSTEM_CFLAGS=1 PKG_CONFIG_ALLOW_SYSTEM_LIBS=1
    mkdir "$work/pc"
    if ! flags=$(pkg-config --cflags --libs lumbus-d2xx); then
        echo "FAIL: pkg-config finds no lumbus-d2xx in $libdir/pkgconfig" >&2
        exit 1
    fi
    for flag in $flags; do
        case $flag in
        -I* | -L*) [[ ${flag:2} == "$root"/* ]] || fail "pkg-config's $flag is outside the root" ;;
        esac
    done
    for example in chaser first_exchange; do
        # shellcheck disable=SC2086  # the flags are words
        (cd "$examples/c" && "$cc" -std=c11 -Wall -Wextra -Wpedantic -Werror $sanitize_flags \
            $sanitize_link_flags "$example.c" $flags -o "$work/pc/$example") 2>"$work/pc.log" ||
            fail "$example.c does not build as C11 with warnings and pkg-config's flags: $(cat "$work/pc.log")"
    done
    unset PKG_CONFIG_LIBDIR PKG_CONFIG_SYSROOT_DIR PKG_CONFIG_ALLOW_SYSTEM_CFLAGS PKG_CONFIG_ALLOW_SYSTEM_LIBS

    # With the CMake package, found under CMAKE_PREFIX_PATH.
    if cmake -S "$examples/c" -B "$work/cmake" -DCMAKE_PREFIX_PATH="$root/usr" \
        -DCMAKE_C_COMPILER="$cc" -DCMAKE_C_FLAGS="-Werror $sanitize_flags" \
        -DCMAKE_EXE_LINKER_FLAGS="$sanitize_link_flags" >"$work/cmake.log" 2>&1 &&
        cmake --build "$work/cmake" >>"$work/cmake.log" 2>&1; then
        found=$(sed -n 's/^LumbusD2xx_DIR:[A-Z]*=//p' "$work/cmake/CMakeCache.txt")
        [ "$found" = "$root/$libdir/cmake/LumbusD2xx" ] || fail "find_package(LumbusD2xx) found $found"
        mapfile -t files < <(find "$work/cmake" -type f)
        no_build_places "the CMake build" "${files[@]}"
    else
        fail "examples/c does not build with find_package(LumbusD2xx): $(cat "$work/cmake.log")"
    fi
    no_build_places "the pkg-config build" "$work/pc"/*

    # Each finds the library in the root: through LD_LIBRARY_PATH, or the run path that CMake
    # gives a build.
    pc_runner=(env LD_LIBRARY_PATH="$root/$libdir" "$work/pc/chaser")
    resolved() { # LDD-OUTPUT: the file that liblumbus-d2xx.so.1 resolves to
        sed -n 's/^[[:space:]]*liblumbus-d2xx\.so\.1 => \([^ ]*\).*/\1/p' <<<"$1"
    }
    [ "$(resolved "$(LD_LIBRARY_PATH=$root/$libdir ldd "$work/pc/chaser")")" = "$library" ] ||
        fail "the pkg-config build does not find $library"
    [ "$(resolved "$(ldd "$work/cmake/chaser")")" = "$library" ] ||
        fail "the CMake build does not find $library: $(ldd "$work/cmake/chaser")"

    finite_run "pkg-config build" "${pc_runner[@]}"
    finite_run "CMake build" "$work/cmake/chaser"
    cmp -s "$work/finite.1.stdout" "$work/finite.2.stdout" ||
        fail "the two builds printed different things: $(diff "$work/finite.1.stdout" "$work/finite.2.stdout")"
    all_scenarios "${pc_runner[@]}"

    for build in pc cmake; do
        new_folder
        start_module a EXA "$description_a" && set_switches a 3C || continue
        if [ $build = pc ]; then
            run exchange env LD_LIBRARY_PATH="$root/$libdir" "$work/pc/first_exchange"
        else
            run exchange "$work/cmake/first_exchange"
        fi
        [ "$status" = 0 ] || fail "first_exchange ($build): exit status $status: $(cat "$work/exchange.stderr")"
        [ "$(cat "$work/exchange.stdout")" = "led 01, switches 3C" ] ||
            fail "first_exchange ($build) printed '$(cat "$work/exchange.stdout")'"
        event a '^close$' "first_exchange ($build): closed"
        [ "$(received_leds a)" = 01 ] || fail "first_exchange ($build): the module received $(received_leds a)"
        stop_modules
    done
    new_folder
    run exchange env LD_LIBRARY_PATH="$root/$libdir" "$work/pc/first_exchange"
    [ "$status" = 1 ] && grep -q "cannot open the first module" "$work/exchange.stderr" ||
        fail "first_exchange without a module: status $status: $(cat "$work/exchange.stderr")"
else
    script=$examples/python/chaser.py
    # The package as pip or Debian installs it: the folder lumbus on the module path.
    mkdir "$work/python"
    cp -R "$source_dir/python/lumbus" "$work/python/"
    python_env+=(PYTHONPATH="$work/python")
    by_soname=(env "${python_env[@]}" LD_LIBRARY_PATH="$root/$libdir" python3 "$script")
    by_option=(env "${python_env[@]}" python3 "$script" --library "$library")
    by_variable=(env "${python_env[@]}" LUMBUS_D2XX_LIBRARY="$library" python3 "$script")
    finite_run "library by SONAME" "${by_soname[@]}"
    finite_run "library by --library" "${by_option[@]}"
    finite_run "library by LUMBUS_D2XX_LIBRARY" "${by_variable[@]}"
    for n in 2 3; do
        cmp -s "$work/finite.1.stdout" "$work/finite.$n.stdout" ||
            fail "the ways of loading printed different things: $(diff "$work/finite.1.stdout" "$work/finite.$n.stdout")"
    done
    all_scenarios "${by_soname[@]}"
    # No library, or a library without the calls.
    refused "no library" 1 "cannot load the driver library $work/none.so" 0 \
        env "${python_env[@]}" python3 "$script" --library "$work/none.so"
    refused "library without the calls" 1 "cannot load the driver library" 0 \
        env "${python_env[@]}" LUMBUS_D2XX_LIBRARY=libc.so.6 python3 "$script"
    # A module folder that others may write to is refused, and the message says so.
    new_folder
    chmod 777 "$modules"
    run open_folder "${by_soname[@]}"
    [ "$status" = 1 ] && grep -qF "no module found: plug one in, or start lumbus-module (the module folder $modules is writable by other users)" "$work/open_folder.stderr" ||
        fail "a folder writable by others: status $status: $(cat "$work/open_folder.stderr")"
    # Without the package (unless this machine has it installed).
    if ! python3 -c 'import lumbus' 2>/dev/null; then
        refused "no package" 1 "cannot import the package lumbus" 0 \
            env LD_LIBRARY_PATH="$root/$libdir" python3 "$script"
    fi
    # Unless this machine has the library installed where the system finds it.
    if ! env "${python_env[@]}" python3 -c 'import ctypes; ctypes.CDLL("liblumbus-d2xx.so.1")' 2>/dev/null; then
        refused "no library by its SONAME" 1 "cannot load the driver library liblumbus-d2xx.so.1" 0 \
            env "${python_env[@]}" python3 "$script"
    fi
fi

if [ $failures -ne 0 ]; then
    echo "$failures check(s) failed" >&2
    exit 1
fi
echo "the $language examples built and ran against the install tree as expected"
