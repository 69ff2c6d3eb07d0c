// The D2XX-compatible driver interface: the calls, flags and status codes that
// D2XX-style clients use to list, open and exchange bytes with FTDI-type devices.
// Behind it sit the back ends: real chips through libftdi1, and virtual modules
// (lumbus-module) in the module folder, $LUMBUS_MODULE_DIR when set, else
// $XDG_RUNTIME_DIR/lumbus-modules, else /tmp/lumbus-modules-<uid>; tests add a scripted one.
// Installed as <lumbus/d2xx.h> with the shared library liblumbus-d2xx; valid C and C++.
//
// Threads: the calls may come from any thread. Those on one handle run one at a time (a
// call waits for the one in flight, at most for that one's time-out); calls on different
// handles run side by side. The listing calls and the opens run one at a time.
//
// Statuses that every call returning FT_STATUS may give besides those it names:
// FT_INSUFFICIENT_RESOURCES when memory runs out, FT_OTHER_ERROR for a failure inside the library
// that has no status of its own. A call on a handle that is null, unknown or closed returns
// FT_INVALID_HANDLE before it looks at its other arguments; a handle value is never reused.
//
// Transfers: every switch byte that a module sends is kept, in order, until FT_Read takes
// it, whatever the sizes and order of the calls (FT_ResetDevice and FT_Purge with
// FT_PURGE_RX drop what waits, as they say). The handle of a virtual module holds at most
// FT_VIRTUAL_RX_LIMIT unread bytes; past that it takes nothing more from the module, which
// then stops taking LED bytes, so that FT_Write waits for room, at most for the write
// time-out, and returns FT_OK with the count it could write. Nothing is dropped: the
// bytes not written were not sent, and the module still answers every byte written. A
// program that writes more than the limit before it reads should write and read in turns
// (a read on another thread waits until the write on the same handle has returned).
// A real chip's bytes that the program does not read in time are the chip's affair, as
// with any FTDI driver.
//
// Traces: with LUMBUS_TRACE=FILE in its environment (read at each open), a program writes a
// value change dump (IEEE 1364 VCD, which PulseView, sigrok-cli and GTKWave read) of every
// module it opens into FILE; FT_SetTrace does the same for one handle. Time unit 1 us, time
// 0 when the file was made (at the first module traced into it). One scope per module, named
// by its serial number, or by its index in the list when it has none, with the 1-bit wires
// LED0..LED7 (1 = lit, from the bytes written) and SW0..SW7 (1 = pressed, from the bytes
// read; the switch byte has a clear bit for a pressed switch). Each change is stamped with
// the time the library saw it: a write when the call has sent it, a read when the byte has
// come; a call that moves several bytes shows its last one. Modules traced into one path
// share the file (32 at most); it stays open until the program ends, so a module opened
// again goes on in its scope. The file is valid VCD at every moment, read while the program
// runs or after it ended in any way: a thread of the library writes the changes within
// moments, from a bounded buffer, so the exchanges never wait for the file (a change that
// finds the buffer full is left out, and said). At the program's end (exit, return from
// main) the rest and the end time follow; after SIGTERM, SIGINT or a crash that the program
// leaves to the system, the file ends with the changes written until then. FT_Close returns
// once the handle's changes are in the file. Another program that traces into the same
// file is refused: its modules go untraced (and it says so), the first program's trace is
// kept whole. A file that cannot be written (no folder, no permission, no room) is said on
// standard error once, as "lumbus-d2xx: ..." naming the file and the reason; the exchanges
// go on untraced, with nothing lost or held back. A child made by fork writes nothing into
// its parent's traces.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Marks the calls that the shared library exports; the library is built with every other
 * symbol hidden. */
#if defined(__GNUC__)
#define LUMBUS_D2XX_API __attribute__((visibility("default")))
#else
#define LUMBUS_D2XX_API
#endif

/* Opaque handle of an open device; a null value means none. */
typedef void* FT_HANDLE;
/* Result of every call: 0 (FT_OK) is success. */
typedef uint32_t FT_STATUS;

