// Runs inside the QEMU guest that ftdi_emulated_chip boots: the driver layer's public calls
// against QEMU's emulated FT232BM, through the back end of real chips, and TLumitf over them
// as the program uses it. The host side answers each LED byte with SwitchByteFor(byte),
// answers one late, pulls the chip out and plugs it in when asked, and goes away when asked
// (the last test).
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Lumbus_itf.h"
#include "Lumbus_trd.h"
#include "backend.h"
#include "deadline.h"
#include "emulated_chip.h"
#include "led_line.h"
#include "lumbus/d2xx.h"

namespace {

using namespace lumbus::emulated_chip;
using namespace std::chrono_literals;

constexpr uint32_t kDeviceTypeBm = 0;  // FT232BM, as QEMU's usb-serial presents itself
constexpr uint32_t kIdFt232 = 0x04036001;
using test_support::kLimit;
using Clock = std::chrono::steady_clock;

int PollMs(Clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    return static_cast<int>(std::max<int64_t>(left.count(), 0));
}

double MsBetween(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

// The host, reached through the console: a request is a line printed here, the answer a
// line the host types into the console, read on standard input.
class Host {
public:
    // Stops the console echoing what the host types, which would mix with the output.
    static void Quiet() {
        termios mode{};
        if (tcgetattr(STDIN_FILENO, &mode) == 0) {
            mode.c_lflag &= ~static_cast<tcflag_t>(ECHO);
            tcsetattr(STDIN_FILENO, TCSANOW, &mode);
        }
    }

    // Prints `request` and waits for the host to have carried it out.
    static bool Ask(const char* request) {
        std::printf("%s\n", request);
        std::fflush(stdout);
        return Next() == kDoneLine;
    }

    // The host's next line; empty when none comes within the limit.
    static std::string Next() {
        const auto deadline = Clock::now() + 3 * kLimit;
        for (;;) {
            if (const size_t end = Pending().find('\n'); end != std::string::npos) {
                std::string line = Pending().substr(0, end);
                Pending().erase(0, end + 1);
                if (!line.empty() && line.back() == '\r') {
                    line.pop_back();
                }
                return line;
            }
            pollfd p{STDIN_FILENO, POLLIN, 0};
            std::array<char, 256> buffer{};
            if (poll(&p, 1, PollMs(deadline)) <= 0) {
                return {};
            }
            const ssize_t got = read(STDIN_FILENO, buffer.data(), buffer.size());
            if (got <= 0) {
                return {};
            }
            Pending().append(buffer.data(), static_cast<size_t>(got));
        }
    }

private:
    static std::string& Pending() {
        static std::string pending;  // read, not yet taken as lines
        return pending;
    }
};

// The kernel's device events (uevents) for FTDI chips as USB devices, as they happen.
class ChipEvents {
public:
    ChipEvents() {
        fd_ = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
        sockaddr_nl address{};
        address.nl_family = AF_NETLINK;
        address.nl_groups = 1;  // the kernel's own events
        if (fd_ >= 0 &&
            bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
            close(fd_);
            fd_ = -1;
        }
    }
    ~ChipEvents() {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    ChipEvents(const ChipEvents&) = delete;
    ChipEvents& operator=(const ChipEvents&) = delete;

    // Waits for the event `action` ("remove"; "bind", once the chip is configured) of an
    // FTDI chip; false when none comes within the limit.
    bool Wait(std::string_view action) {
        const auto deadline = Clock::now() + 3 * kLimit;
        std::array<char, 8192> message{};
        while (fd_ >= 0) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, PollMs(deadline)) <= 0) {
                return false;
            }
            const ssize_t got = recv(fd_, message.data(), message.size(), 0);
            if (got <= 0) {
                return false;
            }
            // "ACTION@DEVPATH", then KEY=VALUE fields, each ended by a NUL.
            bool isAction = false;
            bool usbDevice = false;
            bool ftdi = false;
            const std::string_view all(message.data(), static_cast<size_t>(got));
            for (size_t at = 0; at < all.size();) {
                const std::string_view field = all.substr(at, all.find('\0', at) - at);
                isAction = isAction || field == std::string("ACTION=").append(action);
                usbDevice = usbDevice || field == "DEVTYPE=usb_device";
                ftdi = ftdi || field.starts_with("PRODUCT=403/");
                at += field.size() + 1;
            }
            if (isAction && usbDevice && ftdi) {
                return true;
            }
        }
        return false;
    }

private:
    int fd_ = -1;
};

