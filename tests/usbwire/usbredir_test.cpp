// lumbus-module --usbredir against a usbredir peer in this process (as QEMU's usb-redir
// is): the device it connects, the chip's answers through the wire, the LED and switch
// bytes through the module's core, the one-host rule, unplug and plug, peers that go.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "module_test_support.h"
#include "usbredir_peer.h"

namespace usbwire_test {
namespace {

using module_test::TestModule;
using Bytes = std::vector<uint8_t>;

// Sends `led` until one goes unanswered: no switch byte in the IN packets that the chip's
// latency timer brings for a while (a quarter of a second at 16 ms); false when every
// one is answered until the usual limit.
bool ExchangeUntilUnanswered(RedirPeer& peer, uint8_t led) {
    const auto end = std::chrono::steady_clock::now() + test_support::kLimit;
    while (std::chrono::steady_clock::now() < end) {
        if (!peer.Bulk(0x02, 1, {led})) {
            return false;
        }
        bool answered = false;
        for (int i = 0; i < 16 && !answered; ++i) {
            const std::optional<Reply> in = peer.Bulk(0x81, 64);
            if (!in || in->status != usb_redir_success) {
                return false;
            }
            answered = in->data.size() > 2;
        }
        if (!answered) {
            return true;
        }
    }
    return false;
}

// Sends `led` until one is answered; false when none is until the usual limit.
bool ExchangeUntilAnswered(RedirPeer& peer, uint8_t led) {
    const auto end = std::chrono::steady_clock::now() + test_support::kLimit;
    while (std::chrono::steady_clock::now() < end) {
        if (!peer.Bulk(0x02, 1, {led})) {
            return false;
        }
        for (int i = 0; i < 16; ++i) {
            const std::optional<Reply> in = peer.Bulk(0x81, 64);
            if (!in || in->status != usb_redir_success) {
                return false;
            }
            if (in->data.size() > 2) {
                return true;
            }
        }
    }
    return false;
}

class UsbredirTest : public module_test::ModuleTest {
protected:
    // Starts the module on a socket in the test's folder and connects a peer to it, whose
    // device is connected and configured.
    void StartAndConnect(RedirPeer& peer, std::vector<std::string> more = {}) {
        std::vector<std::string> arguments{"--usbredir", socket_, "--serial", "USBREDIR1"};
        arguments.insert(arguments.end(), more.begin(), more.end());
        ASSERT_TRUE(module_.StartAttached(arguments, folder_.Path()));
        ASSERT_TRUE(module_.Next("listening usbredir " + socket_));
        ASSERT_TRUE(peer.Connect(socket_));
        ASSERT_TRUE(peer.WaitConnected(1));
        ASSERT_TRUE(module_.Next("open"));
        const std::optional<Reply> configured = peer.SetConfiguration(1);
        ASSERT_TRUE(configured);
        EXPECT_EQ(configured->status, usb_redir_success);
    }