enum {
    FT_OK = 0,
    FT_INVALID_HANDLE = 1,
    FT_DEVICE_NOT_FOUND = 2,
    FT_DEVICE_NOT_OPENED = 3,
    FT_IO_ERROR = 4,
    FT_INSUFFICIENT_RESOURCES = 5,
    FT_INVALID_PARAMETER = 6,
    FT_INVALID_BAUD_RATE = 7,
    FT_DEVICE_NOT_OPENED_FOR_ERASE = 8,
    FT_DEVICE_NOT_OPENED_FOR_WRITE = 9,
    FT_FAILED_TO_WRITE_DEVICE = 10,
    FT_EEPROM_READ_FAILED = 11,
    FT_EEPROM_WRITE_FAILED = 12,
    FT_EEPROM_ERASE_FAILED = 13,
    FT_EEPROM_NOT_PRESENT = 14,
    FT_EEPROM_NOT_PROGRAMMED = 15,
    FT_INVALID_ARGS = 16,
    FT_OTHER_ERROR = 17
};

/* FT_ListDevices flags. */
#define FT_LIST_NUMBER_ONLY 0x80000000u
#define FT_LIST_BY_INDEX 0x40000000u
/* FT_ListDevices (with FT_LIST_BY_INDEX) and FT_OpenEx flags. */
#define FT_OPEN_BY_SERIAL_NUMBER 1u
#define FT_OPEN_BY_DESCRIPTION 2u
/* FT_Purge mask bits. */
#define FT_PURGE_RX 1u
#define FT_PURGE_TX 2u

/* Buffer sizes that listing by index and FT_GetDeviceInfo write at most, NUL included. */
#define FT_SERIAL_NUMBER_SIZE 16u
#define FT_DESCRIPTION_SIZE 64u

/* The driver's own read and write time-outs until FT_SetTimeouts changes them, in
 * milliseconds. */
#define FT_DEFAULT_READ_TIMEOUT_MS 300u
#define FT_DEFAULT_WRITE_TIMEOUT_MS 2000u

/* The most received bytes that the handle of a virtual module holds unread: 4 MiB. See
 * "Transfers" below. */
#define FT_VIRTUAL_RX_LIMIT 4194304u

/*
 * Lists the devices.
 * FT_LIST_NUMBER_ONLY: pArg1 points to a uint32_t that receives the number of devices;
 * pArg2 is unused. The count query also takes the snapshot that later index calls use.
 * FT_LIST_BY_INDEX | FT_OPEN_BY_SERIAL_NUMBER (or _DESCRIPTION): pArg1 is the device
 * index itself (cast to a pointer), pArg2 a buffer of FT_SERIAL_NUMBER_SIZE
 * (FT_DESCRIPTION_SIZE) bytes that receives the NUL-terminated text, cut to fit.
 * Returns FT_OK; FT_INVALID_PARAMETER for a null pointer where one is needed or other
 * flags; FT_DEVICE_NOT_FOUND for an index past the snapshot; FT_DEVICE_NOT_OPENED for a
 * device that this process holds open (it is not listed by index); and the status of a
 * back end that cannot enumerate its devices at all (libusb failing: FT_IO_ERROR or
 * FT_INSUFFICIENT_RESOURCES). A module folder that is refused (see
 * FT_GetModuleFolderProblem) or missing is no failure: its modules are not counted.
 * Listing waits up to about 350 ms for virtual modules that do not answer (stopped ones).
 */
LUMBUS_D2XX_API FT_STATUS FT_ListDevices(void* pArg1, void* pArg2, uint32_t flags);

/* Type, vendor/product word, serial and description of the device open under ftHandle.
 * Any pointer may be null; the text buffers take FT_SERIAL_NUMBER_SIZE and
 * FT_DESCRIPTION_SIZE bytes. pDummy is reserved and ignored. Returns FT_OK, also for a
 * device that has gone since it was opened (what it said at the open). */
LUMBUS_D2XX_API FT_STATUS FT_GetDeviceInfo(FT_HANDLE ftHandle, uint32_t* lpftDevice,
                                           uint32_t* lpdwID, char* serialNumber, char* description,
                                           void* pDummy);

/* Opens the first free device whose serial number (FT_OPEN_BY_SERIAL_NUMBER) or description
 * (FT_OPEN_BY_DESCRIPTION) is the NUL-terminated text pArg1 (compared as far as a listing
 * shows it: 15 and 63 bytes), and puts its handle into *pHandle (null on failure). Returns
 * FT_OK; FT_INVALID_PARAMETER for a null pointer or other flags; FT_DEVICE_NOT_FOUND when
 * no device has it; FT_DEVICE_NOT_OPENED when the devices that have it are open already
 * (here or in another program, or exported to another machine over USB/IP), may not be
 * opened (no permission on a chip's device node) or do not answer the open (a stopped
 * virtual module, within 500 ms); FT_INVALID_ARGS, opening none, when two or more free
 * devices have the serial number asked for (a serial number names one device; FT_Open
 * takes one of them by its index); a listing failure as FT_ListDevices returns it; a chip
 * that fails as it is set up FT_IO_ERROR. */
