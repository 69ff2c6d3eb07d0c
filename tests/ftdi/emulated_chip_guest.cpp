// Runs inside the QEMU guest that emulated_chip_test boots: the driver layer's public calls
// against QEMU's emulated FT232BM, through the back end of real chips. The host side answers
// each LED byte with SwitchByteFor(byte), and goes away when asked (the last test).
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "d2xx/backend.h"
#include "d2xx/d2xx.h"
#include "tests/ftdi/emulated_chip.h"

namespace {

using namespace lumbus::emulated_chip;
using namespace std::chrono_literals;

constexpr uint32_t kDeviceTypeBm = 0;  // FT232BM, as QEMU's usb-serial presents itself
constexpr uint32_t kIdFt232 = 0x04036001;
constexpr std::chrono::milliseconds kLongWait = 10s;

class EmulatedChip : public testing::Test {
protected:
    static void SetUpTestSuite() { d2xx::SetBackends({d2xx::MakeFtdiBackend()}); }

    static FT_HANDLE OpenBySerial() {
        FT_HANDLE handle = nullptr;
        std::string serial = kSerial;
        EXPECT_EQ(FT_OpenEx(serial.data(), FT_OPEN_BY_SERIAL_NUMBER, &handle), FT_OK);
        return handle;
    }

    // One LED byte out, one switch byte back, as the program's worker does it.
    static void ExpectExchange(FT_HANDLE handle, uint8_t led) {
        uint32_t written = 0;
        ASSERT_EQ(FT_Write(handle, &led, 1, &written), FT_OK);
        EXPECT_EQ(written, 1u);
        uint8_t in = 0;
        uint32_t got = 0;
        ASSERT_EQ(FT_Read(handle, &in, 1, &got), FT_OK);
        ASSERT_EQ(got, 1u) << "no answer to LED byte " << int{led};
        EXPECT_EQ(in, SwitchByteFor(led));
    }

    static uint32_t Count() {
        uint32_t count = 0;
        EXPECT_EQ(FT_ListDevices(&count, nullptr, FT_LIST_NUMBER_ONLY), FT_OK);
        return count;
    }

