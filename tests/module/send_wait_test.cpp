// The virtual back end's waits beside a peer that never stops: each ends at its deadline
// all the same. The faults are scripted at the system calls: this program's own ppoll and
// recv, which the driver layer's calls reach before the C library's. While on, ppoll
// reports every descriptor ready at once (a socket that keeps reporting ready while
// nothing can be sent or received), and every recv gets one switch byte (a module that
// answers without end and never acknowledges). The module is a real lumbus-module.
#include <dlfcn.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <vector>

#include "deadline.h"
#include "module_test_support.h"
#include "stopped_module.h"
#include "wire.h"

namespace {

std::atomic<bool> alwaysReady{false};
std::atomic<bool> flooding{false};

}  // namespace

extern "C" int ppoll(pollfd* fds, nfds_t count, const timespec* timeout, const sigset_t* mask) {
    using Ppoll = int (*)(pollfd*, nfds_t, const timespec*, const sigset_t*);
    static const auto next = reinterpret_cast<Ppoll>(::dlsym(RTLD_NEXT, "ppoll"));
    if (!alwaysReady.load()) {
        return next(fds, count, timeout, mask);
    }
    for (nfds_t i = 0; i < count; ++i) {
        fds[i].revents = static_cast<short>(fds[i].events & (POLLIN | POLLOUT));
    }
    return static_cast<int>(count);
}

extern "C" ssize_t recv(int fd, void* buffer, size_t size, int flags) {
    using Recv = ssize_t (*)(int, void*, size_t, int);
    static const auto next = reinterpret_cast<Recv>(::dlsym(RTLD_NEXT, "recv"));
    if (!flooding.load() || size < 2) {
        return next(fd, buffer, size, flags);
    }
    auto* bytes = static_cast<uint8_t*>(buffer);
    bytes[0] = static_cast<uint8_t>(lumbus_wire::Frame::DataReply);
    bytes[1] = 0xFF;
    return 2;
}

namespace module_test {
namespace {

using namespace std::chrono_literals;

// A module that answers at once, open here.
class OpenModuleTest : public ModuleTest {
protected:
    void SetUp() override {
        ModuleTest::SetUp();
        ASSERT_TRUE(module_.StartAttached({"--latency-us", "0"}, folder_.Path()));
        handle_ = OpenBySerial("LUMBUS01");
        ASSERT_NE(handle_, nullptr);
    }

    TestModule module_;
    FT_HANDLE handle_ = nullptr;
};

struct Call {
    const char* name;
    // Makes the call that must wait for room; checks what it returned.
    void (*call)(FT_HANDLE handle);
};

class SendWaitTest : public OpenModuleTest, public ::testing::WithParamInterface<Call> {};

TEST_P(SendWaitTest, EndsByTheClock) {
    const FT_HANDLE handle = handle_;
    ASSERT_EQ(FT_SetTimeouts(handle, 100, 200), FT_OK);
    test_support::StoppedModule stopped(module_);
    ASSERT_TRUE(stopped.Stopped());
    // Far more than the sockets hold: the sends find no room.
    const std::vector<uint8_t> out(4u << 20, 0x5A);
    uint32_t written = 0;
    ASSERT_EQ(FT_Write(handle, out.data(), static_cast<uint32_t>(out.size()), &written), FT_OK);
    ASSERT_LT(written, out.size());

    alwaysReady = true;
    {
        test_support::Deadline deadline(
            std::string(GetParam().name) + " beside a socket that keeps reporting ready", 10s);
        GetParam().call(handle);
    }
    alwaysReady = false;
}

INSTANTIATE_TEST_SUITE_P(
    Calls, SendWaitTest,
    ::testing::Values(
        // A write that finds no room within its time-out ends with the short count.
        Call{"Write",
             [](FT_HANDLE handle) {
                 uint8_t led = 0x01;
                 uint32_t written = 1;
                 EXPECT_EQ(FT_Write(handle, &led, 1, &written), FT_OK);
                 EXPECT_EQ(written, 0u);
             }},
        // A reset whose request cannot go out takes the module for stuck.
        Call{"Reset", [](FT_HANDLE handle) { EXPECT_EQ(FT_ResetDevice(handle), FT_IO_ERROR); }}),
    [](const auto& row) { return std::string(row.param.name); });

// An open whose module was listed a moment ago and has stopped since: its wait for the
// module's answer ends at its deadline beside a socket that keeps reporting ready.
class OpenWaitTest : public ModuleTest {};

TEST_F(OpenWaitTest, EndsByTheClockBesideASocketThatKeepsReportingReady) {
    TestModule module;
    ASSERT_TRUE(module.StartAttached({}, folder_.Path()));
    ASSERT_EQ(CountUntil(1), 1);  // FT_Open takes the module from this listing
    test_support::StoppedModule stopped(module);
    ASSERT_TRUE(stopped.Stopped());

    alwaysReady = true;
    FT_HANDLE handle = nullptr;
    {
        test_support::Deadline deadline("an open beside a socket that keeps reporting ready", 10s);
        EXPECT_EQ(FT_Open(0, &handle), FT_DEVICE_NOT_OPENED);
    }
    alwaysReady = false;
    EXPECT_EQ(handle, nullptr);
}

// A reset or a purge whose module keeps sending answers and never acknowledges: the wait
// for the acknowledgement ends at its deadline, and takes the module for stuck. A purge of
// the transmit side alone keeps what comes before the acknowledgement; it too must stop
// taking it in.
struct Control {
    const char* name;
    FT_STATUS (*call)(FT_HANDLE handle);
};

class AckWaitTest : public OpenModuleTest, public ::testing::WithParamInterface<Control> {};

TEST_P(AckWaitTest, EndsByTheClockBesideAModuleThatNeverStopsSending) {
    flooding = true;
    FT_STATUS status = FT_OK;
    {
        test_support::Deadline deadline(
            std::string(GetParam().name) + " beside a module that never stops sending", 10s);
        status = GetParam().call(handle_);
    }
    flooding = false;
    EXPECT_EQ(status, FT_IO_ERROR);
    uint32_t waiting = 0;
    EXPECT_EQ(FT_GetQueueStatus(handle_, &waiting), FT_IO_ERROR);  // the handle has given up
    EXPECT_EQ(FT_Close(handle_), FT_OK);
}

INSTANTIATE_TEST_SUITE_P(
    Calls, AckWaitTest,
    ::testing::Values(
        Control{"Reset", [](FT_HANDLE handle) { return FT_ResetDevice(handle); }},
        Control{"PurgeRx", [](FT_HANDLE handle) { return FT_Purge(handle, FT_PURGE_RX); }},
        Control{"PurgeTx", [](FT_HANDLE handle) { return FT_Purge(handle, FT_PURGE_TX); }}),
    [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace module_test
