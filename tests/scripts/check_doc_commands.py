#!/usr/bin/env python3
"""The commands that the documents show, run as they stand there against the install (ROOT,
the whole install of the build tree that install_tree.sh made): each block is read from its
document at run time, so that a document that changes is the document that is run, and
what the document shows as output is what the command must print.

  README.md             lumbus list; lumbus set 0f (SW3 held: F7)
  docs/README.users.md  lumbus list, set, watch, run, monitor; lumbus-module --headless
                        with "press 3" typed; the shell script with a coprocess; the Python
                        session (as a doctest) and the pytest test
  python/README.md      the Python lines, and the pytest test
  docs/packaging.md     pkg-config through PKG_CONFIG_PATH=PREFIX/lib/<multiarch>/pkgconfig,
                        lumbus through LD_LIBRARY_PATH=PREFIX/lib/<multiarch>
  lumbus(1) EXAMPLES    list, set, the watch loop that says when SW3 is pressed, run --speed
                        300, run --trace, monitor with a module that comes and goes
  lumbus-module(1)      the module unplugged and plugged through its piped commands, the
  EXAMPLES              module left running for a program, --events all/none, --trace
  section 3 EXAMPLES    lumbus-d2xx(3)'s program built with README.md's cc line, run and
                        traced; each call's example built and run in a main of its own

Each run has a private module folder with the modules it needs, and the Python package of
the sources (PACKAGE: pure Python, as pip installs it), its pytest plugin named with -p. Commands that go on until
Ctrl+C get SIGINT once they have printed what the document shows, and must then end with
status 0. Every wait is bounded (LIMIT); none is a sleep.

    check_doc_commands.py --source SOURCE_DIR --root ROOT --libdir LIBDIR

Exit status 0 when every command did what its document shows, 1 otherwise.
"""

import argparse
import os
import re
import selectors
import shutil
import signal
import subprocess
import sys
import tempfile

LIMIT = 60  # seconds for any one wait; each ends as soon as its line comes
failures = []
started = []  # every Program, in order


def fail(what):
    print(f"FAIL: {what}", file=sys.stderr)
    failures.append(what)


# --- Reading the documents -------------------------------------------------------------

def markdown_block(path, after):
    """The indented block (4 spaces or more) that follows the first line holding `after`;
    a blank line inside it, followed by a line indented as deep, is its own."""
    with open(path, encoding="utf-8") as document:
        lines = document.read().split("\n")
    start = next(i for i, line in enumerate(lines) if after in line)
    block = []
    blanks = 0  # blank lines after the block's last line so far
    for line in lines[start + 1:]:
        if not line.strip():
            blanks += 1
            continue
        indent = len(line) - len(line.lstrip(" "))
        if block and indent < min(len(kept) - len(kept.lstrip(" ")) for kept in block if kept):
            break
        if indent < 4:
            continue
        block += [""] * (blanks if block else 0) + [line]
        blanks = 0
    indent = min(len(line) - len(line.lstrip(" ")) for line in block if line)
    return [line[indent:] for line in block]


ROFF_ESCAPES = [("\\(aq", "'"), ("\\(dq", '"'), ("\\e", "\\"), ("\\-", "-"), ("\\&", ""),
                ("\\*(Ll", "\u25CF"), ("\\*(Ld", "\u25CB")]


def man_examples(path, code=False):
    """The .nf ... .fi blocks of the page's EXAMPLES (with `code`, its .EX ... .EE blocks),
    each a list of lines as shown."""
    with open(path, encoding="utf-8") as page:
        text = page.read()
    section = text[text.index(".SH EXAMPLE"):]
    section = section[:section.index(".SH", 4)]
    blocks = []
    pattern = r"^\.EX\n(.*?)^\.EE\n" if code else r"^\.nf\n(.*?)^\.fi\n"
    for block in re.findall(pattern, section, flags=re.M | re.S):
        lines = []
        for line in block.rstrip("\n").split("\n"):
            for escape, character in ROFF_ESCAPES:
                line = line.replace(escape, character)
            lines.append(line)
        blocks.append(lines)
    return blocks


def transcript(lines):
    """[(command, [output lines])] of a block of "$ command" lines and their output; a
    command's comment ("# ...") is left out."""
    steps = []
    for line in lines:
        if line.startswith("$ "):
            command = re.sub(r"\s+#.*$", "", line[2:]).strip()
            steps.append((command, []))
        elif steps:
            steps[-1][1].append(line)
    return steps


# --- Running ---------------------------------------------------------------------------

