#!/usr/bin/python3
"""Runs inside the guest of usb_guest_run.py (the host's Debian, read-only, as root) and
checks unmodified programs against the FTDI chips on the guest's USB bus:

- the lab's case: QEMU's usb-serial chip exported by usbipd (usbip-host) and attached on the
  guest's loopback (vhci-hcd): listed, opened, followed across a detach and an attach;
- with --model, the virtual module's FT232R over usbredir: ftdi_sio and pyserial, libftdi's
  own Python binding, pyusb, and lumbus through libftdi, across the module's unplug and
  plug; and the same module over USB/IP (lumbus-module --usbip in the guest).

Each step prints the command it runs and the program's output; a check that fails says
what it expected. The exit status is the number of failed checks (0: all passed).

    guest_checks.py --lumbus LUMBUS --module LUMBUS_MODULE --python PYTHON_PACKAGE_DIR
                    --library LIBLUMBUS_D2XX [--model] [--chip-serial S] [--model-serial S]
"""

import argparse
import glob
import os
import re
import select
import shlex
import signal
import subprocess
import sys
import time
import traceback

FTDI_VENDOR = 0x0403
FT232_PRODUCT = 0x6001
# Bounds for what takes a moment under emulation; a wait ends as soon as its condition holds.
WAIT_S = 60
USBIP_PORT = 3240
# The module that QEMU reaches over TCP (docs/usb.md's block vm-libvirt).
TCP_MODEL_SERIAL = "LUMBUS02"
MODEL_USBIP_PORT = 3241

failures = []
args = None


def say(text=""):
    print(text, flush=True)


def check(condition, what):
    if condition:
        say(f"ok: {what}")
    else:
        say(f"FAILED: {what}")
        failures.append(what)
    return condition


def run(command, expect_status=0, env=None):
    """Runs a command to its end, shows it and its output; the output."""
    say("$ " + " ".join(command))
    done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          env=env, timeout=WAIT_S)
    text = done.stdout.decode("utf-8", "replace")
    if text:
        say(text.rstrip("\n"))
    if expect_status is not None:
        check(done.returncode == expect_status,
              f"{command[0]} {' '.join(command[1:3])}: exit status {done.returncode}, "
              f"expected {expect_status}")
    return text


def ask_host(request):
    """Asks the host (usb_guest_run.py) for something; true once it is done."""
    say(f"LUMBUS-ASK: {request}")
    deadline = time.monotonic() + WAIT_S
    while time.monotonic() < deadline:
        ready, _, _ = select.select([sys.stdin], [], [], deadline - time.monotonic())
        if not ready:
            break
        line = sys.stdin.readline()
        if not line:
            break
        if "LUMBUS-HOST: done" in line:
            return True
        if "LUMBUS-HOST: failed" in line:
            break
    check(False, f"the host did: {request}")
    return False


class Lines:
    """A program running in the background, whose output lines are read as they come."""

    def __init__(self, command, env=None, shown=1000, stdin=None):
        say("$ " + " ".join(command) + " &")
        self.shown = shown  # lines shown; the rest are only kept
        self.command = command
        self.process = subprocess.Popen(command, stdout=subprocess.PIPE, stdin=stdin,
                                        stderr=subprocess.STDOUT, env=env)
        self.lines = []
        self.pending = b""

    def _read(self, timeout):
        fd = self.process.stdout.fileno()
        ready, _, _ = select.select([fd], [], [], max(timeout, 0))
        if not ready:
            return False
        data = os.read(fd, 65536)
        if not data:
            return None
        self.pending += data
        *lines, self.pending = self.pending.split(b"\n")
        for raw in lines:
            line = raw.decode("utf-8", "replace")
            if len(self.lines) < self.shown or line.startswith("lumbus:"):
                say(f"  [{os.path.basename(self.command[0])} {self.command[1]}] {line}")
            self.lines.append(line)
        return True

    def wait_line(self, predicate, what, start=0):
        """Waits for an output line from `start` on that `predicate` holds for; its index."""
        deadline = time.monotonic() + WAIT_S
        seen = start
        while True:
            for index in range(seen, len(self.lines)):
                if predicate(self.lines[index]):
                    return index
            seen = len(self.lines)
            left = deadline - time.monotonic()
            if left <= 0 or self._read(left) is None:
                break
        check(False, f"{what} (from {' '.join(self.command)})")
        return None

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGINT)
        try:
            self.process.wait(WAIT_S)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        while self._read(0):
            pass
        return self.process.returncode


