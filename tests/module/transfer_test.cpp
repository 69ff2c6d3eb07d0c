// Large transfers through the virtual back end against the module core in this process
// (its own I/O thread; under TSan both sides are watched): every switch byte that the
// module sends reaches FT_Read, in order, whatever the sizes and order of the calls; past
// the back end's bound the module is held back, never a byte dropped; and a peer that does
// not read cannot make the module's queues grow without limit.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "ModuleCore.h"
#include "folder.h"
#include "module_test_support.h"
#include "unique_fd.h"
#include "wire.h"

namespace module_test {
namespace {

using lumbus_module::ModuleCore;
using lumbus_module::ModuleEvent;
using lumbus_module::ModuleOptions;
using lumbus_posix::UniqueFd;
using lumbus_wire::Frame;

// Long enough for a transfer of a few MiB on a loaded machine under a sanitizer.
constexpr uint32_t kPatientWriteMs = 60000;
using test_support::kLimit;

// Counts the LED bytes of the module's Led events, and once `switchAt` have come sets its
// switches to 0x00: the answers to the bytes after them are 0x00 (and with a latency
// those still due), the answers before them 0xFF.
class LedCounter {
public:
    ModuleCore::EventHandler Handler(ModuleCore** core, long switchAt) {
        return [this, core, switchAt](const ModuleEvent& event) {
            if (event.kind != ModuleEvent::Kind::Led) {
                return;
            }
            std::lock_guard lock(mutex_);
            const long before = count_;
            count_ += static_cast<long>(event.leds.size());
            if (before < switchAt && count_ >= switchAt) {
                (*core)->SetSwitches(0x00);
            }
            changed_.notify_all();
        };
    }
    bool Reaches(long count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kLimit, [&] { return count_ >= count; });
    }
    long Count() {
        std::lock_guard lock(mutex_);
        return count_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    long count_ = 0;
};

class TransferTest : public ModuleTest {
protected:
    // Starts the module core with `latency` and opens it with patient time-outs.
    void Start(std::chrono::microseconds latency, long switchAt = 0) {
        ModuleOptions options;
        options.folder = folder_.Path();
        options.latency = latency;
        core_ = std::make_unique<ModuleCore>(options, leds_.Handler(&corePointer_, switchAt));
        corePointer_ = core_.get();
        std::string error;
        ASSERT_TRUE(core_->Start(&error)) << error;
        handle_ = OpenBySerial(lumbus_module::kDefaultSerial);
        ASSERT_NE(handle_, nullptr);
        ASSERT_EQ(FT_SetTimeouts(handle_, kPatientReadMs, kPatientWriteMs), FT_OK);
    }
    void TearDown() override {
        if (handle_ != nullptr) {
            EXPECT_EQ(FT_Close(handle_), FT_OK);
        }
        if (core_) {
            core_->Stop();
        }
        ModuleTest::TearDown();
    }

    uint32_t Write(uint32_t count) {
        const std::vector<uint8_t> out(count, 0x5A);
        uint32_t written = 0;
        EXPECT_EQ(FT_Write(handle_, out.data(), count, &written), FT_OK);
        return written;
    }
    // Reads `count` bytes (those that come within the read time-out) into *in.
    uint32_t Read(uint32_t count, std::vector<uint8_t>* in) {
        in->assign(count, 0xEE);
        uint32_t got = 0;
        EXPECT_EQ(FT_Read(handle_, in->data(), count, &got), FT_OK);
        in->resize(got);
        return got;
    }
    uint32_t Waiting() {
        uint32_t waiting = 0;
        EXPECT_EQ(FT_GetQueueStatus(handle_, &waiting), FT_OK);
        return waiting;
    }
    // Nothing more comes: a short read finds nothing.
    void ExpectNothingMore() {
        ASSERT_EQ(FT_SetTimeouts(handle_, 100, kPatientWriteMs), FT_OK);
        std::vector<uint8_t> in;
        EXPECT_EQ(Read(1, &in), 0u);
        EXPECT_EQ(Waiting(), 0u);
        ASSERT_EQ(FT_SetTimeouts(handle_, kPatientReadMs, kPatientWriteMs), FT_OK);
    }

