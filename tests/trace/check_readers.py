#!/usr/bin/env python3
"""Traces that programs on the driver library write with LUMBUS_TRACE, and the virtual
module's own (lumbus-module --trace), read back by the readers that engineers use:
sigrok-cli (PulseView's library, `-I vcd`) and GTKWave's vcd2fst (and fst2vcd, to read its
FST back).

Each program goes through a known sequence with a real headless lumbus-module: the LED
bytes it sends, and the switches that this test sets on the module through its standard
input between them. The trace must then show, through each reader, the sixteen channels and
at the times of its changes the LED bytes sent and the switch bytes read (1 = pressed):

  c        tests/trace/trace_sequence.c, ended by SIGTERM, which it leaves to the system;
  python   tests/trace/trace_sequence.py (the package lumbus), which returns normally;
  run      `lumbus run`, its switches pressed and released, ended by SIGTERM (its own end);
  module   the module's own trace (lumbus-module --trace) of the C program's steps;

and the trace files that cannot be written: a device (/dev/full), no folder, no permission,
a link planted where the trace is to go, a pipe (with a reader), and the path of a trace
that another program is writing. Each gives one line on standard error naming the file and
the reason; the exchanges go on, every switch byte as set; the file that the link names
stays as it was, the pipe's reader gets no byte, and the other program's trace stays whole.

    check_readers.py --module PROGRAM --lumbus PROGRAM --c-program PROGRAM
                     --library LIBRARY --python-package DIR [--sanitize LIST --runtime LIBRARY]

Exit status 0 when every check passed, 1 otherwise, 77 when sigrok-cli or vcd2fst is
missing (scripts/setup installs them). Every wait is for a line, bounded by LIMIT seconds.
"""

import argparse
import ctypes
import os
import queue
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

LIMIT = 60  # seconds for any one wait; each ends as soon as its line comes

# The LED bytes of the C and Python programs' steps, and the switch byte set for each.
STEPS = [(0x01, 0xFF), (0x03, 0xF7), (0x07, 0xF6), (0x0F, 0xFF)]
WIRES = [f"LED{n}" for n in range(8)] + [f"SW{n}" for n in range(8)]

failures = []
# Every program started here (Popen), so that none outlives this one, whatever ends it:
# main() ends those still running on its way out (end_started).
started = []


def end_started():
    """Kills each program started here that is still running, and waits for it."""
    for process in reversed(started):
        if process.poll() is None:
            process.kill()
            process.wait()


def fail(text):
    print(f"FAIL: {text}", file=sys.stderr)
    failures.append(text)


def summary(passed):
    """The exit status: 1 after saying how many checks failed, else 0 after saying `passed`."""
    if failures:
        print(f"{len(failures)} check(s) failed", file=sys.stderr)
        return 1
    print(passed)
    return 0


def pressed(switches):
    """The switch byte as the trace's wires show it: 1 = pressed."""
    return ~switches & 0xFF


class Process:
    """A program whose standard output lines are read on a thread of their own (so that it
    never waits for us) and waited for."""

    def __init__(self, arguments, env, stdin=subprocess.PIPE):
        self.name = os.path.basename(arguments[0]) if len(arguments) == 1 else " ".join(
            os.path.basename(a) for a in arguments[:2])
        self.lines = queue.Queue()
        self.seen = []
        self.process = subprocess.Popen(arguments, stdin=stdin, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, env=env)
        started.append(self.process)
        self.errors = []
        threading.Thread(target=self._read, daemon=True).start()
        self.error_reader = threading.Thread(target=self._read_errors, daemon=True)
        self.error_reader.start()

    def _read(self):
        for line in self.process.stdout:
            self.lines.put(line.decode("utf-8", "replace").rstrip("\n"))
        self.lines.put(None)

    def _read_errors(self):
        self.errors = [line.decode("utf-8", "replace") for line in self.process.stderr]

    def send(self, text):
        self.process.stdin.write(text.encode() + b"\n")
        self.process.stdin.flush()

    def expect(self, prefix):
        """The next line that begins with `prefix`; None (and a failure) when none comes."""
        while True:
            try:
                line = self.lines.get(timeout=LIMIT)
            except queue.Empty:
                line = None
            if line is None:
                fail(f"{self.name}: no line '{prefix}' (seen: {self.seen[-10:]}, "
                     f"errors: {''.join(self.errors)!r})")
                return None
            self.seen.append(line)
            if line.startswith(prefix):
                return line

    def end(self, sig=None):
        """Its exit status (minus the signal that ended it), after `sig` if given."""
        if sig is not None:
            self.process.send_signal(sig)
        if self.process.stdin:
            self.process.stdin.close()
        try:
            status = self.process.wait(timeout=LIMIT)
        except subprocess.TimeoutExpired:
            self.process.kill()
            status = self.process.wait()
            fail(f"{self.name} did not end within {LIMIT} s")
        self.error_reader.join(timeout=LIMIT)
        return status