def settle():
    subprocess.run(["udevadm", "settle", f"--timeout={WAIT_S}"], check=False)


def wait_path(pattern, what):
    """Waits until udev has made a device node or link matching `pattern`; its path."""
    # udevadm wait needs a name; a glob is resolved once the events so far are handled.
    deadline = time.monotonic() + WAIT_S
    while time.monotonic() < deadline:
        settle()
        found = sorted(glob.glob(pattern))
        if found:
            return found[0]
        # The device is not there yet: wait for the kernel's next uevent, not for time.
        monitor = subprocess.Popen(["udevadm", "monitor", "--udev", "--subsystem-match=tty"],
                                   stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        try:
            found = sorted(glob.glob(pattern))
            if not found:
                fd = monitor.stdout.fileno()
                select.select([fd], [], [], max(deadline - time.monotonic(), 0))
        finally:
            monitor.kill()
            monitor.wait()
    check(False, what)
    # What there is instead: the serial links, and each FTDI chip's interface driver.
    say("  /dev/serial/by-id: " + " ".join(sorted(os.listdir("/dev/serial/by-id"))
                                         if os.path.isdir("/dev/serial/by-id") else []))
    for path in sorted(glob.glob("/sys/bus/usb/devices/*:1.0")):
        device = os.path.dirname(os.path.realpath(path))
        try:
            with open(os.path.join(device, "serial")) as f:
                serial = f.read().strip()
        except OSError:
            serial = "?"
        driver = os.path.basename(os.path.realpath(os.path.join(path, "driver")))
        say(f"  {os.path.basename(path)} {serial}: {driver}")
    kernel = subprocess.run(["dmesg"], stdout=subprocess.PIPE, check=False).stdout.decode()
    for line in kernel.splitlines():
        if "ftdi" in line.lower() or "usb 1-" in line:
            say("  " + line)
    return None


def usb_device_with_serial(serial, bus_driver=None):
    """The sysfs name (bus id) of the USB device with `serial`, on the given host controller
    driver's bus (xhci_hcd, vhci_hcd) or any."""
    for path in sorted(glob.glob("/sys/bus/usb/devices/*")):
        try:
            with open(os.path.join(path, "serial")) as f:
                if f.read().strip() != serial:
                    continue
        except OSError:
            continue
        name = os.path.basename(path)
        if bus_driver is not None:
            bus = os.path.realpath(f"/sys/bus/usb/devices/usb{name.split('-')[0]}")
            driver = os.path.basename(os.path.realpath(os.path.join(bus, "..", "driver")))
            if driver != bus_driver:
                continue
        return name
    return None


def serial_link(serial):
    return f"/dev/serial/by-id/usb-*_{serial}-if00-port0"


def switch_byte_for(led):
    # What the module behind QEMU's chip answers (usb_guest_run.py).
    return ~led & 0xFF ^ 0x5A


def pyserial_exchange(path, led):
    import serial
    with serial.Serial(path, 9600, timeout=WAIT_S) as port:
        port.reset_input_buffer()
        port.write(bytes([led]))
        return port.read(1)


def environment():
    env = dict(os.environ)
    env["LUMBUS_D2XX_LIBRARY"] = args.library
    env["PYTHONPATH"] = args.python
    env["LUMBUS_MODULE_PROGRAM"] = args.module
    # No virtual modules but those a step starts.
    env["LUMBUS_MODULE_DIR"] = "/run/lumbus-modules"
    os.makedirs(env["LUMBUS_MODULE_DIR"], mode=0o700, exist_ok=True)
    return env


# --- the commands of docs/usb.md --------------------------------------------------------

def doc_block(name, replace=None):
    """The commands of the block of docs/usb.md marked `<!-- guest: NAME -->`, continued
    lines joined, with the page's examples replaced by the guest's values."""
    with open(os.path.join(args.source, "docs", "usb.md"), encoding="utf-8") as f:
        text = f.read()
    found = re.search(r"<!-- guest: " + re.escape(name) + r" -->\n```\w*\n(.*?)```", text, re.S)
    if not check(found is not None, f"docs/usb.md has the block {name}"):
        return []
    block = found.group(1)
    for example, value in (replace or {}).items():
        block = block.replace(example, value)
    if name == "python":
        return block
    return [line for line in block.replace("\\\n", " ").splitlines() if line.strip()]


def run_doc_block(name, replace=None, env=None, ready=None):
    """Runs the commands of a block of docs/usb.md, each as the page shows it (through
    bash). A command that ends in & runs on in the background: it is waited for until it
    prints a line that `ready` holds for, and returned with the outputs of the others."""
    outputs = []
    background = []
    for line in doc_block(name, replace):
        if line.rstrip().endswith("&"):
            job = Lines(["bash", "-c", "exec " + line.rstrip()[:-1]], env=env,
                        stdin=subprocess.PIPE)
            job.wait_line(ready, f"{line} is ready")
            background.append(job)
        else:
            outputs.append(run(["bash", "-c", line], env=env))
    return outputs, background


# --- the lab's case -------------------------------------------------------------------------

def lab_case():
    say("== the lab's case: QEMU's chip exported by usbipd, attached through vhci-hcd")
    env = environment()
    serial = args.chip_serial
    bus_id = usb_device_with_serial(serial, "xhci_hcd")
    if not check(bus_id is not None, f"QEMU's chip {serial} is on the xHCI bus"):
        return
    describe_chip(serial)
    # Two free modules with the chip's serial number: a virtual one beside it.
    twin = Lines([args.module, "--headless", "--serial", serial], env=env,
                 stdin=subprocess.PIPE)
    if twin.wait_line(lambda line: line.startswith("attached"),
                      "the twin module starts") is not None:
        text = run([args.lumbus, "set", "01", "--serial", serial], expect_status=1, env=env)
        check("two modules have the serial number" in text, "lumbus opens neither twin")
    twin.process.stdin.close()  # the module ends at the end of its input
    twin.stop()
    example = {"1-1.4": bus_id, "board.example.org": "127.0.0.1"}
    _, servers = run_doc_block("lab-board", example, env,
                               ready=lambda line: "listening on" in line)
    try:
        driver = os.path.basename(os.path.realpath(f"/sys/bus/usb/devices/{bus_id}/driver"))
        check(driver == "usbip-host", f"{bus_id} is bound to usbip-host (is {driver})")
        listed = run(["usbip", "list", "-r", "127.0.0.1"])
        check(bus_id in listed and "0403:6001" in listed, "usbip list -r shows the chip")
        # Exported, the chip is another machine's: busy here, not opened, and the cause says
        # where it went.
        text = run([args.lumbus, "set", "01", "--serial", serial], expect_status=1, env=env)
        check("exported to another machine over USB/IP" in text,
              "lumbus refuses the exported chip as busy elsewhere")

        outputs, _ = run_doc_block("lab-test", example, env)
        link = wait_path(serial_link(serial), "the attached chip's tty appears")
        attached = usb_device_with_serial(serial, "vhci_hcd")
        check(attached is not None, f"the chip is on the vhci-hcd bus too (as {attached})")
        if link is not None:
            got = pyserial_exchange(link, 0x3C)
            check(got == bytes([switch_byte_for(0x3C)]),
                  f"pyserial over USB/IP: 0x3C answered {got.hex()}")
        listing = outputs[-1] if outputs else ""
        check(listing.count(serial) == 2, "lumbus lists the exported and the attached chip")
        text = run([args.lumbus, "set", "3C", "--serial", serial], env=env)
        check(f"{switch_byte_for(0x3C):02X}" in text.upper(),
              "lumbus set through libftdi over USB/IP")

        monitor = Lines([args.lumbus, "monitor"], env=env)
        monitor.wait_line(lambda line: line.startswith("attached\t" + serial), "monitor: attached")
        follow = Lines([args.lumbus, "run", "--follow", "--speed", "20", "--serial", serial],
                       env=env, shown=3)
        follow.wait_line(lambda line: "\t" in line, "run --follow drives the chip")
        ports = run(["usbip", "port"])
        port = next((line.split()[1].rstrip(":") for line in ports.splitlines()
                     if line.startswith("Port ")), "00")
        before = len(monitor.lines)
        run(["usbip", "detach", "-p", port])
        monitor.wait_line(lambda line: line.startswith("detached\t" + serial),
                          "monitor: detached on usbip detach", before)
        before = len(monitor.lines)
        frames = follow.wait_line(lambda line: "waiting for it to come back" in line,
                                  "run --follow waits for the chip") or 0
        run(["usbip", "attach", "-r", "127.0.0.1", "-b", bus_id])
        monitor.wait_line(lambda line: line.startswith("attached\t" + serial),
                          "monitor: attached again", before)
        follow.wait_line(lambda line: "\t" in line, "run --follow goes on after the attach",
                         frames)
        say(f"  (run --follow printed {len(follow.lines)} lines; {frames} before the detach)")
        follow.stop()
        monitor.stop()
        ports = run(["usbip", "port"])
        port = next((line.split()[1].rstrip(":") for line in ports.splitlines()
                     if line.startswith("Port ")), "00")
        run(["usbip", "detach", "-p", port])
    finally:
        run(["usbip", "unbind", "-b", bus_id], expect_status=None)
        for server in servers:
            server.stop()


# --- how a chip answers, for the two models side by side --------------------------------

def describe_chip(serial, bus_driver="xhci_hcd"):
    """Prints what pyusb and libftdi read of the chip with `serial`: its descriptors and
    strings, the latency timer set and read back, the modem status, the pins, the EEPROM's
    strings. Nothing is checked here: the two models differ, and the note says where."""
    import ftdi1
    import usb.core
    import usb.util
    device = usb_device_with_serial(serial, bus_driver)
    numbers = []
    for name in ("busnum", "devnum"):
        with open(f"/sys/bus/usb/devices/{device}/{name}", encoding="ascii") as f:
            numbers.append(int(f.read()))
    chip = usb.core.find(bus=numbers[0], address=numbers[1])
    interface = chip.get_active_configuration()[(0, 0)]
    say(f"-- {serial}: bcdUSB {chip.bcdUSB:04x} bcdDevice {chip.bcdDevice:04x} "
        f"ep0 {chip.bMaxPacketSize0} manufacturer {chip.manufacturer!r} product "
        f"{chip.product!r} serial {chip.serial_number!r} endpoints "
        + " ".join(f"{e.bEndpointAddress:02x}/{e.wMaxPacketSize}" for e in interface))
    context = ftdi1.new()
    try:
        if ftdi1.usb_open_string(context, "d:{:03d}/{:03d}".format(*numbers)) != 0:
            say(f"-- {serial}: libftdi cannot open it")
            return
        rc_set = ftdi1.set_latency_timer(context, 7)
        rc_get, latency = ftdi1.get_latency_timer(context)
        latency = latency[0] if isinstance(latency, bytes) else latency
        status = ftdi1.poll_modem_status(context)
        pins = ftdi1.read_pins(context)
        bitbang = ftdi1.set_bitmode(context, 0xFF, 0x01)
        ftdi1.set_bitmode(context, 0x00, 0x00)
        rc_eeprom = ftdi1.read_eeprom(context)
        rc_decode = ftdi1.eeprom_decode(context, 0)
        # The binding's string read after a failed decode reads past the strings.
        strings = ftdi1.eeprom_get_strings(context) if rc_decode == 0 else None
        say(f"-- {serial}: latency set {rc_set} read {rc_get}/{latency}, modem status "
            f"{status}, pins {pins}, bit-bang mode {bitbang}, EEPROM read {rc_eeprom} "
            f"decode {rc_decode} strings {strings}")
        ftdi1.usb_close(context)
    finally:
        ftdi1.free(context)
        usb.util.dispose_resources(chip)


# --- the model over usbredir ------------------------------------------------------------

def ftdi1_exchange(context, led):
    """Writes one LED byte through libftdi and reads the switch byte; the byte or None."""
    import ftdi1
    if ftdi1.write_data(context, bytes([led])) != 1:
        return None
    deadline = time.monotonic() + WAIT_S
    while time.monotonic() < deadline:
        # libftdi's read returns what the chip's packets held: none until the answer.
        rc, data = ftdi1.read_data(context, 1)
        if rc < 0:
            return None
        if rc > 0:
            return data[0]
    return None


def model_usbredir():
    say("== the module's FT232R over usbredir")
    env = environment()
    serial = args.model_serial
    link = wait_path(serial_link(serial), "ftdi_sio gives the model a tty")
    device = usb_device_with_serial(serial)
    if not check(link is not None and device is not None, "the model is on the bus"):
        return
    driver = os.path.basename(os.path.realpath(f"/sys/bus/usb/devices/{device}:1.0/driver"))
    check(driver == "ftdi_sio", f"ftdi_sio binds the model (its driver: {driver})")
    say(f"{link} -> {os.path.realpath(link)}")

    # The second module, which QEMU reaches over TCP as libvirt does (docs/usb.md). Before
    # libftdi, whose open by description may take either (they have one description).
    tcp_link = wait_path(serial_link(TCP_MODEL_SERIAL), "the model over TCP gets a tty")
    if tcp_link is not None:
        got = pyserial_exchange(tcp_link, 0x00)
        check(got == b"\xff", f"pyserial on the model over TCP: 00 -> {got.hex()}")

    # pyserial over the kernel's driver.
    import serial as pyserial
    with pyserial.Serial(link, 9600, timeout=WAIT_S) as port:
        port.reset_input_buffer()
        port.write(b"\x00")
        first = port.read(1)
        ask_host("module press 3")
        port.write(b"\x01")
        pressed = port.read(1)
        ask_host("module release 3")
    say(f"pyserial: 00 -> {first.hex()}, with SW3 held 01 -> {pressed.hex()}")
    check(first == b"\xff", "pyserial reads 0xFF")
    check(pressed == b"\xf7", "pyserial reads 0xF7 after press 3")

    # pyusb: the descriptors and strings.
    import usb.core
    import usb.util
    chip = usb.core.find(idVendor=FTDI_VENDOR, idProduct=FT232_PRODUCT,
                         custom_match=lambda d: usb.util.get_string(d, d.iSerialNumber) == serial)
    if check(chip is not None, "pyusb finds the model"):
        say(str(chip))
        interface = chip.get_active_configuration()[(0, 0)]
        endpoints = sorted((e.bEndpointAddress, e.wMaxPacketSize) for e in interface)
        check(endpoints == [(0x02, 64), (0x81, 64)], f"bulk endpoints 0x81, 0x02 of 64: {endpoints}")
        check(chip.serial_number == serial, f"serial string {chip.serial_number!r}")
        check(chip.bcdUSB == 0x0200 and chip.bcdDevice == 0x0600,
              f"bcdUSB {chip.bcdUSB:04x}, bcdDevice {chip.bcdDevice:04x} (an FT232R)")
        description = chip.product
        manufacturer = chip.manufacturer
        usb.util.dispose_resources(chip)
    else:
        description = manufacturer = None

    # libftdi's own Python binding: by description, by serial; EEPROM strings.
    import ftdi1
    context = ftdi1.new()
    rc = ftdi1.usb_open_desc(context, FTDI_VENDOR, FT232_PRODUCT, description, None)
    if check(rc == 0, f"ftdi1 opens by description {description!r} ({rc})"):
        got = ftdi1_exchange(context, 0x00)
        check(got == 0xFF, f"ftdi1 by description: 00 -> {got}")
        ftdi1.usb_close(context)
    rc = ftdi1.usb_open_desc(context, FTDI_VENDOR, FT232_PRODUCT, None, serial)
    if check(rc == 0, f"ftdi1 opens by serial {serial!r} ({rc})"):
        check(ftdi1.set_latency_timer(context, 2) == 0, "ftdi1 sets the latency timer")
        rc, latency = ftdi1.get_latency_timer(context)
        latency = latency[0] if isinstance(latency, bytes) else latency  # the binding's char
        check(rc == 0 and latency == 2, f"ftdi1 reads the latency timer back: {latency}")
        got = ftdi1_exchange(context, 0x00)
        check(got == 0xFF, f"ftdi1 by serial: 00 -> {got}")
        rc = ftdi1.read_eeprom(context)
        check(rc == 0, f"ftdi1 reads the EEPROM ({rc})")
        rc = ftdi1.eeprom_decode(context, 0)
        strings = ftdi1.eeprom_get_strings(context)
        say(f"ftdi1 EEPROM: decode {rc}, strings {strings}")
        check(strings[0] == 0 and list(strings[1:]) == [manufacturer, description, serial],
              "the EEPROM's strings are the USB strings")
        ftdi1.usb_close(context)
    ftdi1.free(context)

    describe_chip(serial)

    # This project on top, through its libftdi back end.
    listing = run([args.lumbus, "list"], env=env)
    check(serial in listing and TCP_MODEL_SERIAL in listing, "lumbus lists both models")
    text = run([args.lumbus, "set", "01", "--serial", serial], env=env)
    check(text.strip() == "FF", "lumbus set through libftdi")
    monitor = Lines([args.lumbus, "monitor"], env=env)
    monitor.wait_line(lambda line: line.startswith("attached\t" + serial), "monitor: attached")
    follow = Lines([args.lumbus, "run", "--follow", "--speed", "20", "--serial", serial],
                   env=env, shown=3)
    follow.wait_line(lambda line: "\t" in line, "run --follow drives the model")
    before = len(monitor.lines)
    ask_host("module unplug")
    monitor.wait_line(lambda line: line.startswith("detached\t" + serial),
                      "monitor: detached on the module's unplug", before)
    gone = follow.wait_line(lambda line: "waiting for it to come back" in line,
                            "run --follow waits for the model") or 0
    before = len(monitor.lines)
    ask_host("module plug")
    monitor.wait_line(lambda line: line.startswith("attached\t" + serial),
                      "monitor: attached on the module's plug", before)
    back = follow.wait_line(lambda line: "is back" in line, "run --follow: back", gone) or gone
    follow.wait_line(lambda line: "\t" in line, "run --follow goes on after the plug", back)
    follow.stop()
    monitor.stop()


# --- the model over USB/IP in the guest --------------------------------------------------

def module_has(option):
    return option in subprocess.run([args.module, "--help"], stdout=subprocess.PIPE,
                                    check=False).stdout.decode()


def model_usbip():
    say("== the module's FT232R over USB/IP on the guest's loopback (docs/usb.md)")
    env = environment()
    serial = "LUMBUSIP"
    example = {"LUMBUS01": serial}
    _, servers = run_doc_block("vhci", example, env,
                               ready=lambda line: line.startswith("listening usbip"))
    try:
        link = wait_path(serial_link(serial), "the attached model's tty appears")
        outputs, _ = run_doc_block("vhci-use", example, env)
        check(len(outputs) == 2 and outputs[0].strip() == "ff", "pyserial over USB/IP: ff")
        check(len(outputs) == 2 and outputs[1].count(serial) == 2,
              "lumbus lists the module twice: in its folder (busy: the USB host has it) and "
              "as the attached chip")
        # The folder's entry is busy, so the serial number names one free module: the chip.
        text = run([args.lumbus, "set", "01", "--serial", serial], env=env)
        check(text.strip() == "FF", "lumbus set opens the attached chip, not the busy entry")
        # Its close gave the chip back to ftdi_sio, which makes its tty anew.
        link = wait_path(serial_link(serial), "the tty comes back after lumbus closed the chip")
        if link is not None and servers:
            import serial as pyserial
            with pyserial.Serial(link, 9600, timeout=WAIT_S) as port:
                servers[0].process.stdin.write(b"press 3\nsync 1\n")
                servers[0].process.stdin.flush()
                servers[0].wait_line(lambda line: line == "synced 1", "the module took press 3")
                port.write(b"\x01")
                pressed = port.read(1)
            check(pressed == b"\xf7", f"pyserial over USB/IP after press 3: {pressed.hex()}")
        run_doc_block("vhci-end", example, env)
    finally:
        for server in servers:
            server.process.stdin.close()
            server.stop()


def python_fixture():
    say("== lumbus.testing.virtual_module(usbip=True)")
    env = environment()
    env.pop("LUMBUS_MODULE_DIR")  # the fixture makes its own
    example = os.path.join("/tmp", "test_doc_example.py")
    with open(example, "w", encoding="utf-8") as f:
        f.write(doc_block("python"))
    here = os.path.dirname(os.path.abspath(__file__))
    run(["/usr/bin/python3", "-m", "pytest", "-p", "no:cacheprovider", "-q", "-rs",
         os.path.join(here, "test_usbip_module.py"), example], env=env)


def parse_arguments(argv=None, more=None):
    """The guest program's options (those of the bench too, with `more` adding its own)."""
    global args
    parser = argparse.ArgumentParser()
    parser.add_argument("--lumbus", required=True)
    parser.add_argument("--module", required=True)
    parser.add_argument("--python", required=True)
    parser.add_argument("--library", required=True)
    parser.add_argument("--source", required=True)
    parser.add_argument("--model", action="store_true")
    parser.add_argument("--chip-serial", default="LMB00042")
    parser.add_argument("--model-serial", default="LUMBUS01")
    if more is not None:
        more(parser)
    args = parser.parse_args(argv)
    return args


def start_guest():
    """The USB host controller's driver, udevd, and stand-ins for the commands as the docs
    show them: sudo (the guest's programs run as root), lumbus and lumbus-module on PATH.
    The udevd process."""
    say("== udev")
    run(["modprobe", "xhci-pci"])
    udevd = subprocess.Popen(["/lib/systemd/systemd-udevd"], stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
    run(["udevadm", "trigger", "--action=add"])
    settle()
    for name, target in (("lumbus", args.lumbus), ("lumbus-module", args.module)):
        os.symlink(target, f"/usr/local/bin/{name}")
    with open("/usr/local/bin/sudo", "w", encoding="utf-8") as f:
        f.write('#!/bin/sh\nexec "$@"\n')
    os.chmod("/usr/local/bin/sudo", 0o755)
    return udevd


def main():
    parse_arguments()
    started = time.monotonic()
    udevd = start_guest()
    steps = [lab_case]
    if args.model:
        steps.append(model_usbredir)
        if module_has("--usbip"):
            steps += [model_usbip, python_fixture]
    for step in steps:
        try:
            step()
        except Exception:  # one step's fault is a failure, and the next step still runs
            traceback.print_exc()
            check(False, f"{step.__name__} ran to its end")
    udevd.terminate()
    udevd.wait()
    say(f"== {len(failures)} failed checks, {time.monotonic() - started:.1f} s in the guest")
    for what in failures:
        say(f"  {what}")
    return min(len(failures), 100)


if __name__ == "__main__":
    sys.exit(main())
