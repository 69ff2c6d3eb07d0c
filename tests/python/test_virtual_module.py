"""lumbus.testing and its pytest plugin: virtual modules that a test starts, drives and ends,
each process in a module folder of its own."""

import inspect
import os
import pydoc
import select
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import threading

import pytest

import lumbus
import lumbus.pytest_plugin
import lumbus.testing
from conftest import LIMIT, setting
from lumbus.testing import VirtualModuleError, virtual_module


def ended(module):
    """Whether the module's program has ended (and been waited for)."""
    return module._process.returncode is not None


# --- The fixture ---------------------------------------------------------------------------

def test_pydoc_documents_the_fixture_with_type_hints():
    page = pydoc.render_doc(lumbus.testing, renderer=pydoc.plaintext)
    for text in ["lumbus_module", "LUMBUS_MODULE_DIR", "pytest-xdist", "LUMBUS_MODULE_PROGRAM"]:
        assert text in page
    methods = ["press", "release", "switches", "late", "hang", "answer", "unplug", "plug",
               "wait_led", "close", "play", "freeze", "thaw"]
    for function in [virtual_module] + [getattr(lumbus.testing.VirtualModule, name)
                                        for name in methods]:
        assert function.__name__ in page and inspect.getdoc(function), function.__name__
        signature = inspect.signature(function)
        assert signature.return_annotation is not inspect.Signature.empty, function.__name__
        for parameter in signature.parameters.values():
            assert parameter.name == "self" or parameter.annotation is not parameter.empty
    for name in ["leds", "pid"]:
        assert inspect.getdoc(getattr(lumbus.testing.VirtualModule, name)), name
    assert inspect.getdoc(VirtualModuleError)
    assert inspect.getdoc(lumbus.testing.Verdict) and "Verdict" in page
    assert "lumbus_module" in pydoc.render_doc(lumbus.pytest_plugin, renderer=pydoc.plaintext)


def test_the_fixture_comes_from_the_plugin_started_and_listed(lumbus_module, request):
    # Nothing imported it: the entry point did.
    assert request.config.pluginmanager.hasplugin("lumbus")
    assert lumbus_module.serial == "LUMBUS01"
    assert os.environ["LUMBUS_MODULE_DIR"] == lumbus_module.folder
    assert lumbus.modules() == [lumbus.ModuleRecord(0, "LUMBUS01", "Lumbus Virtual Module")]
    with lumbus.open() as device:
        assert device.exchange(0x42) == 0xFF
    assert lumbus_module.wait_led(0x42)


@pytest.mark.lumbus_module(serial="MARKED", description="Marked module", latency_us=2000)
def test_the_marker_gives_the_options(lumbus_module):
    assert lumbus_module.serial == "MARKED"
    assert lumbus.modules() == [lumbus.ModuleRecord(0, "MARKED", "Marked module")]


def test_the_example_test_passes_on_two_xdist_workers(tmp_path):
    # As a user runs it: nothing names the plugin, each worker starts its own modules with
    # the same serial numbers.
    example = tmp_path / "test_virtual_module.py"
    shutil.copy(setting("LUMBUS_EXAMPLE_TEST"), example)
    done = subprocess.run(
        [sys.executable, "-m", "pytest", "-p", "no:cacheprovider", "-q", "-n", "2", str(example)],
        cwd=tmp_path, capture_output=True, text=True, timeout=LIMIT)
    assert done.returncode == 0, done.stdout + done.stderr
    assert "5 passed" in done.stdout, done.stdout


# --- The module folder -------------------------------------------------------------------

