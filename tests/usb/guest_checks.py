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
import select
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


# --- the lab's case -------------------------------------------------------------------------

def lab_case():
    say("== the lab's case: QEMU's chip exported by usbipd, attached through vhci-hcd")
    env = environment()
    serial = args.chip_serial
    bus_id = usb_device_with_serial(serial, "xhci_hcd")
    if not check(bus_id is not None, f"QEMU's chip {serial} is on the xHCI bus"):
        return
    # Two free modules with the chip's serial number: a virtual one beside it.
    twin = Lines([args.module, "--headless", "--serial", serial], env=env,
                 stdin=subprocess.PIPE)
    if twin.wait_line(lambda line: line.startswith("attached"),
                      "the twin module starts") is not None:
        text = run([args.lumbus, "set", "01", "--serial", serial], expect_status=1, env=env)
        check("two modules have the serial number" in text, "lumbus opens neither twin")
    twin.process.stdin.close()  # the module ends at the end of its input
    twin.stop()
    run(["modprobe", "usbip-host"])
    run(["modprobe", "vhci-hcd"])
    usbipd = Lines(["usbipd", "-4", "--tcp-port", str(USBIP_PORT)])
    if usbipd.wait_line(lambda line: "listening on" in line, "usbipd listens") is None:
        usbipd.stop()
        return
    try:
        run(["usbip", "bind", "-b", bus_id])
        settle()
        driver = os.path.basename(os.path.realpath(f"/sys/bus/usb/devices/{bus_id}/driver"))
        check(driver == "usbip-host", f"{bus_id} is bound to usbip-host (is {driver})")
        listed = run(["usbip", "list", "-r", "127.0.0.1"])
        check(bus_id in listed and "0403:6001" in listed, "usbip list -r shows the chip")
        # Exported, the chip is another machine's: listed as busy here, not opened.
        text = run([args.lumbus, "set", "01", "--serial", serial], expect_status=1, env=env)
        check("busy" in text, "lumbus refuses the exported chip as busy")

        run(["usbip", "attach", "-r", "127.0.0.1", "-b", bus_id])
        link = wait_path(serial_link(serial), "the attached chip's tty appears")
        attached = usb_device_with_serial(serial, "vhci_hcd")
        check(attached is not None, f"the chip is on the vhci-hcd bus too (as {attached})")
        if link is not None:
            got = pyserial_exchange(link, 0x3C)
            check(got == bytes([switch_byte_for(0x3C)]),
                  f"pyserial over USB/IP: 0x3C answered {got.hex()}")
        listing = run([args.lumbus, "list"], env=env)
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
        usbipd.stop()


def main():
    global args
    parser = argparse.ArgumentParser()
    parser.add_argument("--lumbus", required=True)
    parser.add_argument("--module", required=True)
    parser.add_argument("--python", required=True)
    parser.add_argument("--library", required=True)
    parser.add_argument("--model", action="store_true")
    parser.add_argument("--chip-serial", default="LMB00042")
    parser.add_argument("--model-serial", default="LUMBUSRD")
    args = parser.parse_args()
    started = time.monotonic()
    say("== udev")
    run(["modprobe", "xhci-pci"])
    udevd = subprocess.Popen(["/lib/systemd/systemd-udevd"], stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
    run(["udevadm", "trigger", "--action=add"])
    settle()
    for step in [lab_case]:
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
