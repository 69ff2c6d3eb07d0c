"""The steps of trace_sequence.c through the Python package, with lumbus.open(): a program
of a module programmer's kind for the trace tests, traced by LUMBUS_TRACE. It closes the
module (the with block) and returns normally after the last step.

    python3 trace_sequence.py SERIAL LL...
"""
import sys

import lumbus


def main(serial, steps):
    with lumbus.open(serial=serial) as module:
        for number, led in enumerate(int(step, 16) for step in steps):
            print(f"step {number} {module.exchange(led):02X}", flush=True)
            sys.stdin.readline()
            print(f"reached {number} {module.exchange(led):02X}", flush=True)
    print("done", flush=True)


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2:])