    static FT_STATUS ListSerial(uintptr_t index, std::string* serial) {
        std::array<char, FT_SERIAL_NUMBER_SIZE> text{};
        const FT_STATUS status = FT_ListDevices(reinterpret_cast<void*>(index), text.data(),
                                                FT_LIST_BY_INDEX | FT_OPEN_BY_SERIAL_NUMBER);
        *serial = text.data();
        return status;
    }
};

TEST_F(EmulatedChip, ListsTheChipWithItsStrings) {
    ASSERT_EQ(Count(), 1u);
    std::string serial;
    EXPECT_EQ(ListSerial(0, &serial), FT_OK);
    EXPECT_EQ(serial, kSerial);
    std::array<char, FT_DESCRIPTION_SIZE> description{};
    EXPECT_EQ(
        FT_ListDevices(nullptr, description.data(), FT_LIST_BY_INDEX | FT_OPEN_BY_DESCRIPTION),
        FT_OK);
    EXPECT_STREQ(description.data(), kDescription);

    const std::vector<d2xx::Listing> listed = d2xx::MakeFtdiBackend()->List();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_FALSE(listed[0].busy);
    EXPECT_FALSE(listed[0].key.empty());
}

TEST_F(EmulatedChip, OpensBySerialResetsPurgesAndExchangesEveryByte) {
    FT_HANDLE handle = OpenBySerial();
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(FT_ResetDevice(handle), FT_OK);
    EXPECT_EQ(FT_Purge(handle, FT_PURGE_RX | FT_PURGE_TX), FT_OK);

    uint32_t type = 99;
    uint32_t id = 0;
    std::array<char, FT_SERIAL_NUMBER_SIZE> serial{};
    std::array<char, FT_DESCRIPTION_SIZE> description{};
    ASSERT_EQ(FT_GetDeviceInfo(handle, &type, &id, serial.data(), description.data(), nullptr),
              FT_OK);
    EXPECT_EQ(type, kDeviceTypeBm);
    EXPECT_EQ(id, kIdFt232);
    EXPECT_STREQ(serial.data(), kSerial);
    EXPECT_STREQ(description.data(), kDescription);

    for (int led = 0; led < 256; ++led) {
        ExpectExchange(handle, static_cast<uint8_t>(led));
    }
    EXPECT_EQ(FT_Close(handle), FT_OK);
}

TEST_F(EmulatedChip, OpensByDescription) {
    FT_HANDLE handle = nullptr;
    std::string description = kDescription;
    ASSERT_EQ(FT_OpenEx(description.data(), FT_OPEN_BY_DESCRIPTION, &handle), FT_OK);
    ExpectExchange(handle, 0x81);
    EXPECT_EQ(FT_Close(handle), FT_OK);
}

TEST_F(EmulatedChip, OpensByIndex) {
    ASSERT_EQ(Count(), 1u);
    FT_HANDLE handle = nullptr;
    ASSERT_EQ(FT_Open(0, &handle), FT_OK);
    ExpectExchange(handle, 0x3C);
    EXPECT_EQ(FT_Close(handle), FT_OK);
}

TEST_F(EmulatedChip, ExchangesManyBytesAtOnce) {
    FT_HANDLE handle = OpenBySerial();
    ASSERT_NE(handle, nullptr);
    std::array<uint8_t, 1000> out{};
    for (size_t i = 0; i < out.size(); ++i) {
        out[i] = static_cast<uint8_t>(i * 7);
    }
    uint32_t written = 0;
    ASSERT_EQ(FT_Write(handle, out.data(), static_cast<uint32_t>(out.size()), &written), FT_OK);
    EXPECT_EQ(written, out.size());
    std::array<uint8_t, 1000> in{};
    uint32_t got = 0;
    ASSERT_EQ(FT_SetTimeouts(handle, 5000, 0), FT_OK);
    ASSERT_EQ(FT_Read(handle, in.data(), static_cast<uint32_t>(in.size()), &got), FT_OK);
    ASSERT_EQ(got, in.size());
    for (size_t i = 0; i < in.size(); ++i) {
        ASSERT_EQ(in[i], SwitchByteFor(out[i])) << "byte " << i;
    }
    EXPECT_EQ(FT_Close(handle), FT_OK);
}

TEST_F(EmulatedChip, ReadWithNothingSentEndsAtTheTimeOutAndTheChipStillAnswers) {
    FT_HANDLE handle = OpenBySerial();
    ASSERT_NE(handle, nullptr);
    ASSERT_EQ(FT_SetTimeouts(handle, 50, 0), FT_OK);
    uint8_t in = 0;
    uint32_t got = 7;
    EXPECT_EQ(FT_Read(handle, &in, 1, &got), FT_OK);
    EXPECT_EQ(got, 0u);
    ASSERT_EQ(FT_SetTimeouts(handle, 0, 0), FT_OK);
    ExpectExchange(handle, 0x42);
    EXPECT_EQ(FT_Close(handle), FT_OK);
}

TEST_F(EmulatedChip, AChipHeldOpenHereIsNotListedByIndexNorOpenedTwice) {
    FT_HANDLE handle = OpenBySerial();
    ASSERT_NE(handle, nullptr);
    ASSERT_EQ(Count(), 1u);
    std::string serial;
    EXPECT_EQ(ListSerial(0, &serial), FT_DEVICE_NOT_OPENED);
    FT_HANDLE second = nullptr;
    EXPECT_EQ(FT_Open(0, &second), FT_DEVICE_NOT_OPENED);
    EXPECT_EQ(second, nullptr);
    EXPECT_EQ(FT_Close(handle), FT_OK);
}

// Waits until `fd` can be read, at most kLongWait.
bool Readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, static_cast<int>(kLongWait.count())) == 1;
}

