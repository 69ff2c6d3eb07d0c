"""Tests against virtual Lumbus modules, as a program's own test suite has them.

Needs pytest, the Python package lumbus (Debian's python3-lumbus) and the virtual module
lumbus-module (its package of that name). The package's pytest plugin gives each test that
takes the argument `lumbus_module` a virtual module of its own, started before the test
and ended after it, with nothing to import; lumbus.testing.virtual_module() starts more.
Run it as

    pytest-3 test_virtual_module.py
    pytest-3 -n 4 test_virtual_module.py     (pytest-xdist: each worker has its own modules)

`pydoc3 lumbus.testing` tells the rest.
"""

import pytest

import lumbus
from lumbus.testing import virtual_module


def held_switches(device):
    """The code under test: lights the held switches' LEDs and returns them, bit n set for
    switch n held (the module's switch byte has bit n clear then)."""
    held = 0
    for _ in range(2):  # the second exchange shows what the first one read
        held = ~device.exchange(held) & 0xFF
    return held


def test_held_switches_light_their_leds(lumbus_module):
    with lumbus.open(serial=lumbus_module.serial) as device:
        assert held_switches(device) == 0
        lumbus_module.press(0, 5)
        assert held_switches(device) == 0b0010_0001
        # The last LED byte the module got (its note of it follows the answer).
        assert lumbus_module.wait_led(0b0010_0001)
        lumbus_module.release(0)
        assert held_switches(device) == 0b0010_0000


def test_a_module_that_stops_answering_times_out(lumbus_module):
    with lumbus.open(serial=lumbus_module.serial) as device:
        device.set_timeouts(50, 1000)
        lumbus_module.hang()
        with pytest.raises(lumbus.ExchangeTimeout):
            device.exchange(0x01)
        lumbus_module.answer()
        device.purge()
        assert device.exchange(0x02) == 0xFF


def test_a_module_pulled_out_has_gone(lumbus_module):
    with lumbus.open(serial=lumbus_module.serial) as device:
        lumbus_module.unplug()
        with pytest.raises(lumbus.Error) as failure:
            device.exchange(0x01)
        assert failure.value.name == "FT_IO_ERROR"
    lumbus_module.plug()
    with lumbus.open(serial=lumbus_module.serial) as device:
        assert device.exchange(0x01) == 0xFF


@pytest.mark.lumbus_module(serial="SLOW01", description="A slow module", latency_us=20_000)
def test_the_marker_gives_the_module_its_options(lumbus_module):
    assert lumbus.modules() == [lumbus.ModuleRecord(0, "SLOW01", "A slow module")]


def test_two_modules_at_once():
    with virtual_module(serial="LEFT") as left, virtual_module(serial="RIGHT") as right:
        assert sorted(record.serial for record in lumbus.modules()) == ["LEFT", "RIGHT"]
        left.switches(0xFE)
        with lumbus.open(serial="LEFT") as a, lumbus.open(serial="RIGHT") as b:
            assert (a.exchange(0x10), b.exchange(0x20)) == (0xFE, 0xFF)
        assert right.wait_led(0x20)
