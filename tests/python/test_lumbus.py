"""The Python package lumbus against real headless lumbus-module programs."""

import inspect
import os
import pydoc
import signal
import subprocess
import sys
import threading

import pytest

import lumbus
from conftest import LIMIT, setting

def assert_error(info, status, call, message):
    """The lumbus.Error in pytest's `info` has this status and its name, the call, and the
    message "CALL: MESSAGE"."""
    error = info.value
    assert type(error) is lumbus.Error
    assert (error.status, error.name, error.call, str(error)) == (
        status, lumbus.status_name(status), call, f"{call}: {message}")


# --- What is under test ---------------------------------------------------------------------

def test_the_package_and_library_under_test_are_the_ones_named():
    package_dir = os.path.dirname(os.path.realpath(lumbus.__file__))
    assert package_dir == os.path.realpath(
        os.path.join(setting("LUMBUS_EXPECT_PACKAGE_DIR"), "lumbus"))
    lumbus.library_version()  # loads the library
    with open("/proc/self/maps") as maps:
        loaded = {line.split()[-1] for line in maps if "liblumbus-d2xx" in line}
    assert {os.path.realpath(path) for path in loaded} == {
        os.path.realpath(setting("LUMBUS_EXPECT_LIBRARY"))}


def test_versions():
    assert lumbus.__version__ == setting("LUMBUS_PROJECT_VERSION")
    assert lumbus.library_version() == setting("LUMBUS_LIBRARY_VERSION")


def test_pydoc_documents_every_public_name_with_type_hints():
    page = pydoc.render_doc(lumbus, renderer=pydoc.plaintext)
    public = ["modules", "open", "library_version", "use_library", "status_name",
              "module_folder_problem", "Error",
              "ExchangeTimeout", "LibraryError", "Module", "ModuleRecord"]
    methods = ["exchange", "write", "read", "queue_status", "set_timeouts", "close", "reset",
               "purge"]
    for name in public + methods:
        assert name in page
    for name in public:
        assert inspect.getdoc(getattr(lumbus, name)), name
    for function in [getattr(lumbus, name) for name in public[:6]] + [
            getattr(lumbus.Module, name) for name in methods]:
        assert inspect.getdoc(function), function.__name__
        signature = inspect.signature(function)
        assert signature.return_annotation is not inspect.Signature.empty, function.__name__
        for parameter in list(signature.parameters.values()):
            if parameter.name != "self":
                assert parameter.annotation is not inspect.Parameter.empty, (
                    function.__name__, parameter.name)


@pytest.mark.parametrize("status, name, text", [
    (0, "FT_OK", "OK (status 0)"),
    (2, "FT_DEVICE_NOT_FOUND", "Device Not Found (status 2)"),
    (4, "FT_IO_ERROR", "IO Error (status 4)"),
    (17, "FT_OTHER_ERROR", "Other Error (status 17)"),
    (18, "FT_STATUS_18", "unknown status 18"),
    (2**32 - 1, "FT_STATUS_4294967295", "unknown status 4294967295"),
])
def test_an_error_carries_the_status_its_name_and_the_library_text(status, name, text):
    error = lumbus.Error(status, "FT_Open")
    assert (error.status, error.name, str(error), error.call) == (
        status, name, f"FT_Open: {text}", "FT_Open")
    assert getattr(lumbus, name, status) == status
    assert str(lumbus.Error(status)) == text  # no call: the reason alone
    assert str(lumbus.Error(status, "FT_Open", "told")) == "FT_Open: told"


# --- Listing and opening -------------------------------------------------------------------

def test_no_module_lists_nothing(module_folder):
    assert lumbus.modules() == []


def test_a_refused_module_folder_is_reported(module_folder, monkeypatch):
    lumbus.modules()
    assert lumbus.module_folder_problem() == ""  # the folder is used
    os.chmod(module_folder, 0o777)  # writable by others: refused
    assert lumbus.modules() == []
    problem = lumbus.module_folder_problem()
    assert module_folder in problem and "writable by other users" in problem
    monkeypatch.setenv("LUMBUS_MODULE_DIR", os.path.join(module_folder, "none"))
    assert lumbus.modules() == []
    assert lumbus.module_folder_problem() == ""  # a missing folder is no problem


