// What the tests of the virtual module share: a private module folder per test, the
// driver layer pointed at it with only the virtual back end, and short D2XX helpers.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <optional>
#include <ostream>
#include <string>

#include "ModuleProcess.h"
#include "backend.h"
#include "deadline.h"
#include "lumbus/d2xx.h"
#include "temp_folder.h"

namespace module_test {

// The rows of GoogleTest's case tables print as their names. A test file whose rows lie in
// a namespace of its own brings this into it (using module_test::PrintTo;), where
// GoogleTest's printer finds it beside the rows.
template <typename Row>
requires requires(const Row& row) {
    row.name;
}
void PrintTo(const Row& row, std::ostream* os) {
    *os << row.name;
}

// Each test has its own module folder, which the driver of this process looks in.
class ModuleTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(folder_.Path().empty());
        UseFolder(folder_.Path());
    }
    void TearDown() override {
        d2xx::SetBackends({d2xx::MakeVirtualBackend()});  // closes what a test left open
    }

    static void UseFolder(const std::string& path) {
        ::setenv("LUMBUS_MODULE_DIR", path.c_str(), 1);
        d2xx::SetBackends({d2xx::MakeVirtualBackend()});
    }

    TempFolder folder_;
};

// A lumbus-module for a test. One still running at the end of the test must end cleanly
// when asked to, its sanitizers having found nothing.
class TestModule : public lumbus_module::ModuleProcess {
public:
    ~TestModule() {
        if (Running()) {
            EXPECT_EQ(Stop(), 0) << ErrorOutput();
        }
    }
};

// The number of devices the driver lists now; -1 when the count query fails.
inline int Count() {
    uint32_t count = 0;
    return FT_ListDevices(&count, nullptr, FT_LIST_NUMBER_ONLY) == FT_OK ? static_cast<int>(count)
                                                                         : -1;
}

// This process's command name, as the kernel has it (/proc/self/comm): how a module names
// the program that holds it.
inline std::string ThisCommandName() {
    std::ifstream comm("/proc/self/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

// Why the thread's last driver call failed or came back short (FT_GetLastFailure).
inline std::string LastFailure() {
    char text[FT_LAST_FAILURE_SIZE] = {};
    return FT_GetLastFailure(text, sizeof text) == FT_OK ? std::string(text) : "<refused>";
}

// For modules that are sure to answer: scans until the driver lists `want` devices, for at
// most the usual limit; the last count. One scan can leave out a module that answers when
// the machine is too busy to let it answer within the scan's wait.
inline int CountUntil(int want) {
    return test_support::RepeatUntil(Count, [want](int count) { return count == want; });
}

// Listing by index: the serial (FT_OPEN_BY_SERIAL_NUMBER) or description.
inline FT_STATUS ListByIndex(uint32_t index, uint32_t what, std::string* text) {
    char buffer[FT_DESCRIPTION_SIZE] = {};
    const FT_STATUS status = FT_ListDevices(reinterpret_cast<void*>(static_cast<uintptr_t>(index)),
                                            buffer, FT_LIST_BY_INDEX | what);
    *text = buffer;
    return status;
}

// A read waits this long for bytes that are sure to come, however busy the machine is;
// tests of the time-out itself set their own.
constexpr auto kPatientReadMs = static_cast<uint32_t>(test_support::kLimitMs);

// Opens the module with that serial, which is there and free, with the patient read
// time-out; null when that fails. A busy machine can keep the module from answering the
// open's scan or its open in time, which then find it missing or stuck: it tries again
// while the open fails so, for at most the usual limit.
inline FT_HANDLE OpenBySerial(const std::string& serial) {
    FT_HANDLE handle = nullptr;
    std::string text = serial;
    const FT_STATUS status = test_support::RepeatUntil(
        [&] { return FT_OpenEx(text.data(), FT_OPEN_BY_SERIAL_NUMBER, &handle); },
        [](FT_STATUS s) { return s != FT_DEVICE_NOT_FOUND && s != FT_DEVICE_NOT_OPENED; });
    if (status != FT_OK) {
        return nullptr;
    }
    FT_SetTimeouts(handle, kPatientReadMs, 0);
    return handle;
}

// One exchange as the program makes it: one LED byte out, one switch byte in. Nothing
// when a call fails or the read comes back short.
inline std::optional<uint8_t> Exchange(FT_HANDLE handle, uint8_t led) {
    uint32_t written = 0;
    uint32_t got = 0;
    uint8_t in = 0;
    if (FT_Write(handle, &led, 1, &written) != FT_OK || FT_Read(handle, &in, 1, &got) != FT_OK ||
        got != 1) {
        return std::nullopt;
    }
    return in;
}

// A command on the module's input takes effect when its input thread gets to it: exchanges
// until the answer is `want`, for at most the usual limit. The last answer, or nothing.
inline std::optional<uint8_t> ExchangeUntil(FT_HANDLE handle, uint8_t want) {
    return test_support::RepeatUntil(
        [handle] { return Exchange(handle, 0x00); },
        [want](std::optional<uint8_t> answer) { return answer == want; });
}

// A command that holds answers back (hang, late) likewise: with the driver's own read
// time-out from here, exchanges `led` until a read gets no answer, for at most the usual
// limit. Whether one got none.
inline bool ExchangeUntilUnanswered(FT_HANDLE handle, uint8_t led) {
    if (FT_SetTimeouts(handle, FT_DEFAULT_READ_TIMEOUT_MS, 0) != FT_OK) {
        return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + test_support::kLimit;
    uint32_t got = 1;
    while (got != 0 && std::chrono::steady_clock::now() < deadline) {
        uint32_t written = 0;
        uint8_t in = 0;
        if (FT_Write(handle, &led, 1, &written) != FT_OK ||
            FT_Read(handle, &in, 1, &got) != FT_OK) {
            return false;  // a time-out is no failure
        }
    }
    return got == 0;
}

// Sends a command and waits until the module has taken it: `sync N` after it is answered
// by `synced N` once it has been.
inline bool Command(lumbus_module::ModuleProcess& module, const std::string& command) {
    static std::atomic<uint32_t> syncs{0};
    const std::string number = std::to_string(++syncs);
    return module.Send(command) && module.Send("sync " + number) &&
           module.Next("synced " + number).has_value();
}

}  // namespace module_test