class Module(Process):
    """A headless lumbus-module answering at once, attached; its own trace into `trace`
    when given."""

    def __init__(self, program, folder, serial, trace=None):
        super().__init__([program, "--headless", "--serial", serial, "--latency-us", "0"]
                         + (["--trace", trace] if trace else []),
                         dict(os.environ, LUMBUS_MODULE_DIR=folder))
        self.syncs = 0  # sync commands sent
        self.expect(f"attached {serial}")

    def command(self, command):
        """Sends the command and waits until the module has taken it: `sync N` after it is
        answered by `synced N` once it has been."""
        self.syncs += 1
        self.send(command)
        self.send(f"sync {self.syncs}")
        self.expect(f"synced {self.syncs}")

    def quit(self):
        self.send("quit")
        self.end()


# --- Reading traces ------------------------------------------------------------------------

def vcd_changes(text):
    """The states of a VCD file's sixteen wires as they change: (time, LED byte, pressed
    switches), the wires found by name. Reads the library's traces and fst2vcd's output
    ($dumpvars sections, other identifiers); x and z count as 0, as sigrok takes them."""
    words = iter(text.split())
    bit_of = {}  # identifier: (0 LEDs or 1 switches, bit)
    values = [0, 0]
    states = [(0, 0, 0)]
    time = 0
    in_definitions = True
    for word in words:
        if in_definitions:
            if word == "$var":
                _, _, ident, name = next(words), next(words), next(words), next(words)
                if name in WIRES:
                    bit_of[ident] = (0 if name.startswith("LED") else 1, int(name[-1]))
            elif word == "$enddefinitions":
                in_definitions = False
            continue
        if word.startswith("#"):
            time = int(word[1:])
        elif word[0] in "01xXzZ" and word[1:] in bit_of:
            line, bit = bit_of[word[1:]]
            values[line] = values[line] | 1 << bit if word[0] == "1" else values[line] & ~(1 << bit)
            if states and states[-1][0] == time:
                states[-1] = (time, values[0], values[1])
            else:
                states.append((time, values[0], values[1]))
        elif word[0] in "bBrR":
            next(words)  # a vector's or a real's identifier
    # Collapse times that changed nothing visible (a wire set to the value it had).
    collapsed = []
    for state in states:
        if not collapsed or collapsed[-1][1:] != state[1:]:
            collapsed.append(state)
    return collapsed


def sigrok_samples(path):
    """sigrok-cli's channel names and its samples of the trace (one a microsecond), each
    (LED byte, pressed switches), through its CSV output."""
    shown = subprocess.run(["sigrok-cli", "-I", "vcd", "-i", path, "--show"],
                           capture_output=True, text=True, timeout=LIMIT)
    channels = [line.rsplit(":", 1)[0].strip("- ").strip() for line in shown.stdout.splitlines()
                if line.startswith("- ")]
    csv = subprocess.run(["sigrok-cli", "-I", "vcd", "-i", path, "-O", "csv"],
                         capture_output=True, text=True, timeout=LIMIT)
    samples = []
    for line in csv.stdout.splitlines():
        if not line or line[0] not in "01":
            continue  # comments, META, the header of types
        bits = [int(v) for v in line.split(",")]
        leds = sum(bit << n for n, bit in enumerate(bits[:8]))
        switches = sum(bit << n for n, bit in enumerate(bits[8:16]))
        samples.append((leds, switches))
    if csv.returncode != 0:
        fail(f"sigrok-cli -O csv on {path}: {csv.stderr.strip()}")
    return channels, samples


