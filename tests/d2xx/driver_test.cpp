// The driver layer's own rules, over scripted devices: the merged list and its snapshot,
// text sizes, devices held open here or by another process, handle checks, time-outs, and
// a close while a call is in flight.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "deadline.h"
#include "lumbus/d2xx.h"
#include "scripted.h"
#include "temp_folder.h"
#include "vcd_reader.h"

namespace {

using d2xx::scripted::Call;
using d2xx::scripted::Device;
using d2xx::scripted::DeviceSpec;
using d2xx::scripted::ScriptedBackend;
using namespace std::chrono_literals;

using test_support::kLimit;

// A table row's own name as the test's name.
template <typename Case>
std::string CaseName(const ::testing::TestParamInfo<Case>& info) {
    // GoogleTest accepts only letters, digits and underscores in such a name and wants it unique
    // within the suite, so the tables name their rows as plain words without spaces.
    return info.param.name;
}

void* Index(uintptr_t i) {
    // With FT_LIST_BY_INDEX the first argument of FT_ListDevices is the index itself, carried in a
    // pointer. It is a number and not an address, and nothing may read through it.
    return reinterpret_cast<void*>(i);
}

FT_STATUS ListSerial(uintptr_t i, char* buffer) {
    // No count is taken first, so after a Count() the index means a place in the listing that this
    // count left. The buffer must hold FT_SERIAL_NUMBER_SIZE bytes, since no size is passed.
    return FT_ListDevices(Index(i), buffer, FT_LIST_BY_INDEX | FT_OPEN_BY_SERIAL_NUMBER);
}

FT_STATUS ListDescription(uintptr_t i, char* buffer) {
    return FT_ListDevices(Index(i), buffer, FT_LIST_BY_INDEX | FT_OPEN_BY_DESCRIPTION);
}

std::string SerialAt(uintptr_t i) {
    char buffer[FT_SERIAL_NUMBER_SIZE] = {};
    // Every status but FT_OK becomes the same "<refused>", which lets a test compare one string. A
    // test that cares which status came back calls ListSerial itself.
    return ListSerial(i, buffer) == FT_OK ? buffer : "<refused>";
}

// More than a check: the count query also renews the snapshot that the index calls use, so adding
// or removing a Count() in a test changes what its later indexes mean. EXPECT is used because
// ASSERT needs a function that returns void.
uint32_t Count() {
    uint32_t n = 0;
    EXPECT_EQ(FT_ListDevices(&n, nullptr, FT_LIST_NUMBER_ONLY), FT_OK);
    return n;
}

FT_HANDLE OpenSerial(std::string serial, FT_STATUS expected = FT_OK) {
    // Starts as null and is returned whatever the status, so a caller that expects a refusal can
    // also check that no handle came back.
    FT_HANDLE handle = nullptr;
    EXPECT_EQ(FT_OpenEx(serial.data(), FT_OPEN_BY_SERIAL_NUMBER, &handle), expected) << serial;
    return handle;
}

class Driver : public ::testing::Test {
protected:
    // The back ends belong to the whole process. Replacing them closes whatever handles a test has
    // left open, which is why many tests here end without FT_Close, and keeps the devices from
    // showing up in the next test.
    void TearDown() override { d2xx::SetBackends({}); }

    // The device is shared with the back end, so a test can unplug it, feed it or make it fail
    // after the driver has opened it. `busy` stands for a device held by another process.
    std::shared_ptr<Device> Add(const std::string& serial,
                                const std::string& description = "Lumbus", bool busy = false) {
        return backend_->Add({serial, description, 0, 0, busy});
    }

    // Installed while the fixture is constructed, before SetUp and the test body, so each test
    // begins with a back end of its own that has no devices.
    std::shared_ptr<ScriptedBackend> backend_ = d2xx::scripted::Install();
};

// Places run through the back ends in the order given to SetBackends, and within one in the order
// its devices were added: A0 and A1 take 0 and 1, B0 takes 2, and 3 is the first place past the
// end.
TEST_F(Driver, MergesTheBackEndsInOrder) {
    EXPECT_EQ(Count(), 0u);
    auto second = std::make_shared<ScriptedBackend>();
    Add("A0");
    Add("A1");
    second->Add({"B0", "Other", 0, 0, false});
    // This call replaces the whole set, so the fixture's own back end has to be named again to
    // stay in the list.
    d2xx::SetBackends({backend_, second});
    ASSERT_EQ(Count(), 3u);
    EXPECT_EQ(SerialAt(0), "A0");
    EXPECT_EQ(SerialAt(1), "A1");
    EXPECT_EQ(SerialAt(2), "B0");
    char buffer[FT_SERIAL_NUMBER_SIZE] = {};
    EXPECT_EQ(ListSerial(3, buffer), FT_DEVICE_NOT_FOUND);
}

TEST_F(Driver, IndexCallsUseTheSnapshotOfTheCountQuery) {
    auto gone = Add("S0");
    Add("S1");
    ASSERT_EQ(Count(), 2u);
    // From here the devices present are S1 and S2, while the snapshot still says S0 and S1. The
    // index calls below must follow the snapshot until the next count.
    gone->Unplug();
    Add("S2");
    EXPECT_EQ(SerialAt(0), "S0");  // as counted
    // Three devices were added in all, but the snapshot has two places, so index 2 is past its
    // end.
    EXPECT_EQ(SerialAt(2), "<refused>");
    FT_HANDLE handle = nullptr;
    // Place 0 still means S0, which has gone. The call must fail rather than open S1, which would
    // be at place 0 in a fresh listing.
    EXPECT_EQ(FT_Open(0, &handle), FT_DEVICE_NOT_FOUND);
    EXPECT_EQ(handle, nullptr);
    // The second count takes a new snapshot, and S1 moves from place 1 to place 0.
    ASSERT_EQ(Count(), 2u);
    EXPECT_EQ(SerialAt(0), "S1");
    EXPECT_EQ(SerialAt(1), "S2");
}

TEST_F(Driver, CountQueryFailureIsPassedOn) {
    Add("S0");
    backend_->FailList(FT_IO_ERROR);
    uint32_t n = 99;
    EXPECT_EQ(FT_ListDevices(&n, nullptr, FT_LIST_NUMBER_ONLY), FT_IO_ERROR);
    // An open by serial number needs a listing too, and a failed listing must not be reported as a
    // missing device: the status is the listing's own, not FT_DEVICE_NOT_FOUND.
    EXPECT_EQ(OpenSerial("S0", FT_IO_ERROR), nullptr);
}

// A device text against the buffer it lands in: cut, terminated, nothing past the size.
struct TextCase {
    const char* name;
    // A std::string and not a char pointer, so that a row can hold a NUL in the middle of its
    // text.
    std::string text;
    // Chooses the field under test: true puts the text into the serial number, false into the
    // description, and the other field gets a plain value.
    bool serial;
    std::string expected;
};

// Driver is already a GoogleTest fixture, so only the parameter interface is added; TestWithParam
// would bring in a second Test base.
class DriverText : public Driver, public ::testing::WithParamInterface<TextCase> {};

TEST_P(DriverText, IsCutAndTerminated) {
    const TextCase& c = GetParam();
    const size_t size = c.serial ? FT_SERIAL_NUMBER_SIZE : FT_DESCRIPTION_SIZE;
    if (c.serial) {
        backend_->Add({c.text, "Lumbus", 0, 0, false});
    } else {
        backend_->Add({"S0", c.text, 0, 0, false});
    }
    ASSERT_EQ(Count(), 1u);

    // Twice the larger of the two sizes, so there is room behind either field to see bytes written
    // too far. The filler is not zero, so a stray terminator or zero padding past the size shows
    // as well.
    char listed[2 * FT_DESCRIPTION_SIZE];
    std::memset(listed, 0x7F, sizeof listed);
    ASSERT_EQ(c.serial ? ListSerial(0, listed) : ListDescription(0, listed), FT_OK);

    FT_HANDLE handle = nullptr;
    ASSERT_EQ(FT_Open(0, &handle), FT_OK);
    char serial[2 * FT_DESCRIPTION_SIZE];
    char description[2 * FT_DESCRIPTION_SIZE];
    std::memset(serial, 0x7F, sizeof serial);
    std::memset(description, 0x7F, sizeof description);
    // The same text is fetched a second way, from the open handle, because the listing and the
    // device info must cut it alike.
    ASSERT_EQ(FT_GetDeviceInfo(handle, nullptr, nullptr, serial, description, nullptr), FT_OK);
    const char* info = c.serial ? serial : description;

    // The cast gives both elements one type, which the braced list needs. The loop below takes its
    // bound from `listed`, so the other two buffers must keep the same size.
    for (const char* got : {static_cast<const char*>(listed), info}) {
        // The string is built up to the first NUL, so a missing terminator would run on into the
        // filler and fail here.
        EXPECT_EQ(std::string(got), c.expected);
        for (size_t i = size; i < sizeof listed; ++i) {
            ASSERT_EQ(got[i], 0x7F) << "written past the buffer at " << i;
        }
    }
}

// The rows sit on both sides of the limits: 15 characters of a serial number fit beside the NUL
// and 16 are cut to 15, as 63 and 64 are for a description. The row with the inner NUL gives its
// length, 5, because the constructor would otherwise stop after "AB" by itself; the driver is to
// end the text there.
INSTANTIATE_TEST_SUITE_P(
    Texts, DriverText,
    ::testing::Values(
        TextCase{"SerialEmpty", "", true, ""},
        TextCase{"SerialFits", std::string(15, 's'), true, std::string(15, 's')},
        TextCase{"SerialOneOver", std::string(16, 's'), true, std::string(15, 's')},
        TextCase{"SerialLong", std::string(40, 's'), true, std::string(15, 's')},
        TextCase{"SerialInnerNul", std::string("AB\0CD", 5), true, "AB"},
        TextCase{"DescriptionFits", std::string(63, 'd'), false, std::string(63, 'd')},
        TextCase{"DescriptionOneOver", std::string(64, 'd'), false, std::string(63, 'd')},
        TextCase{"DescriptionLong", std::string(200, 'd'), false, std::string(63, 'd')}),
    CaseName<TextCase>);

// A text of `size` bytes without a NUL that ends where the address space stops being
// readable: a read past it crashes.
class BeforeGuardPage {
public:
    // Maps two pages, bars the second and copies the text so that its last byte is the last of the
    // first. With pages of 4096 bytes, 15 bytes start at offset 4081 and a read of offset 4096
    // faults. The text must not be longer than a page, or its start would lie before the mapping.
    explicit BeforeGuardPage(std::string_view text) {
        page_ = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
        void* pages =
            ::mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        // A constructor has no status to return, so a failure shows as a null Text(), which the
        // test checks before it uses the pointer.
        if (pages == MAP_FAILED) {
            return;
        }
        pages_ = static_cast<char*>(pages);
        // pages_ is already set here, so the destructor still unmaps both pages, while text_ stays
        // null to tell of the failure.
        if (::mprotect(pages_ + page_, page_, PROT_NONE) != 0) {
            return;
        }
        text_ = pages_ + page_ - text.size();
        std::memcpy(text_, text.data(), text.size());
    }
    ~BeforeGuardPage() {
        // Null only if the mapping failed, when there is nothing to give back.
        if (pages_ != nullptr) {
            ::munmap(pages_, 2 * page_);
        }
    }
    // A copy would hold the same pages_ and unmap the pages a second time.
    BeforeGuardPage(const BeforeGuardPage&) = delete;
    BeforeGuardPage& operator=(const BeforeGuardPage&) = delete;

