"""Fixtures for the tests of the Python package lumbus: headless lumbus-module programs in
a module folder of the test's own.

The environment names what is under test (run_pytest.sh sets it):
  LUMBUS_MODULE_PROGRAM       the lumbus-module to start
  LUMBUS_EXPECT_PACKAGE_DIR   the folder that the package lumbus must be imported from
  LUMBUS_EXPECT_LIBRARY       the driver library file that it must load
  LUMBUS_PROJECT_VERSION      the project's version, which the package carries
  LUMBUS_LIBRARY_VERSION      the driver library's version
  LUMBUS_EXAMPLE_TEST         the example test of lumbus.testing (the package's copy)

The fixture lumbus_module comes from the package's own pytest plugin.
"""

import os
import queue
import shutil
import subprocess
import tempfile
import threading

import pytest

# Seconds that any one wait may take at most; each ends as soon as its line comes.
LIMIT = 60


def setting(name):
    value = os.environ.get(name)
    if not value:
        pytest.fail(f"{name} is not set (run the tests through run_pytest.sh)")
    return value


class ModuleProcess:
    """A `lumbus-module --headless` program: commands go to its standard input, its events
    (standard output lines) are read on a thread of their own and waited for."""

    def __init__(self, folder, serial, description=None, latency_us=0):
        # Every LED byte's event: the tests read them.
        arguments = [setting("LUMBUS_MODULE_PROGRAM"), "--headless", "--events", "all",
                     "--serial", serial, "--latency-us", str(latency_us)]
        if description is not None:
            arguments += ["--description", description]
        self.serial = serial
        self.events = queue.Queue()
        self.seen = []  # every event line read by expect()
        self.syncs = 0  # sync commands sent
        self.process = subprocess.Popen(
            arguments, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            env=dict(os.environ, LUMBUS_MODULE_DIR=folder))
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        self.expect(f"attached {serial}")

    def _read(self):
        for line in self.process.stdout:
            self.events.put(line.decode("utf-8", "replace").rstrip("\n"))
        self.events.put(None)  # the end of the output

    def send(self, command):
        self.process.stdin.write(command.encode() + b"\n")
        self.process.stdin.flush()

    def expect(self, prefix):
        """Waits for the next event that begins with `prefix` and returns it; the events
        before it are kept in `seen`."""
        while True:
            try:
                line = self.events.get(timeout=LIMIT)
            except queue.Empty:
                pytest.fail(f"module {self.serial}: no event '{prefix}' within {LIMIT} s "
                            f"(seen: {self.seen[-20:]})")
            if line is None:
                self.events.put(None)
                pytest.fail(f"module {self.serial} ended before '{prefix}' (seen: "
                            f"{self.seen[-20:]}, errors: {self.process.stderr.read()!r})")
            self.seen.append(line)
            if line.startswith(prefix):
                return line

    def command(self, command):
        """Sends `command` and waits until the module has taken it: `sync N` after it is
        answered by `synced N` once it has been."""
        self.syncs += 1
        self.send(command)
        self.send(f"sync {self.syncs}")
        self.expect(f"synced {self.syncs}")

    def set_switches(self, byte):
        """The module answers with switch byte `byte` from now on."""
        self.command(f"switches {byte:02X}")

    def leds(self, count):
        """The LED bytes of the next `count` "led HH T" events."""
        return bytes(int(self.expect("led ").split()[1], 16) for _ in range(count))

    def stop(self):
        if self.process.poll() is None:
            try:
                self.send("quit")
            except BrokenPipeError:
                pass
            try:
                self.process.wait(timeout=LIMIT)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.reader.join(timeout=LIMIT)
        for stream in (self.process.stdin, self.process.stdout, self.process.stderr):
            stream.close()


@pytest.fixture
def module_folder(monkeypatch):
    """A private, empty module folder (0700, short enough for socket names), which the
    driver library of this process looks in."""
    folder = tempfile.mkdtemp(prefix="lumbus-py-")
    monkeypatch.setenv("LUMBUS_MODULE_DIR", folder)
    yield folder
    shutil.rmtree(folder, ignore_errors=True)


@pytest.fixture
def start_module(module_folder):
    """start_module(serial, description=None, latency_us=0): a headless module, attached."""
    started = []

    def start(serial, description=None, latency_us=0):
        module = ModuleProcess(module_folder, serial, description, latency_us)
        started.append(module)
        return module

    yield start
    for module in started:
        module.stop()
