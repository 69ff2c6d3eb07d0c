#!/usr/bin/env python3
"""The viewer files (viewers/) over a real trace, in the real viewers: `lumbus run --trace`
on a headless lumbus-module (of a serial number of no special form), taken through each of
the eight light modes in turn. For mode n the test presses SWn on the module until the trace shows it held
and the LEDs showing it, lets it go, and waits until the trace holds that mode's steps
(enough for a whole period where the mode has one); a last press ends the last mode. Then
`sigrok-cli -I vcd -i TRACE -P lumbus --protocol-decoder-samplenum` must give for each mode:

  - the switch held, from its press to its release, saying the mode it chooses;
  - the mode, with its number and its Japanese and English names, from the release to the
    next press;
  - its steps numbered 1, 2, ... with the LED bytes of the trace, and between two edges as
    many steps as the shortest interval goes into the time (a step that repeats the byte
    before it leaves no edge), exactly as that rule takes them from the trace's own times;
    the trace's bytes go by the mode's rule (a shift for 0 and 1, the mode's table for 2 to
    6, dark for 7), and so do the steps wherever no step of the run came so late that the
    rule takes it for two;
  - the interval between each two steps as the trace's times give it.

A trace written by the test itself, with steps late by up to 85 ms and a hidden step, gives
each step its number. The same without --protocol-decoder-samplenum, as the manual shows
it, gives the same texts;
`sigrok-cli -I vcd:downsample=1000 -O csv` gives a sample a millisecond.

GTKWave with the script (gtkwave -S viewers/gtkwave/lumbus.tcl TRACE) shows LED[7:0] and
SW[7:0] with the trace's bytes in hexadecimal at the times of its changes, and the switches
with the mode they choose. PulseView with the setup (pulseview -I vcd -i TRACE -s
viewers/pulseview/lumbus.pvs) takes the decoders and their channels as the file gives them:
asked to end (Ctrl+Q), it keeps its session, which then holds parallel with D0..D7 on
LED0..LED7 and on SW0..SW7 (the clock left free) and lumbus on the sixteen. Both run on a
private X server (Xvfb).

The mode names are held against the table of light modes of the worker layer
(worker/LightModes.h: number, switch, Japanese, English); so is GTKWave's translate filter
file.

    check_viewers.py --module PROGRAM --lumbus PROGRAM --viewers DIR [--keep DIR]

DIR is viewers/ (its sigrok/ is SIGROKDECODE_DIR); --keep writes the trace and the
decoder's output there. Exit status 0 when every check passed, 1 otherwise, 77 when a viewer
or Xvfb is missing (scripts/setup installs them). Every wait is for a change of the trace, a
line or a window, bounded by LIMIT seconds.
"""

import argparse
import configparser
import os
import queue
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile

import check_readers as readers
from check_readers import fail

# Milliseconds between steps: the program's default. A step that comes late by less than
# nine tenths of it (a loaded machine) is still counted as one by the decoder.
SPEED = 100
# The LED changes to wait for after each release: a whole period of modes 2 to 5 (their
# repeated bytes left no edge), a few steps of the others.
CHANGES = {0: 4, 1: 4, 2: 14, 3: 14, 4: 9, 5: 14, 6: 5, 7: 1}
# The step tables of modes 2 to 6, one period each.
TABLES = {
    2: [0x01, 0x03, 0x07, 0x0F, 0x1F, 0x3F, 0x7F, 0xFF,
        0xFF, 0x7F, 0x3F, 0x1F, 0x0F, 0x07, 0x03, 0x01],
    3: [0x80, 0xC0, 0xE0, 0xF0, 0xF8, 0xFC, 0xFE, 0xFF,
        0xFF, 0xFE, 0xFC, 0xF8, 0xF0, 0xE0, 0xC0, 0x80],
    4: [0x0F, 0x00, 0x0F, 0x00, 0x00, 0xF0, 0x00, 0xF0, 0x00, 0x00],
    5: [0x03, 0x07, 0x0E, 0x1C, 0x38, 0x70, 0xE0, 0xC0,
        0xC0, 0xE0, 0x70, 0x38, 0x1C, 0x0E, 0x07, 0x03],
    6: [0x18, 0x24, 0x66, 0xC3, 0x81],
}
SERIAL = "SER-7_a"
HERE = os.path.dirname(os.path.abspath(__file__))
SOURCES = os.path.dirname(os.path.dirname(HERE))


