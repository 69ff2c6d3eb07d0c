"""Virtual Lumbus modules for tests: no hardware, and nothing left running.

:func:`virtual_module` starts a headless virtual module (the program ``lumbus-module``,
from the Debian package of that name), which the driver library lists and opens like a
module on USB, and ends it again::

    import lumbus
    from lumbus.testing import virtual_module

    def test_a_held_switch_shows():
        with virtual_module(serial="TEST01") as module:
            with lumbus.open(serial=module.serial) as device:
                module.press(3)
                assert device.exchange(0x01) == 0xF7  # bit 3 clear: SW3 held
                assert module.wait_led(0x01)  # the LED byte that it got

With pytest nothing needs importing: the package registers a pytest plugin (entry point
``pytest11``) whose fixture ``lumbus_module`` is a started virtual module, ended after the
test::

    def test_the_first_module_is_the_virtual_one(lumbus_module):
        with lumbus.open() as device:
            assert device.serial == lumbus_module.serial

A test file, as ``lumbus test`` takes it (a test-vector file of ``lumbus-test(5)``, or a
trace of a session), is played into the module for the program that uses it; its verdict
holds the same report, and a failed ``assert`` or :meth:`Verdict.check` shows it::

    def test_the_program_follows_the_recording(lumbus_module):
        with my_program(serial=lumbus_module.serial):
            lumbus_module.play("session.vcd").check()

The switches can bounce: ``lumbus_module.press(3, bounce_ms=5)``.

The marker ``@pytest.mark.lumbus_module(serial=..., latency_us=..., description=...)``
gives the fixture's module other options. Where plugins are not loaded by themselves
(``PYTEST_DISABLE_PLUGIN_AUTOLOAD``), ``-p lumbus.pytest_plugin`` loads it.

The module folder
-----------------
Each process gets a private module folder for its virtual modules: a new folder
``lumbus-modules-PID-XXXXXXXX`` (mode 0700, PID this process's id) in
:func:`tempfile.gettempdir` (``$TMPDIR``, else ``/tmp``). While at least one of them runs, the environment variable
``LUMBUS_MODULE_DIR`` of this process (``os.environ``) names that folder; when the last
one has ended, the variable is put back as it was and the folder is removed. So:

- the driver library in this process, which reads the variable at each listing and each
  opening, sees this process's virtual modules and no others (none that another program
  started, none in the user's own module folder);
- child processes started meanwhile inherit the variable, and see the same modules;
- two processes that each start a module with the same serial number at the same time
  (pytest-xdist workers, two CI jobs) never see each other's;
- several modules in one process are all listed; their serial numbers must differ.

Set ``LUMBUS_MODULE_DIR`` in a test only outside a ``virtual_module`` block.

Where the program is found: ``$LUMBUS_MODULE_PROGRAM`` when set, else ``lumbus-module``
on ``PATH``.

Nothing is left running: leaving the block (also on an exception, or a failed test) sends
the module ``quit`` and waits until it has ended, and so is no longer listed; a module that
does not end within :data:`STOP_GRACE_S` gets SIGTERM, then SIGKILL. A process that ends
without leaving the block (killed by any signal: SIGKILL, SIGTERM, the SIGHUP of a closed
terminal; a crashed pytest-xdist worker) takes its modules with it: each is started with
``--end-with-parent``, so the kernel ends it when the thread that started it ends (so start
a module on a thread that outlives it). The folder of a process that ended so is removed
by the next process that starts a virtual module. The module's output is read all the time
on a thread of this object's, so a module never waits for a reader. Every wait is bounded
(:data:`WAIT_LIMIT_S`); a module that fails raises :class:`VirtualModuleError`.
"""

from __future__ import annotations

import atexit
import os
import re
import select
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import weakref
from typing import Callable, List, Optional, Set

from lumbus import _count

__all__ = [
    "FOLDER_VARIABLE",
    "LATE_MS_RANGE",
    "PROGRAM_VARIABLE",
    "STOP_GRACE_S",
    "SWITCH_RANGE",
    "BOUNCE_MS_RANGE",
    "TOLERANCE_MS_RANGE",
    "PLAY_LIMIT_S",
    "Verdict",
    "VirtualModule",
    "VirtualModuleError",
    "WAIT_LIMIT_S",
    "virtual_module",
]

#: The environment variable that names the module program (default: ``lumbus-module`` on
#: ``PATH``).
PROGRAM_VARIABLE = "LUMBUS_MODULE_PROGRAM"
#: The environment variable that names the module folder, for the library and the modules.
FOLDER_VARIABLE = "LUMBUS_MODULE_DIR"
#: The longest wait for the module program, in seconds: to attach, to take a command, to
#: detach. Each wait ends as soon as the program has done it.
WAIT_LIMIT_S = 30.0
#: Seconds that leaving waits for the program to end after ``quit``, and again after
#: SIGTERM, before it kills the program with SIGKILL.
STOP_GRACE_S = 10.0