def fst_changes(path, work):
    """The trace converted by vcd2fst and read back with fst2vcd."""
    fst = os.path.join(work, os.path.basename(path) + ".fst")
    converted = subprocess.run(["vcd2fst", path, fst], capture_output=True, text=True,
                               timeout=LIMIT)
    if converted.returncode != 0:
        fail(f"vcd2fst {path}: {converted.stdout}{converted.stderr}")
        return []
    back = subprocess.run(["fst2vcd", fst], capture_output=True, text=True, timeout=LIMIT)
    return vcd_changes(back.stdout)


def check_trace(name, path, expected, work):
    """The trace at `path` through both readers: sigrok shows the sixteen channels, and its
    samples at the times of the trace's changes (and just before each) are the states
    expected, in order; vcd2fst's FST holds the same changes at the same times."""
    try:
        with open(path, encoding="ascii") as file:
            text = file.read()
    except OSError as error:
        fail(f"{name}: no trace: {error}")
        return
    changes = vcd_changes(text)
    states = [state[1:] for state in changes]
    if states != expected:
        fail(f"{name}: the trace's states {fmt(states)}, not {fmt(expected)}")
    channels, samples = sigrok_samples(path)
    if channels != WIRES:
        fail(f"{name}: sigrok shows the channels {channels}, not {WIRES}")
    for number, (time, leds, switches) in enumerate(changes):
        if time >= len(samples):
            fail(f"{name}: sigrok has {len(samples)} samples, none at {time} us")
            break
        if samples[time] != (leds, switches):
            fail(f"{name}: sigrok at {time} us: {fmt([samples[time]])}, "
                 f"not {fmt([(leds, switches)])}")
        if number > 0 and time > 0 and samples[time - 1] != changes[number - 1][1:]:
            fail(f"{name}: sigrok at {time - 1} us: {fmt([samples[time - 1]])}, "
                 f"not {fmt([changes[number - 1][1:]])}")
    sampled = [s for i, s in enumerate(samples) if i == 0 or samples[i - 1] != s]
    if sampled != states:
        fail(f"{name}: sigrok's samples go through {fmt(sampled)}, not {fmt(states)}")
    fst = fst_changes(path, work)
    if fst != changes:
        fail(f"{name}: vcd2fst's file holds {fst[:8]}..., not {changes[:8]}...")


def wait_for_trace(path, done, describe):
    """Waits until the changes of the trace at `path` (vcd_changes), read while its program
    runs (valid VCD then too), satisfy `done`, woken by inotify at each write of it; those
    changes, or None (and a failure saying what `describe` makes of the last ones) when they
    have not within LIMIT seconds."""
    libc = ctypes.CDLL(None, use_errno=True)
    fd = libc.inotify_init1(os.O_CLOEXEC | os.O_NONBLOCK)
    in_modify = 0x2
    if fd < 0 or libc.inotify_add_watch(fd, os.fsencode(path), in_modify) < 0:
        fail(f"inotify on {path}: {os.strerror(ctypes.get_errno())}")
        return None
    end = time.monotonic() + LIMIT
    try:
        while True:
            with open(path, encoding="ascii") as file:
                changes = vcd_changes(file.read())
            if done(changes):
                return changes
            left = end - time.monotonic()
            if left <= 0 or not select.select([fd], [], [], left)[0]:
                fail(f"{path} in {LIMIT} s: {describe(changes)}")
                return None
            os.read(fd, 4096)
    finally:
        os.close(fd)


def wait_for_states(path, expected):
    """Waits until the trace at `path` goes through the states `expected`; False when it
    has not within LIMIT seconds."""
    def states(changes):
        return [state[1:] for state in changes]
    return wait_for_trace(path, lambda changes: states(changes) == expected,
                          lambda changes: f"went through {fmt(states(changes))}, "
                                          f"not {fmt(expected)}") is not None


def fmt(states):
    return " ".join(f"{leds:02X}/{switches:02X}" for leds, switches in states)


