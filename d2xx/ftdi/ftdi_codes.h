// How the results of libftdi1 and libusb translate into the driver layer's terms: their
// negative error codes into D2XX statuses, libftdi's chip types into D2XX device types.
#pragma once

#include <cstdint>

#include "lumbus/d2xx.h"

namespace d2xx::ftdi {

// The call whose negative result is translated. libftdi numbers its errors per function,
// so the same code means different things after different calls. ftdi_read_data and
// ftdi_write_data pass libusb's codes through (and -666 when the chip has no USB handle),
// so their results are translated as `Usb`.
enum class Call {
    Usb,         // a libusb call, ftdi_read_data or ftdi_write_data
    FindAll,     // ftdi_usb_find_all
    OpenDev,     // ftdi_usb_open_dev
    Reset,       // ftdi_usb_reset
    Flush,       // ftdi_tciflush, ftdi_tcoflush, ftdi_tcioflush
    SetLatency,  // ftdi_set_latency_timer
};

// The D2XX status for the negative result `code` of `call`; FT_IO_ERROR for a code the
// table does not know.
FT_STATUS MapError(Call call, int code);

// D2XX device types (FT_GetDeviceInfo's lpftDevice).
enum DeviceType : uint32_t {
    kDeviceBm = 0,
    kDeviceAm = 1,
    kDevice100Ax = 2,
    kDeviceUnknown = 3,
    kDevice2232C = 4,
    kDevice232R = 5,
    kDevice2232H = 6,
    kDevice4232H = 7,
    kDevice232H = 8,
    kDeviceXSeries = 9,
};

// The D2XX device type of a libftdi chip type (enum ftdi_chip_type as an int).
uint32_t DeviceTypeOf(int chipType);

}  // namespace d2xx::ftdi