_PROGRAM = "lumbus-module"
# Serial numbers for modules started without one: the program's own default first.
_DEFAULT_SERIAL = "LUMBUS{:02d}"
#: The switch numbers that :meth:`VirtualModule.press` and :meth:`VirtualModule.release`
#: take, and the milliseconds that :meth:`VirtualModule.late` takes: the module's ranges
#: (``lumbus-module --help``).
SWITCH_RANGE = range(0, 7 + 1)
LATE_MS_RANGE = range(1, 10000 + 1)
#: The milliseconds of chatter that a switch's ``bounce_ms`` takes, and of tolerance that
#: :meth:`VirtualModule.play` takes: the module's ranges of ``bounce=`` and ``tolerance=``.
BOUNCE_MS_RANGE = range(1, 100 + 1)
TOLERANCE_MS_RANGE = range(1, 10000 + 1)
#: The longest :meth:`VirtualModule.play` waits for its verdict by default, in seconds.
PLAY_LIMIT_S = 300.0
# The numbers of ``sync N``, which the module answers with ``synced N`` once the commands
# before it have been taken: how a command's end is seen.
_SYNC_RANGE = range(0, 4294967295 + 1)
# The event lines that are not "led HH T": one a match, in order.
_OTHER_EVENTS = re.compile(rb"^(?!led ).+$", re.MULTILINE)
# The module folders' names: the id of the process whose they are, then mkdtemp's letters.
_FOLDER_NAME = re.compile(r"lumbus-modules-([0-9]+)-[A-Za-z0-9_]+")
_READ_SIZE = 65536
_MOST_KEPT_ERRORS = 1000
_MOST_STDERR_SHOWN = 4000  # bytes of the program's standard error in a message


class Verdict:
    """What :meth:`VirtualModule.play` found: true when every expectation of the file held.
    ``report`` is the report that ``lumbus test`` prints, a line for each expectation (for a
    failure the bytes expected and seen, their times and the first difference); it is also
    the verdict's ``repr``, so that a failed ``assert verdict`` shows it, and
    :meth:`check` raises it as an ``AssertionError``."""

    def __init__(self, passed: bool, report: str) -> None:
        self.passed = passed
        self.report = report

    def __bool__(self) -> bool:
        return self.passed

    def __repr__(self) -> str:
        return self.report

    __str__ = __repr__

    def check(self) -> None:
        """Raises ``AssertionError`` with the report when an expectation failed: a pytest
        test fails with it as its message."""
        if not self.passed:
            raise AssertionError("the test file did not pass:\n" + self.report)


def _signal_name(number: int) -> str:
    try:
        return signal.Signals(number).name
    except ValueError:
        return f"signal {number}"


class VirtualModuleError(RuntimeError):
    """The virtual module program could not be started, refused a command, did not do
    what was asked within :data:`WAIT_LIMIT_S`, or failed. The message says which, with
    what the program wrote on its standard error."""


class UsbipUnavailable(VirtualModuleError):
    """``virtual_module(usbip=True)`` cannot attach the module on this machine; the message
    names what is missing (root, the kernel's ``vhci-hcd``, the program ``usbip``). A test
    can turn it into a skip."""


# --- The process's module folder ---------------------------------------------------------

def _remove_stale_folders() -> None:
    """Removes the module folders of processes that have ended without removing their own
    (killed): this user's folders named by a process id that no process has. Their modules
    ended with those processes (``--end-with-parent``)."""
    top = tempfile.gettempdir()
    try:
        names = os.listdir(top)
    except OSError:
        return
    for name in names:
        match = _FOLDER_NAME.fullmatch(name)
        if not match or int(match.group(1)) == os.getpid():
            continue
        path = os.path.join(top, name)
        try:
            if os.lstat(path).st_uid != os.getuid() or os.path.islink(path):
                continue
            os.kill(int(match.group(1)), 0)
        except ProcessLookupError:  # no such process: the folder is stale
            shutil.rmtree(path, ignore_errors=True)
        except OSError:  # gone already, or a process of another user has that id
            continue


class _Folder:
    """The private module folder of this process, while virtual modules run in it."""

    def __init__(self) -> None:
        self.pid = os.getpid()
        _remove_stale_folders()
        self.path = tempfile.mkdtemp(prefix=f"lumbus-modules-{self.pid}-")  # 0700
        self.saved = os.environ.get(FOLDER_VARIABLE)
        self.serials: Set[str] = set()  # of the modules running in it
        os.environ[FOLDER_VARIABLE] = self.path

    def restore(self) -> None:
        if self.saved is None:
            os.environ.pop(FOLDER_VARIABLE, None)
        else:
            os.environ[FOLDER_VARIABLE] = self.saved
        shutil.rmtree(self.path, ignore_errors=True)


_folder_lock = threading.Lock()
_folder: Optional[_Folder] = None  # guarded by _folder_lock


