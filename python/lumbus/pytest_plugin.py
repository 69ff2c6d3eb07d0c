"""The pytest plugin of the package lumbus, registered through the entry point ``pytest11``:
the fixture ``lumbus_module``, a virtual module started for the test and ended after it
(see :mod:`lumbus.testing`).

    def test_the_module_answers(lumbus_module):
        with lumbus.open(serial=lumbus_module.serial) as device:
            lumbus_module.switches(0xFE)
            assert device.exchange(0x01) == 0xFE

    @pytest.mark.lumbus_module(serial="SLOW01", latency_us=5000)
    def test_a_slow_module(lumbus_module):
        ...

Each process has its own module folder, so every pytest-xdist worker gets a private module.
"""

from __future__ import annotations

from typing import Iterator

import pytest

from lumbus.testing import VirtualModule, virtual_module

_MARKER = "lumbus_module"


def pytest_configure(config: pytest.Config) -> None:
    config.addinivalue_line(
        "markers", f"{_MARKER}(serial=None, latency_us=0, description=None): the options of "
        "the virtual module that the fixture lumbus_module starts")


@pytest.fixture
def lumbus_module(request: pytest.FixtureRequest) -> Iterator[VirtualModule]:
    """A virtual module (:class:`lumbus.testing.VirtualModule`), started and listed, in a
    module folder of this process's own; ended after the test, also when it fails. The
    marker ``lumbus_module`` gives its options (those of
    :func:`lumbus.testing.virtual_module`)."""
    marker = request.node.get_closest_marker(_MARKER)
    options = dict(marker.kwargs) if marker is not None else {}
    with virtual_module(*(marker.args if marker is not None else ()), **options) as module:
        yield module