def test_the_process_folder_is_named_while_modules_run_and_put_back_after(monkeypatch, tmp_path):
    elsewhere = str(tmp_path / "elsewhere")
    monkeypatch.setenv("LUMBUS_MODULE_DIR", elsewhere)
    with virtual_module() as first:
        folder = first.folder
        assert os.environ["LUMBUS_MODULE_DIR"] == folder != elsewhere
        info = os.stat(folder)
        assert (stat.S_IMODE(info.st_mode), info.st_uid) == (0o700, os.geteuid())
        with virtual_module(description="second") as second:
            assert (second.serial, second.folder) == ("LUMBUS02", folder)
            assert lumbus.modules() == [
                lumbus.ModuleRecord(0, "LUMBUS01", "Lumbus Virtual Module"),
                lumbus.ModuleRecord(1, "LUMBUS02", "second")]
            # A child process sees the same modules.
            child = subprocess.run(
                [sys.executable, "-c", "import lumbus; print([m.serial for m in lumbus.modules()])"],
                capture_output=True, text=True, timeout=LIMIT)
            assert child.stdout == "['LUMBUS01', 'LUMBUS02']\n", child.stderr
        assert [record.serial for record in lumbus.modules()] == ["LUMBUS01"]
        assert os.environ["LUMBUS_MODULE_DIR"] == folder
        with pytest.raises(VirtualModuleError, match='"LUMBUS01" runs in this process already'):
            with virtual_module(serial="LUMBUS01"):
                pass
    assert os.environ["LUMBUS_MODULE_DIR"] == elsewhere
    assert not os.path.exists(folder)
    with virtual_module() as again:  # a new folder, the first serial free again
        assert again.serial == "LUMBUS01" and again.folder != folder


# Run in two processes at once, beside a module of the same serial number in the test's own.
TWIN = r"""
import sys
import lumbus
from lumbus.testing import virtual_module

n = int(sys.argv[1])
with virtual_module(serial="TWIN", description=f"child {n}") as module:
    print("started", flush=True)
    sys.stdin.readline()  # the other one runs now too
    listed = [tuple(record) for record in lumbus.modules()]
    module.switches(n)
    with lumbus.open(serial="TWIN") as device:
        answer = device.exchange(0x80 | n)
    print(listed, answer, module.wait_led(0x80 | n), flush=True)
    sys.stdin.readline()
"""


def test_processes_with_modules_of_one_serial_at_once_never_see_each_other():
    with virtual_module(serial="TWIN", description="the test's") as own:
        own.switches(0x00)
        children = [subprocess.Popen([sys.executable, "-c", TWIN, str(n)], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True) for n in (1, 2)]
        try:
            for child in children:
                assert child.stdout.readline() == "started\n"
            # All three run now, each with the serial number TWIN.
            for child in children:
                child.stdin.write("\n")
                child.stdin.flush()
            for n, child in zip((1, 2), children):
                assert child.stdout.readline() == f"[(0, 'TWIN', 'child {n}')] {n} True\n"
            assert lumbus.modules() == [lumbus.ModuleRecord(0, "TWIN", "the test's")]
            with lumbus.open(serial="TWIN") as device:
                assert device.exchange(0x01) == 0x00
        finally:
            for child in children:
                child.stdin.close()
                assert child.wait(timeout=LIMIT) == 0
                child.stdout.close()


# In a process of its own, whose TMPDIR is the folder given.
IN_TMPDIR = r"""
import lumbus
from lumbus.testing import virtual_module

with virtual_module(serial="123456789012345") as module:
    listed = lumbus.modules()
    with lumbus.open(serial=module.serial) as device:
        print(module.folder, listed, device.exchange(0x5A), flush=True)
"""


def test_a_long_tmpdir_holds_the_module_folder(tmp_path):
    tmpdir = tmp_path
    while len(str(tmpdir)) < 200:
        tmpdir = tmpdir / ("d" * 50)
    tmpdir.mkdir(parents=True)
    # The longest serial makes the longest socket name.
    run = subprocess.run([sys.executable, "-c", IN_TMPDIR], env=dict(os.environ, TMPDIR=str(tmpdir)),
                         capture_output=True, text=True, timeout=LIMIT)
    assert run.returncode == 0, run.stderr
    folder, rest = run.stdout.split(" ", 1)
    assert os.path.dirname(folder) == str(tmpdir)
    assert rest == "[ModuleRecord(index=0, serial='123456789012345', description='Lumbus Virtual " \
        "Module')] 255\n"


# --- Its commands ------------------------------------------------------------------------

