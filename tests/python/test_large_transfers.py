"""Large transfers through the Python package lumbus: every answer of a real headless
lumbus-module comes back, in order, however much is written in one call."""

import pytest

import lumbus
from conftest import LIMIT


@pytest.mark.parametrize("size, latency_us", [(100_000, 0), (100_000, 1000), (1_000_000, 0)])
def test_a_large_write_is_answered_byte_for_byte(start_module, size, latency_us):
    module = start_module("PYA", latency_us=latency_us)
    module.set_switches(0x96)
    data = bytes(i * 7 % 256 for i in range(size))
    with lumbus.open(serial="PYA") as device:
        device.set_timeouts(LIMIT * 1000, LIMIT * 1000)
        assert device.write(data) == size
        answers = device.read(size)
        assert len(answers) == size
        assert answers == b"\x96" * size
        assert device.queue_status() == 0
        assert module.leds(size) == data


def test_interleaved_writes_and_reads_lose_nothing(start_module):
    module = start_module("PYA")
    module.set_switches(0x5A)
    with lumbus.open(serial="PYA") as device:
        device.set_timeouts(LIMIT * 1000, LIMIT * 1000)
        sent = b""
        received = b""
        for size, read in [(70_000, 1), (1, 30_000), (200_000, 100_000), (3, 0), (5_000, 140_000)]:
            chunk = bytes((len(sent) + i) % 251 for i in range(size))
            assert device.write(chunk) == size
            sent += chunk
            received += device.read(read)
        assert module.leds(len(sent)) == sent
        # Every answer has come by now: what is waiting is all the rest.
        assert device.queue_status() == len(sent) - len(received)
        received += device.read(len(sent) - len(received))
        assert received == b"\x5a" * len(sent)
        assert device.queue_status() == 0