def _take_folder(serial: Optional[str]) -> "tuple[str, str]":
    """The folder for a module with ``serial`` (or the first free default one), and that
    serial, reserved in it."""
    global _folder
    with _folder_lock:
        if _folder is None or _folder.pid != os.getpid():  # none yet, or a forked child's
            _folder = _Folder()
        if serial is None:
            serial = next(_DEFAULT_SERIAL.format(n) for n in range(1, 1000)
                          if _DEFAULT_SERIAL.format(n) not in _folder.serials)
        elif serial in _folder.serials:
            raise VirtualModuleError(
                f'a virtual module with the serial number "{serial}" runs in this process '
                "already; give each one its own")
        _folder.serials.add(serial)
        return _folder.path, serial


def _give_folder_back(serial: str) -> None:
    global _folder
    with _folder_lock:
        if _folder is None or _folder.pid != os.getpid():
            return
        _folder.serials.discard(serial)
        if not _folder.serials:
            _folder.restore()
            _folder = None


# Modules not ended yet, ended when the interpreter exits at the latest.
_running: "weakref.WeakSet[VirtualModule]" = weakref.WeakSet()


@atexit.register
def _end_all() -> None:
    for module in list(_running):
        try:
            module.close()
        except VirtualModuleError:
            pass


# --- A virtual module --------------------------------------------------------------------

def _switch_numbers(name: str, numbers: "tuple[int, ...]") -> str:
    if not numbers:
        raise ValueError(f"{name} needs at least one switch number 0 to 7")
    for n in numbers:
        if isinstance(n, bool) or not isinstance(n, int):
            raise TypeError(f"a switch number is an int, not {type(n).__name__}")
        if n not in SWITCH_RANGE:
            raise ValueError(f"a switch number is {SWITCH_RANGE.start} to "
                             f"{SWITCH_RANGE.stop - 1}, not {n}")
    return " ".join(str(n) for n in numbers)


def _in_range(name: str, value: int, allowed: range) -> int:
    """``value``, an int in ``allowed``; else TypeError or ValueError naming ``name``."""
    return _count(name, value, allowed.stop - 1, allowed.start)


def _bounce(ms: Optional[int]) -> str:
    """The words of a bounce for a switch command; empty for none."""
    if ms is None:
        return ""
    return f" bounce={_in_range('bounce_ms', ms, BOUNCE_MS_RANGE)}"


def _byte(name: str, value: int) -> int:
    return _count(name, value, 0xFF)