// The program's worker (TLumtrd) cycling through TLumitf, with this thread as its UI thread:
// the waits here serve its display hand-offs, and a cycle that a failed exchange stopped is
// started again only when asked, as the window's timer does. Each start lands on a worker that
// makes no pass (before it runs, or idle after the failure), so that its all-pressed frame
// shows exactly once. Every answer of the module holds switches (SwitchByteFor), so every pass
// sends the LED byte that its hand-off shows and makes no step, and each hand-off shows the
// answer to the byte of the pass before it.
class Cycle {
public:
    explicit Cycle(TLumitf& itf) : itf_(itf) {
        Lumitf = &itf_;
        trd_.onDisplay = [this] { frames_.push_back({trd_.LedDisp, trd_.SwDisp, Clock::now()}); };
        // Failures are shown, which without an application object happens at once on the
        // failing thread: the worker hands its failures here as it hands its frames.
        itf_.ErrDisp = true;
        itf_.onShowErr = [this](const std::string& text) {
            if (!text.starts_with("TLumitf::SndRcv()")) {
                return;
            }
            const Failure failure{itf_.GetErr().ErrCode, Clock::now()};
            TThread::Synchronize([this, failure] { failures_.push_back(failure); });
        };
        itf_.onHandleChanged = [this] { trd_.HandleChanged(); };
        Start();  // before the worker runs: its first pass takes the start
        trd_.Resume();
    }
    ~Cycle() {
        itf_.onHandleChanged = nullptr;
        trd_.Terminate();
        trd_.WaitFor();
        itf_.onShowErr = nullptr;
        itf_.ErrDisp = false;
        Lumitf = nullptr;
    }
    Cycle(const Cycle&) = delete;
    Cycle& operator=(const Cycle&) = delete;

    struct Tally {
        int answered = 0;
        int wrong = 0;  // frames that do not follow from the module's answer to the byte sent
        std::string firstWrong;  // the first of them and the frames before it, for a failure
        size_t frames = 0;
        std::vector<FT_STATUS> failures;
        Clock::time_point firstFailure;
        // The longest time from the hand-off of a pass whose exchange failed to the failure.
        std::chrono::nanoseconds longestFailing{0};
    };

    // Serves the worker until `answered` answers were shown or `failed` exchanges failed, at
    // most 3 * kLimit; the tally then.
    Tally WaitFor(int answered, size_t failed) {
        Until([&] {
            const Tally tally = Count();
            return tally.answered >= answered || tally.failures.size() >= failed;
        });
        return Count();
    }

    // Starts the cycle again once the failure has stopped it, as the window's timer does at
    // its next tick; false when it did not stop. The start waits until the worker waits for
    // it: one that overlapped the failed pass's end could have the next pass send its 0x00
    // after the frame, or show the switches received before it.
    bool Restart() {
        if (!Until([this] { return !trd_.IsRunning() && trd_.IsIdle(); })) {
            return false;
        }
        Start();
        return true;
    }

private:
    struct Frame {
        uint8_t led;
        uint8_t sw;
        Clock::time_point shown;
    };
    struct Failure {
        FT_STATUS status;
        Clock::time_point at;
    };

    void Start() {
        starts_.push_back(frames_.size());  // the next frame is the cycle's all-pressed one
        trd_.Start();
    }

    // Serves hand-offs until `done` holds, at most 3 * kLimit. Frames and failures come
    // as hand-offs; the worker's stop is looked at once a tick.
    bool Until(const std::function<bool()>& done) {
        constexpr std::chrono::milliseconds kTick{50};
        const auto deadline = Clock::now() + 3 * kLimit;
        while (!done()) {
            if (Clock::now() > deadline) {
                return false;
            }
            TThread::CheckSynchronize(kTick);
        }
        return true;
    }

