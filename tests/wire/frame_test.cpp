// The frames on a real SOCK_SEQPACKET pair, as the driver and the module exchange them: what
// a packet from the other end (another program, so it may be anything) reads as, what a send
// gives when the other end is full or gone, and the information record, to the byte.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "unique_fd.h"
#include "wire.h"

namespace {

using lumbus_posix::UniqueFd;
using lumbus_wire::Frame;
using lumbus_wire::Io;
using lumbus_wire::kMaxFrame;

class FrameTest : public ::testing::Test {
protected:
    void SetUp() override {
        int pair[2] = {-1, -1};
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
        near_.Reset(pair[0]);
        far_.Reset(pair[1]);
    }

    // A packet from the other end, sent as it stands.
    void Arrives(const std::vector<uint8_t>& packet) const {
        ASSERT_EQ(::send(far_.Get(), packet.data(), packet.size(), 0),
                  static_cast<ssize_t>(packet.size()));
    }

    UniqueFd near_;  // this end, which the functions under test use
    UniqueFd far_;   // the other program's end
};

struct Packet {
    const char* name;
    std::vector<uint8_t> bytes;
    Io io;  // what receiving it gives
};

class PacketTest : public FrameTest, public ::testing::WithParamInterface<Packet> {};

// A packet is a frame when it has 1 to kMaxFrame bytes; it reads whole or not at all, and a
// packet that is no frame leaves the next one whole.
TEST_P(PacketTest, ReadsAsOneFrameOrNone) {
    Arrives(GetParam().bytes);
    Arrives({0x86, 0x42});
    std::vector<uint8_t> frame{0xEE};
    EXPECT_EQ(lumbus_wire::ReceiveFrame(near_.Get(), &frame), GetParam().io);
    EXPECT_EQ(frame, GetParam().io == Io::Ok ? GetParam().bytes : std::vector<uint8_t>{});
    EXPECT_EQ(lumbus_wire::ReceiveFrame(near_.Get(), &frame), Io::Ok);
    EXPECT_EQ(frame, (std::vector<uint8_t>{0x86, 0x42}));
}

std::vector<uint8_t> Bytes(std::size_t size) {
    std::vector<uint8_t> bytes(size, 0x5A);
    bytes[0] = static_cast<uint8_t>(Frame::DataReply);
    return bytes;
}

INSTANTIATE_TEST_SUITE_P(
    Packets, PacketTest,
    ::testing::Values(Packet{"OneByte", {0x01}, Io::Ok},
                      Packet{"Longest", Bytes(kMaxFrame), Io::Ok},
                      Packet{"OneByteTooLong", Bytes(kMaxFrame + 1), Io::Malformed},
                      Packet{"FarTooLong", Bytes(3 * kMaxFrame), Io::Malformed},
                      Packet{"Empty", {}, Io::Closed}),
    [](const auto& row) { return std::string(row.param.name); });

TEST_F(FrameTest, NothingToReadWouldBlockAndAGonePeerIsClosed) {
    std::vector<uint8_t> frame;
    EXPECT_EQ(lumbus_wire::ReceiveFrame(near_.Get(), &frame), Io::WouldBlock);
    far_.Reset();
    EXPECT_EQ(lumbus_wire::ReceiveFrame(near_.Get(), &frame), Io::Closed);
}

// A waiting receive waits as long as the socket's receive time-out lets it.
TEST_F(FrameTest, WaitingReceiveEndsAtTheReceiveTimeOut) {
    const timeval timeout{0, 20000};
    ASSERT_EQ(::setsockopt(near_.Get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout), 0);
    std::vector<uint8_t> frame;
    EXPECT_EQ(lumbus_wire::ReceiveFrame(near_.Get(), &frame, true), Io::WouldBlock);
    Arrives({0x84});
    EXPECT_EQ(lumbus_wire::ReceiveFrame(near_.Get(), &frame, true), Io::Ok);
    EXPECT_EQ(frame, (std::vector<uint8_t>{0x84}));
}

// Sends never block and never raise SIGPIPE (whose default would end this process): a full
// socket would block, a peer that has gone is closed, and what was sent arrives whole.
TEST_F(FrameTest, SendIsWholeOrWouldBlockOrClosed) {
    struct sigaction original {};
    struct sigaction fatal {};
    fatal.sa_handler = SIG_DFL;
    ASSERT_EQ(::sigaction(SIGPIPE, &fatal, &original), 0);

    const std::vector<uint8_t> data = Bytes(kMaxFrame);
    int sent = 0;
    Io io = Io::Ok;
    while ((io = lumbus_wire::SendFrame(near_.Get(), data)) == Io::Ok) {
        ++sent;
    }
    EXPECT_EQ(io, Io::WouldBlock);
    ASSERT_GT(sent, 0);
    std::vector<uint8_t> frame;
    ASSERT_EQ(lumbus_wire::ReceiveFrame(far_.Get(), &frame), Io::Ok);
    EXPECT_EQ(frame, data);

    far_.Reset();
    EXPECT_EQ(lumbus_wire::SendFrame(near_.Get(), data), Io::Closed);
    ::sigaction(SIGPIPE, &original, nullptr);
}

// The record as both programs write it, which a driver and a module of other builds must
// still read: frame, version, busy, type and id (little-endian), then each text after its
// length.
TEST(InfoTest, RecordIsLaidOutAsDocumented) {
    const std::vector<uint8_t> frame =
        lumbus_wire::EncodeInfo(Frame::OpenReply, {"AB", "Board", 5, 0x04036001, true});
    EXPECT_EQ(frame, (std::vector<uint8_t>{0x82, lumbus_wire::kVersion,
                                           1,    5,
                                           0,    0,
                                           0,    0x01,
                                           0x60, 0x03,
                                           0x04, 2,
                                           'A',  'B',
                                           5,    'B',
                                           'o',  'a',
                                           'r',  'd'}));
}

// The longest texts and the empty ones come back as they went.
TEST(InfoTest, RecordRoundTrips) {
    for (const lumbus_wire::ModuleInfo& info :
         {lumbus_wire::ModuleInfo{std::string(lumbus_wire::kMaxSerial, 'S'),
                                  std::string(lumbus_wire::kMaxDescription, 'D'), 5, 0x04036001,
                                  true},
          lumbus_wire::ModuleInfo{"", "", 0, 0, false}}) {
        const std::vector<uint8_t> frame = lumbus_wire::EncodeInfo(Frame::InfoReply, info);
        ASSERT_EQ(frame[0], static_cast<uint8_t>(Frame::InfoReply));
        const std::optional<lumbus_wire::ModuleInfo> back =
            lumbus_wire::DecodeInfo(std::span<const uint8_t>(frame).subspan(1));
        ASSERT_TRUE(back) << info.serial.size();
        EXPECT_EQ(back->serial, info.serial);
        EXPECT_EQ(back->description, info.description);
        EXPECT_EQ(back->type, info.type);
        EXPECT_EQ(back->id, info.id);
        EXPECT_EQ(back->busy, info.busy);
    }
}

// Each case spoils a good record; none may decode.
// OpenBusy names the holder's process id, little-endian; none for 0, for the frame without
// it (an older module's) and for anything that is not a whole OpenBusy.
TEST(BusyTest, NamesTheHolderOrNone) {
    const std::vector<uint8_t> frame = lumbus_wire::EncodeBusy(0x01020304);
    EXPECT_EQ(frame, (std::vector<uint8_t>{0x83, 0x04, 0x03, 0x02, 0x01}));
    EXPECT_EQ(lumbus_wire::DecodeBusy(frame), 0x01020304u);
    EXPECT_EQ(lumbus_wire::DecodeBusy(lumbus_wire::EncodeBusy(0)), std::nullopt);
    const std::vector<std::vector<uint8_t>> none = {
        {0x83}, {0x83, 1, 0, 0}, {0x83, 1, 0, 0, 0, 0}, {0x82, 1, 0, 0, 0}, {}};
    for (const std::vector<uint8_t>& other : none) {
        EXPECT_EQ(lumbus_wire::DecodeBusy(other), std::nullopt) << other.size();
    }
}

class BrokenInfoTest
    : public ::testing::TestWithParam<std::pair<const char*, void (*)(std::vector<uint8_t>&)>> {};

TEST_P(BrokenInfoTest, IsRefused) {
    std::vector<uint8_t> payload =
        lumbus_wire::EncodeInfo(Frame::InfoReply, {"AB", "Board", 5, 6, false});
    payload.erase(payload.begin());
    GetParam().second(payload);
    EXPECT_FALSE(lumbus_wire::DecodeInfo(payload));
}

INSTANTIATE_TEST_SUITE_P(
    Records, BrokenInfoTest,
    ::testing::Values(std::make_pair(
                          "Empty", +[](std::vector<uint8_t>& p) { p.clear(); }),
                      std::make_pair(
                          "OtherVersion", +[](std::vector<uint8_t>& p) { p[0] = 2; }),
                      std::make_pair(
                          "BusyNotABoolean", +[](std::vector<uint8_t>& p) { p[1] = 2; }),
                      std::make_pair(
                          "Truncated", +[](std::vector<uint8_t>& p) { p.pop_back(); }),
                      std::make_pair(
                          "TrailingByte", +[](std::vector<uint8_t>& p) { p.push_back(0); }),
                      std::make_pair(
                          "SerialLongerThanRecord", +[](std::vector<uint8_t>& p) { p[10] = 200; }),
                      std::make_pair(
                          "SerialOverLimit",
                          +[](std::vector<uint8_t>& p) {
                              p[10] = 16;
                              p.insert(p.begin() + 11, 14, 'x');
                          }),
                      std::make_pair(
                          "DescriptionOverLimit",
                          +[](std::vector<uint8_t>& p) {
                              p[13] = 64;
                              p.insert(p.begin() + 14, 59, 'x');
                          })),
    [](const auto& row) { return std::string(row.param.first); });

}  // namespace
