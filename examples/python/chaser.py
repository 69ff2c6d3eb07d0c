#!/usr/bin/env python3
"""An LED chaser on a Lumbus module, through the driver library liblumbus-d2xx (ctypes).

Lists the modules (index, serial number, description), opens one (the one with the serial
number given, else the first listed) and moves a light along its eight LEDs: at each step
it sends the LED byte and receives the switch byte, and prints both. It ends after the
steps asked for, or on Ctrl+C (SIGINT) or SIGTERM, and closes the module.

The library is the one named by --library, else by the environment variable
LUMBUS_D2XX_LIBRARY, else the installed liblumbus-d2xx.so.1 (found as the system finds
shared libraries: ldconfig's cache, LD_LIBRARY_PATH).

Exit status: 0 done, 1 failure (no library, no module, open failed, exchange failed),
2 bad usage. Needs Python 3 alone.
"""

import argparse
import ctypes
import os
import re
import signal
import sys

# The library's SONAME: its major version, which changes only with an incompatible change.
SONAME = "liblumbus-d2xx.so.1"
LIBRARY_VARIABLE = "LUMBUS_D2XX_LIBRARY"

# From <lumbus/d2xx.h>.
FT_OK = 0
FT_INVALID_HANDLE = 1
FT_DEVICE_NOT_FOUND = 2
FT_DEVICE_NOT_OPENED = 3
FT_IO_ERROR = 4
FT_INSUFFICIENT_RESOURCES = 5
FT_LIST_NUMBER_ONLY = 0x80000000
FT_LIST_BY_INDEX = 0x40000000
FT_OPEN_BY_SERIAL_NUMBER = 1
FT_OPEN_BY_DESCRIPTION = 2
FT_PURGE_RX = 1
FT_PURGE_TX = 2
FT_SERIAL_NUMBER_SIZE = 16
FT_DESCRIPTION_SIZE = 64
FT_DEFAULT_READ_TIMEOUT_MS = 300

EXIT_FAILURE = 1
DEFAULT_INTERVAL_MS = 100
MAX_INTERVAL_MS = 10000
STOP_SIGNALS = {signal.SIGINT, signal.SIGTERM}


class Failure(Exception):
    """A failure to report on standard error, ending the program with status 1."""


def load_library(path):
    """The driver library at `path` (a file, or a name the dynamic linker looks up), with
    the argument and result types of the calls used here."""
    library = ctypes.CDLL(path)
    u32 = ctypes.c_uint32
    handle = ctypes.c_void_p
    u32_out = ctypes.POINTER(u32)
    calls = {
        "FT_ListDevices": (ctypes.c_void_p, ctypes.c_void_p, u32),
        "FT_GetDeviceInfo": (handle, u32_out, u32_out, ctypes.c_char_p, ctypes.c_char_p,
                             ctypes.c_void_p),
        "FT_OpenEx": (ctypes.c_char_p, u32, ctypes.POINTER(handle)),
        "FT_Open": (ctypes.c_int, ctypes.POINTER(handle)),
        "FT_ResetDevice": (handle,),
        "FT_Purge": (handle, u32),
        "FT_Write": (handle, ctypes.c_void_p, u32, u32_out),
        "FT_Read": (handle, ctypes.c_void_p, u32, u32_out),
        "FT_Close": (handle,),
    }
    for name, arguments in calls.items():
        call = getattr(library, name)
        call.argtypes = arguments
        call.restype = u32
    return library


def explain(status):
    """What a failed call's status means to the user of this program."""
    return {
        FT_INVALID_HANDLE: "invalid handle",
        FT_DEVICE_NOT_FOUND: "no such module",
        FT_DEVICE_NOT_OPENED: "in use by another program, or no permission (see the udev rule)",
        FT_IO_ERROR: "input/output error: the module has gone",
        FT_INSUFFICIENT_RESOURCES: "out of memory",
    }.get(status, "driver failure")


def text(buffer):
    """A NUL-terminated text from the driver; bytes that are not UTF-8 pass through as
    they came (standard output writes them back unchanged)."""
    return buffer.value.decode("utf-8", "surrogateescape")


def list_modules(d2xx):
    """Prints one line per module: index, serial number and description, tab-separated.
    Returns the number of modules."""
    count = ctypes.c_uint32(0)
    status = d2xx.FT_ListDevices(ctypes.byref(count), None, FT_LIST_NUMBER_ONLY)
    if status != FT_OK:
        raise Failure(f"cannot list the modules: {explain(status)} (status {status})")
    for index in range(count.value):
        serial = ctypes.create_string_buffer(FT_SERIAL_NUMBER_SIZE)
        description = ctypes.create_string_buffer(FT_DESCRIPTION_SIZE)
        # The index goes in place of the first pointer. A module that has gone since the
        # count keeps its empty texts.
        d2xx.FT_ListDevices(index, serial, FT_LIST_BY_INDEX | FT_OPEN_BY_SERIAL_NUMBER)
        d2xx.FT_ListDevices(index, description, FT_LIST_BY_INDEX | FT_OPEN_BY_DESCRIPTION)
        print(f"{index}\t{text(serial)}\t{text(description)}")
    return count.value