    LedCounter leds_;
    std::unique_ptr<ModuleCore> core_;
    ModuleCore* corePointer_ = nullptr;
    FT_HANDLE handle_ = nullptr;
};

class MillionTest : public TransferTest, public ::testing::WithParamInterface<int> {};

// A million bytes in one write, and only then one read: a million answers, in order (the
// switches change half-way, so a reordering would mix the two values). The write has the
// default write time-out, as a program that sets none: it bounds a stall, not the write,
// which takes longer than that on a loaded machine under a sanitizer.
TEST_P(MillionTest, WriteThenReadGetsEveryAnswerInOrder) {
    constexpr uint32_t kCount = 1000000;
    Start(std::chrono::microseconds(GetParam()), kCount / 2);
    ASSERT_EQ(FT_SetTimeouts(handle_, kPatientReadMs, 0), FT_OK);
    ASSERT_EQ(Write(kCount), kCount);
    std::vector<uint8_t> in;
    ASSERT_EQ(Read(kCount, &in), kCount);
    const auto firstLow = std::find(in.begin(), in.end(), 0x00);
    EXPECT_TRUE(std::all_of(in.begin(), firstLow, [](uint8_t b) { return b == 0xFF; }));
    EXPECT_TRUE(std::all_of(firstLow, in.end(), [](uint8_t b) { return b == 0x00; }));
    // Answers already due when the switches changed may be 0x00 too with a latency.
    const auto high = static_cast<uint32_t>(firstLow - in.begin());
    EXPECT_GT(high, 0u);
    EXPECT_LT(high, kCount);
    EXPECT_TRUE(leds_.Reaches(kCount));
    ExpectNothingMore();
    EXPECT_EQ(leds_.Count(), long{kCount});
}

INSTANTIATE_TEST_SUITE_P(Latencies, MillionTest, ::testing::Values(0, 1000),
                         [](const auto& row) { return "LatencyUs" + std::to_string(row.param); });

// One step of a sequence of calls: a write of `count` bytes, or a read of that many (the
// sequence never reads more than it has written), or a look at the bytes waiting.
struct Step {
    enum class Kind { Write, Read, Look } kind;
    uint32_t count;
};

struct Sequence {
    const char* name;
    std::vector<Step> steps;
};

class SequenceTest : public TransferTest, public ::testing::WithParamInterface<Sequence> {};

// Every read gets exactly what it asked for, every look sees no more than was written and
// not read, and at the end nothing is left over.
TEST_P(SequenceTest, EveryReadGetsItsBytes) {
    Start(std::chrono::microseconds(0));
    uint64_t written = 0;
    uint64_t read = 0;
    for (const Step& step : GetParam().steps) {
        SCOPED_TRACE(std::to_string(written) + " written, " + std::to_string(read) + " read");
        std::vector<uint8_t> in;
        switch (step.kind) {
            case Step::Kind::Write:
                ASSERT_EQ(Write(step.count), step.count);
                written += step.count;
                break;
            case Step::Kind::Read:
                ASSERT_EQ(Read(step.count, &in), step.count);
                EXPECT_TRUE(std::all_of(in.begin(), in.end(), [](uint8_t b) { return b == 0xFF; }));
                read += step.count;
                break;
            case Step::Kind::Look:
                EXPECT_LE(Waiting(), written - read);
                break;
        }
    }
    ASSERT_EQ(written, read);
    ExpectNothingMore();
}

constexpr auto kW = Step::Kind::Write;
constexpr auto kR = Step::Kind::Read;
constexpr auto kL = Step::Kind::Look;

INSTANTIATE_TEST_SUITE_P(
    Calls, SequenceTest,
    ::testing::Values(
        Sequence{"SmallAfterLarge",
                 {{kW, 1}, {kW, 200000}, {kW, 1}, {kL, 0}, {kR, 1}, {kR, 100000}, {kR, 100001}}},
        Sequence{"ReadsAcrossFrames",
                 {{kW, 4095},
                  {kW, 4097},
                  {kR, 3},
                  {kR, 8189},
                  {kW, 9000},
                  {kL, 0},
                  {kR, 8999},
                  {kR, 1}}},
        Sequence{"ReadsSmallerThanWrites",
                 {{kW, 70000}, {kR, 1}, {kW, 5}, {kR, 7}, {kL, 0}, {kR, 69997}, {kW, 3}, {kR, 3}}},
        Sequence{"OneByteExchanges",
                 {{kW, 1}, {kR, 1}, {kW, 1}, {kR, 1}, {kW, 1}, {kL, 0}, {kR, 1}}},
        // Past the bound by less than the module and the socket take up.
        Sequence{"ReadLargerThanTheBound",
                 {{kW, FT_VIRTUAL_RX_LIMIT / 2},
                  {kW, FT_VIRTUAL_RX_LIMIT / 2},
                  {kW, 20000},
                  {kL, 0},
                  {kR, FT_VIRTUAL_RX_LIMIT + 20000}}}),
    [](const auto& row) { return std::string(row.param.name); });

// A program that writes more than the back end may hold and does not read meanwhile: the
// write ends at its time-out with a short count, the back end holds no more than its
// bound, and every byte written is still answered, in order, to the reads that follow.
TEST_F(TransferTest, WriteBeyondTheBoundEndsShortAndLosesNothing) {
    constexpr uint32_t kCount = 2 * FT_VIRTUAL_RX_LIMIT;
    Start(std::chrono::microseconds(0));
    // Short enough to keep the test quick; the bound is reached long before, even under a
    // sanitizer (4 MiB take a fraction of a second).
    ASSERT_EQ(FT_SetTimeouts(handle_, kPatientReadMs, 3000), FT_OK);
    const uint32_t written = Write(kCount);
    EXPECT_LT(written, kCount);
    EXPECT_GT(core_->TimesHeld(), 0u);
    const uint32_t waiting = Waiting();
    EXPECT_LE(waiting, FT_VIRTUAL_RX_LIMIT);
    EXPECT_GE(waiting, FT_VIRTUAL_RX_LIMIT - lumbus_wire::kMaxData);
    EXPECT_LE(core_->MostQueued(), lumbus_module::kHoldAtData + 2 * lumbus_wire::kMaxFrame);

    // Reads in pieces smaller than the bound, as a program that keeps up would.
    std::vector<uint8_t> in;
    uint32_t read = 0;
    while (read < written) {
        const uint32_t piece = std::min<uint32_t>(written - read, 1000000);
        ASSERT_EQ(Read(piece, &in), piece) << read << " of " << written;
        ASSERT_TRUE(std::all_of(in.begin(), in.end(), [](uint8_t b) { return b == 0xFF; }));
        read += piece;
    }
    ExpectNothingMore();
    EXPECT_TRUE(leds_.Reaches(written));
    EXPECT_EQ(leds_.Count(), long{written});
}

// A peer on a raw connection that sends and never reads: the module holds it back after
// a bounded queue (the peer's sends find no room) and, once it reads, answers every
// request it sent.
struct Flood {
    const char* name;
    bool session;          // opens the module and sends Data frames, else Info requests
    std::size_t maxQueue;  // the most bytes the module may queue for it
};

class FloodTest : public TransferTest, public ::testing::WithParamInterface<Flood> {};

TEST_P(FloodTest, ModuleQueueStaysBoundedAndNothingIsLost) {
    ModuleOptions options;
    options.folder = folder_.Path();
    options.latency = std::chrono::microseconds(0);
    // Tells this thread, which may be waiting for room to send, that the peer is held.
    UniqueFd held(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    ASSERT_TRUE(held.Valid());
    options.onHeld = [fd = held.Get()] { ::eventfd_write(fd, 1); };
    ModuleCore core(options, [](const ModuleEvent&) {});
    std::string error;
    ASSERT_TRUE(core.Start(&error)) << error;

    sockaddr_un address{};
    socklen_t length = 0;
    ASSERT_TRUE(lumbus_wire::SocketAddress(
        folder_.Path(), lumbus_wire::SocketName(lumbus_module::kDefaultSerial), &address, &length));
    UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    ASSERT_EQ(::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&address), length), 0);
    std::vector<uint8_t> frame;
    const auto receive = [&] {
        pollfd entry{fd.Get(), POLLIN, 0};
        return ::poll(&entry, 1, test_support::kLimitMs) == 1 &&
               lumbus_wire::ReceiveFrame(fd.Get(), &frame) == lumbus_wire::Io::Ok;
    };
    if (GetParam().session) {
        const uint8_t open = static_cast<uint8_t>(Frame::Open);
        ASSERT_EQ(::send(fd.Get(), &open, 1, MSG_NOSIGNAL), 1);
        ASSERT_TRUE(receive());
        ASSERT_EQ(frame[0], static_cast<uint8_t>(Frame::OpenReply));
    }
    std::vector<uint8_t> request(1, static_cast<uint8_t>(Frame::Info));
    if (GetParam().session) {
        request.assign(lumbus_wire::kMaxFrame, 0x00);
        request[0] = static_cast<uint8_t>(Frame::Data);
    }