def test_modules_lists_each_running_module(start_module):
    long_description = "Beispiel B – Größe " + "x" * 40  # 63 bytes in UTF-8
    assert len(long_description.encode()) == 63
    start_module("PYA", "Module A")
    start_module("PYB", long_description)
    records = lumbus.modules()
    assert sorted(record.index for record in records) == [0, 1]
    assert sorted((record.serial, record.description) for record in records) == [
        ("PYA", "Module A"), ("PYB", long_description)]
    assert all(isinstance(record, lumbus.ModuleRecord) for record in records)


def test_a_module_held_open_here_is_not_listed(start_module):
    start_module("PYA", "Module A")
    start_module("PYB", "Module B")
    with lumbus.open(serial="PYB"):
        assert [(record.serial, record.description) for record in lumbus.modules()] == [
            ("PYA", "Module A")]
    assert len(lumbus.modules()) == 2


@pytest.mark.parametrize("how", ["serial", "serial bytes", "index", "first"])
def test_open_and_exchange(start_module, how):
    module = start_module("PYA", "Module A")
    module.set_switches(0xA5)
    if how == "serial":
        opened = lumbus.open(serial="PYA")
    elif how == "serial bytes":
        opened = lumbus.open(b"PYA")
    elif how == "index":
        [record] = lumbus.modules()
        opened = lumbus.open(index=record.index)
    else:
        opened = lumbus.open()
    with opened as device:
        module.expect("open")
        assert (device.serial, device.description) == ("PYA", "Module A")
        assert "PYA" in repr(device) and "open" in repr(device)
        assert device.exchange(0x5A) == 0xA5
        assert module.leds(1) == b"\x5a"
    module.expect("close")
    assert "closed" in repr(device)


def test_exchange_sends_each_led_byte_and_returns_the_switches_then(start_module):
    module = start_module("PYA")
    with lumbus.open(serial="PYA") as device:
        for led, switches in [(0x00, 0xFF), (0xFF, 0x00), (0x01, 0xFE), (0x80, 0x7F)]:
            module.set_switches(switches)
            assert device.exchange(led) == switches
            assert module.leds(1) == bytes([led])


def trace_bytes(text, scope, line):
    """The bytes that the wires line+"0".. line+"7" of `scope` take in a trace (1 = lit,
    1 = pressed), one for each time that changes any of them after their values at time 0
    (the $dumpvars section)."""
    words = iter(text.split())
    wires, changes, current = {}, {}, None
    time = 0
    for word in words:
        if word == "$dumpvars":
            while next(words) != "$end":
                pass
        elif word == "$scope":
            next(words)
            current = next(words)
        elif word == "$var":
            _, _, ident, name = next(words), next(words), next(words), next(words)
            if current == scope and name.startswith(line) and name[len(line):].isdigit():
                wires[ident] = int(name[len(line):])
        elif word.startswith("#"):
            time = int(word[1:])
        elif word[:1] in "01" and word[1:] in wires:
            changes.setdefault(time, []).append((wires[word[1:]], word[0] == "1"))
    byte, result = 0, []
    for time in sorted(changes):
        for bit, on in changes[time]:
            byte = byte | 1 << bit if on else byte & ~(1 << bit)
        result.append(byte)
    return result


def test_open_with_trace_writes_the_exchanges_into_a_vcd_file(start_module, tmp_path):
    module = start_module("PYA")
    path = tmp_path / "exchanges.vcd"
    with lumbus.open(serial="PYA", trace=path) as device:
        for led, switches in [(0x01, 0xFF), (0x02, 0xF7), (0x04, 0xFF)]:
            module.set_switches(switches)
            assert device.exchange(led) == switches
    # Whole once close() has returned.
    text = path.read_text()
    assert "$scope module PYA $end" in text
    assert trace_bytes(text, "PYA", "LED") == [0x01, 0x02, 0x04]
    assert trace_bytes(text, "PYA", "SW") == [0x00, 0x08, 0x00]