LUMBUS_D2XX_API FT_STATUS FT_OpenEx(const void* pArg1, uint32_t flags, FT_HANDLE* pHandle);
/* deviceNumber is an index of the list that the last FT_LIST_NUMBER_ONLY query took (one is
 * taken now when there was none); FT_DEVICE_NOT_FOUND for an index outside it (a negative
 * one too), FT_INVALID_PARAMETER for a null pHandle, the other failures as for FT_OpenEx. */
LUMBUS_D2XX_API FT_STATUS FT_Open(int deviceNumber, FT_HANDLE* pHandle);

/* Resets the device: what it has received and not yet answered, and what waits to be read,
 * are dropped; the device's settings stay. Returns FT_OK once the device has done it (a
 * virtual module acknowledges it; the switch bytes that come before are dropped too), or
 * FT_IO_ERROR when the device has gone or does not acknowledge within 500 ms (a virtual
 * module's handle then answers FT_IO_ERROR to every call but FT_GetDeviceInfo, FT_Close
 * and FT_SetTimeouts). */
LUMBUS_D2XX_API FT_STATUS FT_ResetDevice(FT_HANDLE ftHandle);

/* Drops what waits: with FT_PURGE_RX the bytes received and not yet read (those still on
 * their way from the device too), with FT_PURGE_TX the bytes written that the device has
 * not yet answered (a virtual module) or sent (a chip). Other bits of mask are ignored; a
 * mask without either bit does nothing. Returns FT_OK once done, or FT_IO_ERROR as
 * FT_ResetDevice does. FT_PURGE_TX alone keeps what has come in: to reach the module's
 * acknowledgement it takes in what the module sent before it, which may take the handle
 * past FT_VIRTUAL_RX_LIMIT for a moment (by what the socket and the module held). */
LUMBUS_D2XX_API FT_STATUS FT_Purge(FT_HANDLE ftHandle, uint32_t mask);

/* Sends dwBytesToWrite bytes of lpBuffer and puts the count sent into *lpdwBytesWritten.
 * Returns FT_OK with the whole count, or with a short one when the device took nothing in
 * for the write time-out (a stuck virtual module, or one held back because the program
 * does not read its answers: see Transfers; a chip between its 512-byte pieces). Returns
 * FT_IO_ERROR when the device has gone (unplugged, its lumbus-module ended), with the
 * count sent before; FT_INVALID_PARAMETER for a null lpdwBytesWritten, or a null lpBuffer
 * with a count. Writing 0 bytes is FT_OK at once. */
LUMBUS_D2XX_API FT_STATUS FT_Write(FT_HANDLE ftHandle, const void* lpBuffer,
                                   uint32_t dwBytesToWrite, uint32_t* lpdwBytesWritten);
/* Waits until dwBytesToRead bytes have come or the read time-out has passed, then returns
 * FT_OK with the count it got in *lpdwBytesReturned: a time-out is no failure, so check the
 * count (0 when nothing came). The bytes come in the order the device sent them; those not
 * asked for stay for the next read. A device that has gone gives FT_IO_ERROR (what was not
 * read yet is lost with it); FT_INVALID_PARAMETER for a null lpdwBytesReturned, or a null
 * lpBuffer with a count. Reading 0 bytes is FT_OK at once. */
LUMBUS_D2XX_API FT_STATUS FT_Read(FT_HANDLE ftHandle, void* lpBuffer, uint32_t dwBytesToRead,
                                  uint32_t* lpdwBytesReturned);
/* The read and write time-outs of the handle in milliseconds; 0 restores the default
 * (FT_DEFAULT_READ_TIMEOUT_MS, FT_DEFAULT_WRITE_TIMEOUT_MS). Returns FT_OK. */
LUMBUS_D2XX_API FT_STATUS FT_SetTimeouts(FT_HANDLE ftHandle, uint32_t readTimeout,
                                         uint32_t writeTimeout);
/* Closes the handle. Waits for a call in flight on it (at most its time-out). The handle is
 * released even when the device's own close fails; that status is returned. A handle that
 * is closed already gives FT_INVALID_HANDLE. */
LUMBUS_D2XX_API FT_STATUS FT_Close(FT_HANDLE ftHandle);

