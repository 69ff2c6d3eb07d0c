"""Lumbus modules from Python, through the driver library liblumbus-d2xx.

A Lumbus module has eight LEDs and eight push switches behind an FTDI USB chip; a virtual
module (``lumbus-module``) plays one without hardware. Its protocol is one exchange,
repeated: the LED byte out (bit n lights LED n), the switch byte in (bit n is clear while
switch n is held).

    >>> import lumbus
    >>> [(m.index, m.serial, m.description) for m in lumbus.modules()]
    [(0, 'LUMBUS01', 'Lumbus Virtual Module')]
    >>> with lumbus.open(serial="LUMBUS01") as module:
    ...     module.exchange(0x01)
    255

The package is pure Python over the shared library ``liblumbus-d2xx.so.1`` (ctypes), which
it loads at the first call that needs it: the one given to :func:`use_library` before, else
the file that the environment variable ``LUMBUS_D2XX_LIBRARY`` names, else the installed
library, found as the system finds shared libraries (ldconfig's cache, ``LD_LIBRARY_PATH``).
Importing the package needs no library, so ``pydoc lumbus`` works anywhere.

A call that the driver refuses raises :class:`Error`, whose message names the driver call,
the module and what happened, in the library's words (its FT_GetLastFailure), as the
command ``lumbus`` says it (``FT_OpenEx: no module with the serial number "NOPE"``); with
``LUMBUS_DEBUG=1`` in the environment the library also says on standard error what each
listing tried and what it left out. Its ``status`` is the driver's
status number, ``name`` that status's name (``"FT_DEVICE_NOT_FOUND"``) and ``call`` the
call (``"FT_OpenEx"``). Arguments of the wrong type or range raise :class:`TypeError` or
:class:`ValueError` before any call. A library that cannot be loaded raises
:class:`LibraryError`.

:mod:`lumbus.testing` starts virtual modules for tests, and gives pytest the fixture
``lumbus_module``.

Threads: the calls may come from any thread; those on one module run one at a time, and
:meth:`Module.close` waits for a call in flight on it (at most its read time-out).

Traces: ``lumbus.open(..., trace="run.vcd")``, or ``$LUMBUS_TRACE`` for every module that
the program opens, makes the library write the LED bytes sent and the switch bytes read,
with their times, into a VCD file that PulseView and GTKWave open (lumbus-d2xx(3)).
"""

from __future__ import annotations

import ctypes
import os
import threading
from typing import Dict, List, NamedTuple, Optional, Union

__all__ = [
    "Error",
    "ExchangeTimeout",
    "LibraryError",
    "Module",
    "ModuleRecord",
    "DEFAULT_READ_TIMEOUT_MS",
    "DEFAULT_WRITE_TIMEOUT_MS",
    "LIBRARY_VARIABLE",
    "SONAME",
    "library_version",
    "module_folder_problem",
    "modules",
    "open",
    "status_name",
    "use_library",
]

__version__ = "0.0.0.2"

#: The driver library's SONAME: the number changes only with an incompatible change.
SONAME = "liblumbus-d2xx.so.1"
#: The environment variable that names another driver library (a path or a name).
LIBRARY_VARIABLE = "LUMBUS_D2XX_LIBRARY"

#: The driver's read and write time-outs until :meth:`Module.set_timeouts` changes them,
#: in ms.
DEFAULT_READ_TIMEOUT_MS = 300
DEFAULT_WRITE_TIMEOUT_MS = 2000

# The driver's statuses, as <lumbus/d2xx.h> numbers them: Error.status is one of these.
FT_OK = 0
FT_INVALID_HANDLE = 1
FT_DEVICE_NOT_FOUND = 2
FT_DEVICE_NOT_OPENED = 3
FT_IO_ERROR = 4
FT_INSUFFICIENT_RESOURCES = 5
FT_INVALID_PARAMETER = 6
FT_INVALID_BAUD_RATE = 7
FT_DEVICE_NOT_OPENED_FOR_ERASE = 8
FT_DEVICE_NOT_OPENED_FOR_WRITE = 9
FT_FAILED_TO_WRITE_DEVICE = 10
FT_EEPROM_READ_FAILED = 11
FT_EEPROM_WRITE_FAILED = 12
FT_EEPROM_ERASE_FAILED = 13
FT_EEPROM_NOT_PRESENT = 14
FT_EEPROM_NOT_PROGRAMMED = 15
FT_INVALID_ARGS = 16
FT_OTHER_ERROR = 17