def mode_names():
    """(Japanese, English) of the modes 0..7, from the worker layer's table of light modes."""
    table = os.path.join(SOURCES, "worker", "LightModes.h")
    with open(table, encoding="utf-8") as file:
        # {TLumtrd::ModeSweep, "SW5", "ナイトライダー", "Sweeping bar"}: row n is SWn's.
        rows = re.findall(r'\{\s*TLumtrd::\w+\s*,\s*"SW(\d)"\s*,\s*"([^"]*)"\s*,\s*"([^"]*)"\s*\}',
                          file.read())
    names = {int(n): (japanese, english) for n, japanese, english in rows}
    return [names[n] for n in sorted(names)], table


def step_rule_holds(mode, steps):
    """Whether the LED bytes of the steps, in order, go by the rule of `mode`."""
    if mode in (0, 1):
        for before, after in zip(steps, steps[1:]):
            shifted = (before << 1 & 0xFF) if mode == 0 else before >> 1
            if after != (shifted or (0x01 if mode == 0 else 0x80)):
                return False
        return True
    if mode == 7:
        return all(step == 0 for step in steps)
    table = TABLES[mode]
    return any(all(table[(start + i) % len(table)] == step for i, step in enumerate(steps))
               for start in range(len(table)))


def decoded_steps(edges):
    """The LED bytes of the steps that the decoder's rule finds in a mode whose LED changes
    are `edges` ((time, byte), the first after the release to the last before the next
    press): a change is a step; the time since the change before it holds as many steps as
    the shortest such time of the mode goes into it, a step late by less than nine tenths
    of that still one, each of them showing the byte before the change; the last change's
    step lasts to the press."""
    steps, interval = [], None
    for (before, shown), (at, _) in zip(edges, edges[1:]):
        gap = at - before
        if interval is None or gap < interval:
            count, interval = 1, gap
        else:  # gap / interval + 1/10 rounded down, in whole microseconds
            count = max(1, (10 * gap + interval) // (10 * interval))
        steps += [shown] * count
    return steps + [edges[-1][1]] if edges else []


def own_counts(mode, shown):
    """The steps between each two of the LED bytes `shown` (each change once, in order) by
    the mode's own sequence: every way its sequence gives those changes, as lists of counts
    (one for each byte but the last). None when no way gives them."""
    if mode in (0, 1, 7):  # no step of these repeats the byte before it
        return [[1] * (len(shown) - 1)] if step_rule_holds(mode, shown) else None
    table = TABLES[mode]
    ways = []
    for start in range(len(table)):
        runs = []
        for i in range(len(table) * (len(shown) + 2)):
            byte = table[(start + i) % len(table)]
            if runs and runs[-1][0] == byte:
                runs[-1][1] += 1
            else:
                runs.append([byte, 1])
        if [byte for byte, _ in runs[:len(shown)]] == shown:
            ways.append([count for _, count in runs[:len(shown) - 1]])
    return ways or None


def annotations(text):
    """sigrok-cli's lines `SS-ES lumbus-1: TEXT` as (ss, es, text)."""
    found = []
    for line in text.splitlines():
        match = re.fullmatch(r"(\d+)-(\d+) lumbus-1: (.*)", line)
        if match:
            found.append((int(match[1]), int(match[2]), match[3]))
    return found


def became(changes, switches):
    """The time of the last change of the trace's changes to the switches `switches`."""
    return [t for i, (t, _, sw) in enumerate(changes)
            if sw == switches and (i == 0 or changes[i - 1][2] != switches)][-1]


def record(options, work):
    """Runs lumbus run through the eight modes; the trace's path and, for each mode, the
    time of the press that chose it, of its release and of the next press (microseconds)."""
    folder = os.path.join(work, "modules")
    os.mkdir(folder, 0o700)
    module = readers.Module(options.module, folder, SERIAL)
    trace = os.path.join(work, "modes.vcd")
    env = dict(os.environ, LUMBUS_MODULE_DIR=folder)
    env.pop("LUMBUS_TRACE", None)
    run = readers.Process([options.lumbus, "run", "--speed", str(SPEED), "--trace", trace],
                          env)
    run.expect("FF\t")  # the first frame: the trace is made
    spans = []
    for mode in list(range(8)) + [0]:
        held = 1 << mode
        module.command(f"press {mode}")
        changes = readers.wait_for_trace(
            trace, lambda c: c[-1][1:] == (held, held),
            lambda c: f"SW{mode} pressed shows {c[-1][1:]}, not LEDs and switches {held:02X}")
        if changes is None:
            break
        press = became(changes, held)
        if spans:
            spans[-1]["next"] = press
        if len(spans) == 8:
            break
        module.command(f"release {mode}")
        count = CHANGES[mode]

        def stepped(c):
            # The LED changes after the release that follows the press.
            after = [state for state in c if state[0] >= became(c, held)]
            released = [i for i, state in enumerate(after) if state[2] == 0]
            return bool(released) and len(after) - 1 - released[0] >= count

        changes = readers.wait_for_trace(
            trace, stepped, lambda c: f"mode {mode}: {len(c)} changes in all, not {count} "
                                      f"LED changes after the release")
        if changes is None:
            break
        release = became(changes, 0)
        spans.append({"mode": mode, "press": press, "release": release})
    status = run.end(signal.SIGTERM)
    module.quit()
    if status != 0:
        fail(f"lumbus run: exit status {status}: {''.join(run.errors)}")
    return trace, spans


def check(trace, spans, names, output):
    with open(trace, encoding="ascii") as file:
        changes = readers.vcd_changes(file.read())
    found = annotations(output)
    if not found:
        fail(f"sigrok-cli -P lumbus gave no annotation: {output[:400]!r}")
        return
    for span in spans:
        mode, press, release, end = span["mode"], span["press"], span["release"], span["next"]
        japanese, english = names[mode]
        held = [a for a in found if a[0] == press and a[2].startswith(f"SW{mode} held")]
        if held != [(press, release, f"SW{mode} held: mode {mode} on release")]:
            fail(f"mode {mode}: the hold {held}, not SW{mode} from {press} to {release}")
        want = (release, end, f"mode {mode}: {japanese} ({english})")
        if want not in found:
            fail(f"mode {mode}: no annotation {want}: "
                 f"{[a for a in found if a[2].startswith('mode')]}")
        steps = [a for a in found if release <= a[0] < end and a[2].startswith("step ")]
        numbers = [int(a[2].split()[1].rstrip(":")) for a in steps]
        bytes_ = [int(a[2].split()[2], 16) for a in steps]
        if numbers != list(range(1, len(steps) + 1)):
            fail(f"mode {mode}: the steps are numbered {numbers}")
        # The trace's LED bytes between the release and the next press, each change once.
        shown = [leds for t, leds, _ in changes if release < t < end]
        shown = [b for i, b in enumerate(shown) if i == 0 or shown[i - 1] != b]
        seen = [b for i, b in enumerate(bytes_) if i == 0 or bytes_[i - 1] != b]
        if seen != shown[:len(seen)] or len(shown) - len(seen) not in (0, 1):
            fail(f"mode {mode}: the steps' bytes {readers.fmt([(b, 0) for b in seen])}, "
                 f"the trace's {readers.fmt([(b, 0) for b in shown])}")
        # The steps as the decoder's rule takes them from the trace's own times, whatever
        # the machine's timing: exactly these.
        led_edges = [(t, leds) for i, (t, leds, _) in enumerate(changes)
                     if release <= t < end and i > 0 and changes[i - 1][1] != leds]
        want = decoded_steps(led_edges)
        if bytes_ != want:
            fail(f"mode {mode}: the steps {[f'{b:02X}' for b in bytes_]}, not "
                 f"{[f'{b:02X}' for b in want]} as the trace's times give them")
        # Where the trace keeps within the rule's limit (each time between two changes holds
        # the steps of the mode's own sequence, none of them late by nine tenths of the
        # run's interval, the shortest such time, or more), those steps are the mode's own
        # sequence, as they must be. A worker late by more (a stalled machine) is the
        # documented limit: its steps are then held to the trace's times alone.
        ways = own_counts(mode, [leds for _, leds in led_edges])
        gaps = [at - before for (before, _), (at, _) in zip(led_edges, led_edges[1:])]
        every = min(gaps, default=SPEED * 1000)
        kept = ways is not None and any(
            all((10 * k - 1) * every <= 10 * gap < (10 * k + 9) * every
                for k, gap in zip(counts, gaps)) for counts in ways)
        if ways is None:
            fail(f"mode {mode}: the trace's LED bytes "
                 f"{[f'{b:02X}' for _, b in led_edges]} do not go by its rule")
        elif kept and not step_rule_holds(mode, bytes_):
            fail(f"mode {mode}: the steps {[f'{b:02X}' for b in bytes_]} do not go by its rule")
        elif not kept:
            print(f"mode {mode}: the trace's times {gaps} (us) go beyond the decoder's limit "
                  f"for steps {every} us apart: its steps held to the times alone")
        if mode in (2, 3, 4, 5) and len(bytes_) == len(seen):
            fail(f"mode {mode}: no step that repeated the byte before it was counted")
        # Each interval as the trace's times give it: the time between two edges shared by
        # the steps between them.
        edges = [t for i, (t, leds, _) in enumerate(changes)
                 if release <= t < end and i > 0 and changes[i - 1][1] != leds]
        intervals = [a for a in found if release <= a[0] < end and a[2].startswith("interval ")]
        for ss, es, text in intervals:
            count = int(re.search(r"\((\d+) steps\)", text)[1]) if "steps)" in text else 1
            if ss not in edges or es not in edges or f"{(es - ss) / count / 1000:.1f} ms" \
                    not in text:
                fail(f"mode {mode}: the interval {text!r} from {ss} to {es}")
        if len(intervals) + 1 < len(seen):
            fail(f"mode {mode}: {len(intervals)} intervals for {len(seen)} steps")


def check_sigrok(options, trace, spans, names, keep):
    env = dict(os.environ, SIGROKDECODE_DIR=os.path.join(options.viewers, "sigrok"))
    listed = subprocess.run(["sigrok-cli", "-L"], capture_output=True, text=True,
                            env=env, timeout=readers.LIMIT)
    if not re.search(r"^\s+lumbus\s+Lumbus LED and switch module$", listed.stdout, re.M):
        fail(f"sigrok-cli -L does not list lumbus: {listed.stderr.strip()}")
    outputs = []
    for extra in (["--protocol-decoder-samplenum"], []):
        decoded = subprocess.run(["sigrok-cli", "-I", "vcd", "-i", trace, "-P", "lumbus"] + extra,
                                 capture_output=True, text=True, env=env, timeout=readers.LIMIT)
        if decoded.returncode != 0 or decoded.stderr.strip():
            fail(f"sigrok-cli -P lumbus: status {decoded.returncode}: {decoded.stderr.strip()}")
        outputs.append(decoded.stdout)
    if len(spans) == 8:
        check(trace, spans, names, outputs[0])
    plain = [line.split(" ", 1)[1] for line in outputs[0].splitlines() if " " in line]
    if outputs[1].splitlines() != plain:
        fail("sigrok-cli -P lumbus without sample numbers gives other texts")
    # About a sample a millisecond (sigrok 0.5's VCD input gives a few more where the
    # changes' times fall between its samples): within 2 % of the trace's milliseconds.
    with open(trace, encoding="ascii") as file:
        end = readers.vcd_changes(file.read() + "\n")[-1][0]
    coarse = subprocess.run(["sigrok-cli", "-I", "vcd:downsample=1000", "-i", trace, "-O", "csv"],
                            capture_output=True, text=True, timeout=readers.LIMIT)
    samples = [line for line in coarse.stdout.splitlines() if line[:1] in ("0", "1")]
    if coarse.returncode != 0 or abs(len(samples) - end / 1000) > 2 + end / 1000 / 50:
        fail(f"sigrok-cli -I vcd:downsample=1000: {len(samples)} samples for {end} us: "
             f"{coarse.stderr.strip()}")
    if keep:
        with open(os.path.join(keep, "modes.lumbus.txt"), "w", encoding="utf-8") as file:
            file.write(outputs[0])


def check_late_steps(options, work):
    """The decoder over a trace written here in the library's form: mode 3 with its steps a
    100 ms apart, one of them late by 80 ms and the one that repeats FF hidden before a step
    late by 85 ms. Each late step counts as one, the hidden one as one."""
    ids = [f"A{n}" for n in range(8)] + [f"A{chr(ord('a') + n)}" for n in range(8)]
    text = "$timescale 1 us $end\n$scope module LATE $end\n"
    text += "".join(f"$var wire 1 {ids[n]} {readers.WIRES[n]} $end\n" for n in range(16))
    text += "$upscope $end\n$enddefinitions $end\n#0\n$dumpvars\n"
    text += "".join(f"0{ident}\n" for ident in ids) + "$end\n"
    state = [0, 0]

    def change(at, leds=None, pressed=None):
        nonlocal text
        text += f"#{at}\n"
        for line, value in ((0, leds), (1, pressed)):
            if value is not None:
                for bit in range(8):
                    if (value ^ state[line]) >> bit & 1:
                        text += f"{value >> bit & 1}{ids[line * 8 + bit]}\n"
                state[line] = value

    change(1000, pressed=0x08)
    change(2000, leds=0x08)
    change(50000, pressed=0x00)
    steps = [(100000, 0x80), (200000, 0xC0), (380000, 0xE0), (480000, 0xF0), (580000, 0xF8),
             (680000, 0xFC), (780000, 0xFE), (880000, 0xFF), (1165000, 0xFE)]
    for at, leds in steps:
        change(at, leds=leds)
    change(1300000, pressed=0x01)
    change(1300001)
    trace = os.path.join(work, "late.vcd")
    with open(trace, "w", encoding="ascii") as file:
        file.write(text)
    decoded = subprocess.run(["sigrok-cli", "-I", "vcd", "-i", trace, "-P", "lumbus", "-A",
                              "lumbus=step"], capture_output=True, text=True, timeout=readers.LIMIT,
                             env=dict(os.environ,
                                      SIGROKDECODE_DIR=os.path.join(options.viewers, "sigrok")))
    seen = [line.split(": ", 1)[1] for line in decoded.stdout.splitlines()]
    want = [f"step {n + 1}: {b:02X}" for n, b in
            enumerate([0x80, 0xC0, 0xE0, 0xF0, 0xF8, 0xFC, 0xFE, 0xFF, 0xFF, 0xFE])]
    if seen != want:
        fail(f"late steps: {seen} {decoded.stderr.strip()}, not {want}")


def switches_text(pressed):
    """What the translate filter file says of the switch byte `pressed`."""
    path = os.path.join(SOURCES, "viewers", "gtkwave", "lumbus-modes.txt")
    with open(path, encoding="ascii") as file:
        lines = dict(line.rstrip("\n").split(" ", 1) for line in file)
    return lines[f"{pressed:02X}"]


def check_translate_file(names):
    """One line for each byte: none held, or the lowest switch held and its mode."""
    for value in range(256):
        mode = (value & -value).bit_length() - 1
        want = "none held" if value == 0 else f"SW{mode} mode {mode} {names[mode][1]}"
        if switches_text(value) != want:
            fail(f"lumbus-modes.txt: {value:02X} says {switches_text(value)!r}, not {want!r}")


def check_gtkwave(options, trace, display, work):
    """GTKWave with the script on the display of `display` (a Display)."""
    with open(trace, encoding="ascii") as file:
        changes = readers.vcd_changes(file.read())
    # Halfway between each change and the next: each state of the trace once.
    points = [((t + after) // 2, leds, pressed)
              for (t, leds, pressed), (after, _, _) in zip(changes, changes[1:]) if after > t + 1]
    if len(points) < 50:
        fail(f"GTKWave: the trace has {len(points)} states to look at, too few")
    script = os.path.join(work, "gtkwave-check.tcl")
    with open(script, "w", encoding="ascii") as file:
        file.write(f"source {{{os.path.join(options.viewers, 'gtkwave', 'lumbus.tcl')}}}\n")
        for at, _, _ in points:
            file.write(f"gtkwave::setMarker {at}\n"
                       f"puts \"AT {at} [gtkwave::getTraceValueAtMarkerFromName {{LED[7:0]}}]"
                       f" | [gtkwave::getTraceValueAtMarkerFromName {{SW[7:0]}}]\"\n")
        file.write("puts DONE\ngtkwave::/File/Quit\n")
    viewer = readers.Process(["gtkwave", "-S", script, trace],
                             dict(os.environ, DISPLAY=display.name, HOME=work, GDK_BACKEND="x11"), stdin=None)
    if viewer.expect("DONE") is not None:
        seen = {int(line.split()[1]): line.split(" ", 2)[2] for line in viewer.seen
                if line.startswith("AT ")}
        for at, leds, pressed in points:
            want = f"{leds:02X} | {switches_text(pressed)}"
            if seen.get(at) != want:
                fail(f"GTKWave at {at} us: {seen.get(at)!r}, not {want!r}")
    else:
        fail(f"GTKWave: {display.said()}")
    viewer.end(None if viewer.process.poll() is not None else signal.SIGTERM)


def wait_for_window(viewer, env, display):
    """The id of PulseView's main window once it shows (xdotool waits for it), woken also by
    PulseView's end; None, and a failure saying how PulseView stands, what it said and which
    windows the display holds, when it ends first or no window shows within LIMIT seconds."""
    search = subprocess.Popen(["xdotool", "search", "--sync", "--onlyvisible", "--name",
                               "PulseView"], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True, env=env)
    readers.started.append(search)
    ends = [os.pidfd_open(process.pid) for process in (search, viewer.process)]
    try:
        select.select(ends, [], [], readers.LIMIT)
    finally:
        for end in ends:
            os.close(end)
    if search.poll() is None:
        search.kill()
    found, searched = search.communicate()
    if search.returncode == 0 and found.split():
        return found.split()[0]
    status = viewer.process.poll()
    if status is None:
        state = f"running, no window within {readers.LIMIT} s"
    elif status < 0:
        state = f"ended by {signal.Signals(-status).name} before a window showed"
    else:
        state = f"ended with status {status} before a window showed"
    shown = subprocess.run(["xdotool", "search", "--name", ".", "getwindowname", "%@"],
                           capture_output=True, text=True, env=env, timeout=readers.LIMIT)
    fail(f"no PulseView window: PulseView {state}; xdotool: {searched.strip()!r}; it said "
         f"{viewer.seen[-10:]}; the names of the display's windows: "
         f"{shown.stdout.splitlines()}; {display.said()}")
    return None


def check_pulseview(options, trace, display, work):
    """PulseView with the setup on the display of `display` (a Display)."""
    config = os.path.join(work, "config")
    runtime = os.path.join(work, "runtime")
    os.makedirs(config)
    os.makedirs(runtime, 0o700)
    env = dict(os.environ, DISPLAY=display.name, XDG_CONFIG_HOME=config, XDG_RUNTIME_DIR=runtime,
               QT_QPA_PLATFORM="xcb", SIGROKDECODE_DIR=os.path.join(options.viewers, "sigrok"))
    env.pop("WAYLAND_DISPLAY", None)
    # Its messages on standard output with the rest, line by line: each decode signal says
    # '"NAME": TEXT' of its errors, "No input data" until the file is read, then
    # "Error cleared"; and at log level 4 libsigrokdecode says of each part of the samples
    # that an instance has decoded "Done, handled all samples (abs cur N / abs end N)".
    with open(trace, encoding="ascii") as file:  # a sample a microsecond, to the last time
        samples = max(int(word[1:]) for word in file.read().split()
                      if word.startswith("#") and word[1:].isdigit())
    viewer = readers.Process(["sh", "-c", 'exec "$@" 2>&1', "sh", "pulseview", "-l", "4",
                              "-I", "vcd", "-i", trace, "-s",
                              os.path.join(options.viewers, "pulseview", "lumbus.pvs")], env,
                             stdin=subprocess.DEVNULL)
    names = ("LED byte", "Switches held", "Lumbus")
    errors = []
    # Its decoder threads write each libsigrokdecode message in three pieces ("srd: ", the
    # text, the line end), so that under load one message's pieces fall inside another's
    # line: each text is looked for anywhere in a line, not as the whole line.
    done = f"Done, handled all samples (abs cur {samples} / abs end {samples})."

    def take(line):
        said = re.search(r'"(LED byte|Switches held|Lumbus)": (.*)$', line.strip())
        if said and said[2] not in ('"No input data"', "Error cleared"):
            errors.append(f"{said[1]}: {said[2]}")
        return line.count(done)

    # Asked to end only once all three have decoded every sample: an end that comes while
    # they decode makes each say "Decoder reported an error".
    finished = 0
    while finished < len(names):
        line = viewer.expect("")
        if line is None:
            break
        finished += take(line)
    window = wait_for_window(viewer, env, display)
    if window is None:
        viewer.end(signal.SIGKILL)
        return
    # Ctrl+Q, as a user ends it: it keeps its sessions then. (Debian 12's libsigrokdecode
    # may then end it with "bool_dealloc", a fault of the library's has_channel() that the
    # stock decoder parallel meets; the session is kept before it.)
    try:
        subprocess.run(["xdotool", "windowfocus", "--sync", window, "key", "ctrl+q"], env=env,
                       timeout=readers.LIMIT)
        viewer.process.wait(timeout=readers.LIMIT)
    except subprocess.TimeoutExpired:
        fail(f"PulseView did not end on Ctrl+Q within {readers.LIMIT} s: it said "
             f"{viewer.seen[-10:]}; {display.said()}")
    viewer.end(signal.SIGKILL if viewer.process.poll() is None else None)
    try:
        while (line := viewer.lines.get(timeout=readers.LIMIT)) is not None:  # to its end
            take(line)
    except queue.Empty:
        fail("PulseView's output did not end with it")
    # No decoder reports an error to the end.
    if errors:
        fail(f"PulseView's decoders reported {errors}")
    kept = configparser.RawConfigParser(strict=False)
    kept.optionxform = str
    try:
        kept.read(os.path.join(config, "sigrok", "PulseView.conf"), encoding="utf-8")
    except (configparser.Error, UnicodeDecodeError) as error:
        fail(f"PulseView's kept session cannot be read: {error}")
    session = kept["Session0"] if kept.has_section("Session0") else {}

    def value(key):
        return session.get(key.replace("/", "\\"))

    want = {}
    for signal_index, wire in ((0, "LED"), (1, "SW")):
        want[f"decode_signal{signal_index}/decoder0/id"] = "parallel"
        want[f"decode_signal{signal_index}/channel0/assigned_signal_name"] = None
        for bit in range(8):
            want[f"decode_signal{signal_index}/channel{bit + 1}/assigned_signal_name"] = \
                f"{wire}{bit}"
    want["decode_signal2/decoder0/id"] = "lumbus"
    for index in range(16):
        want[f"decode_signal2/channel{index}/assigned_signal_name"] = \
            f"LED{index}" if index < 8 else f"SW{index - 8}"
    wrong = {key: value(key) for key, wanted in want.items() if value(key) != wanted}
    if value("decode_signals") != "3" or wrong:
        fail(f"PulseView's session: {value('decode_signals')} decode signals, "
             f"not as the setup says: {wrong}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    for option in ("module", "lumbus", "viewers"):
        parser.add_argument(f"--{option}", required=True)
    parser.add_argument("--keep")
    options = parser.parse_args()
    for tool in ("sigrok-cli", "gtkwave", "pulseview", "Xvfb", "xdotool"):
        if shutil.which(tool) is None:
            print(f"SKIP: {tool} is missing (scripts/setup installs it)")
            return 77
    names, source = mode_names()
    if len(names) != 8:
        fail(f"{source} holds {len(names)} light modes, not eight")
        return 1
    check_translate_file(names)
    with tempfile.TemporaryDirectory(prefix="lumbus-viewers-") as work:
        try:
            check_late_steps(options, work)
            trace, spans = record(options, work)
            if options.keep:
                os.makedirs(options.keep, exist_ok=True)
                shutil.copy(trace, options.keep)
            check_sigrok(options, trace, spans, names, options.keep)
            display = readers.Display(work)
            if display.name:
                check_gtkwave(options, trace, display, work)
                check_pulseview(options, trace, display, work)
            display.end()
        finally:
            readers.end_started()  # what an unforeseen failure left running
    return readers.summary("sigrok-cli -P lumbus, GTKWave and PulseView showed the eight "
                           "modes of lumbus run")


if __name__ == "__main__":
    sys.exit(main())