class VirtualModule:
    """A headless virtual module, from :func:`virtual_module`; a context manager that
    starts it on entering and ends it on leaving.

    Its commands return once the module has taken them: the next exchange meets their
    effect. Each raises :class:`VirtualModuleError` when the module refuses it or has
    ended.
    """

    def __init__(self, serial: Optional[str] = None, latency_us: int = 0,
                 description: Optional[str] = None, usbip: bool = False) -> None:
        if serial is not None and not isinstance(serial, str):
            raise TypeError(f"serial must be str, not {type(serial).__name__}")
        if description is not None and not isinstance(description, str):
            raise TypeError(f"description must be str, not {type(description).__name__}")
        if isinstance(latency_us, bool) or not isinstance(latency_us, int):
            raise TypeError(f"latency_us must be int, not {type(latency_us).__name__}")
        self._wanted_serial = serial
        self._latency_us = latency_us
        self._description = description
        self._usb: Optional[_UsbipAttachment] = None if not usbip else _UsbipAttachment()
        #: The module's serial number, which :func:`lumbus.open` takes (``"LUMBUS01"``,
        #: ``"LUMBUS02"``, ... when none was given). ``None`` until it has started.
        self.serial: Optional[str] = None
        #: The module folder it is in: this process's (see the module's help). ``None``
        #: until it has started.
        self.folder: Optional[str] = None
        self._process: Optional[subprocess.Popen] = None
        self._usbip_where: Optional[str] = None  # "ADDRESS:PORT" that the module listens on
        self._stderr = None  # a temporary file: what the program says when it fails
        self._reader: Optional[threading.Thread] = None
        self._command_lock = threading.Lock()  # one command at a time
        self._close_lock = threading.Lock()
        self._closed = False
        # What the module's events said; guarded by _changed's lock, which waits on them.
        self._changed = threading.Condition()
        self._leds: Optional[int] = None
        self._attached = False
        self._attachments = 0
        self._errors: List[str] = []  # the error events, in order
        self._error_count = 0         # how many came (the list keeps the first ones)
        self._synced: Optional[int] = None  # the number of the last synced event
        self._errors_at_sync = 0      # _error_count when it took it
        self._ended = False           # its output has ended: so has the program
        self._syncs = 0               # sync commands sent; under _command_lock
        self._report: List[str] = []  # the report lines of the play under way
        self._verdicts: List[Verdict] = []  # the plays' verdicts, in order
        self._frozen = False          # stopped by freeze(); under _command_lock

    # --- Starting and ending -----------------------------------------------------------

    def __enter__(self) -> "VirtualModule":
        self._start()
        return self

    def __exit__(self, kind: object, *exception: object) -> None:
        try:
            self.close()
        except VirtualModuleError:
            if kind is None:  # the block's own failure is the one to see
                raise

    def __repr__(self) -> str:
        state = ("not started" if self._process is None
                 else "ended" if self._closed else f"pid {self._process.pid}")
        return f"<lumbus.testing.VirtualModule {self.serial!r}, {state}>"

    def _start(self) -> None:
        if self._process is not None:
            raise VirtualModuleError("this virtual module has been started already; make "
                                     "another with virtual_module()")
        program = os.environ.get(PROGRAM_VARIABLE) or shutil.which(_PROGRAM)
        if not program:
            raise VirtualModuleError(
                f"{_PROGRAM} is not on PATH: install the package lumbus-module, or name the "
                f"program with ${PROGRAM_VARIABLE}")
        if self._usb is not None:
            self._usb.check()  # before anything starts
        folder, serial = _take_folder(self._wanted_serial)
        arguments = [program, "--headless", "--serial", serial, "--latency-us",
                     str(self._latency_us), "--end-with-parent", str(os.getpid())]
        if self._description is not None:
            arguments += ["--description", self._description]
        if self._usb is not None:
            arguments += ["--usbip", f"{_USBIP_ADDRESS}:0"]  # a free port, which it names
        try:
            self._stderr = tempfile.TemporaryFile()
            self._process = subprocess.Popen(
                arguments, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self._stderr,
                env=dict(os.environ, **{FOLDER_VARIABLE: folder}))
        except BaseException as error:
            if self._stderr is not None:
                self._stderr.close()
            _give_folder_back(serial)
            if isinstance(error, OSError):
                raise VirtualModuleError(f"cannot start {program}: {error}") from None
            raise
        self.serial = serial
        self.folder = folder
        _running.add(self)
        self._reader = threading.Thread(target=self._read_events, daemon=True,
                                        name=f"lumbus-module {serial} events")
        self._reader.start()
        try:
            self._wait(lambda: self._attachments > 0, "attach")
            if self._usb is not None:
                self._wait(lambda: self._usbip_where is not None, "listen for USB/IP")
                self._usb.attach(self._usbip_where, serial)
        except BaseException:
            self._close_quietly()
            raise

    def close(self) -> None:
        """Ends the module: ``quit``, then waits until the program has ended, and so is no
        longer listed. After :data:`STOP_GRACE_S` it sends SIGTERM, and after as long again
        SIGKILL. Nothing when it has ended already.

        Raises :class:`VirtualModuleError` when the program had to be killed, ended with a
        failure status, or was ended by a signal before (its standard error is in the
        message); it has ended then all the same. A module frozen with :meth:`freeze` is
        thawed first. The process's module folder goes when its last module has ended.
        """
        with self._close_lock:
            if self._closed or self._process is None:
                return
            self._closed = True
        process = self._process
        failure = None
        with self._command_lock:
            if self._frozen:
                self._frozen = False
                self._signal(signal.SIGCONT)
        try:
            if self._usb is not None:
                failure = self._usb.detach()
            try:
                process.stdin.write(b"quit\n")
                process.stdin.flush()
            except (OSError, ValueError):  # it has ended already
                pass
            try:
                process.stdin.close()
            except OSError:
                pass
            failure = self._end(process) or failure
            if self._reader is not None:
                self._reader.join(WAIT_LIMIT_S)  # its output ends with it
        finally:
            _running.discard(self)
            _give_folder_back(self.serial)
            # Not under a reader still at it (a child of the program holds the output open):
            # the number could be another file's by the time it reads again.
            if self._reader is None or not self._reader.is_alive():
                process.stdout.close()
        if failure is None and process.returncode > 0:
            failure = f"ended with status {process.returncode}"
        elif failure is None and process.returncode < 0:
            failure = f"was ended by {_signal_name(-process.returncode)}"
        stderr = self._stderr_text()
        self._stderr.close()
        if failure is not None:
            raise VirtualModuleError(f"the virtual module {self.serial} {failure}{stderr}")

    def _close_quietly(self) -> None:
        try:
            self.close()
        except VirtualModuleError:
            pass

    def _end(self, process: subprocess.Popen) -> Optional[str]:
        """Waits for the program to end after quit; SIGTERM, then SIGKILL, when it does not.
        What went wrong, or None."""
        try:
            process.wait(STOP_GRACE_S)
            return None
        except subprocess.TimeoutExpired:
            pass
        process.send_signal(signal.SIGTERM)
        try:
            process.wait(STOP_GRACE_S)
            return f"did not end within {STOP_GRACE_S:g} s of quit; SIGTERM ended it"
        except subprocess.TimeoutExpired:
            pass
        process.kill()
        process.wait()  # SIGKILL: at once
        return (f"did not end within {STOP_GRACE_S:g} s of quit nor of SIGTERM; SIGKILL "
                "ended it")

    @property
    def pid(self) -> Optional[int]:
        """The module program's process id; ``None`` until it has started. For a module that
        takes nothing in, :meth:`freeze` it: a SIGSTOP of your own is only sent when
        :func:`os.kill` returns, and the module's threads stop a little later."""
        return self._process.pid if self._process is not None else None

    @property
    def tty(self) -> Optional[str]:
        """With ``usbip=True``: the serial device of the attached chip (``/dev/ttyUSB0``),
        which the kernel's ``ftdi_sio`` gives; else ``None``."""
        return self._usb.tty if self._usb is not None else None

    @property
    def bus_id(self) -> Optional[str]:
        """With ``usbip=True``: the attached chip's USB bus id on this machine (``3-1``, its
        folder in ``/sys/bus/usb/devices``); else ``None``."""
        return self._usb.bus_id if self._usb is not None else None

    def freeze(self) -> None:
        """Stops the module program (SIGSTOP) and returns once every thread of it has
        stopped: from then on it takes nothing in (no LED byte is received, none answered,
        no command taken) until :meth:`thaw`. Its commands raise meanwhile; leaving the
        block thaws it first. Raises :class:`VirtualModuleError` when it is not running or
        has not stopped within :data:`WAIT_LIMIT_S`."""
        with self._command_lock:
            if self._process is None or self._closed:
                raise VirtualModuleError(f"the virtual module {self.serial} is not running: it "
                                         "cannot be frozen")
            if self._frozen:
                return
            self._signal(signal.SIGSTOP)
            self._frozen = True
            # The kernel reports the stop to this process, the parent, once the last of the
            # program's threads has stopped; WNOWAIT leaves the report, and any end, to
            # subprocess. waitid has no time-out: a thread of its own bounds it.
            reports: List[Optional[os.waitid_result]] = []

            def wait() -> None:
                try:
                    reports.append(os.waitid(os.P_PID, self._process.pid,
                                             os.WSTOPPED | os.WEXITED | os.WNOWAIT))
                except ChildProcessError:  # reaped: it has ended
                    reports.append(None)

            waiter = threading.Thread(target=wait, daemon=True,
                                      name=f"lumbus-module {self.serial} freeze")
            waiter.start()
            waiter.join(WAIT_LIMIT_S)
            if not reports:
                raise VirtualModuleError(f"the virtual module {self.serial} did not stop within "
                                         f"{WAIT_LIMIT_S:g} s of SIGSTOP")
            if reports[0] is None or reports[0].si_code != os.CLD_STOPPED:
                raise VirtualModuleError(f"the virtual module {self.serial} ended instead of "
                                         "stopping")

    def thaw(self) -> None:
        """Lets a module stopped by :meth:`freeze` go on (SIGCONT): it takes in again what
        waited meanwhile. Nothing when it is not frozen."""
        with self._command_lock:
            if self._frozen:
                self._frozen = False
                self._signal(signal.SIGCONT)

    def _signal(self, number: int) -> None:
        try:
            self._process.send_signal(number)  # nothing once it has been reaped
        except ProcessLookupError:
            pass

    # --- Its events --------------------------------------------------------------------

    def _read_events(self) -> None:
        fd = self._process.stdout.fileno()
        rest = b""  # a line begun and not ended yet
        try:
            while True:
                chunk = os.read(fd, _READ_SIZE)
                if not chunk:
                    break
                data = rest + chunk
                end = data.rfind(b"\n") + 1
                rest = data[end:] if len(data) - end < _READ_SIZE else b""
                if end:
                    self._take(data[:end])
        except OSError:  # closed under it: the module has ended
            pass
        finally:
            with self._changed:
                self._ended = True
                self._changed.notify_all()

    def _take(self, lines: bytes) -> None:
        """Takes whole event lines: the last LED byte, and every other event in order."""
        led = None
        at = (b"\n" + lines).rfind(b"\nled ")  # the last "led HH T" line starts at lines[at]
        if at >= 0:
            try:
                led = int(lines[at + 4:at + 6], 16)
            except ValueError:
                pass
        others = [line.decode("utf-8", "replace") for line in _OTHER_EVENTS.findall(lines)]
        with self._changed:
            if led is not None:
                self._leds = led
            for event in others:
                if event.startswith("attached "):
                    self._attached = True
                    self._attachments += 1
                elif event == "detached":
                    self._attached = False
                elif event.startswith("listening usbip "):
                    self._usbip_where = event[len("listening usbip "):].strip()
                elif event.startswith("synced "):
                    try:
                        self._synced = int(event[len("synced "):])
                    except ValueError:
                        pass
                    self._errors_at_sync = self._error_count
                elif event.startswith("report "):
                    self._report.append(event[len("report "):])
                elif event in ("played pass", "played fail"):
                    self._verdicts.append(Verdict(event == "played pass",
                                                  "\n".join(self._report) + "\n"))
                    self._report = []
                elif event.startswith("error "):
                    if len(self._errors) < _MOST_KEPT_ERRORS:
                        self._errors.append(event[len("error "):])
                    self._error_count += 1
            self._changed.notify_all()

    def _stderr_text(self) -> str:
        """What the program wrote on its standard error, for a message."""
        try:
            self._stderr.seek(0)
            text = self._stderr.read(_MOST_STDERR_SHOWN).decode("utf-8", "replace")
        except (OSError, ValueError):
            return ""
        # The program's pointer to its help is for a person at a shell, not for this caller.
        text = "\n".join(line for line in text.splitlines()
                         if line.strip() != "Try lumbus-module --help.").strip()
        return f"; it said: {text}" if text else ""

    def _wait(self, done: Callable[[], bool], what: str) -> None:
        """Waits until ``done()`` (under the events' lock), at most WAIT_LIMIT_S."""
        with self._changed:
            self._changed.wait_for(lambda: done() or self._ended, WAIT_LIMIT_S)
            if done():
                return
            ended = self._ended
        if ended:
            try:
                self._process.wait(WAIT_LIMIT_S)  # its output has ended: so does the program
            except subprocess.TimeoutExpired:
                pass
            raise VirtualModuleError(
                f"the virtual module {self.serial or self._wanted_serial or ''} ended before it "
                f"could {what} (status {self._process.returncode}){self._stderr_text()}")
        raise VirtualModuleError(
            f"the virtual module {self.serial} did not {what} within {WAIT_LIMIT_S:g} s")

    @property
    def leds(self) -> Optional[int]:
        """The last LED byte that the module got (bit n lights LED n); ``None`` before the
        first. The module notes a byte just after it has answered it, so right after an
        exchange this may be the byte before: :meth:`wait_led` waits for a value."""
        with self._changed:
            return self._leds

    def wait_led(self, value: int, timeout: float = WAIT_LIMIT_S) -> bool:
        """Waits until the last LED byte that the module got is ``value``, at most
        ``timeout`` seconds; whether it is. False at once when the module has ended."""
        _byte("value", value)
        with self._changed:
            return self._changed.wait_for(
                lambda: self._leds == value or self._ended, timeout) and self._leds == value

    # --- Its commands ------------------------------------------------------------------

    def _command(self, command: str, check: bool = True) -> None:
        """Sends ``command`` and returns once the module has taken it; raises when it has
        refused it (unless not ``check``)."""
        if self._process is None or self._closed:
            raise VirtualModuleError(
                f"the virtual module {self.serial} is not running: '{command}' cannot go to it")
        with self._command_lock:
            if self._frozen:
                raise VirtualModuleError(f"the virtual module {self.serial} is frozen: "
                                         f"'{command}' waits for thaw()")
            # One command is on its way at a time: the synced event awaited is the last.
            self._syncs = (self._syncs + 1) % len(_SYNC_RANGE)
            sync = self._syncs
            with self._changed:
                errors_before = self._error_count
            try:
                self._process.stdin.write(f"{command}\nsync {sync}\n".encode())
                self._process.stdin.flush()
            except (OSError, ValueError):
                pass  # it has ended, or is being closed: the wait below says so
            self._wait(lambda: self._synced == sync, f"take the command '{command}'")
            with self._changed:
                refused = self._errors[errors_before:self._errors_at_sync]
        if refused and check:
            raise VirtualModuleError(
                f"the virtual module {self.serial} refused '{command}': {refused[0]}")

    def press(self, *switches: int, bounce_ms: Optional[int] = None) -> None:
        """Presses the switches ``switches`` (numbers 0 to 7) and holds them. With
        ``bounce_ms`` (1 to 100) they chatter that long first, as a real switch's contacts
        do: the answers give them their new state for half a millisecond, their old one for
        the next half, and so on."""
        self._command("press " + _switch_numbers("press", switches) + _bounce(bounce_ms))

    def release(self, *switches: int, bounce_ms: Optional[int] = None) -> None:
        """Lets go of the switches ``switches`` (numbers 0 to 7); ``bounce_ms`` as for
        :meth:`press`."""
        self._command("release " + _switch_numbers("release", switches) + _bounce(bounce_ms))

    def switches(self, byte: int, bounce_ms: Optional[int] = None) -> None:
        """Sets the raw switch byte that the module answers with (a clear bit: pressed);
        ``bounce_ms`` as for :meth:`press`, for the switches that change."""
        self._command(f"switches {_byte('byte', byte):02X}" + _bounce(bounce_ms))

    def play(self, path: "str | os.PathLike[str]", tolerance_ms: Optional[int] = None,
             timeout: float = PLAY_LIMIT_S) -> Verdict:
        """Plays a test file into the module and judges the LED bytes that the program
        using it writes, as ``lumbus test`` does: a test-vector file (``lumbus-test(5)``)
        or a trace of a session (``LUMBUS_TRACE``), a trace's LED changes each within
        ``tolerance_ms`` (1 to 10000; default 50) of their recorded times. Times count
        from the next LED byte that the module gets, so the program should be exchanging,
        or about to, when this is called. Returns the :class:`Verdict` once the file is
        over, at most ``timeout`` seconds later.

        Raises :class:`VirtualModuleError` for a file that cannot be read or has bad lines
        (each with its number, in the message), and when no verdict comes in time."""
        words = os.fspath(path)
        if not words or any(c.isspace() for c in words):
            raise ValueError(f"a test file's path without blanks, not {words!r}")
        if tolerance_ms is not None:
            words += f" tolerance={_in_range('tolerance_ms', tolerance_ms, TOLERANCE_MS_RANGE)}"
        with self._changed:
            before = len(self._verdicts)
            errors_before = self._error_count
        self._command(f"play {words}", check=False)
        with self._changed:
            refused = self._errors[errors_before:self._errors_at_sync]
        if refused:  # every bad line of the file, each with its number
            raise VirtualModuleError(f"the virtual module {self.serial} refused 'play {words}':"
                                     "\n" + "\n".join(refused))
        with self._changed:
            self._changed.wait_for(lambda: len(self._verdicts) > before or self._ended, timeout)
            if len(self._verdicts) > before:
                return self._verdicts[before]
            ended = self._ended
        raise VirtualModuleError(
            f"the virtual module {self.serial} "
            + ("ended before the verdict of " if ended else
               f"gave no verdict within {timeout:g} s for ") + os.fspath(path))

    def late(self, ms: int) -> None:
        """The answer to the next LED byte goes out ``ms`` milliseconds late (1 to 10000);
        the answers after it wait behind it. A purge or a reset drops it."""
        self._command(f"late {_in_range('ms', ms, LATE_MS_RANGE)}")

    def hang(self) -> None:
        """Stops answering: LED bytes are still taken (and seen in :attr:`leds`), and no
        switch byte answers them, until :meth:`answer`."""
        self._command("hang")

    def answer(self) -> None:
        """Answers again after :meth:`hang`."""
        self._command("answer")

    def unplug(self) -> None:
        """Detaches as a pulled cable would, ending an open session (its calls fail with
        ``FT_IO_ERROR``); returns once the module is no longer listed."""
        self._command("unplug")  # its detached event comes before the command's end

    def plug(self) -> None:
        """Attaches again after :meth:`unplug`; returns once the module is listed."""
        with self._changed:
            attached = self._attached
            errors_before = self._error_count
        # Its attached event, or the error of a failure to attach, comes before the
        # command's end.
        self._command("plug", check=False)
        with self._changed:
            if attached or self._attached:
                return
            error = (self._errors[errors_before:] or ["an error"])[0]
        raise VirtualModuleError(f"the virtual module {self.serial} could not attach again: "
                                 f"{error}")