    Tally Count() const {
        Tally tally;
        tally.frames = frames_.size();
        for (size_t i = 0; i < frames_.size(); ++i) {
            const Frame& frame = frames_[i];
            const bool first = IsStart(i);
            const bool follows =
                first ? frame.sw == 0xFF
                      : frame.sw == static_cast<uint8_t>(~SwitchByteFor(frames_[i - 1].led));
            if (!follows || frame.led != frame.sw) {
                if (tally.wrong++ == 0) {
                    tally.firstWrong = Describe(i);
                }
            }
            tally.answered += first ? 0 : 1;
        }
        for (const Failure& failure : failures_) {
            tally.failures.push_back(failure.status);
            const auto handOff = std::find_if(frames_.rbegin(), frames_.rend(),
                                              [&](const Frame& f) { return f.shown < failure.at; });
            if (handOff != frames_.rend()) {
                tally.longestFailing = std::max(tally.longestFailing, failure.at - handOff->shown);
            }
        }
        if (!failures_.empty()) {
            tally.firstFailure = failures_.front().at;
        }
        return tally;
    }

    bool IsStart(size_t frame) const {
        return std::find(starts_.begin(), starts_.end(), frame) != starts_.end();
    }

    // Frame `wrong` and the few before it, with the cycles' starts among them.
    std::string Describe(size_t wrong) const {
        std::string text =
            "frame " + std::to_string(wrong) + " of " + std::to_string(frames_.size()) + ":";
        char item[32];
        for (size_t i = wrong >= 4 ? wrong - 4 : 0; i <= wrong; ++i) {
            std::snprintf(item, sizeof item, " %s%02X/%02X", IsStart(i) ? "start " : "",
                          frames_[i].led, frames_[i].sw);
            text += item;
        }
        return text;
    }

    TLumitf& itf_;
    TLumtrd trd_{true};
    // Written on this thread only: in the hand-offs and at the starts.
    std::vector<Frame> frames_;
    std::vector<Failure> failures_;
    std::vector<size_t> starts_;  // the index of each cycle's first frame
};

class EmulatedChip : public testing::Test {
protected:
    static void SetUpTestSuite() {
        d2xx::SetBackends({d2xx::MakeFtdiBackend()});
        Host::Quiet();
    }

    // One exchange through the interface; its answer must be the module's to `led`.
    static void ExpectSndRcv(TLumitf& itf, uint8_t led) {
        uint8_t in = 0;
        ASSERT_TRUE(itf.SndRcv(&led, &in, 1)) << "LED byte " << int{led};
        EXPECT_EQ(in, SwitchByteFor(led)) << "answer to LED byte " << int{led};
    }

    // Scans as the program's USB page does: the chip with its serial, opened.
    static void ScanAndOpen(TLumitf& itf) {
        ASSERT_EQ(itf.CrtCtlList(), 1);
        ASSERT_STREQ(itf.GetCtl(0)->SerialNumber, kSerial);
        ASSERT_NE(itf.Open(itf.GetCtl(0)), nullptr);
    }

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

    std::vector<d2xx::Listing> listed;
    ASSERT_EQ(d2xx::MakeFtdiBackend()->List(&listed), FT_OK);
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

// Waits until `fd` can be read, at most kLimit.
bool Readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, test_support::kLimitMs) == 1;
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
    std::vector<d2xx::Listing> listed;
    ASSERT_EQ(d2xx::MakeFtdiBackend()->List(&listed), FT_OK);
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

TEST_F(EmulatedChip, LateAnswerIsNotTakenForTheNextExchange) {
    TLumitf itf;
    ScanAndOpen(itf);
    ExpectSndRcv(itf, 0x01);

    ASSERT_TRUE(Host::Ask(kLateRequest));
    // The interface keeps the driver's read time-out, well short of the late answer.
    const uint8_t late = 0x02;
    uint8_t in = 0;
    EXPECT_FALSE(itf.SndRcv(&late, &in, 1));
    EXPECT_EQ(itf.GetErr().ErrCode, FT_IO_ERROR);
    ASSERT_EQ(Host::Next(), kLateSentLine);  // the late answer is on its way to the chip

    for (uint8_t led = 0x03; led < 0x13; ++led) {
        ExpectSndRcv(itf, led);
    }
    EXPECT_TRUE(itf.Close());
}