def exchange(d2xx, module, leds):
    """One exchange: the LED byte out, the switch byte in, which it returns."""
    out = ctypes.c_uint8(leds)
    written = ctypes.c_uint32(0)
    status = d2xx.FT_Write(module, ctypes.byref(out), 1, ctypes.byref(written))
    if status != FT_OK or written.value != 1:
        why = "the module takes no byte" if status == FT_OK else explain(status)
        raise Failure(f"exchange failed: FT_Write: {why} (status {status})")
    switches = ctypes.c_uint8(0)
    got = ctypes.c_uint32(0)
    status = d2xx.FT_Read(module, ctypes.byref(switches), 1, ctypes.byref(got))
    if status != FT_OK:
        raise Failure(f"exchange failed: FT_Read: {explain(status)} (status {status})")
    if got.value != 1:  # the read time-out passed: FT_OK with no byte
        raise Failure("exchange failed: no answer within the read time-out "
                      f"({FT_DEFAULT_READ_TIMEOUT_MS} ms)")
    return switches.value


def pressed_text(switches):
    """Which switches are pressed (their bits clear), as text: "none" or their numbers from
    7 down to 0."""
    pressed = [str(n) for n in range(7, -1, -1) if not switches & (1 << n)]
    return " ".join(pressed) or "none"


def chase(d2xx, module, serial, steps, interval_ms):
    """Runs the chaser on an open module and closes it; returns the exit status."""
    result = 0
    interrupted = False
    step = 0
    leds = 0x01
    try:
        while steps == 0 or step < steps:
            switches = exchange(d2xx, module, leds)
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
    status = d2xx.FT_Close(module)
    if status != FT_OK:
        raise Failure(f"closing the module failed: {explain(status)} (status {status})")
    print(f"{'interrupted; ' if interrupted else ''}closed {serial} after {step} "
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
    if not 0 < len(encoded) < FT_SERIAL_NUMBER_SIZE:
        raise argparse.ArgumentTypeError(
            f"a serial number has 1 to {FT_SERIAL_NUMBER_SIZE - 1} characters")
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
                        help=f"the driver library (default: ${LIBRARY_VARIABLE}, else {SONAME})")
    options = parser.parse_args()

    # Each line as it is made, also into a pipe; the driver's texts byte for byte.
    sys.stdout.reconfigure(line_buffering=True, errors="surrogateescape")
    # SIGINT and SIGTERM stay blocked, in this thread and in every thread the library
    # starts, and are taken only between steps: no driver call is cut short, and the
    # module is always closed.
    signal.pthread_sigmask(signal.SIG_BLOCK, STOP_SIGNALS)

    path = options.library or os.environ.get(LIBRARY_VARIABLE) or SONAME
    try:
        d2xx = load_library(path)
    except (OSError, AttributeError) as error:
        raise Failure(f"cannot load the driver library {path}: {error} (install it, or name "
                      f"it with --library or {LIBRARY_VARIABLE})") from None

    count = list_modules(d2xx)
    if count == 0 and options.serial is None:
        raise Failure("no module found: plug one in, or start lumbus-module")
    module = ctypes.c_void_p()
    if options.serial is not None:
        status = d2xx.FT_OpenEx(options.serial, FT_OPEN_BY_SERIAL_NUMBER, ctypes.byref(module))
    else:
        status = d2xx.FT_Open(0, ctypes.byref(module))  # the first module listed
    if status != FT_OK:
        which = os.fsdecode(options.serial) if options.serial else "at index 0"
        raise Failure(f"cannot open the module {which}: {explain(status)} (status {status})")
    serial = ctypes.create_string_buffer(FT_SERIAL_NUMBER_SIZE)
    description = ctypes.create_string_buffer(FT_DESCRIPTION_SIZE)
    d2xx.FT_GetDeviceInfo(module, None, None, serial, description, None)
    print(f"opened {text(serial)} ({text(description)})")
    # A clean start, as the demo program makes it: reset, then drop what is buffered.
    d2xx.FT_ResetDevice(module)
    d2xx.FT_Purge(module, FT_PURGE_RX | FT_PURGE_TX)
    return chase(d2xx, module, text(serial), options.steps, options.interval)


if __name__ == "__main__":
    try:
        sys.exit(main())
    except Failure as failure:
        print(f"{os.path.basename(sys.argv[0])}: {failure}", file=sys.stderr)
        sys.exit(EXIT_FAILURE)