_STATUS_NAMES = (
    "FT_OK",
    "FT_INVALID_HANDLE",
    "FT_DEVICE_NOT_FOUND",
    "FT_DEVICE_NOT_OPENED",
    "FT_IO_ERROR",
    "FT_INSUFFICIENT_RESOURCES",
    "FT_INVALID_PARAMETER",
    "FT_INVALID_BAUD_RATE",
    "FT_DEVICE_NOT_OPENED_FOR_ERASE",
    "FT_DEVICE_NOT_OPENED_FOR_WRITE",
    "FT_FAILED_TO_WRITE_DEVICE",
    "FT_EEPROM_READ_FAILED",
    "FT_EEPROM_WRITE_FAILED",
    "FT_EEPROM_ERASE_FAILED",
    "FT_EEPROM_NOT_PRESENT",
    "FT_EEPROM_NOT_PROGRAMMED",
    "FT_INVALID_ARGS",
    "FT_OTHER_ERROR",
)
__all__ += list(_STATUS_NAMES)

_FT_LIST_NUMBER_ONLY = 0x80000000
_FT_LIST_BY_INDEX = 0x40000000
_FT_OPEN_BY_SERIAL_NUMBER = 1
_FT_OPEN_BY_DESCRIPTION = 2
_FT_PURGE_RX = 1
_FT_PURGE_TX = 2
_SERIAL_SIZE = 16  # bytes, NUL included
_DESCRIPTION_SIZE = 64
_FOLDER_PROBLEM_SIZE = 4200
_LAST_FAILURE_SIZE = 8400
_U32_MAX = 0xFFFFFFFF


class LibraryError(OSError):
    """The driver library cannot be loaded, or lacks a call that this package needs."""


class Error(Exception):
    """A driver call failed.

    ``status`` is the driver's status number, ``name`` its name as in <lumbus/d2xx.h>
    (``"FT_IO_ERROR"``), ``call`` the driver call that returned it (``"FT_Read"``). The
    message is the call and what happened: ``text`` when given, else the status's text from
    the library and its number. The text is the library's cause where it gives one
    (FT_GetLastFailure), which names the module by its serial number, or by its index when
    it has none::

        FT_OpenEx: no module with the serial number "NOPE"
        FT_Open: no module at index 3 (the listing has 1)
        FT_OpenEx: the module LUMBUS01 is busy in another program, process 4711 (python3);
            lumbus doctor says more
        FT_Read: the module LUMBUS01 has gone (its lumbus-module ended or closed the session)
        FT_Write: the module LUMBUS01 is closed
    """

    def __init__(self, status: int, call: str = "", text: Optional[str] = None) -> None:
        if text is None:
            text = _status_words(status)
        super().__init__(f"{call}: {text}" if call else text)
        self.status = status
        self.name = status_name(status)
        self.call = call

    def __repr__(self) -> str:
        return f"{type(self).__name__}({self.status}, {self.call!r}, {str(self)!r})"


class ExchangeTimeout(Error, TimeoutError):
    """An exchange got no answer in time; no driver call failed.

    Raised by :meth:`Module.exchange` when the module took no LED byte within the write
    time-out, or sent no switch byte within the read time-out (a stuck module: the
    driver returns FT_OK with a short count then). ``status`` is therefore 0
    (``"FT_OK"``), ``call`` the call that came back short (``"FT_Write"`` or
    ``"FT_Read"``), and the message, the library's, says which module, which wait passed
    and how long it was (``FT_Read: the module LUMBUS01 did not answer within 300 ms``).
    It is also a built-in :class:`TimeoutError`.
    """

    def __init__(self, call: str, text: str, timeout_ms: int) -> None:
        super().__init__(FT_OK, call, text)
        #: The time-out that passed, in ms.
        self.timeout_ms = timeout_ms