def steps_expected():
    """The states that the steps give: before any byte all 0 (as a reader takes wires
    without a value), then for each step its LED byte with the switches of the step
    before, then with its own."""
    states = [(0, 0)]
    before = 0xFF
    for leds, switches in STEPS:
        for state in [(leds, pressed(before)), (leds, pressed(switches))]:
            if state != states[-1]:
                states.append(state)
        before = switches
    return states


def run_steps(name, program, module, between=None):
    """Takes `program` through STEPS with `module`: the switch byte of each exchange as set.
    `between` runs once the first step's first exchange is made. True when every step came
    back as it should."""
    before = 0xFF
    ok = True
    for number, (_, switches) in enumerate(STEPS):
        line = program.expect(f"step {number} ")
        if line != f"step {number} {before:02X}":
            fail(f"{name}: {line!r}, not 'step {number} {before:02X}'")
            ok = False
        if between is not None and number == 0:
            between()
        module.command(f"switches {switches:02X}")
        program.send("")
        line = program.expect(f"reached {number} ")
        if line != f"reached {number} {switches:02X}":
            fail(f"{name}: {line!r}, not 'reached {number} {switches:02X}'")
            ok = False
        before = switches
    return program.expect("done") is not None and ok


class Display:
    """A private X server (Xvfb), which picks a free display itself."""

    def __init__(self, work):
        read, write = os.pipe()
        self.log = os.path.join(work, "xvfb.log")
        with open(self.log, "w", encoding="utf-8") as log:
            self.process = subprocess.Popen(
                ["Xvfb", "-displayfd", str(write), "-nolisten", "tcp", "-screen", "0",
                 "1280x960x24"], pass_fds=(write,), stdout=subprocess.DEVNULL, stderr=log)
        started.append(self.process)
        os.close(write)
        self.name = None
        number = b""
        # The number and a line end, once it takes connections.
        while not number.endswith(b"\n") and select.select([read], [], [], LIMIT)[0]:
            more = os.read(read, 64)
            if not more:
                break
            number += more
        os.close(read)
        if number.strip().isdigit():
            self.name = f":{number.decode().strip()}"
        else:
            fail(f"Xvfb did not start: {self.said()}")

    def said(self):
        """What Xvfb said, and whether it runs."""
        with open(self.log, encoding="utf-8", errors="replace") as log:
            text = log.read().strip()
        state = "running" if self.process.poll() is None else f"ended {self.process.poll()}"
        return f"Xvfb {self.name or ''} {state}: {text[-600:]!r}"

    def end(self):
        self.process.terminate()
        self.process.wait(timeout=LIMIT)


# --- The programs --------------------------------------------------------------------------

class Rig:
    def __init__(self, options, work):
        self.options = options
        self.work = work
        self.folders = 0
        self.env = dict(os.environ)
        self.env.pop("LUMBUS_TRACE", None)
        # A Python that loads a sanitized library needs the sanitizer's run-time first.
        self.python_env = {"PYTHONPATH": options.python_package,
                           "LUMBUS_D2XX_LIBRARY": options.library}
        if options.runtime:
            self.python_env["LD_PRELOAD"] = options.runtime
        if "address" in (options.sanitize or "").split(";"):
            self.python_env["ASAN_OPTIONS"] = "detect_leaks=0"

    def folder(self):
        """A private, empty module folder."""
        self.folders += 1
        path = os.path.join(self.work, f"modules{self.folders}")
        os.mkdir(path, 0o700)
        return path

    def start(self, arguments, folder, trace, extra=None, prefix=()):
        env = dict(self.env, LUMBUS_MODULE_DIR=folder, **(extra or {}))
        if trace is not None:
            env["LUMBUS_TRACE"] = trace
        return Process(list(prefix) + arguments, env)

    def c_program(self, folder, trace, serial="TRACE01", close=False, prefix=()):
        steps = [f"{leds:02X}" for leds, _ in STEPS]
        return self.start([self.options.c_program, serial] + (["--close"] if close else [])
                          + steps, folder, trace, prefix=prefix)


