#!/usr/bin/env python3
"""An LED chaser on a Lumbus module, through the Python package lumbus.

Lists the modules (index, serial number, description), opens one (the one with the serial
number given, else the first listed) and moves a light along its eight LEDs: at each step
it sends the LED byte and receives the switch byte, and prints both. It ends after the
steps asked for, or on Ctrl+C (SIGINT) or SIGTERM, and closes the module.

The package lumbus (Debian's python3-lumbus, or `pip install` from python/) loads the
driver library: the one named by --library, else by the environment variable
LUMBUS_D2XX_LIBRARY, else the installed liblumbus-d2xx.so.1 (found as the system finds
shared libraries: ldconfig's cache, LD_LIBRARY_PATH).

Exit status: 0 done, 1 failure (no package or library, no module, open failed, exchange
failed), 2 bad usage.
"""

import argparse
import os
import re
import signal
import sys

try:
    import lumbus
except ImportError as error:
    sys.exit(f"{os.path.basename(sys.argv[0])}: cannot import the package lumbus: {error} "
             "(install python3-lumbus, or pip install it from python/)")

EXIT_FAILURE = 1
DEFAULT_INTERVAL_MS = 100
MAX_INTERVAL_MS = 10000
SERIAL_NUMBER_SIZE = 16  # bytes, NUL included
STOP_SIGNALS = {signal.SIGINT, signal.SIGTERM}


class Failure(Exception):
    """A failure to report on standard error, ending the program with status 1."""


def explain(error):
    """What a failed call's lumbus.Error means to the user of this program."""
    return {
        lumbus.FT_INVALID_HANDLE: "invalid handle",
        lumbus.FT_DEVICE_NOT_FOUND: "no such module",
        lumbus.FT_DEVICE_NOT_OPENED:
            "in use by another program, or no permission (see the udev rule)",
        lumbus.FT_IO_ERROR: "input/output error: the module has gone",
        lumbus.FT_INSUFFICIENT_RESOURCES: "out of memory",
    }.get(error.status, "driver failure") + f" (status {error.status})"


def list_modules():
    """Prints one line per module: index, serial number and description, tab-separated.
    Returns the number of modules."""
    try:
        records = lumbus.modules()
    except lumbus.Error as error:
        raise Failure(f"cannot list the modules: {explain(error)}") from None
    for record in records:
        print(f"{record.index}\t{record.serial}\t{record.description}")
    return len(records)


def exchange(module, leds):
    """One exchange: the LED byte out, the switch byte in, which it returns."""
    try:
        return module.exchange(leds)
    except lumbus.ExchangeTimeout as timeout:
        if timeout.call == "FT_Write":
            raise Failure("exchange failed: FT_Write: the module takes no byte") from None
        raise Failure("exchange failed: no answer within the read time-out "
                      f"({timeout.timeout_ms} ms)") from None
    except lumbus.Error as error:
        raise Failure(f"exchange failed: {error.call}: {explain(error)}") from None


def pressed_text(switches):
    """Which switches are pressed (their bits clear), as text: "none" or their numbers from
    7 down to 0."""
    pressed = [str(n) for n in range(7, -1, -1) if not switches & (1 << n)]
    return " ".join(pressed) or "none"


def chase(module, steps, interval_ms):
    """Runs the chaser on an open module and closes it; returns the exit status."""
    result = 0
    interrupted = False
    step = 0
    leds = 0x01
    try:
        while steps == 0 or step < steps:
            switches = exchange(module, leds)
            step += 1
            print(f"step {step}: led {leds:02X}, switches {switches:02X} "
                  f"(pressed: {pressed_text(switches)})")
            leds = (leds << 1 | leds >> 7) & 0xFF  # the lit LED moves up, LED 7 to LED 0
            if steps != 0 and step == steps:
                break
            # The stop signals are taken only here, between steps.
            if signal.sigtimedwait(STOP_SIGNALS, interval_ms / 1000) is not None:
                interrupted = True
                break
    except Failure as failure:
        print(f"{os.path.basename(sys.argv[0])}: {failure}", file=sys.stderr)
        result = EXIT_FAILURE
    try:
        module.close()
    except lumbus.Error as error:
        raise Failure(f"closing the module failed: {explain(error)}") from None
    print(f"{'interrupted; ' if interrupted else ''}closed {module.serial} after {step} "
          f"step{'' if step == 1 else 's'}")
    return result