def virtual_module(serial: Optional[str] = None, latency_us: int = 0,
                   description: Optional[str] = None, usbip: bool = False) -> VirtualModule:
    """A headless virtual module, as a context manager: entering starts the program
    (``$LUMBUS_MODULE_PROGRAM``, else ``lumbus-module`` on ``PATH``) in this process's
    module folder and returns the :class:`VirtualModule` once the module is listed; leaving
    ends it (see :meth:`VirtualModule.close`).

    ``serial``: its serial number, at most 15 bytes in UTF-8 (default: ``"LUMBUS01"``, or the
    next of ``"LUMBUS02"``, ... that no module of this process has). ``latency_us``:
    microseconds from an LED byte to its answer (0: at once). ``description``: the
    description that the driver reports, at most 63 bytes in UTF-8 (default ``"Lumbus
    Virtual Module"``).

    ``usbip``: the module is also a USB chip (an FT232R) on this machine, for every FTDI
    program: it is started with ``--usbip`` on a free port of 127.0.0.1 and attached with
    ``usbip attach`` through the kernel's ``vhci-hcd``, which takes root; the
    :attr:`~VirtualModule.tty` and :attr:`~VirtualModule.bus_id` of the attached chip are
    given, and leaving detaches it before the module ends. While attached, the module is
    the USB host's: the driver library lists it busy. Raises :class:`UsbipUnavailable`,
    naming what is missing, where it cannot attach.

    Raises :class:`VirtualModuleError` when the program is not found, or does not start
    (the message has what it said: a serial number or a description that it refuses).
    """
    return VirtualModule(serial, latency_us, description, usbip)