class Program:
    """A program started through bash, its output read a line at a time, bounded."""

    def __init__(self, command, environment, stdin=subprocess.DEVNULL, cwd=None):
        self.command = command
        self.process = subprocess.Popen(["bash", "-c", command], env=environment, cwd=cwd,
                                        stdin=stdin, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, start_new_session=True)
        self.selector = selectors.DefaultSelector()
        self.selector.register(self.process.stdout, selectors.EVENT_READ, "out")
        self.selector.register(self.process.stderr, selectors.EVENT_READ, "err")
        self.buffers = {"out": b"", "err": b""}
        self.lines = {"out": [], "err": []}
        started.append(self)

    def line(self, which="out"):
        """The next line of stdout ("out") or stderr ("err"), or None at its end or after
        LIMIT."""
        while not self.lines[which]:
            events = self.selector.select(LIMIT)
            if not events:
                return None
            for key, _ in events:
                chunk = os.read(key.fileobj.fileno(), 65536)
                if not chunk:
                    self.selector.unregister(key.fileobj)
                    if key.data == which and not self.lines[which]:
                        return None
                    continue
                data = self.buffers[key.data] + chunk
                *whole, self.buffers[key.data] = data.split(b"\n")
                self.lines[key.data] += [line.decode("utf-8", "replace") for line in whole]
        return self.lines[which].pop(0)

    def interrupt(self):
        """Ctrl+C: SIGINT to its process group, as the terminal sends it."""
        os.killpg(self.process.pid, signal.SIGINT)

    def end(self):
        """Its exit status, once it has ended (killed after LIMIT)."""
        try:
            out, err = self.process.communicate(timeout=LIMIT)
        except subprocess.TimeoutExpired:
            os.killpg(self.process.pid, signal.SIGKILL)
            out, err = self.process.communicate()
            fail(f"'{self.command}' did not end within {LIMIT} s")
        self.lines["out"] += out.decode("utf-8", "replace").splitlines()
        self.lines["err"] += err.decode("utf-8", "replace").splitlines()
        return self.process.returncode


class Module(Program):
    """A headless lumbus-module attached in the run's folder, driven by its commands."""

    def __init__(self, environment, serial="LUMBUS01", description=None):
        # It ends with this script, also when the script fails on the way.
        command = (f"exec lumbus-module --headless --latency-us 0 --serial {serial} "
                   f"--end-with-parent {os.getpid()}")
        if description:
            command += f" --description '{description}'"
        super().__init__(command, environment, stdin=subprocess.PIPE)
        self.syncs = 0
        self.expect(f"attached {serial}")

    def expect(self, wanted):
        seen = []
        while True:
            line = self.line()
            if line is None:
                raise RuntimeError(f"module: no '{wanted}' (seen {seen[-10:]})")
            seen.append(line)
            if line == wanted:
                return

    def send(self, command):
        """Sends `command`; returns once the module has taken it."""
        self.syncs += 1
        self.process.stdin.write(f"{command}\nsync {self.syncs}\n".encode())
        self.process.stdin.flush()
        self.expect(f"synced {self.syncs}")

    def quit(self):
        self.process.stdin.write(b"quit\n")
        self.process.stdin.flush()
        if self.end() != 0:
            fail(f"the module {self.command} ended with {self.process.returncode}")


def run_to_end(command, environment, expected, where, cwd=None):
    """Runs a command that ends by itself; its standard output must be `expected`."""
    program = Program(command, environment, cwd=cwd)
    status = program.end()
    if status != 0:
        fail(f"{where}: '{command}' exited with {status}: "
             f"{program.lines['err'] or program.lines['out'][-20:]}")
    elif expected is not None and program.lines["out"] != expected:
        fail(f"{where}: '{command}' printed {program.lines['out']}, the document {expected}")
    return program


def run_until_ctrl_c(command, environment, expected, where, between=None):
    """Runs a command that goes on until Ctrl+C: the lines the document shows (stderr's
    "lumbus: ..." among them), or its first line when it shows none; then SIGINT, after
    which it must end with status 0. `between(n)` runs after the n-th line."""
    program = Program(command, environment)
    wanted = expected or [None]
    for n, line in enumerate(wanted):
        which = "err" if line is not None and line.startswith("lumbus:") else "out"
        got = program.line(which)
        if got is None:
            fail(f"{where}: '{command}' ended or printed nothing where the document shows "
                 f"{line!r}: {program.lines['err']}")
            break
        if line is not None and got != line:
            fail(f"{where}: '{command}' printed {got!r}, the document {line!r}")
        if between:
            between(n)
    program.interrupt()
    status = program.end()
    if status != 0:
        fail(f"{where}: '{command}' ended with {status} after Ctrl+C")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--source", required=True)
    parser.add_argument("--root", required=True)
    parser.add_argument("--libdir", required=True, help="the library's folder below ROOT")
    options = parser.parse_args()
    work = tempfile.mkdtemp(prefix="lumbus-docs-")
    try:
        check_documents(options, work)
    finally:
        end_what_runs()
        shutil.rmtree(work, ignore_errors=True)
    if failures:
        print(f"{len(failures)} documented commands did not do what their documents show",
              file=sys.stderr)
        return 1
    print("every documented command did what its document shows")
    return 0