/* The calls below came with version 1.1 of the library (version node LUMBUS_D2XX_1.1). */

/* The number of received bytes waiting to be read: what FT_Read would return at once. It
 * does not wait: for a virtual module it takes in what has arrived (up to
 * FT_VIRTUAL_RX_LIMIT); for a chip it counts what the library holds of the chip's last
 * transfer, not what is still in the chip. Returns FT_OK; FT_INVALID_PARAMETER when
 * lpdwAmountInRxQueue is null; FT_IO_ERROR when the device is found to have gone. */
LUMBUS_D2XX_API FT_STATUS FT_GetQueueStatus(FT_HANDLE ftHandle, uint32_t* lpdwAmountInRxQueue);

/* The text of a status: "OK", "Invalid Handle", ... "Other Error" for FT_OK to
 * FT_OTHER_ERROR, "" for every other value. Never null; the text is static and may be used
 * from any thread. */
LUMBUS_D2XX_API const char* FT_StatusText(FT_STATUS status);

/* The library's version as 0x00MMmmpp: major, minor and patch number, one byte each
 * (1.3.0 gives 0x00010300). Returns FT_OK; FT_INVALID_PARAMETER when lpdwVersion is null. */
LUMBUS_D2XX_API FT_STATUS FT_GetLibraryVersion(uint32_t* lpdwVersion);

/* Why the last listing (FT_ListDevices' count query, FT_OpenEx, or FT_Open taking a list)
 * counted no virtual module at all: the module folder was refused, because it is a link
 * (also named link/.), its path ends in "..", it belongs to another user or may be written
 * by other users (as /tmp may), it could not be opened, or it cannot be reached through
 * /proc/self/fd (/proc not mounted). The reason, naming the folder, goes into text as a
 * NUL-terminated line of at most size - 1 bytes (FT_MODULE_FOLDER_PROBLEM_SIZE takes any); "" when
 * the folder was used, when it does not exist (no module has run) and before any listing. The
 * listing itself returns FT_OK then, with the other devices. Returns FT_OK; FT_INVALID_PARAMETER
 * when text is null or size is 0. */
#define FT_MODULE_FOLDER_PROBLEM_SIZE 4200u
LUMBUS_D2XX_API FT_STATUS FT_GetModuleFolderProblem(char* text, uint32_t size);

/* The call below came with version 1.2 of the library (version node LUMBUS_D2XX_1.2). */

/* Writes a trace of the handle's exchanges into the file at path (see "Traces" above) in
 * place of the one LUMBUS_TRACE gave it, if any; the file is shared with the other handles
 * traced into the same path by this program. A null or empty path ends the handle's trace.
 * What the handle's former trace holds of it is written before the call returns. Returns
 * FT_OK; FT_IO_ERROR when the file cannot be written (the library says why on standard
 * error, once for a path); FT_INSUFFICIENT_RESOURCES when the file has no room for another
 * module. On a failure the handle stays traced as it was. */
LUMBUS_D2XX_API FT_STATUS FT_SetTrace(FT_HANDLE ftHandle, const char* path);

/* The call below came with version 1.3 of the library (version node LUMBUS_D2XX_1.3). */

/* Why the calling thread's last call into the library failed, or came back short of what it
 * asked, in words: the module and what happened, as "the module LUMBUS01 is busy in another
 * program (process 4711)", "no permission to open /dev/bus/usb/001/004 ...", "the module
 * LUMBUS01 did not answer within 300 ms", with the path of a refused file or folder, the
 * process that holds a module where the kernel tells it, and the words of libusb and
 * libftdi where they failed. Each thread has its own: every call but this one,
 * FT_StatusText, FT_GetLibraryVersion and FT_GetModuleFolderProblem empties it as it
 * begins, and a call that did all it was asked leaves it empty. A call that returns FT_OK
 * sets it when its time-out cut a read or write short, and when a listing left out modules
 * that it found (see LUMBUS_DEBUG in lumbus-d2xx(3)). "" where the library knows no more
 * than the status. The statuses stay what each call names. The text goes into text as a
 * NUL-terminated line of at most size - 1 bytes (FT_LAST_FAILURE_SIZE takes any). Returns
 * FT_OK; FT_INVALID_PARAMETER when text is null or size is 0. */
#define FT_LAST_FAILURE_SIZE 8400u
LUMBUS_D2XX_API FT_STATUS FT_GetLastFailure(char* text, uint32_t size);

#ifdef __cplusplus
}
#endif
