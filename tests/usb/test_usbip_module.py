"""lumbus.testing.virtual_module(usbip=True) where it can attach: run by guest_checks.py in
the guest of usb_guest_run.py (root, vhci-hcd loaded), with Debian's pyserial."""

import os

import serial

from lumbus.testing import virtual_module

LIMIT_S = 60


def test_the_module_is_a_tty_while_attached_and_gone_after():
    with virtual_module(serial="PYUSBIP1", usbip=True) as module:
        assert module.tty.startswith("/dev/ttyUSB")
        device = f"/sys/bus/usb/devices/{module.bus_id}"
        with open(f"{device}/serial", encoding="utf-8") as f:
            assert f.read().strip() == "PYUSBIP1"
        with serial.Serial(module.tty, 9600, timeout=LIMIT_S) as port:
            port.write(b"\x01")
            assert port.read(1) == b"\xff"
            module.press(3)
            port.write(b"\x01")
            assert port.read(1) == b"\xf7"
            assert module.wait_led(0x01)
    # Detached before the module ended.
    assert not os.path.exists(device)
    assert module._process.returncode == 0