def end_what_runs():
    """Ends what a run that failed on the way left running: SIGTERM to the process group of
    each program not yet waited for (its id is still this script's child's, so the group is
    the program's), SIGKILL after LIMIT."""
    for program in started:
        if program.process.returncode is not None:
            continue
        try:
            os.killpg(program.process.pid, signal.SIGTERM)
            program.process.wait(LIMIT)
        except ProcessLookupError:
            pass
        except subprocess.TimeoutExpired:
            os.killpg(program.process.pid, signal.SIGKILL)
            program.process.wait()


def check_documents(options, work):
    source = options.source
    base = dict(os.environ, PATH=f"{options.root}/usr/bin:{os.environ['PATH']}",
                LD_LIBRARY_PATH=f"{options.root}/{options.libdir}", LC_ALL="C.UTF-8")
    base.pop("LUMBUS_TRACE", None)

    def folder(name):
        path = os.path.join(work, name)
        os.mkdir(path, 0o700)
        return dict(base, LUMBUS_MODULE_DIR=path)

    # README.md: the command's list and set, with SW3 held (F7).
    where = "README.md"
    environment = folder("readme")
    module = Module(environment)
    module.send("press 3")
    for command, output in transcript(markdown_block(f"{source}/README.md",
                                                     "**The command** `lumbus`")):
        run_to_end(command, environment, output, where)
    module.quit()

    # docs/README.users.md: the command's block; the module typed into; the script.
    where = "docs/README.users.md"
    environment = folder("users")
    module = Module(environment)
    for command, output in transcript(markdown_block(f"{source}/docs/README.users.md",
                                                     "## The command")):
        if command.split()[1] in ("watch", "run", "monitor"):
            run_until_ctrl_c(command, environment, output, where)
        else:
            run_to_end(command, environment, output, where)
    module.quit()
    typed = markdown_block(f"{source}/docs/README.users.md", "## The virtual module")
    [(command, shown)] = transcript(typed)
    program = Program(command, folder("typed"), stdin=subprocess.PIPE)
    if program.line() != shown[0]:
        fail(f"{where}: '{command}' did not print {shown[0]!r}")
    typing = re.match(r"(\S+ \S+)\s+\(typed", shown[1]).group(1)
    program.process.stdin.write(f"{typing}\nquit\n".encode())
    program.process.stdin.flush()
    if program.end() != 0:
        fail(f"{where}: '{command}' with '{typing}' and quit typed ended with "
             f"{program.process.returncode}")
    script = "\n".join(markdown_block(f"{source}/docs/README.users.md", "In a shell script:"))
    program = run_to_end("set -e\n" + script, dict(base, TMPDIR=work), ["FF"], where)

    # The Python of docs/README.users.md and python/README.md, with SW3 held: the session
    # as a doctest, the lines as a script, each test through pytest and the package's plugin.
    environment = dict(folder("python"), PYTHONPATH=f"{source}/python")
    module = Module(environment)
    module.send("press 3")
    python = os.path.join(work, "python-blocks")
    os.mkdir(python)
    for where, after, kind in [("docs/README.users.md", "## Python", "session.txt"),
                               ("docs/README.users.md", "For tests, the package", "test_users.py"),
                               ("python/README.md", "from Python:", "lines.py"),
                               ("python/README.md", "## Tests without hardware", "test_readme.py")]:
        path = os.path.join(python, kind)
        with open(path, "w", encoding="utf-8") as block:
            block.write("\n".join(markdown_block(f"{source}/{where}", after)) + "\n")
        # Debian's Python, whose pytest the set-up installs, as the packages' users have it.
        command = {"session.txt": "/usr/bin/python3 -m doctest session.txt",
                   "lines.py": "/usr/bin/python3 lines.py"}.get(
            kind, f"/usr/bin/python3 -m pytest -q -p no:cacheprovider -p lumbus.pytest_plugin "
            f"{kind}")
        run_to_end(command, environment, None, where, cwd=python)
    module.quit()

    # docs/packaging.md: pkg-config finds the library of an install under PREFIX, and the
    # programs find it at run time.
    where = "docs/packaging.md"
    exports = [re.sub(r"\s+#.*$", "", line).replace("PREFIX", f"{options.root}/usr")
               for line in markdown_block(f"{source}/docs/packaging.md",
                                          "the tools are told where")
               if line.startswith("export ")]
    line = next(line for line in exports if "PKG_CONFIG_PATH" in line)
    # None of this machine's own folders: a lumbus-d2xx installed here is not found.
    nowhere = os.path.join(work, "no-pkgconfig")
    os.mkdir(nowhere)
    libs = run_to_end(f"{line}\npkg-config --libs lumbus-d2xx",
                      dict(base, PKG_CONFIG_LIBDIR=nowhere), None, where)
    if "-llumbus-d2xx" not in " ".join(libs.lines["out"]).split():
        fail(f"{where}: pkg-config gave {libs.lines['out']} through '{line}'")
    line = next(line for line in exports if "LD_LIBRARY_PATH" in line)
    bare = {name: value for name, value in base.items() if name != "LD_LIBRARY_PATH"}
    run_to_end(f'{line}\ntest -e "$LD_LIBRARY_PATH/liblumbus-d2xx.so.1"\nlumbus --version',
               bare, None, where)

    # lumbus(1): each example, with a module LUMBUS01, and LUMBUS02 "Bench module" that
    # comes and goes while monitor runs.
    where = "lumbus(1) EXAMPLES"
    blocks = man_examples(f"{source}/packaging/man/lumbus.1")
    environment = folder("lumbus")
    module = Module(environment)
    def block(text):
        return next(lines for lines in blocks if any(text in line for line in lines))

    listing, watch, run = block("$ lumbus list"), block("lumbus watch"), block("--speed 300")
    trace, monitor = block("--trace run.vcd"), block("$ lumbus monitor")
    # Not run here: the viewers (a desktop's), and lumbus test's record and replay, whose
    # report's times are the run's (tests/cli run both commands).
    for command, output in transcript(listing):
        run_to_end(command, environment, output, where)
    loop = Program("\n".join(watch), environment)
    module.send("press 3")
    said = loop.line()
    if said is None or not re.fullmatch(r"SW3 pressed at [0-9]+ ms", said):
        fail(f"{where}: the watch loop said {said!r} for SW3 pressed")
    loop.interrupt()
    loop.end()
    module.send("release 3")
    [(command, output)] = transcript(run)
    run_until_ctrl_c(command, environment, output, where)
    command = transcript(trace)[0][0]
    trace_dir = os.path.join(work, "trace")
    os.mkdir(trace_dir)
    program = Program(command, environment, cwd=trace_dir)
    if program.line() is None:
        fail(f"{where}: '{command}' printed nothing")
    program.interrupt()
    if program.end() != 0 or "$enddefinitions" not in open(
            os.path.join(trace_dir, "run.vcd"), encoding="utf-8").read():
        fail(f"{where}: '{command}' wrote no trace run.vcd")
    [(command, output)] = transcript(monitor)
    bench = []

    def come_and_go(n):
        if n == 0:
            serial, description = output[1].split("\t")[1:]
            bench.append(Module(environment, serial, description))
        elif n == 1:
            bench.pop().quit()

    run_until_ctrl_c(command, environment, output, where, come_and_go)
    module.quit()

    # The C of the library's pages, with SW3 held: lumbus-d2xx(3)'s whole program built as
    # README.md builds a program with pkg-config, run, and run traced as the page shows;
    # each call's fragment in a main of its own (after the first module is opened and sent
    # an LED byte, where the fragment uses a module that it does not open), run: status 0,
    # nothing on standard error, where each fragment says what failed.
    where = "the section-3 pages' EXAMPLES"
    environment = folder("c")
    module = Module(environment)
    module.send("press 3")
    built = os.path.join(work, "c-blocks")
    os.mkdir(built)
    # pkg-config with the install as the sysroot: only its .pc files are seen.
    with_pc = dict(environment, PKG_CONFIG_LIBDIR=f"{options.root}/{options.libdir}/pkgconfig",
                   PKG_CONFIG_SYSROOT_DIR=options.root, PKG_CONFIG_ALLOW_SYSTEM_CFLAGS="1",
                   PKG_CONFIG_ALLOW_SYSTEM_LIBS="1")
    build = next(line for line in markdown_block(f"{source}/README.md", "Build with pkg-config")
                 if line.startswith("cc "))
    pages = f"{source}/packaging/man"
    whole, traced = man_examples(f"{pages}/lumbus-d2xx.3", code=True)[:2]
    with open(os.path.join(built, "myprogram.c"), "w", encoding="utf-8") as program:
        program.write("\n".join(whole) + "\n")
    run_to_end(f"{build} -o first", with_pc, None, where, cwd=built)
    run_to_end("./first", environment, ["switches F7"], where, cwd=built)
    run_to_end(traced[0], environment, ["switches F7"], where, cwd=built)
    if "$enddefinitions" not in open(os.path.join(built, "first.vcd"), encoding="utf-8").read():
        fail(f"{where}: '{traced[0]}' wrote no trace first.vcd")
    for name in sorted(os.listdir(pages)):
        if not name.startswith("FT_") or ".SH EXAMPLE" not in open(f"{pages}/{name}").read():
            continue
        for n, fragment in enumerate(man_examples(f"{pages}/{name}", code=True)):
            opened = "" if "FT_HANDLE module" in "\n".join(fragment) else (
                "    FT_HANDLE module = NULL;\n    unsigned char led = 0x01;\n"
                "    uint32_t written = 0;\n"
                "    if (FT_Open(0, &module) != FT_OK ||\n"
                "        FT_Write(module, &led, 1, &written) != FT_OK || written != 1)\n"
                "        return 2;\n")
            stem = f"{name[:-2]}-{n}"
            with open(os.path.join(built, f"{stem}.c"), "w", encoding="utf-8") as program:
                program.write("#include <lumbus/d2xx.h>\n#include <stdint.h>\n"
                              "#include <stdio.h>\n\nint main(void) {\n" + opened +
                              "".join(f"    {line}\n" for line in fragment) +
                              "    return 0;\n}\n")
            command = build.replace("myprogram.c", f"{stem}.c") + f" -o {stem}"
            run_to_end(command, with_pc, None, f"{where}: {name}", cwd=built)
            ran = run_to_end(f"./{stem}", environment, None, f"{where}: {name}", cwd=built)
            if ran.lines["err"]:
                fail(f"{where}: {name}'s example said {ran.lines['err']}")
    module.quit()

    # lumbus-module(1): each example.
    where = "lumbus-module(1) EXAMPLES"
    blocks = man_examples(f"{source}/packaging/man/lumbus-module.1")
    piped, for_tests, traced = block("unplug"), block("--events all"), block("--trace module.vcd")
    by_hand = next(lines for lines in blocks if lines[-1].endswith("--latency-us 0"))
    [(command, output)] = transcript(piped)
    run_to_end(command, folder("piped"), output, where)
    [(command, _)] = transcript(by_hand)
    program = Program(command, folder("by-hand"), stdin=subprocess.PIPE)
    program.process.stdin.write(b"press 3\nquit\n")
    program.process.stdin.flush()
    if program.end() != 0 or program.lines["out"][:1] != ["attached LUMBUS01"]:
        fail(f"{where}: '{command}' with press 3 and quit typed printed {program.lines['out']}")
    every, nothing = (command for command, _ in transcript(for_tests))
    every = every.replace("my-test", "head -n 1")  # the test that reads it
    program = Program(every, folder("every"), stdin=subprocess.PIPE)
    if program.line() != "attached LUMBUS01":
        fail(f"{where}: '{every}' did not attach")
    program.interrupt()  # head has gone; the module runs on until its signal
    program.end()
    environment = folder("nothing")
    # Once it is attached: monitor's first line says so.
    watching = Program("exec lumbus monitor", environment)
    program = Program(f"exec 2>/dev/null\n{nothing}\necho $!", environment)
    pid = program.line()
    program.end()
    came = watching.line()
    watching.interrupt()
    watching.end()
    if came != "attached\tLUMBUS01\tLumbus Virtual Module":
        fail(f"{where}: the module of '{nothing}' did not come: {came!r}")
    try:
        listed = run_to_end("lumbus list", environment, None, where).lines["out"]
        if listed[:1] != ["0\tLUMBUS01\tLumbus Virtual Module"]:
            fail(f"{where}: the module of '{nothing}' is not listed: {listed}")
    finally:
        if pid and pid.isdigit():
            os.kill(int(pid), signal.SIGTERM)
    [(command, _)] = transcript(traced)
    trace_dir = os.path.join(work, "module-trace")
    os.mkdir(trace_dir)
    program = Program(command, folder("traced"), stdin=subprocess.PIPE, cwd=trace_dir)
    program.process.stdin.write(b"quit\n")
    program.process.stdin.flush()
    if program.end() != 0 or not os.path.exists(os.path.join(trace_dir, "module.vcd")):
        fail(f"{where}: '{command}' wrote no module.vcd")



if __name__ == "__main__":
    sys.exit(main())
