// The virtual back end's wait for room to send, beside a socket that keeps reporting ready
// while nothing can be sent: the wait ends at its deadline all the same. The fault is
// scripted at the system call: this program's own ppoll, which the driver layer's calls
// reach before the C library's, reports every descriptor ready at once while it is on.
// The module is a real lumbus-module, stopped once it is open, so that it takes nothing.
#include <dlfcn.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <vector>

#include "deadline.h"
#include "module_test_support.h"
#include "stopped_module.h"

namespace {

std::atomic<bool> alwaysReady{false};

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

namespace module_test {
namespace {

using namespace std::chrono_literals;

struct Call {
    const char* name;
    // Makes the call that must wait for room; checks what it returned.
    void (*call)(FT_HANDLE handle);
};

class SendWaitTest : public ModuleTest, public ::testing::WithParamInterface<Call> {};

TEST_P(SendWaitTest, EndsByTheClock) {
    TestModule module;
    ASSERT_TRUE(module.StartAttached({"--latency-us", "0"}, folder_.Path()));
    const FT_HANDLE handle = OpenBySerial("LUMBUS01");
    ASSERT_NE(handle, nullptr);
    ASSERT_EQ(FT_SetTimeouts(handle, 100, 200), FT_OK);
    test_support::StoppedModule stopped(module);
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

}  // namespace
}  // namespace module_test