    // Sends until a send finds no room while the module holds this peer back. A module
    // that took every request would never hold it: the cap ends that (a failure).
    constexpr std::size_t kCap = 1000000;
    std::size_t sent = 0;
    while (sent < kCap) {
        if (::send(fd.Get(), request.data(), request.size(), MSG_NOSIGNAL | MSG_DONTWAIT) ==
            static_cast<ssize_t>(request.size())) {
            ++sent;
            continue;
        }
        ASSERT_EQ(errno, EAGAIN);
        // Room comes when the module was only slower than this thread.
        pollfd entries[2] = {{fd.Get(), POLLOUT, 0}, {held.Get(), POLLIN, 0}};
        ASSERT_GT(::poll(entries, 2, test_support::kLimitMs), 0);
        if (entries[1].revents != 0) {
            break;
        }
    }
    ASSERT_LT(sent, kCap);
    EXPECT_EQ(core.TimesHeld(), 1u);
    EXPECT_LE(core.MostQueued(), GetParam().maxQueue);

    // Reading now, the peer gets an answer to every request.
    std::size_t answered = 0;
    const std::size_t expected = GetParam().session ? sent * lumbus_wire::kMaxData : sent;
    while (answered < expected) {
        ASSERT_TRUE(receive()) << answered << " of " << expected;
        if (GetParam().session) {
            ASSERT_EQ(frame[0], static_cast<uint8_t>(Frame::DataReply));
            answered += frame.size() - 1;
        } else {
            ASSERT_EQ(frame[0], static_cast<uint8_t>(Frame::InfoReply));
            ++answered;
        }
    }
    EXPECT_EQ(answered, expected);
    EXPECT_LE(core.MostQueued(), GetParam().maxQueue);
    fd.Reset();
    core.Stop();
}

INSTANTIATE_TEST_SUITE_P(Peers, FloodTest,
                         ::testing::Values(
                             // Info replies are about 100 bytes each.
                             Flood{"InfoRequests", false, (lumbus_module::kHoldAtFrames + 1) * 128},
                             Flood{"DataFrames", true,
                                   lumbus_module::kHoldAtData + 2 * lumbus_wire::kMaxFrame}),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace module_test
