#!/usr/bin/python3
"""Round trips through unmodified FTDI software in the guest of tests/usb/usb_guest_run.py,
side by side in one boot: QEMU's usb-serial (an FT232BM that QEMU models) against the
module's FT232R, each through the kernel's ftdi_sio (/dev/ttyUSB*, pyserial) and through
libftdi (its Python binding); the module over usbredir and over USB/IP on the guest's
loopback, and QEMU's chip over USB/IP too (usbip-host, usbipd, vhci-hcd). Prints the
figures as one line "LUMBUS-BENCH: {json}". Run by scripts/bench:

    usb_guest_run.py --module lumbus-module --model-option=--latency-us --model-option=0 \\
        usb_guest_bench.py --lumbus ... (the options of tests/usb/guest_checks.py) [--rounds N]

Under QEMU's emulation the figures measure the emulated USB path, not a real chip's. The
module answers at once (--latency-us 0), as the host's side of QEMU's chip does.
"""

import json
import os
import re
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                "tests", "usb"))
import guest_checks as g  # noqa: E402  (the guest's helpers, beside the checks)

SIZE = 100_000
PIECE = 500  # through libftdi, the 100,000 bytes go in pieces of this many
USBIP_MODULE_PORT = 3241
MODEL_USBIP_SERIAL = "LUMBUSIP"
LIBUSB_ERROR_TIMEOUT = -7


def tty_round_trips(path, rounds):
    import serial
    with serial.Serial(path, 9600, timeout=g.WAIT_S) as port:
        port.reset_input_buffer()
        port.write(b"\x00")
        port.read(1)
        start = time.perf_counter()
        for _ in range(rounds):
            port.write(b"\x01")
            if len(port.read(1)) != 1:
                return None
        per_s = rounds / (time.perf_counter() - start)
        data = bytes(i & 0xFF for i in range(SIZE))
        start = time.perf_counter()
        writer = threading.Thread(target=port.write, args=(data,))
        writer.start()
        got = port.read(SIZE)
        writer.join()
        ms = (time.perf_counter() - start) * 1000
    return per_s, ms if len(got) == SIZE else None


def ftdi_read(context, count, deadline):
    """Reads `count` bytes through libftdi; how many came. A read that times out with none
    (the chip had nothing) is tried again until the deadline."""
    import ftdi1
    got = 0
    while got < count and time.monotonic() < deadline:
        rc, _ = ftdi1.read_data(context, count - got)
        if rc == LIBUSB_ERROR_TIMEOUT:
            continue
        if rc < 0:
            return got
        got += rc
    return got


def ftdi_round_trips(device, rounds):
    """Through libftdi, the chip at the sysfs name `device` (by its bus and address: a chip
    exported over USB/IP has the same serial number)."""
    import ftdi1
    numbers = []
    for name in ("busnum", "devnum"):
        with open(f"/sys/bus/usb/devices/{device}/{name}", encoding="ascii") as f:
            numbers.append(int(f.read()))
    context = ftdi1.new()
    try:
        if ftdi1.usb_open_string(context, "d:{:03d}/{:03d}".format(*numbers)) != 0:
            return None
        # The chip's packets go at once when it has bytes; the timer bounds a lone byte's wait.
        ftdi1.set_latency_timer(context, 1)
        ftdi1.tcioflush(context)
        deadline = time.monotonic() + g.WAIT_S
        start = time.perf_counter()
        for _ in range(rounds):
            if ftdi1.write_data(context, b"\x01") != 1 or ftdi_read(context, 1, deadline) != 1:
                return None
        per_s = rounds / (time.perf_counter() - start)
        # One thread (the binding may hold Python's lock in its calls): a piece out, its
        # answers in.
        data = bytes(i & 0xFF for i in range(PIECE))
        deadline = time.monotonic() + g.WAIT_S
        got = 0
        start = time.perf_counter()
        while got < SIZE:
            if ftdi1.write_data(context, data) != PIECE:
                return None
            if ftdi_read(context, PIECE, deadline) != PIECE:
                return None
            got += PIECE
        ms = (time.perf_counter() - start) * 1000
        ftdi1.usb_close(context)
        return per_s, ms
    finally:
        ftdi1.free(context)