def test_reset_purge_write_read_and_queue_status(start_module):
    module = start_module("PYA")
    module.set_switches(0x3C)
    with lumbus.open(serial="PYA") as device:
        device.reset()
        module.expect("reset")
        device.purge()
        module.expect("purge")
        assert device.queue_status() == 0
        assert device.write(b"\x01\x02\x03") == 3
        # The module sends its answers before it reports the bytes.
        assert module.leds(3) == b"\x01\x02\x03"
        assert device.queue_status() == 3
        assert device.read(2) == b"\x3c\x3c"
        assert device.queue_status() == 1
        assert device.read(0) == b""
        assert device.write(b"") == 0
        assert device.write(bytearray(b"\x04")) == 1
        assert device.write(memoryview(b"\x05\x06")) == 2
        assert module.leds(3) == b"\x04\x05\x06"
        assert device.read(4) == b"\x3c" * 4
        # Purging drops what has come and not been read.
        assert device.write(b"\x07") == 1
        module.leds(1)
        assert device.queue_status() == 1
        device.purge(rx=True, tx=False)
        module.expect("purge")
        assert device.queue_status() == 0


def test_a_read_comes_back_short_on_its_time_out(start_module):
    module = start_module("PYA")
    module.set_switches(0x81)
    with lumbus.open(serial="PYA") as device:
        device.set_timeouts(50, 1000)
        assert device.write(b"\x01\x02") == 2
        # The module sends its answers before it reports the bytes: both are there.
        assert module.leds(2) == b"\x01\x02"
        assert device.read(5) == b"\x81\x81"  # the two answers, then the time-out
        module.command("hang")
        assert device.write(b"\x03") == 1
        assert module.leds(1) == b"\x03"  # taken, and not answered
        assert device.read(1) == b""


def test_an_exchange_without_an_answer_raises_exchange_timeout(start_module):
    module = start_module("PYA")
    with lumbus.open(serial="PYA") as device:
        device.set_timeouts(40, 1000)
        module.command("hang")
        with pytest.raises(lumbus.ExchangeTimeout) as info:
            device.exchange(0x10)
        error = info.value
        assert isinstance(error, lumbus.Error) and isinstance(error, TimeoutError)
        assert (error.status, error.name, error.call, error.timeout_ms) == (
            0, "FT_OK", "FT_Read", 40)
        assert str(error) == "FT_Read: the module PYA did not answer within 40 ms"
        assert module.leds(1) == b"\x10"
        # The module answers again: the exchanges go on.
        module.command("answer")
        device.set_timeouts(LIMIT * 1000, LIMIT * 1000)
        device.purge()
        module.expect("purge")
        assert device.exchange(0x20) == 0xFF


def test_a_module_that_takes_nothing_in_gives_a_short_write_and_an_exchange_timeout(
        start_module):
    module = start_module("PYA")
    with lumbus.open(serial="PYA") as device:
        device.set_timeouts(100, 100)
        module.process.send_signal(signal.SIGSTOP)  # it takes nothing from its socket
        try:
            size = 16 * 2**20  # more than the socket and the driver hold
            written = device.write(bytes(size))
            assert 0 < written < size
            with pytest.raises(lumbus.ExchangeTimeout) as info:
                device.exchange(0x01)
            error = info.value
            assert (error.status, error.name, error.call, error.timeout_ms) == (
                0, "FT_OK", "FT_Write", 100)
            assert str(error) == "FT_Write: the module PYA took nothing in within 100 ms"
        finally:
            module.process.send_signal(signal.SIGCONT)


# --- Failures ---------------------------------------------------------------------------