def number(most):
    """An argument type: a decimal number of 0..most with nothing around it."""
    def parse(value):
        if not re.fullmatch(r"[0-9]+", value, re.ASCII) or int(value) > most:
            raise argparse.ArgumentTypeError(f"takes 0 to {most}, not '{value}'")
        return int(value)
    return parse


def serial_number(value):
    """An argument type: a serial number as the driver holds it."""
    encoded = os.fsencode(value)
    if not 0 < len(encoded) < SERIAL_NUMBER_SIZE:
        raise argparse.ArgumentTypeError(
            f"a serial number has 1 to {SERIAL_NUMBER_SIZE - 1} characters")
    return encoded


def main():
    parser = argparse.ArgumentParser(
        description="Lists the Lumbus modules, opens one and runs a light along its LEDs, "
        "printing the LED byte sent and the switch byte received at each step (a clear "
        "bit: pressed).")
    parser.add_argument("--serial", type=serial_number,
                        help="the module with this serial number (default: the first listed)")
    parser.add_argument("--steps", type=number(2**64 - 1), default=0,
                        help="stop after N steps (default 0: run until Ctrl+C)", metavar="N")
    parser.add_argument("--interval", type=number(MAX_INTERVAL_MS), default=DEFAULT_INTERVAL_MS,
                        help=f"milliseconds between steps, 0 to {MAX_INTERVAL_MS} "
                        f"(default {DEFAULT_INTERVAL_MS})", metavar="MS")
    parser.add_argument("--library", metavar="PATH",
                        help=f"the driver library (default: ${lumbus.LIBRARY_VARIABLE}, else "
                        f"{lumbus.SONAME})")
    options = parser.parse_args()

    # Each line as it is made, also into a pipe; the driver's texts byte for byte.
    sys.stdout.reconfigure(line_buffering=True, errors="surrogateescape")
    # SIGINT and SIGTERM stay blocked, in this thread and in every thread the library
    # starts, and are taken only between steps: no driver call is cut short, and the
    # module is always closed.
    signal.pthread_sigmask(signal.SIG_BLOCK, STOP_SIGNALS)

    if options.library:
        lumbus.use_library(options.library)
    try:
        count = list_modules()  # the first call loads the library
    except lumbus.LibraryError as error:
        raise Failure(str(error)) from None
    if count == 0 and options.serial is None:
        problem = lumbus.module_folder_problem()  # why no virtual module was counted, if any
        raise Failure("no module found: plug one in, or start lumbus-module"
                      + (f" ({problem})" if problem else ""))
    try:
        if options.serial is not None:
            module = lumbus.open(serial=options.serial)
        else:
            module = lumbus.open(index=0)  # the first module listed
    except lumbus.Error as error:
        which = os.fsdecode(options.serial) if options.serial else "at index 0"
        raise Failure(f"cannot open the module {which}: {explain(error)}") from None
    print(f"opened {module.serial} ({module.description})")
    # A clean start, as the demo program makes it: reset, then drop what is buffered.
    try:
        module.reset()
        module.purge()
    except lumbus.Error as error:
        module.close()
        raise Failure(f"cannot start on the module: {error.call}: {explain(error)}") from None
    return chase(module, options.steps, options.interval)


if __name__ == "__main__":
    try:
        sys.exit(main())
    except Failure as failure:
        print(f"{os.path.basename(sys.argv[0])}: {failure}", file=sys.stderr)
        sys.exit(EXIT_FAILURE)