    const std::string socket_ = folder_.Path() + "/redir.sock";
    TestModule module_;
};

TEST_F(UsbredirTest, ConnectsAnFt232rAtFullSpeed) {
    RedirPeer peer;
    StartAndConnect(peer);
    EXPECT_EQ(peer.Device().speed, usb_redir_speed_full);
    EXPECT_EQ(peer.Device().vendor_id, 0x0403);
    EXPECT_EQ(peer.Device().product_id, 0x6001);
    EXPECT_EQ(peer.Device().device_version_bcd, 0x0600);
    EXPECT_EQ(peer.Interfaces().interface_count, 1u);
    EXPECT_EQ(peer.Interfaces().interface_class[0], 0xff);
    EXPECT_EQ(peer.Endpoints().type[16 + 1], usb_redir_type_bulk);  // 0x81
    EXPECT_EQ(peer.Endpoints().type[2], usb_redir_type_bulk);       // 0x02
    EXPECT_EQ(peer.Endpoints().max_packet_size[2], 64);
    EXPECT_EQ(peer.Endpoints().type[3], usb_redir_type_invalid);

    const std::optional<Reply> device = peer.Control(0x80, 0x06, 0x0100, 0, 18);
    ASSERT_TRUE(device);
    EXPECT_EQ(device->status, usb_redir_success);
    EXPECT_EQ(device->data, (Bytes{0x12, 0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 0x08, 0x03, 0x04, 0x01,
                                   0x60, 0x00, 0x06, 0x01, 0x02, 0x03, 0x01}));
    const std::optional<Reply> serial = peer.Control(0x80, 0x06, 0x0303, 0x0409, 255);
    ASSERT_TRUE(serial);
    Bytes expected{20, 3};
    for (const char c : std::string("USBREDIR1")) {
        expected.push_back(static_cast<uint8_t>(c));
        expected.push_back(0);
    }
    EXPECT_EQ(serial->data, expected);
    // A request the chip does not know stalls, and the wire goes on.
    const std::optional<Reply> unknown = peer.Control(0xc0, 0x42, 0, 0, 4);
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->status, usb_redir_stall);
    const std::optional<Reply> latency = peer.Control(0xc0, 0x0a, 0, 0, 1);
    ASSERT_TRUE(latency);
    EXPECT_EQ(latency->data, Bytes{16});
}

TEST_F(UsbredirTest, LedBytesGoToTheModuleAndSwitchBytesComeBack) {
    RedirPeer peer;
    StartAndConnect(peer);
    const std::optional<Reply> out = peer.Bulk(0x02, 1, {0x5a});
    ASSERT_TRUE(out);
    EXPECT_EQ(out->status, usb_redir_success);
    EXPECT_EQ(out->length, 1u);
    ASSERT_TRUE(module_.Next("led 5A"));
    EXPECT_EQ(peer.ReadSwitches(), Bytes{0xff});

    ASSERT_TRUE(module_.Send("press 3"));
    // The press takes effect with the next answer, which the next LED byte brings.
    const auto end = std::chrono::steady_clock::now() + test_support::kLimit;
    Bytes switches;
    while (switches != Bytes{0xf7} && std::chrono::steady_clock::now() < end) {
        ASSERT_TRUE(peer.Bulk(0x02, 1, {0x08}));
        switches = peer.ReadSwitches();
    }
    EXPECT_EQ(switches, Bytes{0xf7});
}

TEST_F(UsbredirTest, HangAndLateWorkAsOverTheSocket) {
    RedirPeer peer;
    StartAndConnect(peer);
    // A command takes effect when the module's reader has read it: until then bytes are
    // answered as before.
    ASSERT_TRUE(module_.Send("hang"));
    ASSERT_TRUE(ExchangeUntilUnanswered(peer, 0xa5));
    EXPECT_TRUE(module_.Next("led A5"));  // still received and reported
    ASSERT_TRUE(module_.Send("answer"));
    ASSERT_TRUE(ExchangeUntilAnswered(peer, 0x01));
    ASSERT_TRUE(module_.Send("late 2000"));
    ASSERT_TRUE(ExchangeUntilUnanswered(peer, 0x5a));
    EXPECT_TRUE(module_.Next("late 5A"));
    EXPECT_EQ(peer.ReadSwitches(), Bytes{0xff});  // the late answer, after all
}

TEST_F(UsbredirTest, AHeldModuleIsListedBusyAndProgramsCannotOpenIt) {
    RedirPeer peer;
    StartAndConnect(peer);
    ASSERT_EQ(module_test::CountUntil(1), 1);
    std::string serial = "USBREDIR1";
    FT_HANDLE handle = nullptr;
    EXPECT_EQ(FT_OpenEx(serial.data(), FT_OPEN_BY_SERIAL_NUMBER, &handle), FT_DEVICE_NOT_OPENED);

    // Once the peer has gone, a program opens it; a new peer then waits for the device.
    peer.Close();
    ASSERT_TRUE(module_.Next("close"));
    handle = module_test::OpenBySerial("USBREDIR1");
    ASSERT_NE(handle, nullptr);
    RedirPeer waiting;
    ASSERT_TRUE(waiting.Connect(socket_));
    ASSERT_TRUE(waiting.Until([&waiting] { return waiting.Hello(); }));
    EXPECT_EQ(waiting.Connects(), 0);
    EXPECT_EQ(FT_Close(handle), FT_OK);
    EXPECT_TRUE(waiting.WaitConnected(1));
}

TEST_F(UsbredirTest, UnplugDisconnectsAndPlugConnectsAgain) {
    RedirPeer peer;
    StartAndConnect(peer);
    ASSERT_TRUE(module_.Send("unplug"));
    ASSERT_TRUE(peer.Until([&peer] { return peer.Disconnects() == 1; }));
    ASSERT_TRUE(module_.Next("detached"));
    ASSERT_TRUE(module_.Send("plug"));
    ASSERT_TRUE(peer.WaitConnected(2));
    ASSERT_TRUE(module_.Next("open"));
    ASSERT_TRUE(peer.SetConfiguration(1));
    ASSERT_TRUE(peer.Bulk(0x02, 1, {0x33}));
    EXPECT_EQ(peer.ReadSwitches(), Bytes{0xff});
}

TEST_F(UsbredirTest, OnePeerAtATimeAndAPeerThatGoesLeavesItListening) {
    RedirPeer peer;
    StartAndConnect(peer);
    RedirPeer second;
    ASSERT_TRUE(second.Connect(socket_));
    EXPECT_TRUE(second.Until([&second] { return second.Gone(); }));  // closed at once
    EXPECT_EQ(second.Connects(), 0);
    peer.Close();
    ASSERT_TRUE(module_.Next("close"));
    RedirPeer third;
    ASSERT_TRUE(third.Connect(socket_));
    EXPECT_TRUE(third.WaitConnected(1));
}

TEST_F(UsbredirTest, BadRequestsGetAnErrorAndTheWireGoesOn) {
    RedirPeer peer;
    StartAndConnect(peer);
    const std::optional<Reply> nowhere = peer.Bulk(0x83, 64);
    ASSERT_TRUE(nowhere);
    EXPECT_EQ(nowhere->status, usb_redir_inval);
    const std::optional<Reply> huge = peer.Control(0x80, 0x06, 0x0200, 0, 0xffff);
    ASSERT_TRUE(huge);
    EXPECT_EQ(huge->status, usb_redir_success);
    EXPECT_EQ(huge->data.size(), 32u);
    // A cancelled IN is answered as cancelled, and not again.
    ASSERT_TRUE(module_.Send("hang"));
    ASSERT_TRUE(peer.Bulk(0x81, 64));  // the status packet that ends the first timer
    const uint64_t pending = peer.SendBulk(0x81, 64);
    peer.CancelPacket(pending);
    const std::optional<Reply> cancelled = peer.Await(pending);
    ASSERT_TRUE(cancelled);
    EXPECT_TRUE(cancelled->status == usb_redir_cancelled || cancelled->status == usb_redir_success);
    const std::optional<Reply> latency = peer.Control(0xc0, 0x0a, 0, 0, 1);
    ASSERT_TRUE(latency);
    EXPECT_EQ(latency->data, Bytes{16});
}

TEST_F(UsbredirTest, ASocketThatCannotBeTakenStopsTheStart) {
    TestModule first;
    ASSERT_TRUE(first.StartAttached({"--usbredir", socket_, "--serial", "FIRST"}, folder_.Path()));
    ASSERT_TRUE(first.Next("listening usbredir"));
    // Another program listens there: the second module says so and does not start.
    ASSERT_TRUE(module_.Start({"--headless", "--usbredir", socket_}, folder_.Path()));
    EXPECT_EQ(module_.WaitExit(), 1);
    EXPECT_NE(module_.ErrorOutput().find("another program listens on " + socket_),
              std::string::npos)
        << module_.ErrorOutput();
    EXPECT_EQ(module_test::CountUntil(1), 1);  // the first lists on
}

}  // namespace
}  // namespace usbwire_test