@pytest.mark.parametrize("arguments, message", [
    ({}, "no module attached"),
    ({"index": 0}, "no module at index 0 (the listing has 0)"),
    ({"index": 5}, "no module at index 5 (the listing has 1)"),
    ({"serial": "NOPE"}, 'no module with the serial number "NOPE"'),
])
def test_opening_what_is_not_there_is_device_not_found(start_module, module_folder, arguments,
                                                       message):
    if arguments.get("serial") or arguments.get("index") == 5:
        start_module("PYA")
    if "index" in arguments:
        lumbus.modules()  # the listing that the index refers to
    call = "FT_OpenEx" if "serial" in arguments else "FT_Open"
    with pytest.raises(lumbus.Error) as info:
        lumbus.open(**arguments)
    assert_error(info, lumbus.FT_DEVICE_NOT_FOUND, call, message)


@pytest.mark.parametrize("arguments, call, message", [
    ({}, "FT_Open", "no module attached"),
    ({"index": 2}, "FT_Open", "no module at index 2 (the listing has 0)"),
    ({"serial": "PYA"}, "FT_OpenEx", 'no module with the serial number "PYA"'),
])
def test_not_found_says_why_no_virtual_module_could_be_listed(module_folder, arguments, call,
                                                              message):
    os.chmod(module_folder, 0o777)  # writable by others: refused
    assert lumbus.modules() == []  # the listing that an index refers to
    with pytest.raises(lumbus.Error) as info:
        lumbus.open(**arguments)
    assert_error(info, lumbus.FT_DEVICE_NOT_FOUND, call,
                 f"{message}; no virtual module can be listed: the module folder "
                 f"{module_folder} is writable by other users")


def test_open_without_arguments_takes_the_first_module_not_held_here(start_module):
    first = start_module("PYA")
    second = start_module("PYB")
    with lumbus.open() as a:
        first.expect("open")
        with lumbus.open() as b:
            second.expect("open")
            assert (a.serial, b.serial) == ("PYA", "PYB")
            with pytest.raises(lumbus.Error) as info:
                lumbus.open()
            assert_error(info, lumbus.FT_DEVICE_NOT_FOUND, "FT_Open", "no module attached")


def test_a_module_open_here_cannot_be_opened_again(start_module):
    start_module("PYA")
    [record] = lumbus.modules()
    with lumbus.open(serial="PYA"):
        with pytest.raises(lumbus.Error) as info:
            lumbus.open(serial="PYA")
        assert_error(info, lumbus.FT_DEVICE_NOT_OPENED, "FT_OpenEx",
                     "the module PYA is open already in this program")
        with pytest.raises(lumbus.Error) as info:
            lumbus.open(index=record.index)
        assert_error(info, lumbus.FT_DEVICE_NOT_OPENED, "FT_Open",
                     "the module PYA is open already in this program")
    with lumbus.open(serial="PYA"):  # closed, so no longer held here
        pass