def test_the_switches(lumbus_module):
    with lumbus.open(serial=lumbus_module.serial) as device:
        for command, arguments, switches in [
            ("press", (3,), 0xF7),
            ("press", (0, 7), 0x76),
            ("release", (7, 3), 0xFE),
            ("switches", (0xA5,), 0xA5),
            ("release", (1, 3, 4, 6), 0xFF),
            ("switches", (0x00,), 0x00),
        ]:
            getattr(lumbus_module, command)(*arguments)
            assert device.exchange(0x01) == switches, (command, arguments)


def test_leds_and_wait_led(lumbus_module):
    assert lumbus_module.leds is None  # nothing came yet
    assert lumbus_module.wait_led(0x00, timeout=0) is False
    with lumbus.open(serial=lumbus_module.serial) as device:
        assert device.write(b"\x11\x22\x33") == 3
        assert lumbus_module.wait_led(0x33)
        assert lumbus_module.leds == 0x33
        assert lumbus_module.wait_led(0x11, timeout=0) is False
        assert device.read(3) == b"\xff" * 3


def test_hang_and_answer(lumbus_module):
    with lumbus.open(serial=lumbus_module.serial) as device:
        device.set_timeouts(50, LIMIT * 1000)
        lumbus_module.hang()
        with pytest.raises(lumbus.ExchangeTimeout):
            device.exchange(0x0F)
        assert lumbus_module.wait_led(0x0F)  # taken, not answered
        lumbus_module.answer()
        device.purge()
        assert device.exchange(0xF0) == 0xFF


def test_late(lumbus_module):
    with lumbus.open(serial=lumbus_module.serial) as device:
        device.set_timeouts(50, LIMIT * 1000)
        lumbus_module.late(10000)  # far beyond the read time-out
        with pytest.raises(lumbus.ExchangeTimeout):
            device.exchange(0x01)
        device.purge()  # drops the late answer
        assert device.exchange(0x02) == 0xFF
        device.set_timeouts(LIMIT * 1000, LIMIT * 1000)
        lumbus_module.late(1)
        assert device.exchange(0x03) == 0xFF  # late, and there


def test_unplug_and_plug(lumbus_module):
    device = lumbus.open(serial=lumbus_module.serial)
    lumbus_module.unplug()
    assert lumbus.modules() == []
    with pytest.raises(lumbus.Error) as info:
        device.exchange(0x01)
    assert str(info.value) == ("FT_Write: the module LUMBUS01 has gone (its lumbus-module ended "
                               "or closed the session)")
    device.close()
    lumbus_module.unplug()  # unplugged already: nothing happens
    lumbus_module.plug()
    assert [record.serial for record in lumbus.modules()] == ["LUMBUS01"]
    lumbus_module.plug()  # plugged in already: nothing happens
    with lumbus.open(serial=lumbus_module.serial) as device:
        assert device.exchange(0x01) == 0xFF


def test_a_plug_that_fails_raises(lumbus_module):
    lumbus_module.unplug()
    os.chmod(lumbus_module.folder, 0o777)  # refused: writable by others
    try:
        with pytest.raises(VirtualModuleError) as info:
            lumbus_module.plug()
        assert str(info.value).startswith("the virtual module LUMBUS01 could not attach again: ")
        assert "writable by other users" in str(info.value)
    finally:
        os.chmod(lumbus_module.folder, 0o700)
    lumbus_module.plug()
    assert [record.serial for record in lumbus.modules()] == ["LUMBUS01"]


@pytest.mark.parametrize("call, arguments, error", [
    ("press", (), ValueError),
    ("press", (8,), ValueError),
    ("press", (-1,), ValueError),
    ("press", ("1",), TypeError),
    ("release", (True,), TypeError),
    ("switches", (256,), ValueError),
    ("switches", (0.5,), TypeError),
    ("late", (0,), ValueError),
    ("late", (10001,), ValueError),
    ("wait_led", (-1,), ValueError),
])
def test_bad_arguments_are_refused_before_anything_is_sent(lumbus_module, call, arguments, error):
    with pytest.raises(error):
        getattr(lumbus_module, call)(*arguments)
    with lumbus.open(serial=lumbus_module.serial) as device:
        assert device.exchange(0x01) == 0xFF  # the module answers as before