# --- The module as a USB chip on this machine (usbip=True) --------------------------------

_USBIP_ADDRESS = "127.0.0.1"
_USBIP_PROGRAM = "usbip"
# Where the kernel shows vhci-hcd once the module is loaded.
_VHCI_SYSFS = "/sys/devices/platform/vhci_hcd.0"
_USB_DEVICES = "/sys/bus/usb/devices"
_NETLINK_KOBJECT_UEVENT = 15


class _Uevents:
    """The kernel's device events (a netlink socket), to wait for a device to come or go
    without polling; the condition is looked at again after each event."""

    def __init__(self) -> None:
        self._socket = socket.socket(socket.AF_NETLINK, socket.SOCK_DGRAM,
                                     _NETLINK_KOBJECT_UEVENT)
        self._socket.bind((0, 1))  # the kernel's group

    def wait_for(self, done: Callable[[], bool]) -> bool:
        deadline = time.monotonic() + WAIT_LIMIT_S
        while not done():
            left = deadline - time.monotonic()
            if left <= 0:
                return False
            ready, _, _ = select.select([self._socket], [], [], left)
            if ready:
                self._socket.recv(_READ_SIZE)
        return True

    def close(self) -> None:
        self._socket.close()


def _run_usbip(*arguments: str) -> str:
    done = subprocess.run([_USBIP_PROGRAM, *arguments], stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, timeout=WAIT_LIMIT_S, check=False)
    text = done.stdout.decode("utf-8", "replace")
    if done.returncode != 0:
        raise VirtualModuleError(f"usbip {' '.join(arguments)} failed "
                                 f"(status {done.returncode}): {text.strip()}")
    return text


