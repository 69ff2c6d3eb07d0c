// The translation of libftdi1's and libusb's errors into D2XX statuses, and of libftdi's
// chip types into D2XX device types.
#include <gtest/gtest.h>

#include <ftdi.h>
#include <libusb.h>

#include <ostream>
#include <string>

#include "ftdi_codes.h"

namespace {

using d2xx::ftdi::Call;

// Checks two pure lookups against tables of expected values: an error code, read together with the
// call that gave it, must map to one D2XX status, and a libftdi chip type to one device type
// number. Each table row is a struct that googletest hands to a parameterized test, so every row
// runs and fails as a test of its own. No chip, USB bus or shared state is involved, so the tests
// can run in any order.
struct ErrorCase {
    const char* name;
    Call call;
    int code;
    FT_STATUS status;
};

// Googletest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ErrorCase. Without it a failing row would be shown as raw bytes.
void PrintTo(const ErrorCase& c, std::ostream* os) {
    *os << c.name;
}

class MapErrorTest : public testing::TestWithParam<ErrorCase> {};

TEST_P(MapErrorTest, GivesTheStatus) {
    const ErrorCase& c = GetParam();
    EXPECT_EQ(d2xx::ftdi::MapError(c.call, c.code), c.status);
}

// The last argument turns a row's name into the end of the test's name, as in
// Errors/MapErrorTest.GivesTheStatus/UsbIo. Names must therefore be unique within the table and
// hold only letters, digits and underscores. The call matters as much as the code: -1 is
// FT_INVALID_PARAMETER after SetLatency but FT_IO_ERROR after Reset.
INSTANTIATE_TEST_SUITE_P(
    Errors, MapErrorTest,
    testing::Values(
        // The chip went away while open: the exchange fails as an I/O error.
        ErrorCase{"UsbNoDevice", Call::Usb, LIBUSB_ERROR_NO_DEVICE, FT_IO_ERROR},
        ErrorCase{"UsbIo", Call::Usb, LIBUSB_ERROR_IO, FT_IO_ERROR},
        ErrorCase{"UsbPipe", Call::Usb, LIBUSB_ERROR_PIPE, FT_IO_ERROR},
        ErrorCase{"UsbTimeout", Call::Usb, LIBUSB_ERROR_TIMEOUT, FT_IO_ERROR},
        ErrorCase{"UsbOverflow", Call::Usb, LIBUSB_ERROR_OVERFLOW, FT_IO_ERROR},
        ErrorCase{"UsbNoMemory", Call::Usb, LIBUSB_ERROR_NO_MEM, FT_IO_ERROR},
        ErrorCase{"UsbOther", Call::Usb, LIBUSB_ERROR_OTHER, FT_IO_ERROR},
        ErrorCase{"FtdiNoUsbHandle", Call::Usb, -666, FT_IO_ERROR},
        ErrorCase{"UsbNotFound", Call::Usb, LIBUSB_ERROR_NOT_FOUND, FT_DEVICE_NOT_FOUND},
        // No permission on the device node, or another process has the chip.
        ErrorCase{"UsbAccess", Call::Usb, LIBUSB_ERROR_ACCESS, FT_DEVICE_NOT_OPENED},
        ErrorCase{"UsbBusy", Call::Usb, LIBUSB_ERROR_BUSY, FT_DEVICE_NOT_OPENED},
        ErrorCase{"UsbInvalidParam", Call::Usb, LIBUSB_ERROR_INVALID_PARAM, FT_INVALID_PARAMETER},
        ErrorCase{"OpenConfigurationRefused", Call::OpenDev, -3, FT_DEVICE_NOT_OPENED},
        ErrorCase{"OpenNoPermission", Call::OpenDev, -4, FT_DEVICE_NOT_OPENED},
        ErrorCase{"OpenClaimedElsewhere", Call::OpenDev, -5, FT_DEVICE_NOT_OPENED},
        ErrorCase{"OpenResetFailed", Call::OpenDev, -6, FT_IO_ERROR},
        ErrorCase{"OpenBaudRateFailed", Call::OpenDev, -7, FT_IO_ERROR},
        ErrorCase{"OpenDetachRefused", Call::OpenDev, -8, FT_DEVICE_NOT_OPENED},
        ErrorCase{"OpenDescriptorFailed", Call::OpenDev, -9, FT_IO_ERROR},
        ErrorCase{"OpenConfigurationUnread", Call::OpenDev, -12, FT_IO_ERROR},
        ErrorCase{"FindAllNoMemory", Call::FindAll, -3, FT_INSUFFICIENT_RESOURCES},
        ErrorCase{"FindAllListFailed", Call::FindAll, -5, FT_IO_ERROR},
        ErrorCase{"ResetRefused", Call::Reset, -1, FT_IO_ERROR},
        ErrorCase{"ResetNoUsbHandle", Call::Reset, -2, FT_IO_ERROR},
        ErrorCase{"FlushRxRefused", Call::Flush, -1, FT_IO_ERROR},
        ErrorCase{"FlushNoUsbHandle", Call::Flush, -3, FT_IO_ERROR},
        ErrorCase{"LatencyOutOfRange", Call::SetLatency, -1, FT_INVALID_PARAMETER},
        ErrorCase{"LatencyRefused", Call::SetLatency, -2, FT_IO_ERROR},
        // Codes no call gives count as I/O errors too.
        ErrorCase{"UnknownUsbCode", Call::Usb, -1234, FT_IO_ERROR},
        ErrorCase{"UnknownOpenCode", Call::OpenDev, -77, FT_IO_ERROR}),
    [](const testing::TestParamInfo<ErrorCase>& row) { return std::string(row.param.name); });

// The same number means different things after different calls.
TEST(MapError, DependsOnTheCall) {
    // The three expected statuses differ, so a mapping that looked at the code alone could meet at
    // most one of these lines.
    EXPECT_EQ(d2xx::ftdi::MapError(Call::OpenDev, -3), FT_DEVICE_NOT_OPENED);
    EXPECT_EQ(d2xx::ftdi::MapError(Call::FindAll, -3), FT_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(d2xx::ftdi::MapError(Call::Flush, -3), FT_IO_ERROR);
}

struct TypeCase {
    const char* name;
    // A plain int, so that a row can also pass a number outside libftdi's enumeration, such as 42.
    int chip;
    // Rows give this as a literal number, which pins the value callers receive.
    uint32_t type;
};

void PrintTo(const TypeCase& c, std::ostream* os) {
    *os << c.name;
}

class DeviceTypeTest : public testing::TestWithParam<TypeCase> {};

TEST_P(DeviceTypeTest, GivesTheD2xxType) {
    EXPECT_EQ(d2xx::ftdi::DeviceTypeOf(GetParam().chip), GetParam().type);
}

// The two numberings differ, so a cast would not do: libftdi's TYPE_AM is 0 and must give 1, while
// TYPE_BM is 1 and must give 0. An unlisted chip, 42 here, gives 3.
INSTANTIATE_TEST_SUITE_P(
    Chips, DeviceTypeTest,
    testing::Values(TypeCase{"FT8U232AM", TYPE_AM, 1}, TypeCase{"FT232BM", TYPE_BM, 0},
                    TypeCase{"FT2232C", TYPE_2232C, 4}, TypeCase{"FT232R", TYPE_R, 5},
                    TypeCase{"FT2232H", TYPE_2232H, 6}, TypeCase{"FT4232H", TYPE_4232H, 7},
                    TypeCase{"FT232H", TYPE_232H, 8}, TypeCase{"FT230X", TYPE_230X, 9},
                    TypeCase{"NotAChip", 42, 3}),
    [](const testing::TestParamInfo<TypeCase>& row) { return std::string(row.param.name); });

}  // namespace