def test_output_that_nobody_else_reads_never_stalls_the_module(lumbus_module):
    # Far more event lines than a pipe holds: the fixture reads them all.
    size = 100_000
    with lumbus.open(serial=lumbus_module.serial) as device:
        device.set_timeouts(LIMIT * 1000, LIMIT * 1000)
        lumbus_module.switches(0x3C)
        data = bytes(i % 251 for i in range(size))
        assert device.write(data) == size
        assert device.read(size) == b"\x3c" * size
        assert lumbus_module.wait_led(data[-1])
        assert device.exchange(0x77) == 0x3C


# --- Ending ------------------------------------------------------------------------------

def test_close_ends_the_module_once():
    with virtual_module(serial="CLOSE") as module:
        folder = module.folder
        module.close()
        assert ended(module) and module._process.returncode == 0
        assert not os.path.exists(folder)
        assert os.environ.get("LUMBUS_MODULE_DIR") != folder
        module.close()  # nothing more
        with pytest.raises(VirtualModuleError, match="is not running"):
            module.press(1)
        assert module.wait_led(0x00) is False  # its output has ended: no wait
    with pytest.raises(VirtualModuleError, match="started already"):
        with module:
            pass


@pytest.mark.parametrize("stopped", [False, True])
def test_a_failing_test_still_ends_its_module(monkeypatch, stopped):
    if stopped:
        # A module stopped with SIGSTOP takes neither quit nor SIGTERM: SIGKILL ends it.
        monkeypatch.setattr(lumbus.testing, "STOP_GRACE_S", 0.05)
    with pytest.raises(RuntimeError, match="the test failed"):
        with virtual_module() as module:
            if stopped:
                os.kill(module.pid, signal.SIGSTOP)
            raise RuntimeError("the test failed")
    assert ended(module)
    assert module._process.returncode == (-signal.SIGKILL if stopped else 0)
    assert not os.path.exists(module.folder)


def test_a_module_that_must_be_killed_says_so(monkeypatch):
    monkeypatch.setattr(lumbus.testing, "STOP_GRACE_S", 0.05)
    with pytest.raises(VirtualModuleError) as info:
        with virtual_module() as module:
            os.kill(module.pid, signal.SIGSTOP)
    assert str(info.value) == ("the virtual module LUMBUS01 did not end within 0.05 s of quit "
                               "nor of SIGTERM; SIGKILL ended it")
    assert module._process.returncode == -signal.SIGKILL


def test_a_module_killed_in_the_block_is_an_error_at_the_end():
    with pytest.raises(VirtualModuleError) as info:
        with virtual_module() as module:
            os.kill(module.pid, signal.SIGKILL)
            module._process.wait(LIMIT)
    assert str(info.value) == "the virtual module LUMBUS01 was ended by SIGKILL"
    assert not os.path.exists(module.folder)


def thread_states(pid):
    """The state letter of each thread of the process."""
    states = []
    for task in os.listdir(f"/proc/{pid}/task"):
        with open(f"/proc/{pid}/task/{task}/stat", encoding="ascii") as stat_file:
            states.append(stat_file.read().rsplit(")", 1)[1].split()[0])
    return states


def test_freeze_returns_once_the_module_takes_nothing_in_and_thaw_lets_it_go_on():
    with virtual_module(serial="FROZEN") as module:
        with lumbus.open(serial="FROZEN") as device:
            module.freeze()
            states = thread_states(module.pid)
            assert len(states) > 1 and set(states) == {"T"}  # every thread stopped
            module.freeze()  # nothing more
            with pytest.raises(VirtualModuleError, match="is frozen: 'press 1' waits for thaw"):
                module.press(1)
            device.set_timeouts(100, 100)
            with pytest.raises(lumbus.ExchangeTimeout):
                device.exchange(0x01)
            module.thaw()
            assert "T" not in thread_states(module.pid)
            device.set_timeouts(LIMIT * 1000, LIMIT * 1000)
            device.purge()
            module.press(2)
            assert device.exchange(0x02) == 0xFB
        module.freeze()
    # Left frozen: thawed and ended with quit, no signal.
    assert module._process.returncode == 0