// The chip itself pulled out while the worker cycles, and plugged in again. The times are
// printed, not asserted: the waits only bound them.
TEST_F(EmulatedChip, ChipPulledOutAndPluggedInThroughTheInterface) {
    TLumitf itf;
    ScanAndOpen(itf);
    {
        Cycle cycle(itf);
        const Cycle::Tally running = cycle.WaitFor(50, 1);
        ASSERT_GE(running.answered, 50);
        ASSERT_EQ(running.wrong, 0) << running.firstWrong;
        ASSERT_TRUE(running.failures.empty());

        ChipEvents events;
        // Asked on another thread: this one serves the worker meanwhile, as the window's
        // event loop does while the chip goes.
        const Clock::time_point asked = Clock::now();
        auto pulled = std::async(std::launch::async, [] {
            const bool done = Host::Ask(kPullRequest);
            return std::make_pair(done, Clock::now());
        });
        Cycle::Tally tally = cycle.WaitFor(INT32_MAX, 1);
        const auto [done, doneAt] = pulled.get();
        ASSERT_TRUE(done);
        ASSERT_EQ(tally.failures.size(), 1u);
        // The failure stopped the cycle; each start after it makes one pass, whose exchange
        // fails too, at once.
        for (size_t failed = 2; failed <= 4; ++failed) {
            const size_t frames = tally.frames;
            ASSERT_TRUE(cycle.Restart()) << "the cycle went on after failure " << failed - 1;
            tally = cycle.WaitFor(INT32_MAX, failed);
            ASSERT_EQ(tally.failures.size(), failed);
            EXPECT_EQ(tally.frames, frames + 1) << "one pass for the start";
        }
        for (const FT_STATUS status : tally.failures) {
            EXPECT_EQ(status, FT_IO_ERROR);
        }
        EXPECT_EQ(tally.wrong, 0) << tally.firstWrong;
        EXPECT_EQ(itf.GetErr().ErrFunc, "TLumitf::SndRcv()");

        const Clock::time_point closeStart = Clock::now();
        auto closing = std::async(std::launch::async, [&itf] { return itf.Close(); });
        ASSERT_EQ(closing.wait_for(kLimit), std::future_status::ready);
        const Clock::time_point closeEnd = Clock::now();
        EXPECT_TRUE(closing.get());
        EXPECT_EQ(itf.GetHandle(), nullptr);
        ASSERT_TRUE(events.Wait("remove"));
        EXPECT_EQ(itf.CrtCtlList(), 0);
        std::printf(
            "pulled out: the first exchange failed %.1f ms after device_del was asked for "
            "(%.1f ms after it was done); the longest failing pass took %.1f ms from its "
            "hand-off; the close took %.1f ms\n",
            MsBetween(asked, tally.firstFailure), MsBetween(doneAt, tally.firstFailure),
            std::chrono::duration<double, std::milli>(tally.longestFailing).count(),
            MsBetween(closeStart, closeEnd));
    }

    ChipEvents events;
    const Clock::time_point asked = Clock::now();
    ASSERT_TRUE(Host::Ask(kPlugRequest));
    ASSERT_TRUE(events.Wait("bind"));  // the kernel has configured it
    const Clock::time_point configured = Clock::now();
    ScanAndOpen(itf);
    std::printf(
        "plugged in: configured %.1f ms after device_add was asked for; listed and "
        "opened %.1f ms later\n",
        MsBetween(asked, configured), MsBetween(configured, Clock::now()));
    {
        Cycle cycle(itf);
        const Cycle::Tally tally = cycle.WaitFor(200, 1);
        EXPECT_GE(tally.answered, 200);
        EXPECT_TRUE(tally.failures.empty());
        EXPECT_EQ(tally.wrong, 0) << tally.firstWrong;
    }
    EXPECT_TRUE(itf.Close());
}

