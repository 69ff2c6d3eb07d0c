#!/usr/bin/python3
"""lumbus test end to end, with the real programs: a session of lumbus run recorded while a
test-vector file presses switches, replayed against lumbus run (a pass), the same trace with
one LED byte changed (a failure that names that byte and its time), a vector file with every
kind of line, the chaser of examples/ with the vector file beside it, and the runs that fail
before anything is judged. The JUnit files are read by junitparser, a JUnit consumer
(Debian's python3-junitparser).

    check_replay.py session|vectors|failures --lumbus PATH [--library PATH --python-package DIR
        --examples DIR]

Exit status 0 when everything holds, 1 with the reasons on standard error, 77 (skipped)
where a real chip is attached: the programs tested open the first module listed, which would
be that chip.
"""

import argparse
import os
import re
import subprocess
import sys
import tempfile

from junitparser import JUnitXml, Failure, Skipped, Error

# The longest a run may take: the files here take a few seconds.
LIMIT_S = 120

failures = []


def check(condition, message):
    if not condition:
        failures.append(message)
    return condition


def lumbus_test(arguments, cwd, env=None):
    """Runs lumbus test; its exit status, standard output and standard error."""
    run = subprocess.run([ARGS.lumbus, "test"] + arguments, cwd=cwd, env=env,
                         capture_output=True, text=True, timeout=LIMIT_S)
    return run.returncode, run.stdout, run.stderr


def junit_cases(path):
    """The test cases of a JUnit file as junitparser reads them: (name, kind of result,
    message), and the suite's counts."""
    xml = JUnitXml.fromfile(path)
    suites = list(xml)
    check(len(suites) == 1, f"{path}: {len(suites)} test suites, not one")
    suite = suites[0]
    cases = []
    for case in suite:
        results = list(case.result)
        kind = type(results[0]).__name__ if results else "passed"
        message = results[0].message if results else None
        cases.append((case.name, kind, message))
    return cases, (suite.tests, suite.failures, suite.errors, suite.skipped)


# The stimulus of the recorded session: SW3, then SW5, pressed and let go.
PRESSES = """\
@0      expect FF within 100
@350    press 3
+200    release 3
+450    press 5
+150    release 5
+500    expect 03 within 2000
"""