def test_a_serials_limit_is_in_bytes_and_the_error_has_no_command_line_hint():
    serial = "x" * 14 + "\u00e9"  # 15 characters, 16 bytes
    with pytest.raises(VirtualModuleError) as info:
        with virtual_module(serial=serial):
            pass
    assert str(info.value) == (
        f"the virtual module {serial} ended before it could attach (status 2); it said: "
        "lumbus-module: the serial may have at most 15 bytes (of UTF-8), not 16")


# A test run in a pytest of its own, which holds a module until that pytest is killed, or
# kills its own xdist worker.
HOLDER = """
import os
import signal
import threading

from lumbus.testing import virtual_module


def test_holds_a_module_until_killed():
    with virtual_module(serial="HELD") as module:
        with open(os.environ["HOLDER_REPORT"], "w", encoding="ascii") as report:
            report.write(f"{module.pid} {module.folder}\\n")
        if os.environ.get("HOLDER_CRASH"):
            os.kill(os.getpid(), signal.SIGKILL)
        threading.Event().wait(float(os.environ["HOLDER_LIMIT"]))
"""


def read_report(path):
    """The line that the holder writes into the FIFO `path`, within LIMIT."""
    fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
    text = b""
    try:
        while not text.endswith(b"\n"):
            ready, _, _ = select.select([fd], [], [], LIMIT)
            assert ready, f"no report within {LIMIT} s"
            chunk = os.read(fd, 256)
            assert chunk or text, "the holder closed its report empty"
            text += chunk
    finally:
        os.close(fd)
    return text.decode()


def ends(pid):
    """Whether the process `pid` (no child of this one) ends within LIMIT."""
    try:
        fd = os.pidfd_open(pid)
    except ProcessLookupError:
        return True
    try:
        return bool(select.select([fd], [], [], LIMIT)[0])
    finally:
        os.close(fd)