// The lumbus command, started in the guest as a child with its standard output on a pipe,
// and its standard error too with `withErrors` (else on the console); as another user than
// root when `user` is set.
class LumbusCommand {
public:
    LumbusCommand(const std::vector<std::string>& arguments, std::optional<uid_t> user,
                  bool withErrors = false) {
        std::array<int, 2> out{};
        if (pipe2(out.data(), O_CLOEXEC) != 0) {
            return;
        }
        std::vector<std::string> words{std::string(kGuestPrograms) + "lumbus"};
        words.insert(words.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        for (std::string& word : words) {
            argv.push_back(word.data());
        }
        argv.push_back(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            // Only calls that are safe after a fork in a threaded process, up to the exec.
            const bool becameUser =
                !user || (setgroups(0, nullptr) == 0 && setgid(*user) == 0 && setuid(*user) == 0);
            if (becameUser && dup2(out[1], STDOUT_FILENO) >= 0 &&
                (!withErrors || dup2(out[1], STDERR_FILENO) >= 0)) {
                execv(argv[0], argv.data());
            }
            _exit(127);
        }
        close(out[1]);
        out_ = out[0];
    }
    ~LumbusCommand() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0) {
            close(out_);
        }
    }
    LumbusCommand(const LumbusCommand&) = delete;
    LumbusCommand& operator=(const LumbusCommand&) = delete;

    bool Started() const { return pid_ > 0 && out_ >= 0; }
    void Signal(int signal) const { kill(pid_, signal); }

    // Its next output line; nothing when none comes within the limit or the output ends.
    std::optional<std::string> Line() {
        const auto deadline = Clock::now() + 3 * kLimit;
        for (;;) {
            if (const size_t end = pending_.find('\n'); end != std::string::npos) {
                std::string line = pending_.substr(0, end);
                pending_.erase(0, end + 1);
                return line;
            }
            pollfd p{out_, POLLIN, 0};
            std::array<char, 1024> buffer{};
            if (poll(&p, 1, PollMs(deadline)) <= 0) {
                return std::nullopt;
            }
            const ssize_t got = read(out_, buffer.data(), buffer.size());
            if (got <= 0) {
                return std::nullopt;
            }
            pending_.append(buffer.data(), static_cast<size_t>(got));
        }
    }

    // Reads its output to the end, then its exit status (-1 when it did not exit normally
    // within the limit). The output is then all of it.
    int Wait() {
        while (Line()) {
        }
        int status = 0;
        const pid_t pid = std::exchange(pid_, -1);
        if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
            return -1;
        }
        return WEXITSTATUS(status);
    }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::string pending_;  // read, not yet taken as lines
};

using test_support::LedLine;

// lumbus run through the back end of real chips: the all-lit first frame, then the frames
// that the module's answers make (each answer holds switches, whose bits light), and the
// chip closed again after SIGINT.
TEST_F(EmulatedChip, TheLumbusCommandRunsThePatternsAndClosesTheChipOnSigint) {
    LumbusCommand lumbus({"run", "--speed", "20", "--serial", kSerial}, std::nullopt);
    ASSERT_TRUE(lumbus.Started());
    uint8_t led = 0xFF;
    for (int frame = 0; frame < 6; ++frame) {
        EXPECT_EQ(lumbus.Line(), LedLine(led)) << "frame " << frame;
        // The switches pressed in the answer to this byte light at the next frame.
        led = static_cast<uint8_t>(~SwitchByteFor(led));
    }
    lumbus.Signal(SIGINT);
    EXPECT_EQ(lumbus.Wait(), 0);
    // Closed: this process opens it and exchanges with it.
    FT_HANDLE handle = OpenBySerial();
    ASSERT_NE(handle, nullptr);
    ExpectExchange(handle, 0x24);
    EXPECT_EQ(FT_Close(handle), FT_OK);
}

// A user whom the chip's device node does not admit: the chip is listed without its
// strings, and lumbus takes the refused open for a missing permission.
TEST_F(EmulatedChip, TheLumbusCommandReportsNoPermissionForAChipItMayNotOpen) {
    constexpr uid_t kNobody = 65534;
    LumbusCommand list({"list"}, kNobody);
    ASSERT_TRUE(list.Started());
    EXPECT_EQ(list.Line(), "0\t\t");
    EXPECT_EQ(list.Wait(), 0);

    LumbusCommand set({"set", "00"}, kNobody, true);
    ASSERT_TRUE(set.Started());
    const std::optional<std::string> said = set.Line();
    ASSERT_TRUE(said);
    // The cause names the chip's USB node, and the fix.
    EXPECT_TRUE(said->starts_with("lumbus: no permission to open /dev/bus/usb/")) << *said;
    EXPECT_NE(said->find("the udev rule 70-lumbus-ftdi.rules"), std::string::npos) << *said;
    EXPECT_NE(said->find("lumbus doctor"), std::string::npos) << *said;
    EXPECT_EQ(set.Wait(), 1);
    // Root opens it as ever.
    FT_HANDLE handle = OpenBySerial();
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(FT_Close(handle), FT_OK);
}

