// The back end of real chips on whatever machine runs the suite, with or without a USB
// subsystem, and with libusb failing beneath libftdi. The emulated-chip test covers
// listing and talking to a chip.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <libusb.h>

#include <atomic>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "backend.h"
#include "lumbus/d2xx.h"

namespace {

// What libusb does in this process: its own work, or a failure of the machine's.
enum class Usb {
    Works,
    NoSubsystem,    // libusb cannot start, as on a machine without USB
    BusUnreadable,  // libusb starts but cannot enumerate the bus
};
std::atomic<Usb> usb{Usb::Works};

// libusb's own definition of a call that this program defines too.
template <typename Function>
Function* Libusb(const char* name) {
    return reinterpret_cast<Function*>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

// This program's definitions of the two libusb calls that libftdi's enumeration makes come
// before libusb's own, so libftdi's calls reach them: each fails as libusb does on such a
// machine, or else passes the call on to libusb.
extern "C" int libusb_init(libusb_context** context) {
    if (usb == Usb::NoSubsystem) {
        return LIBUSB_ERROR_OTHER;
    }
    static auto* const init = Libusb<int(libusb_context**)>("libusb_init");
    return init(context);
}

extern "C" ssize_t libusb_get_device_list(libusb_context* context, libusb_device*** list) {
    if (usb == Usb::BusUnreadable) {
        return LIBUSB_ERROR_IO;
    }
    static auto* const get =
        Libusb<ssize_t(libusb_context*, libusb_device***)>("libusb_get_device_list");
    return get(context, list);
}

namespace {

TEST(FtdiBackend, OpeningAChipThatIsNotAttachedFindsNothing) {
    const std::shared_ptr<d2xx::Backend> backend = d2xx::MakeFtdiBackend();
    d2xx::Listing gone;
    gone.key = "99-9.9@127";  // no bus 99 on any machine
    gone.serial = "GONE0001";
    std::unique_ptr<d2xx::Port> port;
    EXPECT_EQ(backend->Open(gone, &port), FT_DEVICE_NOT_FOUND);
    EXPECT_EQ(port, nullptr);
}

struct UsbCase {
    const char* name;
    Usb usb;
    FT_STATUS list;         // the back end's listing, the driver's count query and FT_OpenEx
    FT_STATUS open;         // FT_OpenEx, the same or FT_DEVICE_NOT_FOUND when the listing works
    const char* listCause;  // FT_GetLastFailure after the count query
    const char* openCause;  // and after FT_OpenEx
};

std::string LastFailure() {
    char text[FT_LAST_FAILURE_SIZE] = {};
    EXPECT_EQ(FT_GetLastFailure(text, sizeof text), FT_OK);
    return text;
}

void PrintTo(const UsbCase& row, std::ostream* out) {
    *out << row.name;
}

class FtdiBackendOnUsb : public ::testing::TestWithParam<UsbCase> {
protected:
    void SetUp() override { usb = GetParam().usb; }
    void TearDown() override {
        usb = Usb::Works;
        d2xx::SetBackends({});
    }
};

TEST_P(FtdiBackendOnUsb, ListsNoChipsWithTheStatusOfTheFailure) {
    const std::shared_ptr<d2xx::Backend> backend = d2xx::MakeFtdiBackend();
    std::vector<d2xx::Listing> chips(1);  // what an earlier listing left
    EXPECT_EQ(backend->List(&chips), GetParam().list);
    EXPECT_TRUE(chips.empty());

    d2xx::SetBackends({backend});
    uint32_t count = 99;
    EXPECT_EQ(FT_ListDevices(&count, nullptr, FT_LIST_NUMBER_ONLY), GetParam().list);
    EXPECT_EQ(LastFailure(), GetParam().listCause);
    if (GetParam().list == FT_OK) {
        EXPECT_EQ(count, 0u);
    }
    std::string serial = "GONE0001";
    FT_HANDLE handle = nullptr;
    EXPECT_EQ(FT_OpenEx(serial.data(), FT_OPEN_BY_SERIAL_NUMBER, &handle), GetParam().open);
    EXPECT_EQ(LastFailure(), GetParam().openCause);
    EXPECT_EQ(handle, nullptr);
}

TEST_P(FtdiBackendOnUsb, OpensNothing) {
    d2xx::Listing chip;
    chip.key = "1-1@2";
    chip.serial = "LB000001";
    std::unique_ptr<d2xx::Port> port;
    EXPECT_EQ(d2xx::MakeFtdiBackend()->Open(chip, &port), FT_DEVICE_NOT_FOUND);
    EXPECT_EQ(port, nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Failures, FtdiBackendOnUsb,
    ::testing::Values(
        // No USB at all is no failure: there is simply no chip.
        UsbCase{"NoSubsystem", Usb::NoSubsystem, FT_OK, FT_DEVICE_NOT_FOUND, "",
                "no module with the serial number \"GONE0001\""},
        // libftdi's ftdi_usb_find_all gives -5, an I/O error, in its own words.
        UsbCase{"BusUnreadable", Usb::BusUnreadable, FT_IO_ERROR, FT_IO_ERROR,
                "libusb cannot list the USB devices: ftdi_usb_find_all: "
                "libusb_get_device_list() failed",
                "libusb cannot list the USB devices: ftdi_usb_find_all: "
                "libusb_get_device_list() failed"}),
    [](const ::testing::TestParamInfo<UsbCase>& row) { return std::string(row.param.name); });

}  // namespace