@pytest.mark.parametrize("end", ["SIGKILL", "SIGTERM", "SIGHUP", "crashed xdist worker"])
def test_a_pytest_that_is_killed_leaves_no_module_running(tmp_path, monkeypatch, end):
    (tmp_path / "test_holder.py").write_text(HOLDER)
    report = tmp_path / "report"
    os.mkfifo(report)
    temp = tmp_path / "tmp"
    temp.mkdir()
    environment = dict(os.environ, TMPDIR=str(temp), HOLDER_REPORT=str(report),
                       HOLDER_LIMIT=str(LIMIT))
    # The holder runs as given here, not with this run's options (-n of its own).
    environment.pop("PYTEST_ADDOPTS", None)
    arguments = [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider",
                 str(tmp_path / "test_holder.py")]
    if end == "crashed xdist worker":
        arguments += ["-n", "1", "--max-worker-restart", "0"]
        environment["HOLDER_CRASH"] = "1"
    holder = subprocess.Popen(arguments, env=environment, cwd=tmp_path,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    try:
        pid, folder = read_report(report).split()
        if end.startswith("SIG"):
            holder.send_signal(getattr(signal, end))
        output = holder.communicate(timeout=LIMIT)[0].decode(errors="replace")
    finally:
        if holder.poll() is None:
            holder.kill()
            holder.wait()
    if end.startswith("SIG"):
        assert holder.returncode == -getattr(signal, end), output
    else:
        assert "crashed" in output, output
    assert ends(int(pid)), f"the module {pid} still runs after its pytest ({end}) ended"
    # It detached: no socket left (and a process that could still end, such as an xdist
    # worker whose controller went, removed its folder itself).
    assert not os.path.isdir(folder) or os.listdir(folder) == []
    # The next process that starts a module removes the dead one's folder.
    monkeypatch.setattr(tempfile, "tempdir", str(temp))
    with virtual_module(serial="NEXT") as module:
        assert os.path.dirname(module.folder) == str(temp)
        assert not os.path.exists(folder)


def test_a_module_started_by_hand_keeps_running_when_its_input_ends(tmp_path, monkeypatch):
    folder = tmp_path / "modules"
    with open(os.devnull, "rb") as nothing:
        module = subprocess.Popen([setting("LUMBUS_MODULE_PROGRAM"), "--headless",
                                   "--serial", "BYHAND"], stdin=nothing, stdout=subprocess.PIPE,
                                  env=dict(os.environ, LUMBUS_MODULE_DIR=str(folder)))
    try:
        assert module.stdout.readline() == b"attached BYHAND\n"
        # Listed and opened after its input has ended.
        monkeypatch.setenv("LUMBUS_MODULE_DIR", str(folder))
        with lumbus.open(serial="BYHAND") as device:
            assert device.exchange(0x01) == 0xFF
        assert module.poll() is None
    finally:
        module.terminate()
        module.wait(LIMIT)
    assert module.returncode == 0


# --- Starting ----------------------------------------------------------------------------

@pytest.mark.parametrize("program, options, message", [
    ("/nonexistent/lumbus-module", {},
     "cannot start /nonexistent/lumbus-module: [Errno 2] No such file or directory"),
    ("", {}, "lumbus-module is not on PATH: install the package lumbus-module, or name the "
     "program with $LUMBUS_MODULE_PROGRAM"),
    (None, {"serial": "S" * 16},
     "the virtual module SSSSSSSSSSSSSSSS ended before it could attach (status 2); it said: "
     "lumbus-module: "),
])
def test_a_module_that_cannot_start_says_why_and_leaves_nothing(monkeypatch, tmp_path, program,
                                                               options, message):
    if program == "":
        monkeypatch.delenv("LUMBUS_MODULE_PROGRAM")
        monkeypatch.setenv("PATH", str(tmp_path))
    elif program is not None:
        monkeypatch.setenv("LUMBUS_MODULE_PROGRAM", program)
    monkeypatch.setenv("LUMBUS_MODULE_DIR", "before")
    with pytest.raises(VirtualModuleError) as info:
        with virtual_module(**options):
            pass
    assert str(info.value).startswith(message)
    assert os.environ["LUMBUS_MODULE_DIR"] == "before"
    assert lumbus.testing._folder is None


# --- usbip=True where it cannot attach ------------------------------------------------------
# (It attaches in the QEMU guest of tests/usb, which runs tests/usb/test_usbip_module.py.)

def test_usbip_where_vhci_hcd_is_missing_says_so_before_starting(monkeypatch, tmp_path):
    monkeypatch.setattr(lumbus.testing, "_VHCI_SYSFS", str(tmp_path / "no-vhci"))
    folder = os.environ.get(lumbus.testing.FOLDER_VARIABLE)
    with pytest.raises(lumbus.testing.UsbipUnavailable, match=r"vhci-hcd \(modprobe vhci-hcd\)"):
        with virtual_module(serial="USBIP1", usbip=True):
            pytest.fail("entered without vhci-hcd")
    # Nothing was started: the process's module folder is as it was.
    assert os.environ.get(lumbus.testing.FOLDER_VARIABLE) == folder
    assert issubclass(lumbus.testing.UsbipUnavailable, VirtualModuleError)


# --- Test files played, bounces ------------------------------------------------------------

class Echo:
    """A program at the module: it lights the switches held, an exchange every 2 ms, on a
    thread of its own, until it is stopped."""

    def __init__(self, serial):
        self._stop = threading.Event()
        self._device = lumbus.open(serial=serial)
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        leds = 0x00
        while not self._stop.wait(0.002):  # the program's own pace, not the test's wait
            leds = ~self._device.exchange(leds) & 0xFF

    def close(self):
        self._stop.set()
        self._thread.join(LIMIT)
        self._device.close()


def play_with_echo(module, path, **options):
    echo = Echo(module.serial)
    try:
        return module.play(path, **options)
    finally:
        echo.close()


def test_a_vector_file_that_holds_passes(lumbus_module, tmp_path):
    path = tmp_path / "echo.vec"
    path.write_text("@0 expect 00 within 500\n"
                    "@100 press 3 bounce=5\n"
                    "     expect 08 within 500\n"
                    "+100 release 3\n"
                    "     expect 00 within 500\n")
    verdict = play_with_echo(lumbus_module, path)
    assert verdict, verdict.report
    assert verdict.passed
    verdict.check()  # nothing to raise
    assert verdict.report.startswith("pass  line 1: expect 00 within 500: seen ")
    assert verdict.report.endswith("3 expectations: 3 held, 0 failed, 0 not judged; PASS\n")


def test_a_failing_file_gives_the_report_as_the_tests_message(lumbus_module, tmp_path):
    path = tmp_path / "wrong.vec"
    path.write_text("@50 expect 55 within 100\n")
    verdict = play_with_echo(lumbus_module, path)
    assert not verdict
    assert repr(verdict) == verdict.report  # what a failed `assert verdict` shows
    assert "FAIL  line 1: expect 55 within 100\n" in verdict.report
    assert ("first difference: 00 at 50.0 ms where 55 was expected: LED 0 dark where it "
            "should be lit, LED 2 dark where it should be lit") in verdict.report
    with pytest.raises(AssertionError) as info:
        verdict.check()
    assert str(info.value) == "the test file did not pass:\n" + verdict.report


def test_a_trace_plays_its_switches_and_judges_its_leds(lumbus_module, tmp_path):
    # SW3 held from 100 to 200 ms, and the echo's LEDs following it.
    wires = "".join(f"$var wire 1 l{b} LED{b} $end\n$var wire 1 s{b} SW{b} $end\n"
                    for b in range(8))
    path = tmp_path / "echo.vcd"
    path.write_text("$timescale 1 us $end\n$scope module REC01 $end\n" + wires +
                    "$upscope $end\n$enddefinitions $end\n#0\n$dumpvars\n" +
                    "".join(f"0l{b}\n0s{b}\n" for b in range(8)) + "$end\n"
                    "#5000\n0l0\n0s0\n"   # the first exchange
                    "#105000\n1s3\n#107000\n1l3\n"
                    "#205000\n0s3\n#207000\n0l3\n#300000\n")
    verdict = play_with_echo(lumbus_module, path, tolerance_ms=80)
    assert verdict, verdict.report
    assert "pass  change 1: 08 at 102.0 ms" in verdict.report


def test_a_bad_file_is_refused_with_its_line_numbers(lumbus_module, tmp_path):
    path = tmp_path / "bad.vec"
    path.write_text("press 9\n# fine\nexpect 08\n")
    with pytest.raises(VirtualModuleError) as info:
        lumbus_module.play(path)
    assert str(info.value) == (
        f"the virtual module LUMBUS01 refused 'play {path}':\n"
        f"play: {path}:1: press: not a switch number 0..7: 9\n"
        f"play: {path}:3: expect ends with within MS (1 ms or more)")
    with pytest.raises(VirtualModuleError, match="cannot read"):
        lumbus_module.play(tmp_path / "none.vec")
    for path, options, error in [("a b.vec", {}, ValueError),
                                 ("a.vec", {"tolerance_ms": 0}, ValueError),
                                 ("a.vec", {"tolerance_ms": 1.5}, TypeError)]:
        with pytest.raises(error):
            lumbus_module.play(path, **options)


def test_a_bouncing_switch_chatters_before_it_settles(lumbus_module):
    with lumbus.open(serial=lumbus_module.serial) as device:
        # Exchanges during the chatter see the switch both ways. A machine that stalls this
        # process past the chatter's 100 ms sees only the end: then the press comes again.
        seen = set()
        for _ in range(20):
            lumbus_module.release(3)
            lumbus_module.press(3, bounce_ms=100)
            seen = {device.exchange(0x00) for _ in range(50)}
            if len(seen) == 2:
                break
        assert seen == {0xF7, 0xFF}
        lumbus_module.release(3)  # a change without a bounce ends the chatter
        assert device.exchange(0x00) == 0xFF
        lumbus_module.switches(0xFE, bounce_ms=1)
        with pytest.raises(ValueError):
            lumbus_module.press(3, bounce_ms=101)
        with pytest.raises(TypeError):
            lumbus_module.release(3, bounce_ms="5")