// lumbus monitor through the kernel's USB device events (no udevd runs here, so the
// kernel's own): the chip listed at the start, pulled out and plugged in again. The times
// from QEMU's device_del and device_add to the lines are printed, not asserted.
TEST_F(EmulatedChip, MonitorSeesTheChipGoAndComeBack) {
    LumbusCommand monitor({"monitor"}, std::nullopt);
    ASSERT_TRUE(monitor.Started());
    const std::string attached = std::string("attached\t") + kSerial + "\t";
    std::optional<std::string> line = monitor.Line();
    ASSERT_TRUE(line && line->starts_with(attached)) << line.value_or("nothing");

    Clock::time_point asked = Clock::now();
    ASSERT_TRUE(Host::Ask(kPullRequest));
    EXPECT_EQ(monitor.Line(), std::string("detached\t") + kSerial);
    const double gone = MsBetween(asked, Clock::now());
    ChipEvents events;
    asked = Clock::now();
    ASSERT_TRUE(Host::Ask(kPlugRequest));
    // The kernel's "add" of the chip, with which the watch's settle begins, and its "bind",
    // once it is configured: the settle is to cover the time between them.
    ASSERT_TRUE(events.Wait("add"));
    const Clock::time_point added = Clock::now();
    ASSERT_TRUE(events.Wait("bind"));
    const Clock::time_point bound = Clock::now();
    line = monitor.Line();
    EXPECT_TRUE(line && line->starts_with(attached)) << line.value_or("nothing");
    std::printf(
        "lumbus monitor: detached %.1f ms after device_del was asked for, attached %.1f ms "
        "after device_add (the kernel's add came after %.1f ms, its bind %.1f ms after the "
        "add)\n",
        gone, MsBetween(asked, Clock::now()), MsBetween(asked, added), MsBetween(added, bound));
    monitor.Signal(SIGINT);
    EXPECT_EQ(monitor.Wait(), 0);
}

// lumbus run --follow: the chip pulled out and plugged in again is opened again by the
// session, and the frames go on from the all-lit one.
TEST_F(EmulatedChip, RunFollowOpensTheChipAgainWhenItComesBack) {
    LumbusCommand lumbus({"run", "--follow", "--speed", "20", "--serial", kSerial}, std::nullopt,
                         true);
    ASSERT_TRUE(lumbus.Started());
    std::string seen;  // every line read, for a failure's message
    // Reads lines until `wanted`, at most `count` of them; whether it came.
    const auto until = [&lumbus, &seen](const std::string& wanted, int count) {
        for (int n = 0; n < count; ++n) {
            const std::optional<std::string> line = lumbus.Line();
            if (!line) {
                return false;
            }
            seen += *line + "\n";
            if (*line == wanted) {
                return true;
            }
        }
        return false;
    };
    const std::string name = std::string("lumbus: the module ") + kSerial;
    // The frames the module's answers make after the all-lit one (see the test above).
    const auto second = static_cast<uint8_t>(~SwitchByteFor(0xFF));
    const auto third = static_cast<uint8_t>(~SwitchByteFor(second));
    ASSERT_TRUE(until(LedLine(second), 10)) << seen;

    ChipEvents removed;
    ASSERT_TRUE(Host::Ask(kPullRequest));
    ASSERT_TRUE(removed.Wait("remove"));
    ASSERT_TRUE(until(name + " has gone; waiting for it to come back", 200)) << seen;
    const Clock::time_point asked = Clock::now();
    ASSERT_TRUE(Host::Ask(kPlugRequest));
    ASSERT_TRUE(until(name + " is back", 200)) << seen;
    const double reopened = MsBetween(asked, Clock::now());
    // The all-lit frame is not printed again when the last one shown before was all-lit
    // (a cycle started again while the chip was going); the next frames follow it.
    std::optional<std::string> line = lumbus.Line();
    if (line == LedLine(0xFF)) {
        line = lumbus.Line();
    }
    EXPECT_EQ(line, LedLine(second)) << seen;
    EXPECT_EQ(lumbus.Line(), LedLine(third)) << seen;
    std::printf("lumbus run --follow: back %.1f ms after device_add was asked for\n", reopened);
    lumbus.Signal(SIGINT);
    EXPECT_EQ(lumbus.Wait(), 0);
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
    const auto deadline = std::chrono::steady_clock::now() + 3 * kLimit;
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
