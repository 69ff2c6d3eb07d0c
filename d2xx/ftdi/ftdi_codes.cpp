#include "ftdi_codes.h"

#include <ftdi.h>
#include <libusb.h>

#include <array>

namespace d2xx::ftdi {
namespace {

struct Mapping {
    Call call;
    int code;
    FT_STATUS status;
};

// libftdi's result for a context whose USB handle has gone (ftdi_read_data, ftdi_write_data).
constexpr int kFtdiNoUsbHandle = -666;

// Every error the calls can give that does not mean FT_IO_ERROR; any code not here does.
// A chip that has gone (LIBUSB_ERROR_NO_DEVICE) is an I/O error: the handle stays, the
// exchange fails. No permission and a chip claimed by another process both refuse the
// open (FT_DEVICE_NOT_OPENED).
constexpr std::array kMappings{
    Mapping{Call::Usb, LIBUSB_ERROR_IO, FT_IO_ERROR},
    Mapping{Call::Usb, LIBUSB_ERROR_INVALID_PARAM, FT_INVALID_PARAMETER},
    Mapping{Call::Usb, LIBUSB_ERROR_ACCESS, FT_DEVICE_NOT_OPENED},
    Mapping{Call::Usb, LIBUSB_ERROR_NO_DEVICE, FT_IO_ERROR},
    Mapping{Call::Usb, LIBUSB_ERROR_NOT_FOUND, FT_DEVICE_NOT_FOUND},
    Mapping{Call::Usb, LIBUSB_ERROR_BUSY, FT_DEVICE_NOT_OPENED},
    Mapping{Call::Usb, kFtdiNoUsbHandle, FT_IO_ERROR},

    // ftdi_usb_find_all: -3 out of memory, -5 and -6 libusb's device list or descriptor.
    Mapping{Call::FindAll, -3, FT_INSUFFICIENT_RESOURCES},

    // ftdi_usb_open_dev: -3 the configuration cannot be set (a driver holds the chip),
    // -4 libusb_open failed (no permission on the device node), -5 the interface cannot be
    // claimed (another process has it), -8 no permission to detach the kernel driver.
    // -6 reset, -7 baud rate and -9 to -12 (descriptors, configuration) are I/O errors.
    Mapping{Call::OpenDev, -3, FT_DEVICE_NOT_OPENED},
    Mapping{Call::OpenDev, -4, FT_DEVICE_NOT_OPENED},
    Mapping{Call::OpenDev, -5, FT_DEVICE_NOT_OPENED},
    Mapping{Call::OpenDev, -8, FT_DEVICE_NOT_OPENED},

    // ftdi_usb_reset: -1 the request failed, -2 no USB handle: both I/O errors.
    // ftdi_tci/tco/tcioflush: -1, -2 a purge request failed, -3 no USB handle: likewise.

    // ftdi_set_latency_timer: -1 the value is out of range.
    Mapping{Call::SetLatency, -1, FT_INVALID_PARAMETER},
};

}  // namespace

FT_STATUS MapError(Call call, int code) {
    for (const Mapping& m : kMappings) {
        if (m.call == call && m.code == code) {
            return m.status;
        }
    }
    return FT_IO_ERROR;
}

uint32_t DeviceTypeOf(int chipType) {
    switch (chipType) {
        case TYPE_AM:
            return kDeviceAm;
        case TYPE_BM:
            return kDeviceBm;
        case TYPE_2232C:
            return kDevice2232C;
        case TYPE_R:
            return kDevice232R;
        case TYPE_2232H:
            return kDevice2232H;
        case TYPE_4232H:
            return kDevice4232H;
        case TYPE_232H:
            return kDevice232H;
        case TYPE_230X:
            return kDeviceXSeries;
        default:
            return kDeviceUnknown;
    }
}

}  // namespace d2xx::ftdi