def session(folder):
    # Recorded as the man page shows it: lumbus run --trace, while the switches are pressed.
    with open(os.path.join(folder, "presses.vec"), "w") as f:
        f.write(PRESSES)
    status, out, err = lumbus_test(
        ["presses.vec", "--", ARGS.lumbus, "run", "--trace", "session.vcd"], folder)
    if not check(status == 0, f"recording: status {status}\n{out}{err}"):
        return
    # Replayed against lumbus run: a pass, with every change judged.
    status, out, err = lumbus_test(
        ["session.vcd", "--junit", "session.xml", "--", ARGS.lumbus, "run"], folder)
    print(out)
    check(status == 0, f"replay: status {status}\n{out}{err}")
    changes = re.findall(r"^pass  change (\d+): ([0-9A-F]{2}) at ", out, re.MULTILINE)
    check(len(changes) >= 20, f"replay: only {len(changes)} changes passed\n{out}")
    check([byte for _, byte in changes[:6]] == ["FF", "FE", "FC", "F8", "F0", "08"],
          f"replay: not the session's first changes: {changes[:6]}")
    check(re.search(r"; PASS$", out.strip()) is not None, f"replay: no PASS\n{out}")
    cases, counts = junit_cases(os.path.join(folder, "session.xml"))
    check(counts == (len(changes) + 1, 0, 0, 0), f"session.xml: counts {counts}")
    check(all(kind == "passed" for _, kind, _ in cases), f"session.xml: {cases}")

    # One LED byte changed: change 8 gets an LED lit that was dark, until the change after it.
    with open(os.path.join(folder, "session.vcd")) as f:
        lines = f.read().split("\n")
    led_ids = [next(m.group(1) for line in lines
                    if (m := re.match(rf"\$var wire 1 (\S+) LED{bit} \$end", line)))
               for bit in range(8)]
    expected_change = changes[8] if len(changes) > 8 else ("8", "00")
    bit = next(b for b in range(8) if not int(expected_change[1], 16) >> b & 1)
    wanted_byte = f"{int(expected_change[1], 16) | 1 << bit:02X}"
    blocks = []  # the time lines whose values change an LED, after the values at time 0
    dump_end = next(i for i, line in enumerate(lines) if line.startswith("#") and i > 0
                    and not lines[i - 1].startswith("$enddefinitions"))
    for i in range(dump_end, len(lines)):
        if lines[i].startswith("#"):
            j = i + 1
            while j < len(lines) and lines[j] and not lines[j].startswith("#"):
                if lines[j][1:] in led_ids:
                    blocks.append(i)
                    break
                j += 1
    changed_at, restored_at = blocks[8], blocks[9]
    lines.insert(restored_at + 1, "0" + led_ids[bit])
    lines.insert(changed_at + 1, "1" + led_ids[bit])
    with open(os.path.join(folder, "changed.vcd"), "w") as f:
        f.write("\n".join(lines))
    status, out, err = lumbus_test(
        ["changed.vcd", "--junit", "changed.xml", "--", ARGS.lumbus, "run"], folder)
    print(out)
    check(status == 1, f"changed byte: status {status}\n{out}{err}")
    failed = re.search(r"^FAIL  change (\d+): ([0-9A-F]{2}) at ([0-9.]+) ms\n"
                       r"      expected \2 at [0-9.]+ ms \(within 50.0 ms\); seen ([0-9A-F]{2}) at "
                       r"[0-9.]+ ms\n      first difference: change \1, LED (\d) dark where it "
                       r"should be lit$", out, re.MULTILINE)
    if check(failed is not None, f"changed byte: no such failure\n{out}"):
        check(failed.group(2) == wanted_byte and failed.group(4) == expected_change[1] and
              failed.group(5) == str(bit),
              f"changed byte: {failed.group(0)} is not {wanted_byte} for {expected_change[1]}")
    cases, counts = junit_cases(os.path.join(folder, "changed.xml"))
    check(counts[1] == 1 and counts[2] == 0 and counts[3] == counts[0] - 1 - 8,
          f"changed.xml: counts {counts}")
    failing = [case for case in cases if case[1] == "Failure"]
    check(len(failing) == 1 and failing[0][0].startswith(f"change 8: {wanted_byte} at "),
          f"changed.xml: {failing}")


EVERY_KIND = """\
# Every kind of line, against lumbus run --follow.
@0      expect FF within 100       # the all-lit frame
        expect FE FC within 300    # then rotate left
@250    press 2 bounce=3           # chatter, then held: the LEDs show SW2
        expect 04 within 100
+150    release 2
+50     switches 7F                # SW7 held: stop
        expect 80 within 100
+100    switches FF
        expect 00 within 300       # stopped: all dark
+400    unplug
+200    late 20                    # the first answer after the plug comes 20 ms late
        plug                       # run --follow opens it again, from the all-lit frame
        expect FF FE FC F8 within 2s
+700ms  hang
+400    answer                     # run timed out meanwhile and starts again
        expect FF FE within 1500
+100                               # a pause
        release 0 1 2 3 4 5 6 7
"""