def check_c(rig):
    folder = rig.folder()
    module = Module(rig.options.module, folder, "TRACE01")
    trace = os.path.join(rig.work, "c.vcd")
    program = rig.c_program(folder, trace)
    if run_steps("c", program, module) and wait_for_states(trace, steps_expected()):
        # A program that leaves SIGTERM to the system ends there, without a close: what it
        # had written stays.
        status = program.end(signal.SIGTERM)
        if status != -signal.SIGTERM:
            fail(f"c: exit status {status} after SIGTERM, not -{int(signal.SIGTERM)}")
        check_trace("c", trace, steps_expected(), rig.work)
    else:
        program.end(signal.SIGKILL)
    if program.errors:
        fail(f"c: said {''.join(program.errors)!r}")
    module.quit()


def check_python(rig):
    folder = rig.folder()
    module = Module(rig.options.module, folder, "TRACE01")
    trace = os.path.join(rig.work, "python.vcd")
    script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "trace_sequence.py")
    program = rig.start([sys.executable, script, "TRACE01"] +
                        [f"{leds:02X}" for leds, _ in STEPS], folder, trace, rig.python_env)
    if run_steps("python", program, module):
        status = program.end()
        if status != 0:
            fail(f"python: exit status {status}: {''.join(program.errors)}")
        check_trace("python", trace, steps_expected(), rig.work)
    else:
        program.end(signal.SIGKILL)
    module.quit()


def check_run(rig):
    """lumbus run: the LED bytes it printed are those of the trace (the last one sent may
    not have been shown yet when SIGTERM came), and the switch held meanwhile."""
    folder = rig.folder()
    module = Module(rig.options.module, folder, "TRACE01")
    trace = os.path.join(rig.work, "run.vcd")
    program = rig.start([rig.options.lumbus, "run", "--speed", "20"], folder, trace)
    for _ in range(3):
        program.expect("")
    module.command("press 3")
    program.expect("08\t")
    module.command("release 3")
    for _ in range(2):
        program.expect("")
    status = program.end(signal.SIGTERM)
    if status != 0:
        fail(f"run: exit status {status}: {''.join(program.errors)}")
    printed = [int(line.split("\t")[0], 16) for line in program.seen]
    try:
        with open(trace, encoding="ascii") as file:
            changes = vcd_changes(file.read())
    except OSError as error:
        fail(f"run: no trace: {error}")
        return
    leds = [leds for i, (_, leds, _) in enumerate(changes) if i == 0 or changes[i - 1][1] != leds]
    switches = [s for i, (_, _, s) in enumerate(changes) if i == 0 or changes[i - 1][2] != s]
    # Before the first byte the wires have no value (0 to the readers).
    if leds[1:len(printed) + 1] != printed or len(leds) - 1 - len(printed) not in (0, 1):
        fail(f"run: the trace's LED bytes {fmt([(b, 0) for b in leds])}, "
             f"printed {fmt([(b, 0) for b in printed])}")
    if switches != [0x00, 0x08, 0x00]:
        fail(f"run: the trace's switches {switches}, not SW3 pressed and released")
    check_trace("run", trace, [state[1:] for state in changes], rig.work)
    module.quit()