class _UsbipAttachment:
    """The chip of a module started with --usbip, attached through vhci-hcd."""

    def __init__(self) -> None:
        self.tty: Optional[str] = None
        self.bus_id: Optional[str] = None
        self._vhci_port: Optional[str] = None

    @staticmethod
    def check() -> None:
        missing = []
        if os.geteuid() != 0:
            missing.append("root (usbip attach takes it)")
        if not os.path.isdir(_VHCI_SYSFS):
            missing.append("the kernel's vhci-hcd (modprobe vhci-hcd)")
        if shutil.which(_USBIP_PROGRAM) is None:
            missing.append("the program usbip (Debian's package usbip)")
        if missing:
            raise UsbipUnavailable("virtual_module(usbip=True) cannot attach the module here: "
                                   "missing " + ", ".join(missing))

    def attach(self, where: str, serial: str) -> None:
        address, _, port = where.rpartition(":")
        listed = _run_usbip("--tcp-port", port, "list", "-r", address)
        remote = re.search(r"^\s*(\S+): .*\(0403:6001\)", listed, re.MULTILINE)
        if remote is None:
            raise VirtualModuleError(f"usbip list -r {address} does not show the module: "
                                     f"{listed.strip()}")
        events = _Uevents()
        try:
            _run_usbip("--tcp-port", port, "attach", "-r", address, "-b", remote.group(1))
            found = events.wait_for(lambda: self._find(serial))
        finally:
            events.close()
        # The port once the chip is there: usbip port fails while a port's device is still
        # being enumerated. Looked for also when no tty came, so that leaving detaches it.
        try:
            ports = _run_usbip("port")
        except VirtualModuleError:
            if found:
                raise
            ports = ""
        for block in re.split(r"^(?=Port \d+:)", ports, flags=re.MULTILINE):
            at = re.match(r"Port (\d+):", block)
            if at and f"usbip://{where}/" in block:
                self._vhci_port = at.group(1)
        if not found:
            raise VirtualModuleError(f"the attached module {serial} got no tty within "
                                     f"{WAIT_LIMIT_S:g} s")

    def _find(self, serial: str) -> bool:
        """Whether the chip with `serial` is on a vhci-hcd bus with its tty; notes both."""
        for name in os.listdir(_USB_DEVICES):
            device = os.path.join(_USB_DEVICES, name)
            try:
                with open(os.path.join(device, "serial"), encoding="utf-8") as f:
                    if f.read().strip() != serial:
                        continue
            except OSError:
                continue
            if "vhci_hcd" not in os.path.realpath(device):
                continue
            interface = os.path.join(device, f"{name}:1.0")
            ttys = [t for t in (os.listdir(interface) if os.path.isdir(interface) else [])
                    if t.startswith("ttyUSB")]
            if ttys and os.path.exists(f"/dev/{ttys[0]}"):
                self.bus_id = name
                self.tty = f"/dev/{ttys[0]}"
                return True
        return False

    def detach(self) -> Optional[str]:
        """Detaches the chip and waits until it has gone; what went wrong, or None."""
        if self._vhci_port is None:
            return None
        # Without a bus id (no tty came) there is nothing known to wait for.
        device = os.path.join(_USB_DEVICES, self.bus_id) if self.bus_id else None
        events = _Uevents()
        try:
            _run_usbip("detach", "-p", self._vhci_port)
            if device and not events.wait_for(lambda: not os.path.exists(device)):
                return f"was still attached {WAIT_LIMIT_S:g} s after usbip detach"
        except VirtualModuleError as error:
            return str(error)
        finally:
            events.close()
            self._vhci_port = None
        return None
