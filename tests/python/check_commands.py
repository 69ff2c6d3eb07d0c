#!/usr/bin/env python3
"""The Python package's copies of the virtual module's command ranges against the module:
the ranges that lumbus.testing checks before it sends a command must be the ones that
lumbus-module takes, as its --help gives them from its table of commands.

  ranges    each range of the help (a command's value, or its NAME=MS) has the package's
            copy of it (COPIES), of the same ends;
  commands  each command that the package sends is one that the help lists.

    check_commands.py --module PROGRAM --package PYTHON_DIR

Exit status 0 when everything agrees, 1 with a line for each difference otherwise.
"""

import argparse
import re
import subprocess
import sys

# The ranges of the commands' values and the package's copy of each (in lumbus.testing):
# (command, the value's name in the help) -> the copy's name.
COPIES = {
    ("press", "N"): "SWITCH_RANGE",
    ("press", "bounce=MS"): "BOUNCE_MS_RANGE",
    ("release", "N"): "SWITCH_RANGE",
    ("release", "bounce=MS"): "BOUNCE_MS_RANGE",
    ("switches", "bounce=MS"): "BOUNCE_MS_RANGE",
    ("late", "MS"): "LATE_MS_RANGE",
    ("sync", "N"): "_SYNC_RANGE",
    ("play", "tolerance=MS"): "TOLERANCE_MS_RANGE",
}
# The help's lines of the commands: "  NAME [ARGUMENT...]  what it does [(RANGE[; RANGE])]",
# each RANGE "V: MIN to MAX[ unit]".
COMMAND_LINE = re.compile(r"^  ([a-z]+)\b(.*?)(?:\(([^()]*)\))?$")
RANGE = re.compile(r"([\w=]+): (\d+) to (\d+)(?: \w+)?")


def help_commands(program):
    """{name: {value: (min, max)}} from the help's list of headless commands."""
    text = subprocess.run([program, "--help"], check=True, capture_output=True,
                          text=True).stdout
    lines = text.splitlines()
    start = next(i for i, line in enumerate(lines) if line.startswith("Headless commands"))
    commands = {}
    for line in lines[start + 1:]:
        match = COMMAND_LINE.match(line)
        if not match:
            break
        ranges = {}
        for part in (match.group(3) or "").split("; "):
            found = RANGE.fullmatch(part)
            if found:
                ranges[found.group(1)] = (int(found.group(2)), int(found.group(3)))
        commands[match.group(1)] = ranges
    return commands


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--module", required=True)
    parser.add_argument("--package", required=True)
    options = parser.parse_args()
    sys.path.insert(0, options.package)
    import lumbus.testing as testing  # pylint: disable=import-outside-toplevel

    commands = help_commands(options.module)
    failures = []
    if not commands:
        failures.append("the module's --help lists no headless command")
    for name, ranges in commands.items():
        for value, ends in ranges.items():
            if (name, value) not in COPIES:
                failures.append(f"'{name}' takes {value} of {ends[0]} to {ends[1]}: the package "
                                "has no copy of that range (add it to COPIES)")
                continue
            copy_name = COPIES[(name, value)]
            copy = getattr(testing, copy_name, None)
            if not isinstance(copy, range) or (copy.start, copy.stop - 1) != ends:
                failures.append(f"'{name}' takes {value} of {ends[0]} to {ends[1]}, but "
                                f"lumbus.testing.{copy_name} is {copy!r}")
    for name, value in COPIES:
        if value not in commands.get(name, {}):
            failures.append(f"lumbus.testing keeps a range of '{name}' {value}, which the "
                            "module's help gives none")
    with open(testing.__file__, encoding="utf-8") as source:
        sent = set(re.findall(r'_command\(f?"([a-z]+)', source.read()))
    sent |= {"sync", "quit"}  # written out whole by _command and close
    for name in sorted(sent - commands.keys()):
        failures.append(f"lumbus.testing sends '{name}', which the module's help does not list")
    for failure in failures:
        print(f"FAIL: {failure}")
    if not failures:
        print(f"ok: {len(commands)} commands, {len(COPIES)} ranges copied")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