class ModuleRecord(NamedTuple):
    """One module of a listing: its ``index`` (for :func:`open`), ``serial`` number and
    ``description``. Bytes that are not UTF-8 come through as surrogate escapes (see
    :func:`os.fsdecode`)."""

    index: int
    serial: str
    description: str


# --- The library -------------------------------------------------------------------------

_u32 = ctypes.c_uint32
_u32_p = ctypes.POINTER(_u32)
_handle = ctypes.c_void_p
# The calls with their argument types; each returns an FT_STATUS but FT_StatusText.
_CALLS = {
    "FT_ListDevices": (ctypes.c_void_p, ctypes.c_void_p, _u32),
    "FT_GetDeviceInfo": (_handle, _u32_p, _u32_p, ctypes.c_char_p, ctypes.c_char_p,
                         ctypes.c_void_p),
    "FT_OpenEx": (ctypes.c_char_p, _u32, ctypes.POINTER(_handle)),
    "FT_Open": (ctypes.c_int, ctypes.POINTER(_handle)),
    "FT_ResetDevice": (_handle,),
    "FT_Purge": (_handle, _u32),
    "FT_Write": (_handle, ctypes.c_void_p, _u32, _u32_p),
    "FT_Read": (_handle, ctypes.c_void_p, _u32, _u32_p),
    "FT_SetTimeouts": (_handle, _u32, _u32),
    "FT_Close": (_handle,),
    "FT_GetQueueStatus": (_handle, _u32_p),
    "FT_GetLibraryVersion": (_u32_p,),
    "FT_StatusText": (_u32,),
    "FT_GetModuleFolderProblem": (ctypes.c_char_p, _u32),
}
# Calls of later versions of the library than the package needs (1.1): each is set up when
# the library has it, and looked up only when asked for.
_LATER_CALLS = {
    "FT_SetTrace": (_handle, ctypes.c_char_p),  # 1.2
    "FT_GetLastFailure": (ctypes.c_char_p, _u32),  # 1.3: the causes of failures
}

_library_lock = threading.Lock()
_library: Optional[ctypes.CDLL] = None
_library_path: Optional[str] = None


def use_library(path: Union[str, os.PathLike]) -> None:
    """Makes the package use the driver library at ``path`` (a file, or a name that the
    dynamic linker looks up) instead of ``$LUMBUS_D2XX_LIBRARY`` or the installed one.

    Takes effect only before the library is loaded, at the first call that needs it;
    later it raises :class:`RuntimeError`.
    """
    global _library_path
    with _library_lock:
        if _library is not None:
            raise RuntimeError("the driver library is loaded already")
        _library_path = os.fspath(path)


def _load() -> ctypes.CDLL:
    global _library
    library = _library  # once loaded it stays: no lock on the path of every call
    if library is not None:
        return library
    with _library_lock:
        if _library is not None:
            return _library
        path = _library_path or os.environ.get(LIBRARY_VARIABLE) or SONAME
        try:
            library = ctypes.CDLL(path)
            for name, arguments in _CALLS.items():
                call = getattr(library, name)
                call.argtypes = arguments
                call.restype = ctypes.c_char_p if name == "FT_StatusText" else _u32
            for name, arguments in _LATER_CALLS.items():
                call = getattr(library, name, None)
                if call is not None:
                    call.argtypes = arguments
                    call.restype = _u32
        except (OSError, AttributeError) as error:
            raise LibraryError(
                f"cannot load the driver library {path}: {error} (install liblumbus-d2xx1 "
                f"1.1 or later, or name the library with ${LIBRARY_VARIABLE})") from None
        _library = library
        return library


def _status_words(status: int) -> str:
    """The status's text from the library and its number, as the command gives them
    ("IO Error (status 4)"); "unknown status 18" for a number that has no text."""
    try:
        text = _load().FT_StatusText(status) if 0 <= status <= _U32_MAX else b""
    except LibraryError:  # an Error made without the library: its name must do
        text = status_name(status).encode()
    if not text:
        return f"unknown status {status}"
    return f"{text.decode('utf-8', 'replace')} (status {status})"