def vectors(folder):
    with open(os.path.join(folder, "every.vec"), "w") as f:
        f.write(EVERY_KIND)
    status, out, err = lumbus_test(
        ["every.vec", "--junit", "every.xml", "--", ARGS.lumbus, "run", "--serial", "LUMBUS01",
         "--follow"], folder)
    print(out)
    check(status == 0, f"every kind: status {status}\n{out}{err}")
    check("the module LUMBUS01 has gone" in err and "the module LUMBUS01 is back" in err,
          f"every kind: run was not unplugged and plugged in:\n{err}")
    cases, counts = junit_cases(os.path.join(folder, "every.xml"))
    check(counts == (7, 0, 0, 0), f"every.xml: counts {counts}")
    check(cases[0][0] == "line 2: expect FF within 100", f"every.xml: {cases[0]}")

    # The same file, once more with an expectation that cannot hold, and its JUnit.
    with open(os.path.join(folder, "wrong.vec"), "w") as f:
        f.write("@0 expect FF within 100\n@100 expect 55 AA within 200\n")
    status, out, err = lumbus_test(
        ["wrong.vec", "--junit", "wrong.xml", "--", ARGS.lumbus, "run"], folder)
    check(status == 1, f"wrong: status {status}\n{out}{err}")
    check("first difference: after 55" not in out and
          re.search(r"first difference: [0-9A-F]{2} at [0-9.]+ ms where 55 was expected", out),
          f"wrong: no first difference\n{out}")
    cases, counts = junit_cases(os.path.join(folder, "wrong.xml"))
    check(counts == (2, 1, 0, 0), f"wrong.xml: counts {counts}")
    check(cases[1][1] == "Failure" and cases[1][2].startswith("expected 55 AA from 100.0 ms"),
          f"wrong.xml: {cases[1]}")

    # The chaser of examples/ with its vector file, as lumbus-test(5) shows it.
    if ARGS.examples:
        env = dict(os.environ, PYTHONPATH=ARGS.python_package, LUMBUS_D2XX_LIBRARY=ARGS.library)
        status, out, err = lumbus_test(
            [os.path.join(ARGS.examples, "chaser.vec"), "--junit", "chaser.xml", "--",
             os.path.join(ARGS.examples, "python", "chaser.py")], folder, env)
        print(out)
        check(status == 0, f"chaser: status {status}\n{out}{err}")
        cases, counts = junit_cases(os.path.join(folder, "chaser.xml"))
        check(counts == (4, 0, 0, 0), f"chaser.xml: counts {counts}")


def failures_before_judging(folder):
    with open(os.path.join(folder, "bad.vec"), "w") as f:
        f.write("# two bad lines\npress 9\n@10 expect FF within 100\n@5 release 1\n")
    status, out, err = lumbus_test(["bad.vec", "--", "/nonexistent-program"], folder)
    check(status == 2 and out == "", f"bad file: status {status}\n{out}{err}")
    check("lumbus: bad.vec:2: press: not a switch number 0..7: 9\n"
          "lumbus: bad.vec:4: @5 lies before the line above (10 ms)\n" == err,
          f"bad file: {err!r}")

    with open(os.path.join(folder, "one.vec"), "w") as f:
        f.write("@0 expect FF within 100\n")
    for command, words in [
            (["/nonexistent-program"],
             "FAIL  cannot start the command /nonexistent-program: No such file or directory"),
            (["true"], "FAIL  the command ended (exit status 0) before its first exchange with "
                       "the module: it never opened it"),
            ([ARGS.lumbus, "run", "--serial", "ELSEWHERE"],
             "FAIL  the command ended (exit status 1) before its first exchange with the "
             "module: it never opened it")]:
        status, out, err = lumbus_test(["one.vec", "--junit", "one.xml", "--"] + command, folder)
        check(status == 1 and out.startswith(words + "\n"),
              f"{command}: status {status}\n{out}{err}")
        check("----  line 1: expect FF within 100: not judged" in out, f"{command}: {out}")
        cases, counts = junit_cases(os.path.join(folder, "one.xml"))
        check(counts == (2, 0, 1, 1) and cases[0][1] == "Error", f"{command}: {cases} {counts}")


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("part", choices=["session", "vectors", "failures"])
    parser.add_argument("--lumbus", required=True)
    parser.add_argument("--library")
    parser.add_argument("--python-package")
    parser.add_argument("--examples")
    ARGS = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="lumbus-replay-") as folder:
        # With no virtual module in the folder, only real chips are listed.
        listed = subprocess.run([ARGS.lumbus, "list"], capture_output=True, text=True,
                                env=dict(os.environ, LUMBUS_MODULE_DIR=folder), timeout=LIMIT_S)
        if listed.stdout.strip():
            print("SKIP: a real chip is attached, which the programs tested would open first:\n"
                  + listed.stdout, file=sys.stderr)
            return 77
        {"session": session, "vectors": vectors, "failures": failures_before_judging}[
            ARGS.part](folder)
    for failure in failures:
        print("FAIL:", failure, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