    // Null if the pages could not be set up. The bytes are not terminated, so the result must not
    // be used as a C string, and it is good only as long as this object lives.
    const char* Text() const { return text_; }

private:
    size_t page_ = 0;
    char* pages_ = nullptr;
    char* text_ = nullptr;
};

// FT_OpenEx reads at most the bytes a listing shows, 15 of a serial and 63 of a description,
// and a longer text matches the field that it begins with.
struct OpenTextCase {
    const char* name;
    std::string text;
    // Picks the flag for FT_OpenEx: by serial number if true, by description if false.
    bool serial;
    bool guarded;  // placed without a NUL just before a page that may not be read
    // For FT_OK the test also checks that the device opened is the one with the longest serial
    // number, not just that some device was.
    FT_STATUS expected;
};

class OpenExText : public Driver, public ::testing::WithParamInterface<OpenTextCase> {};

// Exactly 15 characters, as many as a listing shows, so one more character is already past what
// may be read.
const std::string kLongestSerial = "ABCDEFGHIJKLMNO";
// 63 bytes, the last unlike the rest. A comparison that stopped after 62 would also take the row
// that ends in "x", which must not be found.
const std::string kLongestDescription = std::string(62, 'd') + "D";

TEST_P(OpenExText, ReadsAtMostTheListedLength) {
    const OpenTextCase& c = GetParam();
    Add(kLongestSerial, kLongestDescription);
    Add("S1", "Other");
    // Built for every row but checked only for those that use it, so a failure to set up the pages
    // does not fail the other rows.
    const BeforeGuardPage guarded(c.text);
    // The other rows use this copy, which has its NUL; it must outlive `text`, which points into
    // it.
    const std::string terminated = c.text;
    const char* text = terminated.c_str();
    if (c.guarded) {
        ASSERT_NE(guarded.Text(), nullptr);
        text = guarded.Text();
    }
    FT_HANDLE handle = nullptr;
    ASSERT_EQ(
        FT_OpenEx(text, c.serial ? FT_OPEN_BY_SERIAL_NUMBER : FT_OPEN_BY_DESCRIPTION, &handle),
        c.expected);
    if (c.expected == FT_OK) {
        char serial[FT_SERIAL_NUMBER_SIZE] = {};
        ASSERT_EQ(FT_GetDeviceInfo(handle, nullptr, nullptr, serial, nullptr, nullptr), FT_OK);
        EXPECT_EQ(serial, kLongestSerial);
        EXPECT_EQ(FT_Close(handle), FT_OK);
    }
}

// A longer text matches by its first 15 or 63 bytes, but a shorter one does not match a field that
// merely begins with it: 14 of the 15 letters find nothing. Guarded, the 15-letter row faults if a
// 16th byte is read; with "P" added, that 16th byte can be read but must not count.
INSTANTIATE_TEST_SUITE_P(
    Texts, OpenExText,
    ::testing::Values(
        OpenTextCase{"SerialWhole", kLongestSerial, true, false, FT_OK},
        OpenTextCase{"SerialOneLonger", kLongestSerial + "P", true, false, FT_OK},
        OpenTextCase{"SerialFarLonger", kLongestSerial + std::string(100, 'x'), true, false, FT_OK},
        OpenTextCase{"SerialBeforeAGuardPage", kLongestSerial, true, true, FT_OK},
        OpenTextCase{"SerialLongerBeforeAGuardPage", kLongestSerial + "P", true, true, FT_OK},
        OpenTextCase{"SerialShorter", kLongestSerial.substr(0, 14), true, false,
                     FT_DEVICE_NOT_FOUND},
        OpenTextCase{"SerialOtherAtTheEnd", kLongestSerial.substr(0, 14) + "X", true, true,
                     FT_DEVICE_NOT_FOUND},
        OpenTextCase{"DescriptionWhole", kLongestDescription, false, false, FT_OK},
        OpenTextCase{"DescriptionOneLonger", kLongestDescription + "!", false, false, FT_OK},
        OpenTextCase{"DescriptionBeforeAGuardPage", kLongestDescription, false, true, FT_OK},
        OpenTextCase{"DescriptionShorter", kLongestDescription.substr(0, 62), false, false,
                     FT_DEVICE_NOT_FOUND},
        OpenTextCase{"DescriptionOtherAtTheEnd", kLongestDescription.substr(0, 62) + "x", false,
                     true, FT_DEVICE_NOT_FOUND}),
    CaseName<OpenTextCase>);

TEST_F(Driver, DeviceHeldOpenHereIsNeitherListedNorOpenedAgain) {
    Add("S0", "Lumbus A");
    Add("S1", "Lumbus B");
    ASSERT_EQ(Count(), 2u);
    FT_HANDLE handle = nullptr;
    ASSERT_EQ(FT_Open(1, &handle), FT_OK);
    ASSERT_NE(handle, nullptr);

    // The description's size serves both calls below, as it is the larger of the two.
    char buffer[FT_DESCRIPTION_SIZE] = {};
    EXPECT_EQ(ListSerial(1, buffer), FT_DEVICE_NOT_OPENED);
    EXPECT_EQ(ListDescription(1, buffer), FT_DEVICE_NOT_OPENED);
    // Only the held device is refused; its neighbour is listed as before.
    EXPECT_EQ(SerialAt(0), "S0");
    FT_HANDLE again = nullptr;
    // The held device keeps its place in the snapshot, so index 1 answers that it is open already,
    // not that there is no such device.
    EXPECT_EQ(FT_Open(1, &again), FT_DEVICE_NOT_OPENED);
    EXPECT_EQ(OpenSerial("S1", FT_DEVICE_NOT_OPENED), nullptr);
    char description[] = "Lumbus B";
    EXPECT_EQ(FT_OpenEx(description, FT_OPEN_BY_DESCRIPTION, &again), FT_DEVICE_NOT_OPENED);
    EXPECT_EQ(again, nullptr);

    ASSERT_EQ(FT_Close(handle), FT_OK);
    // No new count is needed: closing the handle is enough for the same place in the same snapshot
    // to be listed again.
    EXPECT_EQ(SerialAt(1), "S1");
    FT_HANDLE reopened = OpenSerial("S1");
    EXPECT_NE(reopened, handle);  // handle values are not reused
    EXPECT_EQ(FT_Close(reopened), FT_OK);
}

// The first open takes S0. The second passes over it, because it is held, and takes S1. The third
// finds two matches but none free, which is FT_DEVICE_NOT_OPENED; a text that matches nothing
// gives FT_DEVICE_NOT_FOUND.
TEST_F(Driver, OpenByDescriptionTakesTheFirstFreeMatch) {
    auto first = Add("S0", "Twin");
    auto second = Add("S1", "Twin");
    char twin[] = "Twin";
    FT_HANDLE a = nullptr;
    FT_HANDLE b = nullptr;
    FT_HANDLE c = nullptr;
    ASSERT_EQ(FT_OpenEx(twin, FT_OPEN_BY_DESCRIPTION, &a), FT_OK);
    EXPECT_TRUE(first->IsOpen());
    ASSERT_EQ(FT_OpenEx(twin, FT_OPEN_BY_DESCRIPTION, &b), FT_OK);
    EXPECT_TRUE(second->IsOpen());
    EXPECT_EQ(FT_OpenEx(twin, FT_OPEN_BY_DESCRIPTION, &c), FT_DEVICE_NOT_OPENED);
    char none[] = "None";
    EXPECT_EQ(FT_OpenEx(none, FT_OPEN_BY_DESCRIPTION, &c), FT_DEVICE_NOT_FOUND);
}

// A serial number names one device: two free devices that have it are not told apart by
// their places in the list. One of them busy elsewhere or held open here leaves one free,
// which is opened.
TEST_F(Driver, OpenBySerialRefusesTwoFreeDevicesWithTheSerial) {
    auto first = Add("TWIN", "Lumbus A");
    auto second = Add("TWIN", "Lumbus B");
    // FT_INVALID_ARGS tells this case apart from a missing or a held device, and neither of the
    // twins may be opened on the way to the refusal.
    EXPECT_EQ(OpenSerial("TWIN", FT_INVALID_ARGS), nullptr);
    EXPECT_FALSE(first->IsOpen());
    EXPECT_FALSE(second->IsOpen());

    FT_HANDLE byIndex = nullptr;
    // An index still tells the twins apart, so this opens the first of them and leaves one free
    // device with the serial number.
    ASSERT_EQ(FT_Open(0, &byIndex), FT_OK);
    FT_HANDLE other = OpenSerial("TWIN");
    ASSERT_NE(other, nullptr);
    EXPECT_TRUE(second->IsOpen());
    // Now neither is free, so the answer is that the device is held and no longer that the serial
    // number is ambiguous.
    EXPECT_EQ(OpenSerial("TWIN", FT_DEVICE_NOT_OPENED), nullptr);
    EXPECT_EQ(FT_Close(other), FT_OK);
    EXPECT_EQ(FT_Close(byIndex), FT_OK);
}

TEST_F(Driver, OpenBySerialPassesOverAMatchBusyElsewhere) {
    // The busy device is added first, so a search that stopped at the first match would settle on
    // it and be refused.
    auto exported = Add("TWIN", "Lumbus", true);
    auto attached = Add("TWIN", "Lumbus");
    FT_HANDLE handle = OpenSerial("TWIN");
    ASSERT_NE(handle, nullptr);
    EXPECT_TRUE(attached->IsOpen());
    EXPECT_FALSE(exported->IsOpen());
    EXPECT_EQ(FT_Close(handle), FT_OK);
}

TEST_F(Driver, DeviceBusyElsewhereIsListedButRefusesToOpen) {
    Add("S0", "Lumbus", true);
    ASSERT_EQ(Count(), 1u);
    // Unlike a device held by this process, one that is busy elsewhere still shows its texts; the
    // refusal comes only when it is opened.
    EXPECT_EQ(SerialAt(0), "S0");
    FT_HANDLE handle = nullptr;
    EXPECT_EQ(FT_Open(0, &handle), FT_DEVICE_NOT_OPENED);
    EXPECT_EQ(OpenSerial("S0", FT_DEVICE_NOT_OPENED), nullptr);
}

// Every call on a handle, with the status it gives for a handle that is not open.
struct HandleCall {
    const char* name;
    std::function<FT_STATUS(FT_HANDLE)> call;
};

class DriverHandle : public Driver, public ::testing::WithParamInterface<HandleCall> {};

TEST_P(DriverHandle, UnknownOrClosedHandleIsInvalid) {
    Add("S0");
    // The device is opened, closed and opened again, so the closed handle is tried while its
    // device is open under another one. A handle value used twice would be accepted here and fail
    // the test.
    FT_HANDLE closed = OpenSerial("S0");
    ASSERT_EQ(FT_Close(closed), FT_OK);
    FT_HANDLE live = OpenSerial("S0");
    const auto& call = GetParam().call;
    EXPECT_EQ(call(nullptr), FT_INVALID_HANDLE);
    EXPECT_EQ(call(closed), FT_INVALID_HANDLE);
    EXPECT_EQ(call(reinterpret_cast<FT_HANDLE>(uintptr_t{0xDEADBEEF})), FT_INVALID_HANDLE);
    // Only FT_INVALID_HANDLE is ruled out, as the calls in the table may answer differently on a
    // live handle. This line has to stay last: the Close row really does close it.
    EXPECT_NE(call(live), FT_INVALID_HANDLE);
}

INSTANTIATE_TEST_SUITE_P(
    Calls, DriverHandle,
    ::testing::Values(
        HandleCall{"Reset", [](FT_HANDLE h) { return FT_ResetDevice(h); }},
        HandleCall{"Purge", [](FT_HANDLE h) { return FT_Purge(h, FT_PURGE_RX | FT_PURGE_TX); }},
        HandleCall{"Write",
                   [](FT_HANDLE h) {
                       uint8_t byte = 0;
                       uint32_t n = 0;
                       return FT_Write(h, &byte, 1, &n);
                   }},
        HandleCall{"Read",
                   [](FT_HANDLE h) {
                       uint8_t byte = 0;
                       uint32_t n = 0;
                       // Zero bytes are asked for, so on the live handle the read has no data to
                       // wait for.
                       return FT_Read(h, &byte, 0, &n);
                   }},
        HandleCall{"Info",
                   [](FT_HANDLE h) {
                       uint32_t type = 0;
                       return FT_GetDeviceInfo(h, &type, nullptr, nullptr, nullptr, nullptr);
                   }},
        HandleCall{"Timeouts", [](FT_HANDLE h) { return FT_SetTimeouts(h, 10, 10); }},
        HandleCall{"Trace", [](FT_HANDLE h) { return FT_SetTrace(h, nullptr); }},
        HandleCall{"QueueStatus",
                   [](FT_HANDLE h) {
                       uint32_t n = 0;
                       return FT_GetQueueStatus(h, &n);
                   }},
        HandleCall{"Close", [](FT_HANDLE h) { return FT_Close(h); }}),
    CaseName<HandleCall>);

// Calls with bad arguments: a defined status, nothing written through a null pointer.
struct BadCall {
    const char* name;
    // Gets the open handle of S0; the rows about listing and opening take it without using it.
    std::function<FT_STATUS(FT_HANDLE)> call;
    FT_STATUS expected;
};

class DriverArgs : public Driver, public ::testing::WithParamInterface<BadCall> {};

TEST_P(DriverArgs, AreRefused) {
    // S0 is held open while the calls run. The rows that list or open it with a bad argument still
    // expect FT_INVALID_PARAMETER, so the arguments must be checked before the state of the
    // device.
    Add("S0");
    FT_HANDLE handle = OpenSerial("S0");
    EXPECT_EQ(GetParam().call(handle), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Calls, DriverArgs,
    ::testing::Values(
        BadCall{"CountToNull",
                [](FT_HANDLE) { return FT_ListDevices(nullptr, nullptr, FT_LIST_NUMBER_ONLY); },
                FT_INVALID_PARAMETER},
        BadCall{"CountWithAllFlags",
                [](FT_HANDLE) {
                    uint32_t n = 99;
                    const FT_STATUS status = FT_ListDevices(&n, nullptr, 0xFFFFFFFFu);
                    // The refused call must leave the caller's count as it was, not set it to 0.
                    EXPECT_EQ(n, 99u);
                    return status;
                },
                FT_INVALID_PARAMETER},
        BadCall{"CountWithAnIndexFlag",
                [](FT_HANDLE) {
                    uint32_t n = 99;
                    // A count names no text field, so adding one of the open flags to it is
                    // refused, not ignored.
                    return FT_ListDevices(&n, nullptr,
                                          FT_LIST_NUMBER_ONLY | FT_OPEN_BY_SERIAL_NUMBER);
                },
                FT_INVALID_PARAMETER},
        BadCall{"ListToNull", [](FT_HANDLE) { return ListSerial(0, nullptr); },
                FT_INVALID_PARAMETER},
        BadCall{"ListUnknownFlags",
                [](FT_HANDLE) {
                    char buffer[FT_DESCRIPTION_SIZE];
                    return FT_ListDevices(Index(0), buffer, FT_LIST_BY_INDEX | 4u);
                },
                FT_INVALID_PARAMETER},
        BadCall{"OpenExNullText",
                [](FT_HANDLE) {
                    FT_HANDLE h = nullptr;
                    return FT_OpenEx(nullptr, FT_OPEN_BY_SERIAL_NUMBER, &h);
                },
                FT_INVALID_PARAMETER},
        BadCall{"OpenExUnknownFlags",
                [](FT_HANDLE) {
                    FT_HANDLE h = nullptr;
                    char text[] = "S0";
                    // The text and the handle pointer are good, so the refusal can only come from
                    // the flags.
                    return FT_OpenEx(text, 3, &h);
                },
                FT_INVALID_PARAMETER},
        BadCall{"OpenNegativeIndex",
                [](FT_HANDLE) {
                    FT_HANDLE h = nullptr;
                    // A negative index counts as a place that does not exist, so the status
                    // differs from that of the other bad arguments.
                    return FT_Open(-1, &h);
                },
                FT_DEVICE_NOT_FOUND},
        BadCall{"OpenToNull", [](FT_HANDLE) { return FT_Open(0, nullptr); }, FT_INVALID_PARAMETER},
        BadCall{"WriteNullCount",
                [](FT_HANDLE h) {
                    uint8_t byte = 0;
                    return FT_Write(h, &byte, 1, nullptr);
                },
                FT_INVALID_PARAMETER},
        BadCall{"ReadNullBuffer",
                [](FT_HANDLE h) {
                    uint32_t n = 0;
                    return FT_Read(h, nullptr, 1, &n);
                },
                FT_INVALID_PARAMETER},
        BadCall{"QueueStatusToNull", [](FT_HANDLE h) { return FT_GetQueueStatus(h, nullptr); },
                FT_INVALID_PARAMETER},
        BadCall{"LibraryVersionToNull", [](FT_HANDLE) { return FT_GetLibraryVersion(nullptr); },
                FT_INVALID_PARAMETER}),
    CaseName<BadCall>);

TEST_F(Driver, DeviceThatHasGoneAnswersIoErrorAndStillCloses) {
    auto device = Add("S0");
    FT_HANDLE handle = OpenSerial("S0");
    // The handle outlives its device: the calls below must answer FT_IO_ERROR and not
    // FT_INVALID_HANDLE, until FT_Close takes the handle away.
    device->Unplug();
    uint8_t byte = 0;
    uint32_t n = 0;
    EXPECT_EQ(FT_Write(handle, &byte, 1, &n), FT_IO_ERROR);
    EXPECT_EQ(FT_Read(handle, &byte, 1, &n), FT_IO_ERROR);
    EXPECT_EQ(FT_ResetDevice(handle), FT_IO_ERROR);
    // No field is asked for, and still the call must notice that the device has gone.
    EXPECT_EQ(FT_GetDeviceInfo(handle, nullptr, nullptr, nullptr, nullptr, nullptr), FT_IO_ERROR);
    EXPECT_EQ(FT_GetQueueStatus(handle, &n), FT_IO_ERROR);
    // Closing succeeds although the device has gone, so a caller can always give up such a handle;
    // the second close shows that it was released.
    EXPECT_EQ(FT_Close(handle), FT_OK);
    EXPECT_EQ(FT_Close(handle), FT_INVALID_HANDLE);
    EXPECT_EQ(Count(), 0u);
}

// The bytes waiting are what a read takes at once: counted as they come, less what a read
// took, none after a purge of the receive side; asking neither waits nor takes any.
TEST_F(Driver, QueueStatusCountsTheBytesAReadTakesAtOnce) {
    auto device = Add("S0");
    FT_HANDLE handle = OpenSerial("S0");
    const auto waiting = [&] {
        // Starts with all bits set, so a call that returned FT_OK without writing the count would
        // not pass for an empty queue.
        uint32_t n = 0xFFFFFFFF;
        EXPECT_EQ(FT_GetQueueStatus(handle, &n), FT_OK);
        return n;
    };
    EXPECT_EQ(waiting(), 0u);
    device->Feed({1, 2, 3, 4, 5});
    EXPECT_EQ(waiting(), 5u);
    // Asked again to show that the first question took none of the bytes.
    EXPECT_EQ(waiting(), 5u);
    uint8_t in[8] = {};
    uint32_t got = 0;
    ASSERT_EQ(FT_Read(handle, in, 2, &got), FT_OK);
    EXPECT_EQ(got, 2u);
    EXPECT_EQ(waiting(), 3u);
    // A short read time-out: if the count were too high, the next read would come back short and
    // fail the check of `got`, not wait long for bytes that never come.
    ASSERT_EQ(FT_SetTimeouts(handle, 1, 0), FT_OK);
    ASSERT_EQ(FT_Read(handle, in, waiting(), &got), FT_OK);
    EXPECT_EQ(got, 3u);
    // The first read took 1 and 2, so the next byte in order is 3.
    EXPECT_EQ(in[0], 3);
    EXPECT_EQ(waiting(), 0u);
    device->Feed({6, 7});
    ASSERT_EQ(FT_Purge(handle, FT_PURGE_RX), FT_OK);
    EXPECT_EQ(waiting(), 0u);
    device->Fail(Call::QueueStatus, FT_OTHER_ERROR);
    uint32_t n = 0;
    EXPECT_EQ(FT_GetQueueStatus(handle, &n), FT_OTHER_ERROR);
    EXPECT_EQ(FT_Close(handle), FT_OK);
}

// One table for the status texts: every defined status has its own, every other value the
// empty text, and the pointer is never null.
TEST(DriverStatusText, NamesEveryStatusAndNothingElse) {
    // The last four rows are values without a status of their own, among them the largest signed
    // and unsigned 32-bit numbers, so the lookup must hold for any value and not only within the
    // table.
    const std::vector<std::pair<FT_STATUS, std::string>> cases = {
        {FT_OK, "OK"},
        {FT_INVALID_HANDLE, "Invalid Handle"},
        {FT_DEVICE_NOT_FOUND, "Device Not Found"},
        {FT_DEVICE_NOT_OPENED, "Device Not Opened"},
        {FT_IO_ERROR, "IO Error"},
        {FT_INSUFFICIENT_RESOURCES, "Insufficient Resources"},
        {FT_INVALID_PARAMETER, "Invalid Parameter"},
        {FT_INVALID_BAUD_RATE, "Invalid Baud Rate"},
        {FT_DEVICE_NOT_OPENED_FOR_ERASE, "Device Not Opend For Erase"},
        {FT_DEVICE_NOT_OPENED_FOR_WRITE, "Device Not Opend For Write"},
        {FT_FAILED_TO_WRITE_DEVICE, "Failed to Write Device"},
        {FT_EEPROM_READ_FAILED, "EEPROM Read Failed"},
        {FT_EEPROM_WRITE_FAILED, "EEPROM Write Failed"},
        {FT_EEPROM_ERASE_FAILED, "EEPROM Erase Failed"},
        {FT_EEPROM_NOT_PRESENT, "EEPROM Not Present"},
        {FT_EEPROM_NOT_PROGRAMMED, "EEPROM Not Programmed"},
        {FT_INVALID_ARGS, "Invalid Args"},
        {FT_OTHER_ERROR, "Other Error"},
        {18, ""},
        {19, ""},
        {0x7FFFFFFF, ""},
        {0xFFFFFFFF, ""},
    };
    for (const auto& [status, text] : cases) {
        const char* got = FT_StatusText(status);
        ASSERT_NE(got, nullptr) << status;
        // `text` is a std::string, so this compares the characters.
        EXPECT_EQ(got, text) << status;
        // Two char pointers are compared here by address, not by content, so a text built anew at
        // each call would fail even if it read the same.
        EXPECT_EQ(FT_StatusText(status), got) << "static, the same text each time";
    }
}

TEST(DriverLibraryVersion, IsTheLibrarysOwnAsMajorMinorPatchBytes) {
    uint32_t version = 0xFFFFFFFF;
    ASSERT_EQ(FT_GetLibraryVersion(&version), FT_OK);
    // One byte for each part: 1 in bits 16 to 23, 3 in bits 8 to 15 and 0 in the lowest byte. The
    // number must be changed here along with the library's version.
    EXPECT_EQ(version, 0x00010300u);  // 1.3.0
}

// The write time-out reaches the device; 0 stands for the default, and each handle has its
// own.
TEST_F(Driver, WriteTimeoutIsTheHandlesOwnWithTheDefaultForZero) {
    auto first = Add("S0");
    auto second = Add("S1");
    FT_HANDLE a = OpenSerial("S0");
    FT_HANDLE b = OpenSerial("S1");
    uint8_t byte = 0;
    uint32_t n = 0;
    // The time-out can be seen only through a write, so this writes one byte and returns the
    // time-out that the scripted device was given with it.
    const auto lastTimeoutAfterWrite = [&](FT_HANDLE handle, Device& device) {
        EXPECT_EQ(FT_Write(handle, &byte, 1, &n), FT_OK);
        return device.LastWriteTimeout();
    };
    EXPECT_EQ(lastTimeoutAfterWrite(a, *first),
              std::chrono::milliseconds(FT_DEFAULT_WRITE_TIMEOUT_MS));
    // The first number is the read time-out and the second the write time-out, both in
    // milliseconds.
    ASSERT_EQ(FT_SetTimeouts(a, 0, 1234), FT_OK);
    EXPECT_EQ(lastTimeoutAfterWrite(a, *first), 1234ms);
    // The other handle was opened before the change and must still have the default.
    EXPECT_EQ(lastTimeoutAfterWrite(b, *second),
              std::chrono::milliseconds(FT_DEFAULT_WRITE_TIMEOUT_MS));
    ASSERT_EQ(FT_SetTimeouts(a, 0, 0), FT_OK);
    // Written as a number on purpose of the check: it pins the default at 2000 ms, which the
    // comparisons with the constant alone would not.
    EXPECT_EQ(lastTimeoutAfterWrite(a, *first), 2000ms);
}

TEST_F(Driver, FailedPortCloseStillReleasesTheHandle) {
    auto device = Add("S0");
    FT_HANDLE handle = OpenSerial("S0");
    device->Fail(Call::Close, FT_IO_ERROR);
    // The device's failure is passed on, but the handle is gone all the same, so the caller can
    // neither use it nor close it again.
    EXPECT_EQ(FT_Close(handle), FT_IO_ERROR);
    EXPECT_EQ(FT_ResetDevice(handle), FT_INVALID_HANDLE);
    EXPECT_FALSE(device->IsOpen());
}

TEST_F(Driver, ReadReturnsTheAnswerOrTheShortCountAtTheTimeOut) {
    auto device = Add("S0");
    // One scripted answer, used by the first write. Writes after that are answered by the
    // responder.
    device->Script({{0x5A}});
    device->SetResponder([](const std::vector<uint8_t>& written) {
        // The complement is worked out as an int, so it is cut back to a byte: 0x01 gives 0xFE.
        return std::vector<uint8_t>{static_cast<uint8_t>(~written.at(0))};
    });
    FT_HANDLE handle = OpenSerial("S0");
    ASSERT_EQ(FT_SetTimeouts(handle, 1, 0), FT_OK);
    uint8_t out[] = {0x01};
    uint8_t in[2] = {};
    uint32_t n = 0;

    ASSERT_EQ(FT_Write(handle, out, 1, &n), FT_OK);  // answered from the script
    ASSERT_EQ(FT_Read(handle, in, 1, &n), FT_OK);
    EXPECT_EQ(n, 1u);
    EXPECT_EQ(in[0], 0x5A);

    ASSERT_EQ(FT_Write(handle, out, 1, &n), FT_OK);  // script used up: the responder
    ASSERT_EQ(FT_Read(handle, in, 2, &n), FT_OK);    // one of two bytes by the time-out
    EXPECT_EQ(n, 1u);
    EXPECT_EQ(in[0], 0xFE);

    // Hanging reads get nothing, not even the byte fed next. The read must then end at its
    // time-out with FT_OK and a count of 0: a time-out is not an error.
    device->HangReads(true);
    device->Feed({0x11});
    ASSERT_EQ(FT_Read(handle, in, 1, &n), FT_OK);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(device->Written(), (std::vector<uint8_t>{0x01, 0x01}));
}

TEST_F(Driver, WaitingReadTakesBytesAsTheyCome) {
    auto device = Add("S0");
    FT_HANDLE handle = OpenSerial("S0");
    // Far longer than the test: only the bytes coming can end this read in time.
    ASSERT_EQ(FT_SetTimeouts(handle, 60'000, 0), FT_OK);
    uint8_t in[2] = {};
    uint32_t n = 0;
    FT_STATUS status = FT_OTHER_ERROR;
    // The thread writes `status`, `in` and `n`, and the test looks at them only after the join.
    std::thread reader([&] { status = FT_Read(handle, in, 2, &n); });
    // Without this wait the bytes might be there before the read starts, and the test would no
    // longer cover a read that is already waiting.
    ASSERT_TRUE(device->WaitReading(kLimit));
    // Fed one at a time, so the read has to go on waiting after the first byte instead of
    // returning a short count.
    device->Feed({0x12});
    device->Feed({0x34});
    reader.join();
    EXPECT_EQ(status, FT_OK);
    EXPECT_EQ(n, 2u);
    EXPECT_EQ(in[1], 0x34);
}

TEST_F(Driver, CloseWaitsForTheReadInFlight) {
    auto device = Add("S0");
    device->HangReads(true);
    FT_HANDLE handle = OpenSerial("S0");
    uint8_t in = 0;
    uint32_t n = 99;
    FT_STATUS status = FT_OTHER_ERROR;
    std::thread reader([&] { status = FT_Read(handle, &in, 1, &n); });
    // Makes sure that the read is under way when the handle is closed; a read that started later
    // would only meet a closed handle.
    ASSERT_TRUE(device->WaitReading(kLimit));
    EXPECT_EQ(FT_Close(handle), FT_OK);  // returns once the read has timed out
    // Checked before the join: the device must be closed by the time FT_Close returns.
    EXPECT_FALSE(device->IsOpen());
    reader.join();
    // The read that was in flight ends as a plain time-out and is not turned into
    // FT_INVALID_HANDLE; only the call made after the close gets that.
    EXPECT_EQ(status, FT_OK);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(FT_Read(handle, &in, 1, &n), FT_INVALID_HANDLE);
}

TEST_F(Driver, CallsRacingACloseSeeTheHandleOpenOrInvalid) {
    auto device = Add("S0");
    device->SetResponder([](const std::vector<uint8_t>& written) { return written; });
    FT_HANDLE handle = OpenSerial("S0");
    // Only the caller thread adds to this, and the test reads it after the join, so it needs no
    // lock.
    std::vector<FT_STATUS> seen;
    std::promise<void> exchanging;
    std::thread caller([&] {
        // `first` is true in the first round only, because a promise may be fulfilled once and
        // throws the second time.
        for (bool first = true;; first = false) {
            uint8_t byte = 0x42;
            uint32_t n = 0;
            FT_STATUS status = FT_Write(handle, &byte, 1, &n);
            if (status == FT_OK) {
                // The handle may be closed between the write and this read, so either of the two
                // calls can be the one that finds it invalid.
                status = FT_Read(handle, &byte, 1, &n);
            }
            seen.push_back(status);
            // The loop has no other end: it runs until a close makes one of the calls fail.
            if (status != FT_OK) {
                return;
            }
            if (first) {
                exchanging.set_value();
            }
        }
    });
    // Waits for one whole exchange, so the two closes below meet a thread that is already making
    // calls.
    ASSERT_EQ(exchanging.get_future().wait_for(kLimit), std::future_status::ready);
    // Each of the two closing threads writes its own element, and both are read after the join.
    FT_STATUS closes[2] = {FT_OTHER_ERROR, FT_OTHER_ERROR};
    std::thread closer([&] { closes[0] = FT_Close(handle); });
    closes[1] = FT_Close(handle);
    closer.join();
    caller.join();
    // Takes the result of the close that did not succeed: for FT_OK and FT_INVALID_HANDLE it picks
    // the second. With the next line it shows that exactly one close wins.
    EXPECT_EQ(closes[0] == FT_OK ? closes[1] : closes[0], FT_INVALID_HANDLE);
    EXPECT_TRUE(closes[0] == FT_OK || closes[1] == FT_OK);
    ASSERT_FALSE(seen.empty());
    // The status that ended the loop must be FT_INVALID_HANDLE, and all those before it FT_OK, so
    // a call never meets a half-closed device, for instance as an IO error.
    EXPECT_EQ(seen.back(), FT_INVALID_HANDLE);
    seen.pop_back();
    for (FT_STATUS status : seen) {
        EXPECT_EQ(status, FT_OK);
    }
}

TEST_F(Driver, SetBackendsClosesEveryHandle) {
    auto device = Add("S0");
    FT_HANDLE handle = OpenSerial("S0");
    // Installing another back end replaces the one that S0 belongs to while its handle is open.
    // The old handle must become invalid, and the old device must not be counted.
    auto next = d2xx::scripted::Install();
    EXPECT_FALSE(device->IsOpen());
    EXPECT_EQ(FT_ResetDevice(handle), FT_INVALID_HANDLE);
    EXPECT_EQ(Count(), 0u);
}

std::string LastFailure() {
    char text[FT_LAST_FAILURE_SIZE];
    // The filler makes sure that a call which left the buffer alone could not pass for an empty
    // cause.
    std::memset(text, 'x', sizeof text);
    EXPECT_EQ(FT_GetLastFailure(text, sizeof text), FT_OK);
    return text;
}

// A failure, or a call that came back short, and the cause that the thread reads after it.
struct CauseCase {
    const char* name;
    // Sets up the devices on `backend` and makes the call; its status.
    std::function<FT_STATUS(ScriptedBackend& backend)> call;
    // Kept beside the cause because a transfer that came back short has one too, while its status
    // is FT_OK.
    FT_STATUS status;
    const char* cause;
};

class DriverCause : public Driver, public ::testing::WithParamInterface<CauseCase> {};

TEST_P(DriverCause, IsWordedAndTheStatusStays) {
    // The cause belongs to the last call, so nothing that could replace it may come between this
    // line and the next.
    EXPECT_EQ(GetParam().call(*backend_), GetParam().status);
    EXPECT_EQ(LastFailure(), GetParam().cause);
}

// The handle is dropped, so a device opened here stays open until the fixture's TearDown replaces
// the back ends.
FT_STATUS OpenFirst() {
    FT_HANDLE handle = nullptr;
    return FT_Open(0, &handle);
}

INSTANTIATE_TEST_SUITE_P(
    Causes, DriverCause,
    ::testing::Values(
        CauseCase{"HeldOpenHere",
                  [](ScriptedBackend& b) {
                      // The device is opened by serial number and then by index, so the check for
                      // a held device must work across both ways of opening.
                      b.Add({"S0", "Lumbus", 0, 0, false});
                      OpenSerial("S0");
                      return OpenFirst();
                  },
                  FT_DEVICE_NOT_OPENED, "the module S0 is open already in this program"},
        CauseCase{"HeldOpenHereByIndexListing",
                  [](ScriptedBackend& b) {
                      // An empty serial number cannot name the module, so the wording falls back
                      // on its index.
                      b.Add({"", "Lumbus", 0, 0, false});
                      Count();
                      EXPECT_EQ(OpenFirst(), FT_OK);
                      char serial[FT_SERIAL_NUMBER_SIZE];
                      return ListSerial(0, serial);
                  },
                  FT_DEVICE_NOT_OPENED, "the module at index 0 is open already in this program"},
        CauseCase{"HeldOpenHereBySerial",
                  [](ScriptedBackend& b) {
                      b.Add({"S0", "Lumbus", 0, 0, false});
                      OpenSerial("S0");
                      FT_HANDLE again = nullptr;
                      return FT_OpenEx("S0", FT_OPEN_BY_SERIAL_NUMBER, &again);
                  },
                  FT_DEVICE_NOT_OPENED, "the module S0 is open already in this program"},
        CauseCase{"BusyElsewhere",
                  [](ScriptedBackend& b) {
                      b.Add({"S0", "Lumbus", 0, 0, true});
                      return OpenFirst();
                  },
                  FT_DEVICE_NOT_OPENED,
                  "the module S0 is busy in another program; lumbus doctor says more"},
        CauseCase{"BusyInAProcessTheBackEndNames",
                  [](ScriptedBackend& b) {
                      // When the back end says who holds the device, its words replace the general
                      // sentence about another program.
                      b.Add({"S0", "Lumbus", 0, 0, false})
                          ->SetBusy(true, "the module S0 is held by process 42");
                      FT_HANDLE handle = nullptr;
                      return FT_OpenEx("S0", FT_OPEN_BY_SERIAL_NUMBER, &handle);
                  },
                  FT_DEVICE_NOT_OPENED, "the module S0 is held by process 42"},
        CauseCase{"NoSuchSerial",
                  [](ScriptedBackend& b) {
                      b.Add({"S0", "Lumbus", 0, 0, false});
                      FT_HANDLE handle = nullptr;
                      return FT_OpenEx("NOPE", FT_OPEN_BY_SERIAL_NUMBER, &handle);
                  },
                  FT_DEVICE_NOT_FOUND, "no module with the serial number \"NOPE\""},
        // A module that the listing found and left out (another user's program serves
        // its socket): an open by its serial number says so, by the serial's field as a
        // listing cuts it; one by another serial number does not.
        CauseCase{"LeftOutByTheListing",
                  [](ScriptedBackend& b) {
                      // The second serial number has 16 letters and its field in a listing has 15,
                      // so the open below, with those 15, must still find the reason.
                      b.LeaveOut({{"S1", "the socket of S1 was not used"},
                                  {"ABCDEFGHIJKLMNOP", "the socket of ABC... was not used"}});
                      FT_HANDLE handle = nullptr;
                      EXPECT_EQ(FT_OpenEx("ABCDEFGHIJKLMNO", FT_OPEN_BY_SERIAL_NUMBER, &handle),
                                FT_DEVICE_NOT_FOUND);
                      EXPECT_EQ(LastFailure(), "the socket of ABC... was not used");
                      return FT_OpenEx("S1", FT_OPEN_BY_SERIAL_NUMBER, &handle);
                  },
                  FT_DEVICE_NOT_FOUND, "the socket of S1 was not used"},
        CauseCase{"LeftOutByTheListingWithAnotherSerial",
                  [](ScriptedBackend& b) {
                      // The reason belongs to S1 alone; an open of S2 gets the ordinary wording
                      // for an unknown serial number.
                      b.LeaveOut({{"S1", "the socket of S1 was not used"}});
                      FT_HANDLE handle = nullptr;
                      return FT_OpenEx("S2", FT_OPEN_BY_SERIAL_NUMBER, &handle);
                  },
                  FT_DEVICE_NOT_FOUND, "no module with the serial number \"S2\""},
        CauseCase{"NoSuchDescription",
                  [](ScriptedBackend&) {
                      FT_HANDLE handle = nullptr;
                      return FT_OpenEx("Other", FT_OPEN_BY_DESCRIPTION, &handle);
                  },
                  FT_DEVICE_NOT_FOUND, "no module with the description \"Other\""},
        CauseCase{"IndexPastTheListing",
                  [](ScriptedBackend& b) {
                      b.Add({"S0", "Lumbus", 0, 0, false});
                      FT_HANDLE handle = nullptr;
                      // No count came before, yet the cause speaks of a listing of 1: without a
                      // snapshot the call makes a listing of its own.
                      return FT_Open(3, &handle);
                  },
                  FT_DEVICE_NOT_FOUND, "no module at index 3 (the listing has 1)"},
        CauseCase{"NegativeIndex",
                  [](ScriptedBackend&) {
                      FT_HANDLE handle = nullptr;
                      return FT_Open(-1, &handle);
                  },
                  FT_DEVICE_NOT_FOUND, "no module at index -1"},
        CauseCase{"GoneSinceTheListing",
                  [](ScriptedBackend& b) {
                      auto device = b.Add({"S0", "Lumbus", 0, 0, false});
                      // The count puts S0 into the snapshot before it is unplugged, so the cause
                      // can still name the module. Without it, the open would list anew and find
                      // no device at all.
                      Count();
                      device->Unplug();
                      return OpenFirst();
                  },
                  FT_DEVICE_NOT_FOUND, "the module S0 has gone since it was listed"},
        CauseCase{"BackEndsOwnWords",
                  [](ScriptedBackend& b) {
                      // The third argument is the back end's own wording, which must reach the
                      // caller unchanged.
                      b.Add({"S0", "Lumbus", 0, 0, false})
                          ->Fail(Call::Open, FT_DEVICE_NOT_OPENED, "no permission to open /dev/x");
                      return OpenFirst();
                  },
                  FT_DEVICE_NOT_OPENED, "no permission to open /dev/x"},
        CauseCase{"ClosedHandle",
                  [](ScriptedBackend& b) {
                      b.Add({"S0", "Lumbus", 0, 0, false});
                      FT_HANDLE handle = OpenSerial("S0");
                      FT_Close(handle);
                      return FT_ResetDevice(handle);
                  },
                  FT_INVALID_HANDLE, "the handle is not open (never opened, or closed)"},
        CauseCase{"ReadCutShort",
                  [](ScriptedBackend& b) {
                      auto device = b.Add({"S0", "Lumbus", 0, 0, false});
                      FT_HANDLE handle = OpenSerial("S0");
                      // The 5 ms turn up again in the expected cause, so the two must be changed
                      // together.
                      FT_SetTimeouts(handle, 5, 0);
                      device->Feed({1, 2});
                      uint8_t in[4];
                      uint32_t got = 0;
                      // Two bytes are there and four are asked for: the status is FT_OK, and only
                      // the count and the cause tell that the read was cut short.
                      const FT_STATUS status = FT_Read(handle, in, 4, &got);
                      EXPECT_EQ(got, 2u);
                      return status;
                  },
                  FT_OK, "the module S0 sent only 2 of 4 bytes within 5 ms"},
        CauseCase{"ReadUnanswered",
                  [](ScriptedBackend& b) {
                      // With no byte at all the wording is "did not answer" and not "0 of 1"; the
                      // empty serial number also makes it name the module by index.
                      b.Add({"", "Lumbus", 0, 0, false});
                      FT_HANDLE handle = nullptr;
                      EXPECT_EQ(FT_Open(0, &handle), FT_OK);
                      FT_SetTimeouts(handle, 1, 0);
                      uint8_t in = 0;
                      uint32_t got = 0;
                      return FT_Read(handle, &in, 1, &got);
                  },
                  FT_OK, "the module at index 0 did not answer within 1 ms"},
        CauseCase{"WriteCutShort",
                  [](ScriptedBackend& b) {
                      // The device takes one byte of the three. No time-out is set, so the cause
                      // gives the default of 2000 ms.
                      b.Add({"S0", "Lumbus", 0, 0, false})->LimitWrite(1);
                      FT_HANDLE handle = OpenSerial("S0");
                      const uint8_t out[3] = {1, 2, 3};
                      uint32_t written = 0;
                      return FT_Write(handle, out, 3, &written);
                  },
                  FT_OK, "the module S0 took only 1 of 3 bytes within 2000 ms"},
        CauseCase{"SuccessLeavesNone",
                  [](ScriptedBackend& b) {
                      b.Add({"S0", "Lumbus", 0, 0, false});
                      FT_HANDLE handle = nullptr;
                      // Leaves a cause on purpose, so the row can show that the successful open
                      // after it clears the old one.
                      EXPECT_EQ(FT_Open(5, &handle), FT_DEVICE_NOT_FOUND);
                      return OpenFirst();
                  },
                  FT_OK, ""},
        CauseCase{"QuestionsKeepIt",
                  [](ScriptedBackend&) {
                      FT_HANDLE handle = nullptr;
                      const FT_STATUS status = FT_Open(0, &handle);
                      char problem[FT_MODULE_FOLDER_PROBLEM_SIZE];
                      // This call and the two after it only ask for something, and must neither
                      // clear nor replace the cause of the failed open.
                      FT_GetModuleFolderProblem(problem, sizeof problem);
                      uint32_t version = 0;
                      FT_GetLibraryVersion(&version);
                      FT_StatusText(status);
                      return status;
                  },
                  FT_DEVICE_NOT_FOUND, "no module at index 0 (the listing has 0)"}),
    CaseName<CauseCase>);

// Each thread reads the cause of its own last call, whatever other threads meet meanwhile.
TEST_F(Driver, CauseIsTheCallingThreadsOwn) {
    Add("S0");
    FT_HANDLE handle = nullptr;
    ASSERT_EQ(FT_Open(7, &handle), FT_DEVICE_NOT_FOUND);
    std::string other;
    // Joined at the end of the same statement, so `other` is complete when it is compared.
    std::thread([&other] {
        EXPECT_EQ(LastFailure(), "");  // a new thread has none
        FT_HANDLE h = nullptr;
        EXPECT_EQ(FT_OpenEx("NOPE", FT_OPEN_BY_SERIAL_NUMBER, &h), FT_DEVICE_NOT_FOUND);
        other = LastFailure();
    }).join();
    EXPECT_EQ(other, "no module with the serial number \"NOPE\"");
    // The other thread has met a failure of its own meanwhile, and this thread's cause is still
    // the one from before it started.
    EXPECT_EQ(LastFailure(), "no module at index 7 (the listing has 1)");
}

TEST_F(Driver, CauseIsCutToTheBufferAndBadArgumentsAreRefused) {
    FT_HANDLE handle = nullptr;
    ASSERT_EQ(FT_Open(7, &handle), FT_DEVICE_NOT_FOUND);
    // Nine bytes hold eight characters and the NUL, so "no module at index 7" is cut to "no
    // modul".
    char small[9];
    ASSERT_EQ(FT_GetLastFailure(small, sizeof small), FT_OK);
    EXPECT_STREQ(small, "no modul");
    EXPECT_EQ(FT_GetLastFailure(nullptr, 10), FT_INVALID_PARAMETER);
    EXPECT_EQ(FT_GetLastFailure(small, 0), FT_INVALID_PARAMETER);
    // The refused calls must not have touched the buffer, not even to empty it.
    EXPECT_STREQ(small, "no modul");
}

// Traces: every module opened with LUMBUS_TRACE set goes into its file, in a scope named by
// its serial number or its index; a handle's changes are in the file once FT_Close returns.
class DriverTrace : public Driver {
protected:
    // The variable is set before the test body opens a device, since the trace is taken up when a
    // module is opened.
    void SetUp() override { ::setenv("LUMBUS_TRACE", path_.c_str(), 1); }
    void TearDown() override {
        ::unsetenv("LUMBUS_TRACE");
        // The variable is cleared first because it belongs to the process and would make later
        // tests write traces; then the fixture's own TearDown, which this one hides, closes the
        // handles left open.
        Driver::TearDown();
    }

    // A device that answers each byte written with that byte, for Exchange.
    void AddEcho(const std::string& serial) {
        Add(serial)->SetResponder([](const std::vector<uint8_t>& written) { return written; });
    }

    // The LED byte (the last of each write) and the switch byte (the last read) of each
    // exchange with an echoing device (AddEcho).
    static void Exchange(FT_HANDLE handle, std::vector<uint8_t> out, uint8_t last) {
        // `out` is a copy, so adding the byte does not change the caller's vector. Its last place
        // makes it the byte that the trace records.
        out.push_back(last);
        uint32_t done = 0;
        // A failed ASSERT leaves only this function, not the test that called it.
        ASSERT_EQ(FT_Write(handle, out.data(), static_cast<uint32_t>(out.size()), &done), FT_OK);
        std::vector<uint8_t> in(out.size());
        ASSERT_EQ(FT_Read(handle, in.data(), static_cast<uint32_t>(in.size()), &done), FT_OK);
        ASSERT_EQ(done, in.size());
    }

    // Reads the file afresh at each call, so it shows what is on disk at that moment. A test
    // closes the handle first, as only then are its changes sure to be there.
    module_test::VcdReader Read() {
        module_test::VcdReader reader;
        EXPECT_TRUE(reader.ReadFile(path_)) << reader.Error();
        return reader;
    }

    // Must stay above path_: members are initialised in the order they are declared, and path_ is
    // built from this folder.
    module_test::TempFolder folder_;
    const std::string path_ = folder_.Path() + "/t.vcd";
};

TEST_F(DriverTrace, EveryModuleOpenedGoesIntoTheFileInAScopeOfItsOwn) {
    AddEcho("S1");
    AddEcho("");  // no serial number: named by its index
    FT_HANDLE first = OpenSerial("S1");
    FT_HANDLE second = nullptr;
    ASSERT_EQ(FT_Open(1, &second), FT_OK);
    Exchange(first, {}, 0x7F);       // SW7 pressed
    Exchange(second, {0x00}, 0xFE);  // the last byte of a write counts: SW0 pressed
    Exchange(first, {}, 0xFF);
    ASSERT_EQ(FT_Close(first), FT_OK);
    // In the file once FT_Close has returned, while the program and its trace go on.
    module_test::VcdReader reader = Read();
    // The module without a serial number was opened at place 1, so "1" is the name of its scope.
    EXPECT_EQ(reader.Scopes(), (std::vector<std::string>{"S1", "1"}));
    EXPECT_EQ(reader.Bytes("S1", "LED"), (std::vector<uint8_t>{0x7F, 0xFF}));
    // The switch byte is the complement of the byte read: the echoed 0x7F becomes 0x80, with only
    // bit 7 set, and 0xFF becomes 0x00.
    EXPECT_EQ(reader.Bytes("S1", "SW"), (std::vector<uint8_t>{0x80, 0x00}));
    // The write was 0x00 and 0xFE, and only its last byte is in the trace.
    EXPECT_EQ(reader.Bytes("1", "LED"), (std::vector<uint8_t>{0xFE}));
    EXPECT_EQ(reader.Bytes("1", "SW"), (std::vector<uint8_t>{0x01}));
    // Opened again: the same scope goes on.
    first = OpenSerial("S1");
    Exchange(first, {}, 0x00);
    ASSERT_EQ(FT_Close(first), FT_OK);
    ASSERT_EQ(FT_Close(second), FT_OK);
    // The two values from before the first close are still there, so opening the module again adds
    // to the trace instead of starting it over.
    EXPECT_EQ(Read().Bytes("S1", "LED"), (std::vector<uint8_t>{0x7F, 0xFF, 0x00}));
}

TEST_F(DriverTrace, SetTraceMovesAHandleToAnotherFileOrEndsItsTrace) {
    AddEcho("S1");
    FT_HANDLE handle = OpenSerial("S1");
    Exchange(handle, {}, 0x01);
    const std::string other = folder_.Path() + "/other.vcd";
    // A file that cannot be written leaves the handle traced as it was.
    EXPECT_EQ(FT_SetTrace(handle, (folder_.Path() + "/none/t.vcd").c_str()), FT_IO_ERROR);
    // So does a link, which is not followed: here to the file it is traced into.
    const std::string link = folder_.Path() + "/link.vcd";
    // The link leads to the very file the handle is traced into, so the refusal is for the link
    // and not for a target that cannot be written.
    ASSERT_EQ(::symlink(path_.c_str(), link.c_str()), 0);
    EXPECT_EQ(FT_SetTrace(handle, link.c_str()), FT_IO_ERROR);
    // Must land in the first file, which shows that the two refused changes left the trace going.
    Exchange(handle, {}, 0x02);
    ASSERT_EQ(FT_SetTrace(handle, other.c_str()), FT_OK);
    Exchange(handle, {}, 0x03);
    // An empty path ends the trace of this handle, although LUMBUS_TRACE is still set.
    ASSERT_EQ(FT_SetTrace(handle, ""), FT_OK);
    Exchange(handle, {}, 0x04);  // traced nowhere
    ASSERT_EQ(FT_Close(handle), FT_OK);
    // 0x01 and 0x02 were exchanged before the move. 0x03 must be in the other file only, and 0x04
    // in neither.
    EXPECT_EQ(Read().Bytes("S1", "LED"), (std::vector<uint8_t>{0x01, 0x02}));
    module_test::VcdReader moved;
    ASSERT_TRUE(moved.ReadFile(other)) << moved.Error();
    EXPECT_EQ(moved.Bytes("S1", "LED"), (std::vector<uint8_t>{0x03}));
}

// The trace's file named by another path (here with "./" in it) is the same trace: the
// file as it was opened is known, not looked up by its first path again.
TEST_F(DriverTrace, AnotherPathToTheSameFileGoesOnInTheSameTrace) {
    AddEcho("S1");
    AddEcho("S2");
    FT_HANDLE first = OpenSerial("S1");
    FT_HANDLE second = OpenSerial("S2");
    // Both handles are traced into this file already, by the path in LUMBUS_TRACE. The spelling
    // differs but the file is the same, so the values of both modules must end up side by side in
    // it.
    ASSERT_EQ(FT_SetTrace(second, (folder_.Path() + "/./t.vcd").c_str()), FT_OK);
    Exchange(first, {}, 0x11);
    Exchange(second, {}, 0x22);
    ASSERT_EQ(FT_Close(first), FT_OK);
    ASSERT_EQ(FT_Close(second), FT_OK);
    const module_test::VcdReader reader = Read();
    EXPECT_EQ(reader.Bytes("S1", "LED"), (std::vector<uint8_t>{0x11}));
    EXPECT_EQ(reader.Bytes("S2", "LED"), (std::vector<uint8_t>{0x22}));
}

TEST_F(DriverTrace, AFileThatCannotBeWrittenLeavesTheExchangesAlone) {
    ::setenv("LUMBUS_TRACE", "/dev/full", 1);
    AddEcho("S1");
    ::testing::internal::CaptureStderr();
    // The second open meets the same file that cannot be written and must stay silent about it,
    // while its exchange still works.
    for (int open = 0; open < 2; ++open) {  // said once, not at each open
        FT_HANDLE handle = OpenSerial("S1");
        Exchange(handle, {}, 0x01);
        EXPECT_EQ(FT_Close(handle), FT_OK);
    }
    // Compared as a whole, so a second message, or any other output to stderr since the capture
    // began, would fail the test. The call also ends the capture.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "lumbus-d2xx: cannot write the trace /dev/full: it is not a regular file; a trace "
              "is written into a regular file only; the exchanges go on untraced\n");
}

}  // namespace