def test_a_module_busy_in_another_program_is_device_not_opened(start_module, module_folder):
    module = start_module("PYA")
    holder = subprocess.Popen(
        [sys.executable, "-c",
         "import sys, lumbus\n"
         "with lumbus.open(serial='PYA'):\n"
         "    print('opened', flush=True)\n"
         "    sys.stdin.read()\n"],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline() == "opened\n"
        module.expect("open")
        # The module names the program that holds it, as the kernel told it.
        with open(f"/proc/{holder.pid}/comm", encoding="utf-8") as comm:
            busy = (f"the module PYA is busy in another program, process {holder.pid} "
                    f"({comm.read().strip()}); lumbus doctor says more")
        with pytest.raises(lumbus.Error) as info:
            lumbus.open(serial="PYA")
        assert_error(info, lumbus.FT_DEVICE_NOT_OPENED, "FT_OpenEx", busy)
        assert lumbus.modules() == [lumbus.ModuleRecord(0, "PYA", "Lumbus Virtual Module")]
        with pytest.raises(lumbus.Error) as info:
            lumbus.open(index=0)
        assert_error(info, lumbus.FT_DEVICE_NOT_OPENED, "FT_Open", busy)
    finally:
        holder.stdin.close()
        assert holder.wait(timeout=LIMIT) == 0
        holder.stdout.close()
    module.expect("close")
    with lumbus.open(serial="PYA") as device:
        assert device.exchange(0x01) == 0xFF


@pytest.mark.parametrize("how", ["unplug", "quit", "SIGKILL"])
def test_a_module_that_has_gone_is_io_error(start_module, how):
    module = start_module("PYA")
    device = lumbus.open(serial="PYA")
    assert device.exchange(0x01) == 0xFF
    if how == "SIGKILL":
        module.process.kill()
        assert module.process.wait(timeout=LIMIT) == -signal.SIGKILL
    elif how == "quit":
        module.send(how)
        assert module.process.wait(timeout=LIMIT) == 0
    else:
        module.send(how)
        module.expect("detached")
    gone = "the module PYA has gone (its lumbus-module ended or closed the session)"
    with pytest.raises(lumbus.Error) as info:
        device.exchange(0x02)
    assert_error(info, lumbus.FT_IO_ERROR, "FT_Write", gone)
    with pytest.raises(lumbus.Error) as info:
        device.read(1)
    assert_error(info, lumbus.FT_IO_ERROR, "FT_Read", gone)
    device.close()


@pytest.mark.parametrize("call, arguments", [
    ("exchange", (1,)), ("write", (b"x",)), ("read", (1,)), ("queue_status", ()),
    ("set_timeouts", (10, 10)), ("reset", ()), ("purge", ()),
])
def test_a_closed_module_is_invalid_handle(start_module, call, arguments):
    module = start_module("PYA")
    device = lumbus.open(serial="PYA")
    device.close()
    module.expect("close")
    with pytest.raises(lumbus.Error) as info:
        getattr(device, call)(*arguments)
    names = {"exchange": "FT_Write", "write": "FT_Write", "read": "FT_Read",
             "queue_status": "FT_GetQueueStatus", "set_timeouts": "FT_SetTimeouts",
             "reset": "FT_ResetDevice", "purge": "FT_Purge"}
    assert_error(info, lumbus.FT_INVALID_HANDLE, names[call], "the module PYA is closed")
    device.close()  # closing again does nothing


def test_the_with_block_closes_the_module_on_an_exception(start_module):
    module = start_module("PYA")
    with pytest.raises(RuntimeError, match="in the block"):
        with lumbus.open(serial="PYA") as device:
            module.expect("open")
            assert device.exchange(0x01) == 0xFF
            raise RuntimeError("in the block")
    module.expect("close")
    with pytest.raises(lumbus.Error) as info:
        device.exchange(0x01)
    assert_error(info, lumbus.FT_INVALID_HANDLE, "FT_Write", "the module PYA is closed")
    with lumbus.open(serial="PYA"):  # free again
        module.expect("open")


@pytest.mark.parametrize("closed_by", ["close", "with"])
def test_a_closed_module_cannot_enter_a_with_block(start_module, closed_by):
    module = start_module("PYA")
    device = lumbus.open(serial="PYA")
    if closed_by == "close":
        device.close()
    else:
        with device:
            pass
    module.expect("close")
    entered = False
    with pytest.raises(lumbus.Error) as info:
        with device:
            entered = True
    assert not entered
    error = info.value
    assert (error.status, error.name, error.call, str(error)) == (
        lumbus.FT_INVALID_HANDLE, "FT_INVALID_HANDLE", "",
        "the module PYA is closed: open it again with lumbus.open()")


def test_a_module_dropped_without_close_is_closed(start_module):
    module = start_module("PYA")
    device = lumbus.open(serial="PYA")
    module.expect("open")
    del device  # the last reference
    module.expect("close")
    with lumbus.open(serial="PYA"):
        module.expect("open")


def test_close_waits_for_a_read_in_flight_on_another_thread(start_module):
    module = start_module("PYA")
    device = lumbus.open(serial="PYA")
    device.set_timeouts(200, 1000)
    module.command("hang")
    result = {}

    def read():
        try:
            result["read"] = device.read(1)
        except lumbus.Error as error:
            result["read"] = error.name

    assert device.write(b"\x01") == 1
    module.leds(1)
    reader = threading.Thread(target=read)
    reader.start()
    device.close()
    reader.join(timeout=LIMIT)
    assert not reader.is_alive()
    # The read ran first and timed out, or close() came first and the read found it closed.
    assert result["read"] in (b"", "FT_INVALID_HANDLE")
    module.expect("close")


# --- Arguments ---------------------------------------------------------------------------

@pytest.mark.parametrize("arguments, error", [
    ({"serial": ""}, ValueError),
    ({"serial": "0123456789ABCDEF"}, ValueError),
    ({"serial": "A\0B"}, ValueError),
    ({"serial": 12}, TypeError),
    ({"serial": "A", "index": 0}, ValueError),
    ({"index": -1}, ValueError),
    ({"index": 2**31}, ValueError),
    ({"index": "0"}, TypeError),
    ({"index": 1.0}, TypeError),
    ({"index": True}, TypeError),
    ({"trace": 5}, TypeError),
])
def test_open_refuses_bad_arguments(module_folder, arguments, error):
    with pytest.raises(error):
        lumbus.open(**arguments)


@pytest.mark.parametrize("call, arguments, error", [
    ("exchange", (-1,), ValueError),
    ("exchange", (256,), ValueError),
    ("exchange", ("1",), TypeError),
    ("exchange", (1.0,), TypeError),
    ("exchange", (None,), TypeError),
    ("read", (-1,), ValueError),
    ("read", (2**32,), ValueError),
    ("read", ("3",), TypeError),
    ("write", ("text",), TypeError),
    ("write", (5,), TypeError),
    ("write", (None,), TypeError),
    ("set_timeouts", (-1, 0), ValueError),
    ("set_timeouts", (0, 2**32), ValueError),
    ("set_timeouts", (0.5, 0), TypeError),
])
def test_module_calls_refuse_bad_arguments(start_module, call, arguments, error):
    module = start_module("PYA")
    with lumbus.open(serial="PYA") as device:
        with pytest.raises(error):
            getattr(device, call)(*arguments)
        assert device.exchange(0x42) == 0xFF  # nothing was sent
        assert module.leds(1) == b"\x42"


# --- The library ------------------------------------------------------------------------

@pytest.mark.parametrize("library", ["/nonexistent/liblumbus-d2xx.so.1", "libc.so.6"])
def test_a_library_that_cannot_be_used_is_library_error(library):
    program = ("import lumbus\n"
               "try:\n"
               "    lumbus.modules()\n"
               "except lumbus.LibraryError as error:\n"
               "    print(error)\n")
    done = subprocess.run([sys.executable, "-c", program], capture_output=True, text=True,
                          env=dict(os.environ, LUMBUS_D2XX_LIBRARY=library), timeout=LIMIT)
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith(f"cannot load the driver library {library}: ")


def test_use_library_names_the_library_until_it_is_loaded():
    program = ("import os, lumbus\n"
               "lumbus.use_library(os.environ.pop('LUMBUS_D2XX_LIBRARY_FILE'))\n"
               "print(lumbus.library_version())\n"
               "try:\n"
               "    lumbus.use_library('other.so')\n"
               "except RuntimeError as error:\n"
               "    print(error)\n")
    done = subprocess.run(
        [sys.executable, "-c", program], capture_output=True, text=True, timeout=LIMIT,
        env=dict(os.environ, LUMBUS_D2XX_LIBRARY="/nonexistent/lib.so",
                 LUMBUS_D2XX_LIBRARY_FILE=setting("LUMBUS_EXPECT_LIBRARY")))
    assert done.returncode == 0, done.stderr
    assert done.stdout == (f"{setting('LUMBUS_LIBRARY_VERSION')}\n"
                           "the driver library is loaded already\n")