def _last_failure() -> str:
    """Why this thread's last call into the library failed, in the library's words; "" when
    it gives none, or is older than its causes (1.3)."""
    d2xx = _load()
    call = getattr(d2xx, "FT_GetLastFailure", None)
    if call is None:
        return ""
    text = ctypes.create_string_buffer(_LAST_FAILURE_SIZE)
    if call(text, _LAST_FAILURE_SIZE) != FT_OK:
        return ""
    return _text(text)


def _failure(call: str, status: int, otherwise: str) -> Error:
    """The Error of a failed call: the library's cause, else ``otherwise``."""
    return Error(status, call, _last_failure() or otherwise)


def _check(call: str, status: int) -> None:
    if status != 0:
        raise _failure(call, status, _status_words(status))


def status_name(status: int) -> str:
    """The name of a driver status as <lumbus/d2xx.h> has it (``"FT_IO_ERROR"`` for 4),
    ``"FT_STATUS_<n>"`` for a number that has none."""
    if 0 <= status < len(_STATUS_NAMES):
        return _STATUS_NAMES[status]
    return f"FT_STATUS_{status}"


def library_version() -> str:
    """The driver library's version, ``"MAJOR.MINOR.PATCH"`` (``"1.2.0"``)."""
    version = _u32(0)
    _check("FT_GetLibraryVersion", _load().FT_GetLibraryVersion(ctypes.byref(version)))
    value = version.value
    return f"{value >> 16 & 0xFF}.{value >> 8 & 0xFF}.{value & 0xFF}"


def _text(buffer: ctypes.Array) -> str:
    return os.fsdecode(buffer.value)


# --- Listing and opening -----------------------------------------------------------------

def modules() -> List[ModuleRecord]:
    """The modules attached now (real and virtual), in the driver's order.

    The listing is also the one that :func:`open` with ``index`` refers to. A module that
    this program holds open is left out (its index stays unused); one that goes between
    the count and the reading of its texts is listed with empty texts.
    """
    d2xx = _load()
    count = _u32(0)
    status = d2xx.FT_ListDevices(ctypes.byref(count), None, _FT_LIST_NUMBER_ONLY)
    if status != FT_OK:
        raise Error(status, "FT_ListDevices",
                    f"cannot list the modules: {_last_failure() or _status_words(status)}")
    records = []
    for index in range(count.value):
        status, serial, description = _listed_at(d2xx, index)
        if status == FT_DEVICE_NOT_OPENED:  # held open here: not listed by index
            continue
        if status != FT_OK:
            raise _failure("FT_ListDevices", status,
                           f"cannot list the module at index {index}: {_status_words(status)}")
        records.append(ModuleRecord(index, serial, description))
    return records


def _listed_at(d2xx: ctypes.CDLL, index: int) -> "tuple[int, str, str]":
    """The serial number and the description at ``index`` of the library's last listing
    (taking one when there is none), with the status of reading them."""
    serial = ctypes.create_string_buffer(_SERIAL_SIZE)
    description = ctypes.create_string_buffer(_DESCRIPTION_SIZE)
    # The index goes in place of the first pointer.
    status = d2xx.FT_ListDevices(index, serial, _FT_LIST_BY_INDEX | _FT_OPEN_BY_SERIAL_NUMBER)
    if status == FT_OK:
        status = d2xx.FT_ListDevices(index, description,
                                     _FT_LIST_BY_INDEX | _FT_OPEN_BY_DESCRIPTION)
    return status, _text(serial), _text(description)


def module_folder_problem() -> str:
    """Why the last listing (:func:`modules`, or :func:`open`) counted no virtual module:
    the module folder (``$LUMBUS_MODULE_DIR``, else ``$XDG_RUNTIME_DIR/lumbus-modules``,
    else ``/tmp/lumbus-modules-<uid>``) was refused, being a link, another user's or
    writable by others, or could not be opened. The reason names the folder; ``""`` when
    the folder was used, does not exist, or nothing was listed yet."""
    text = ctypes.create_string_buffer(_FOLDER_PROBLEM_SIZE)
    _check("FT_GetModuleFolderProblem",
           _load().FT_GetModuleFolderProblem(text, _FOLDER_PROBLEM_SIZE))
    return _text(text)