def check_two_modules(rig):
    """Two modules in one program's trace: sigrok names each of the 32 channels once, by its
    module's serial and its wire, and sees each module's bytes on its own channels."""
    folder = rig.folder()
    first = Module(rig.options.module, folder, "FIRST")
    second = Module(rig.options.module, folder, "SECOND")
    trace = os.path.join(rig.work, "two.vcd")
    script = ("import lumbus\n"
              "with lumbus.open(serial='FIRST') as a, lumbus.open(serial='SECOND') as b:\n"
              "    a.exchange(0x81)\n"
              "    b.exchange(0x18)\n")
    program = rig.start([sys.executable, "-c", script], folder, trace, rig.python_env)
    status = program.end()
    first.quit()
    second.quit()
    if status != 0:
        fail(f"two modules: exit status {status}: {''.join(program.errors)}")
        return
    wanted = [f"{serial}_{wire}" for serial in ("FIRST", "SECOND") for wire in WIRES]
    channels, _ = sigrok_samples(trace)
    if channels != wanted:
        fail(f"two modules: sigrok shows the channels {channels}, not {wanted}")
    csv = subprocess.run(["sigrok-cli", "-I", "vcd", "-i", trace, "-O", "csv"],
                         capture_output=True, text=True, timeout=LIMIT)
    rows = [line for line in csv.stdout.splitlines() if line and line[0] in "01"]
    last = [int(v) for v in rows[-1].split(",")] if rows else []
    leds = [sum(bit << n for n, bit in enumerate(last[base:base + 8])) for base in (0, 16)]
    if leds != [0x81, 0x18]:
        fail(f"two modules: sigrok's last LED bytes {leds}, not [0x81, 0x18]")
    # The decoder lumbus on one module of the two, its channels named as lumbus-d2xx(3) says.
    mapping = ":".join(f"{wire.lower()}=SECOND_{wire}" for wire in WIRES)
    decoders = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(
        os.path.abspath(__file__)))), "viewers", "sigrok")
    decoded = subprocess.run(["sigrok-cli", "-I", "vcd", "-i", trace, "-P", f"lumbus:{mapping}"],
                             capture_output=True, text=True, timeout=LIMIT,
                             env=dict(os.environ, SIGROKDECODE_DIR=decoders))
    if decoded.returncode != 0 or decoded.stderr.strip():
        fail(f"two modules: sigrok-cli -P lumbus:{mapping}: {decoded.stderr.strip()}")
    check_two_modules_in_gtkwave(rig, trace, decoders)


def check_two_modules_in_gtkwave(rig, trace, decoders):
    """GTKWave with the script of the viewers: a comment and the two vectors for each
    module, named with the module's serial, with its last bytes."""
    script = os.path.join(rig.work, "two-modules.tcl")
    viewers = os.path.dirname(decoders)
    with open(script, "w", encoding="ascii") as file:
        file.write(f"source {{{os.path.join(viewers, 'gtkwave', 'lumbus.tcl')}}}\n"
                   "gtkwave::setMarker [gtkwave::getMaxTime]\n"
                   "puts \"SIGNALS [gtkwave::getDisplayedSignals]\"\n")
        for name in ("FIRST_LED[7:0]", "SECOND_LED[7:0]", "FIRST_SW[7:0]"):
            label = name.replace("[", "\\[")  # not a command in the quoted text
            file.write(f"puts \"VALUE {label} [gtkwave::getTraceValueAtMarkerFromName {{{name}}}]\"\n")
        file.write("puts DONE\ngtkwave::/File/Quit\n")
    display = Display(rig.work)
    if display.name:
        viewer = Process(["gtkwave", "-S", script, trace],
                         dict(os.environ, DISPLAY=display.name, HOME=rig.work, GDK_BACKEND="x11"),
                         stdin=None)
        if viewer.expect("DONE") is not None:
            values = [line for line in viewer.seen if line.startswith("VALUE ")]
            wanted = ["VALUE FIRST_LED[7:0] 81", "VALUE SECOND_LED[7:0] 18",
                      "VALUE FIRST_SW[7:0] none held"]
            if values != wanted:
                fail(f"two modules in GTKWave: {values}, not {wanted}")
        else:
            fail(f"two modules in GTKWave: {display.said()}")
        viewer.end(None if viewer.process.poll() is not None else signal.SIGTERM)
    display.end()


def check_module(rig):
    """lumbus-module --trace: the module's side of the same steps, the LED bytes it received
    and the switch bytes it answered, whole once it has quit."""
    folder = rig.folder()
    trace = os.path.join(rig.work, "module.vcd")
    module = Module(rig.options.module, folder, "TRACE01", trace)
    program = rig.c_program(folder, None, close=True)
    done = run_steps("module", program, module)
    status = program.end(None if done else signal.SIGKILL)
    module.quit()
    if done and status != 0:
        fail(f"module: the program's exit status {status}: {''.join(program.errors)}")
    if module.errors:
        fail(f"module: said {''.join(module.errors)!r}")
    if done:
        check_trace("module", trace, steps_expected(), rig.work)