TEST_F(EmulatedChip, AChipClaimedByAnotherProcessIsListedButRefusesToOpen) {
    std::array<int, 2> opened{};   // child → parent: one byte once it holds the chip
    std::array<int, 2> release{};  // parent → child: closed when the child may let go
    ASSERT_EQ(pipe(opened.data()), 0);
    ASSERT_EQ(pipe(release.data()), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(opened[0]);
        close(release[1]);
        FT_HANDLE handle = nullptr;
        std::string serial = kSerial;
        const bool ok = FT_OpenEx(serial.data(), FT_OPEN_BY_SERIAL_NUMBER, &handle) == FT_OK;
        const char byte = ok ? 'o' : 'x';
        (void)!write(opened[1], &byte, 1);
        char none = 0;
        (void)!Readable(release[0]);
        (void)!read(release[0], &none, 1);
        _exit(ok && FT_Close(handle) == FT_OK ? 0 : 1);
    }
    close(opened[1]);
    close(release[0]);
    char byte = 0;
    ASSERT_TRUE(Readable(opened[0]));
    ASSERT_EQ(read(opened[0], &byte, 1), 1);
    EXPECT_EQ(byte, 'o');

    EXPECT_EQ(Count(), 1u);
    std::string serial;
    EXPECT_EQ(ListSerial(0, &serial), FT_OK);
    EXPECT_EQ(serial, kSerial);
    FT_HANDLE handle = nullptr;
    std::string wanted = kSerial;
    EXPECT_EQ(FT_OpenEx(wanted.data(), FT_OPEN_BY_SERIAL_NUMBER, &handle), FT_DEVICE_NOT_OPENED);
    EXPECT_EQ(handle, nullptr);
    const std::vector<d2xx::Listing> listed = d2xx::MakeFtdiBackend()->List();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_TRUE(listed[0].busy);
    // The back end itself refuses it too, whatever the layer knows.
    std::unique_ptr<d2xx::Port> port;
    EXPECT_EQ(d2xx::MakeFtdiBackend()->Open(listed[0], &port), FT_DEVICE_NOT_OPENED);
    EXPECT_EQ(port, nullptr);

    close(release[1]);
    close(opened[0]);
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    // Once the other process has let go, the chip opens here.
    handle = OpenBySerial();
    ASSERT_NE(handle, nullptr);
    ExpectExchange(handle, 0x18);
    EXPECT_EQ(FT_Close(handle), FT_OK);
}

// Last: the host's peer goes away, QEMU detaches the chip, and the exchange fails.
TEST_F(EmulatedChip, AChipPulledOutFailsTheNextExchangeAndClosesCleanly) {
    FT_HANDLE handle = OpenBySerial();
    ASSERT_NE(handle, nullptr);
    ASSERT_EQ(FT_SetTimeouts(handle, 100, 0), FT_OK);
    ExpectExchange(handle, 0x01);
    std::printf("%s\n", kUnplugLine);
    std::fflush(stdout);

    // Until the chip is gone, the peer may still answer, or a read may come back short.
    FT_STATUS status = FT_OK;
    const auto deadline = std::chrono::steady_clock::now() + 3 * kLongWait;
    while (status == FT_OK && std::chrono::steady_clock::now() < deadline) {
        uint8_t led = 0x55;
        uint32_t written = 0;
        status = FT_Write(handle, &led, 1, &written);
        if (status == FT_OK) {
            uint8_t in = 0;
            uint32_t got = 0;
            status = FT_Read(handle, &in, 1, &got);
        }
    }
    EXPECT_EQ(status, FT_IO_ERROR);
    uint8_t led = 0;
    uint32_t written = 0;
    EXPECT_EQ(FT_Write(handle, &led, 1, &written), FT_IO_ERROR);
    EXPECT_EQ(FT_Close(handle), FT_OK);
}

}  // namespace