def measure(name, serial_number, bus_driver, rounds, results):
    """The tty first: libftdi takes the chip from ftdi_sio and leaves it so."""
    g.say(f"== {name}")
    link = g.wait_path(g.serial_link(serial_number), f"{name}: the tty")
    if link is not None:
        figures = tty_round_trips(link, rounds)
        if figures is not None:
            results["tty_round_trips_per_s"][name], results["tty_100k_ms"][name] = figures
    figures = ftdi_round_trips(g.usb_device_with_serial(serial_number, bus_driver), rounds)
    if figures is not None:
        results["ftdi_round_trips_per_s"][name], results["ftdi_100k_ms"][name] = figures
    g.say(f"{name}: " + ", ".join(f"{key} {value.get(name)}" for key, value in results.items()
                                  if isinstance(value, dict)))


def usbip_port_of(remote):
    """The vhci-hcd port that `usbip port` shows with `remote` in its lines."""
    for block in re.split(r"^(?=Port \d+:)", g.run(["usbip", "port"]), flags=re.MULTILINE):
        found = re.match(r"Port (\d+):", block)
        if found and remote in block:
            return found.group(1)
    return None


def main():
    g.parse_arguments(more=lambda p: p.add_argument("--rounds", type=int, default=1000))
    args = g.args
    udevd = g.start_guest()
    results = {"rounds": args.rounds, "size": SIZE, "tty_round_trips_per_s": {},
               "tty_100k_ms": {}, "ftdi_round_trips_per_s": {}, "ftdi_100k_ms": {}}
    measure("qemu", args.chip_serial, "xhci_hcd", args.rounds, results)
    if args.model:
        measure("model", args.model_serial, "xhci_hcd", args.rounds, results)
    g.run(["modprobe", "usbip-host"])
    g.run(["modprobe", "vhci-hcd"])
    env = g.environment()
    if args.model and g.module_has("--usbip"):
        module = g.Lines([args.module, "--headless", "--serial", MODEL_USBIP_SERIAL,
                          "--latency-us", "0", "--usbip", f"127.0.0.1:{USBIP_MODULE_PORT}"],
                         env=env, stdin=subprocess.PIPE)
        if module.wait_line(lambda line: line.startswith("listening usbip"),
                            "the module listens") is not None:
            listed = g.run(["usbip", "--tcp-port", str(USBIP_MODULE_PORT), "list", "-r",
                            "127.0.0.1"])
            bus_id = next((line.split(":")[0].strip() for line in listed.splitlines()
                           if "0403:6001" in line), None)
            g.run(["usbip", "--tcp-port", str(USBIP_MODULE_PORT), "attach", "-r", "127.0.0.1",
                   "-b", str(bus_id)])
            measure("model_usbip", MODEL_USBIP_SERIAL, "vhci_hcd", args.rounds, results)
            port = usbip_port_of(f":{USBIP_MODULE_PORT}/")
            g.run(["usbip", "detach", "-p", str(port)])
        module.process.stdin.close()
        module.stop()
    # QEMU's chip exported and attached on the loopback.
    bus_id = g.usb_device_with_serial(args.chip_serial, "xhci_hcd")
    usbipd = g.Lines(["usbipd", "-4"], env=env)
    if usbipd.wait_line(lambda line: "listening on" in line, "usbipd listens") is not None:
        g.run(["usbip", "bind", "-b", bus_id])
        g.run(["usbip", "attach", "-r", "127.0.0.1", "-b", bus_id])
        measure("qemu_usbip", args.chip_serial, "vhci_hcd", args.rounds, results)
        port = usbip_port_of(f"/{bus_id}\n")
        g.run(["usbip", "detach", "-p", str(port)])
        g.run(["usbip", "unbind", "-b", bus_id])
    usbipd.stop()
    udevd.terminate()
    udevd.wait()
    g.say("LUMBUS-BENCH: " + json.dumps(results))
    return 0


if __name__ == "__main__":
    sys.exit(main())