def check_failures(rig):
    """Trace files that cannot be written: one line on standard error naming the file and
    the reason, and the exchanges as without a trace."""
    locked = os.path.join(rig.work, "locked")
    os.mkdir(locked, 0o555)
    # root passes every permission: the program runs without that power then.
    unprivileged = ()
    if os.geteuid() == 0:
        unprivileged = ("setpriv", "--inh-caps=-dac_override,-dac_read_search",
                        "--bounding-set=-dac_override,-dac_read_search", "--")
    victim = os.path.join(rig.work, "victim")
    with open(victim, "w", encoding="ascii") as file:
        file.write("the victim's own text\n")
    link = os.path.join(rig.work, "link.vcd")
    os.symlink(victim, link)
    fifo = os.path.join(rig.work, "fifo.vcd")
    os.mkfifo(fifo, 0o600)
    reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
    regular_only = "a trace is written into a regular file only"
    cases = [
        ("a device", "/dev/full", f"it is not a regular file; {regular_only}", ()),
        ("no folder", os.path.join(rig.work, "none", "t.vcd"), "No such file or directory", ()),
        ("no permission", os.path.join(locked, "t.vcd"), "Permission denied", unprivileged),
        ("a link", link, "it is a symbolic link, which a trace does not follow", ()),
        ("a pipe", fifo, f"it is a pipe or socket; {regular_only}", ()),
    ]
    for name, path, reason, prefix in cases:
        folder = rig.folder()
        module = Module(rig.options.module, folder, "TRACE01")
        program = rig.c_program(folder, path, close=True, prefix=prefix)
        run_steps(name, program, module)
        status = program.end()
        said = f"lumbus-d2xx: cannot write the trace {path}: {reason}; the exchanges go on untraced\n"
        if status != 0 or program.errors != [said]:
            fail(f"{name}: exit status {status}, said {''.join(program.errors)!r}, not {said!r}")
        module.quit()
    with open(victim, encoding="ascii") as file:
        if file.read() != "the victim's own text\n":
            fail("a link: the file it names was changed")
    try:
        left = os.read(reader, 4096)
    except BlockingIOError:
        left = None  # no byte, and a writer still open: none is
        fail("a pipe: a writer still holds it")
    if left:
        fail(f"a pipe: its reader got {left[:60]!r}")
    os.close(reader)

    # The same path twice: the second program is refused and goes on; the first program's
    # trace stays its own and whole.
    folder = rig.folder()
    first_module = Module(rig.options.module, folder, "FIRST")
    second_module = Module(rig.options.module, folder, "SECOND")
    trace = os.path.join(rig.work, "shared.vcd")
    first = rig.c_program(folder, trace, serial="FIRST", close=True)

    def second_program():  # while the first holds the trace
        second = rig.c_program(folder, trace, serial="SECOND", close=True)
        run_steps("same path, the second", second, second_module)
        status = second.end()
        said = (f"lumbus-d2xx: cannot write the trace {trace}: another program is writing a "
                f"trace into it; the exchanges go on untraced\n")
        if status != 0 or second.errors != [said]:
            fail(f"same path: the second's exit status {status}, said "
                 f"{''.join(second.errors)!r}, not {said!r}")

    run_steps("same path, the first", first, first_module, second_program)
    if first.end() != 0:
        fail(f"same path: the first failed: {''.join(first.errors)}")
    check_trace("same path", trace, steps_expected(), rig.work)
    first_module.quit()
    second_module.quit()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    for option in ("module", "lumbus", "c-program", "library", "python-package"):
        parser.add_argument(f"--{option}", required=True)
    parser.add_argument("--sanitize", default="")
    parser.add_argument("--runtime", default="")
    options = parser.parse_args()
    for tool in ("sigrok-cli", "vcd2fst", "fst2vcd", "gtkwave", "Xvfb"):
        if shutil.which(tool) is None:
            print(f"SKIP: {tool} is missing (scripts/setup installs sigrok-cli, gtkwave and xvfb)")
            return 77
    with tempfile.TemporaryDirectory(prefix="lumbus-trace-") as work:
        rig = Rig(options, work)
        try:
            for check in (check_c, check_python, check_run, check_two_modules, check_module,
                          check_failures):
                check(rig)
        finally:
            end_started()
    return summary("every trace read back as written: sigrok-cli and vcd2fst")


if __name__ == "__main__":
    sys.exit(main())