def _folder_hint() -> str:
    """What to add to "no module ...": why no virtual module could be listed, if any."""
    try:
        problem = module_folder_problem()
    except Error:
        return ""
    return f"; no virtual module can be listed: {problem}" if problem else ""


def _serial_bytes(serial: Union[str, bytes]) -> bytes:
    if isinstance(serial, str):
        encoded = os.fsencode(serial)
    elif isinstance(serial, bytes):
        encoded = serial
    else:
        raise TypeError(f"serial must be str or bytes, not {type(serial).__name__}")
    if not 0 < len(encoded) < _SERIAL_SIZE or b"\0" in encoded:
        raise ValueError(f"a serial number has 1 to {_SERIAL_SIZE - 1} bytes and no NUL, "
                         f"not {serial!r}")
    return encoded


def open(serial: Union[str, bytes, None] = None, index: Optional[int] = None,
         trace: Union[str, bytes, "os.PathLike[str]", None] = None) -> "Module":
    """Opens a module and returns it as a :class:`Module`.

    ``serial``: the module with this serial number (1 to 15 bytes). ``index``: the
    module at this index of the last :func:`modules` listing (a new listing is taken when
    there was none). Neither: the first module of a new listing (modules that this
    program holds open are not listed). Not both.

    ``trace``: a file that the driver library writes a trace of this module's exchanges
    into, as ``$LUMBUS_TRACE`` does for every module: a value change dump (VCD) for
    PulseView, sigrok-cli or GTKWave, with the wires LED0..LED7 (1 = lit) and SW0..SW7
    (1 = pressed) of a scope named by the serial number, times in microseconds. Modules
    traced into one path share the file (their wires then carry the serial in front,
    SERIAL_LED0), which stays open until the program ends and holds
    every change of a module once :meth:`Module.close` has returned. A file that cannot be
    written is said on standard error, and the module is opened all the same. Needs the
    library 1.2 or later (:class:`LibraryError` otherwise).

    Raises :class:`Error`: ``FT_DEVICE_NOT_FOUND`` when no module has the serial number
    or the index (or none is attached); ``FT_DEVICE_NOT_OPENED`` when the module is open
    already, here or in another program, or may not be opened (no permission on a chip).
    The message, the library's, says which (``FT_OpenEx: the module LUMBUS01 is busy in
    another program, process 4711 (python3); lumbus doctor says more``).
    """
    if serial is not None and index is not None:
        raise ValueError("give serial or index, not both")
    trace_path = None if trace is None else os.fsencode(trace)
    d2xx = _load()
    handle = _handle()
    if serial is not None:
        encoded = _serial_bytes(serial)
        status = d2xx.FT_OpenEx(encoded, _FT_OPEN_BY_SERIAL_NUMBER, ctypes.byref(handle))
        if status != FT_OK:
            raise _failure("FT_OpenEx", status, f"cannot open the module "
                           f"{os.fsdecode(encoded)}: {_status_words(status)}")
        return _traced(Module(handle.value), trace_path)
    if index is None:
        # A fresh listing: the first module in it that this program does not hold.
        listed = modules()
        if not listed:
            raise Error(FT_DEVICE_NOT_FOUND, "FT_Open", "no module attached" + _folder_hint())
        index = listed[0].index
    elif isinstance(index, bool) or not isinstance(index, int):
        raise TypeError(f"index must be int, not {type(index).__name__}")
    elif not 0 <= index <= 0x7FFFFFFF:
        raise ValueError(f"index must be 0 to {0x7FFFFFFF}, not {index}")
    status = d2xx.FT_Open(index, ctypes.byref(handle))
    if status != FT_OK:
        raise _failure("FT_Open", status,
                       f"cannot open the module at index {index}: {_status_words(status)}")
    return _traced(Module(handle.value, index), trace_path)


def _traced(module: "Module", trace_path: Optional[bytes]) -> "Module":
    """``module``, traced into ``trace_path`` when one is given (closed when that fails)."""
    if trace_path is not None:
        try:
            _trace(module._handle, trace_path)
        except BaseException:
            module.close()
            raise
    return module


