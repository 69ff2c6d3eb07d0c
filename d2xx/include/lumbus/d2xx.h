// The D2XX-compatible driver interface: the calls, flags and status codes that
// D2XX-style clients use to list, open and exchange bytes with FTDI-type devices.
// Behind it sit the back ends: real chips through libftdi1, and virtual modules
// (lumbus-module) in the module folder, $LUMBUS_MODULE_DIR when set, else
// $XDG_RUNTIME_DIR/lumbus-modules, else /tmp/lumbus-modules-<uid>; tests add a scripted one.
// Installed as <lumbus/d2xx.h> with the shared library liblumbus-d2xx; valid C and C++.
// The calls may come from any thread; those on one handle run one at a time.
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
 * FT_LIST_NUMBER_ONLY: pArg1 points to a uint32_t that receives the number of devices;
 * pArg2 is unused. The count query also takes the snapshot that later index calls use.
 * FT_LIST_BY_INDEX | FT_OPEN_BY_SERIAL_NUMBER (or _DESCRIPTION): pArg1 is the device
 * index itself (cast to a pointer), pArg2 a buffer of FT_SERIAL_NUMBER_SIZE
 * (FT_DESCRIPTION_SIZE) bytes that receives the NUL-terminated text. A device that this
 * process holds open is not listed: the call fails with FT_DEVICE_NOT_OPENED.
 */
LUMBUS_D2XX_API FT_STATUS FT_ListDevices(void* pArg1, void* pArg2, uint32_t flags);

/* Type, vendor/product word, serial and description of the device open under ftHandle.
 * Any pointer may be null; the text buffers take FT_SERIAL_NUMBER_SIZE and
 * FT_DESCRIPTION_SIZE bytes. pDummy is reserved and ignored. */
LUMBUS_D2XX_API FT_STATUS FT_GetDeviceInfo(FT_HANDLE ftHandle, uint32_t* lpftDevice,
                                           uint32_t* lpdwID, char* serialNumber, char* description,
                                           void* pDummy);

/* pArg1 is a NUL-terminated serial number (FT_OPEN_BY_SERIAL_NUMBER) or description
 * (FT_OPEN_BY_DESCRIPTION). FT_DEVICE_NOT_FOUND when no device has it; FT_DEVICE_NOT_OPENED
 * when the devices that have it are open already (here or in another program) or may not be
 * opened (no permission on a chip's device node). */
LUMBUS_D2XX_API FT_STATUS FT_OpenEx(const void* pArg1, uint32_t flags, FT_HANDLE* pHandle);
/* deviceNumber is an index of the list that the last FT_LIST_NUMBER_ONLY query took (one is
 * taken now when there was none); the failures as for FT_OpenEx. */
LUMBUS_D2XX_API FT_STATUS FT_Open(int deviceNumber, FT_HANDLE* pHandle);
LUMBUS_D2XX_API FT_STATUS FT_ResetDevice(FT_HANDLE ftHandle);
LUMBUS_D2XX_API FT_STATUS FT_Purge(FT_HANDLE ftHandle, uint32_t mask);
/* A device that takes nothing in for a while (a stuck virtual module) gives FT_OK with a
 * short *lpdwBytesWritten; one that has gone (unplugged, its lumbus-module ended) gives
 * FT_IO_ERROR. */
LUMBUS_D2XX_API FT_STATUS FT_Write(FT_HANDLE ftHandle, const void* lpBuffer,
                                   uint32_t dwBytesToWrite, uint32_t* lpdwBytesWritten);
/* Waits until dwBytesToRead bytes have come or the read time-out has passed, then returns
 * FT_OK with the count it got in *lpdwBytesReturned: a time-out is no failure, so check the
 * count (0 when nothing came). A device that has gone gives FT_IO_ERROR. */
LUMBUS_D2XX_API FT_STATUS FT_Read(FT_HANDLE ftHandle, void* lpBuffer, uint32_t dwBytesToRead,
                                  uint32_t* lpdwBytesReturned);
/* The read time-out in milliseconds, 0 for the default (FT_DEFAULT_READ_TIMEOUT_MS). The write
 * time-out is accepted and not used. */
LUMBUS_D2XX_API FT_STATUS FT_SetTimeouts(FT_HANDLE ftHandle, uint32_t readTimeout,
                                         uint32_t writeTimeout);
/* Waits for a call in flight on the handle (at most its read time-out). The handle is
 * released even when the device's own close fails; that status is returned. */
LUMBUS_D2XX_API FT_STATUS FT_Close(FT_HANDLE ftHandle);

/* The calls below came with version 1.1 of the library (version node LUMBUS_D2XX_1.1). */

/* The number of received bytes waiting to be read: what FT_Read would return at once. It
 * does not wait. FT_INVALID_PARAMETER when lpdwAmountInRxQueue is null; FT_IO_ERROR when
 * the device has gone. */
LUMBUS_D2XX_API FT_STATUS FT_GetQueueStatus(FT_HANDLE ftHandle, uint32_t* lpdwAmountInRxQueue);

/* The text of a status: "OK", "Invalid Handle", ... "Other Error" for FT_OK to
 * FT_OTHER_ERROR, "" for every other value. Never null; the text is static and may be used
 * from any thread. */
LUMBUS_D2XX_API const char* FT_StatusText(FT_STATUS status);

/* The library's version as 0x00MMmmpp: major, minor and patch number, one byte each
 * (1.1.0 gives 0x00010100). FT_INVALID_PARAMETER when lpdwVersion is null. */
LUMBUS_D2XX_API FT_STATUS FT_GetLibraryVersion(uint32_t* lpdwVersion);

#ifdef __cplusplus
}
#endif