def _trace(handle: int, path: bytes) -> None:
    """FT_SetTrace, which came with the library 1.2 and is looked up only when asked for."""
    d2xx = _load()
    try:
        call = d2xx.FT_SetTrace
    except AttributeError:
        raise LibraryError("this driver library writes no traces (FT_SetTrace came with "
                           "liblumbus-d2xx1 1.2)") from None
    # Not checked: a file that cannot be written is said on standard error by the library,
    # and the module goes on untraced.
    call(handle, path)


# --- An open module ----------------------------------------------------------------------

def _count(name: str, value: int, most: int = _U32_MAX, least: int = 0) -> int:
    """``value``, an int from ``least`` to ``most``; else TypeError or ValueError naming
    ``name``."""
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError(f"{name} must be int, not {type(value).__name__}")
    if not least <= value <= most:
        raise ValueError(f"{name} must be {least} to {most}, not {value}")
    return value


class Module:
    """An open module, from :func:`open`; a context manager that closes it on leaving
    the ``with`` block, also on an exception. A closed module cannot enter one again.

    ``serial`` and ``description`` are the module's, read when it was opened. After
    :meth:`close` every call but ``close`` raises :class:`Error` with
    ``FT_INVALID_HANDLE`` (``FT_Write: the module LUMBUS01 is closed``).
    """

    def __init__(self, handle: int, index: Optional[int] = None) -> None:
        self._handle = handle
        self._closed = False
        self._close_lock = threading.Lock()  # one close() calls FT_Close
        self._read_timeout_ms = DEFAULT_READ_TIMEOUT_MS
        self._write_timeout_ms = DEFAULT_WRITE_TIMEOUT_MS
        serial = ctypes.create_string_buffer(_SERIAL_SIZE)
        description = ctypes.create_string_buffer(_DESCRIPTION_SIZE)
        try:
            _check("FT_GetDeviceInfo", _load().FT_GetDeviceInfo(
                handle, None, None, serial, description, None))
        except BaseException:
            _load().FT_Close(handle)
            raise
        self.serial: str = _text(serial)
        self.description: str = _text(description)
        # The module as the package's own messages name it: by its serial number, else by
        # its index.
        self._name = self.serial or (f"at index {index}" if index is not None
                                     else "without a serial number")

    def __enter__(self) -> "Module":
        if self._closed:
            raise Error(FT_INVALID_HANDLE, "",
                        f"the module {self._name} is closed: open it again with lumbus.open()")
        return self

    def __exit__(self, *exception: object) -> None:
        self.close()

    def __repr__(self) -> str:
        state = "closed" if self._closed else "open"
        return f"<lumbus.Module {self.serial!r} ({self.description!r}), {state}>"

    def _check(self, call: str, status: int) -> None:
        if status == FT_OK:
            return
        if status == FT_INVALID_HANDLE and self._closed:
            raise Error(status, call, f"the module {self._name} is closed")
        raise _failure(call, status, f"failed on the module {self._name}: "
                       f"{_status_words(status)}")

    def close(self) -> None:
        """Closes the module; nothing when it is closed already.

        Waits for a call in flight on it (at most its read time-out). The module is
        released even when closing fails; that failure raises :class:`Error` then.
        """
        with self._close_lock:
            if self._closed:
                return
            self._closed = True
        status = _load().FT_Close(self._handle)
        if status != FT_OK:
            raise _failure("FT_Close", status,
                           f"failed on the module {self._name}: {_status_words(status)}")

    def __del__(self) -> None:
        # A module dropped without close() is released all the same (quietly: this may run
        # while the interpreter shuts down).
        if not getattr(self, "_closed", True) and _library is not None:
            self._closed = True
            try:
                _library.FT_Close(self._handle)
            except Exception:
                pass

    def reset(self) -> None:
        """Resets the module (``FT_ResetDevice``)."""
        self._check("FT_ResetDevice", _load().FT_ResetDevice(self._handle))

    def purge(self, rx: bool = True, tx: bool = True) -> None:
        """Drops what is buffered: received bytes not read yet (``rx``) and bytes not sent
        yet (``tx``)."""
        mask = (_FT_PURGE_RX if rx else 0) | (_FT_PURGE_TX if tx else 0)
        self._check("FT_Purge", _load().FT_Purge(self._handle, mask))

    def set_timeouts(self, read_ms: int, write_ms: int) -> None:
        """Sets the read and the write time-out, in milliseconds (0 to 2**32 - 1; 0 stands
        for the default, 300 ms to read and 2000 ms to write). The write time-out bounds a
        stall: a :meth:`write` returns short once the module has taken nothing in for it."""
        _count("read_ms", read_ms)
        _count("write_ms", write_ms)
        self._check("FT_SetTimeouts", _load().FT_SetTimeouts(self._handle, read_ms, write_ms))
        self._read_timeout_ms = read_ms or DEFAULT_READ_TIMEOUT_MS
        self._write_timeout_ms = write_ms or DEFAULT_WRITE_TIMEOUT_MS

    def write(self, data: Union[bytes, bytearray, memoryview]) -> int:
        """Sends ``data`` (any bytes-like object) and returns how many bytes the module
        took: fewer than given when the write time-out passed first (a stuck module, or
        more than the driver holds written before reading: a virtual module's answers wait
        unread up to 4 MiB). Raises :class:`Error` with ``FT_IO_ERROR`` when the module has
        gone."""
        if isinstance(data, str):
            raise TypeError("data must be bytes-like, not str (encode it first)")
        try:
            view = memoryview(data).cast("B")
        except TypeError:
            raise TypeError(f"data must be bytes-like, not {type(data).__name__}") from None
        if len(view) > _U32_MAX:
            raise ValueError(f"at most {_U32_MAX} bytes in one write")
        buffer = (ctypes.c_char * len(view)).from_buffer_copy(view)
        written = _u32(0)
        self._check("FT_Write", _load().FT_Write(self._handle, buffer, len(view),
                                                 ctypes.byref(written)))
        return written.value

    def read(self, n: int) -> bytes:
        """Receives ``n`` bytes: waits until they have come or the read time-out has
        passed, and returns what came, fewer than ``n`` bytes (maybe none) on a time-out.
        Raises :class:`Error` with ``FT_IO_ERROR`` when the module has gone."""
        _count("n", n)
        buffer = ctypes.create_string_buffer(n)
        got = _u32(0)
        self._check("FT_Read", _load().FT_Read(self._handle, buffer, n, ctypes.byref(got)))
        return buffer.raw[:got.value]

    def queue_status(self) -> int:
        """The number of received bytes waiting to be read."""
        waiting = _u32(0)
        self._check("FT_GetQueueStatus", _load().FT_GetQueueStatus(self._handle,
                                                                   ctypes.byref(waiting)))
        return waiting.value

    def exchange(self, led: int) -> int:
        """One exchange: sends the LED byte ``led`` (0 to 255, bit n lights LED n) and
        returns the switch byte that answers it (bit n clear: switch n held).

        Raises :class:`ExchangeTimeout` (an :class:`Error` with status 0, and a
        :class:`TimeoutError`) when the module takes no byte or sends no answer in time,
        and :class:`Error` (``FT_IO_ERROR``) when it has gone.
        """
        _count("led", led, 0xFF)
        d2xx = _load()
        # Straight to the driver, one byte each way: this is the call that programs make
        # over and over.
        out = ctypes.c_uint8(led)
        answer = ctypes.c_uint8(0)
        count = _u32(0)
        self._check("FT_Write", d2xx.FT_Write(self._handle, ctypes.byref(out), 1,
                                              ctypes.byref(count)))
        if count.value != 1:
            raise ExchangeTimeout("FT_Write", _last_failure() or f"the module {self._name} did "
                                  f"not take the LED byte within {self._write_timeout_ms} ms",
                                  self._write_timeout_ms)
        self._check("FT_Read", d2xx.FT_Read(self._handle, ctypes.byref(answer), 1,
                                            ctypes.byref(count)))
        if count.value != 1:
            raise ExchangeTimeout("FT_Read", _last_failure() or f"the module {self._name} did "
                                  f"not answer within {self._read_timeout_ms} ms",
                                  self._read_timeout_ms)
        return answer.value
