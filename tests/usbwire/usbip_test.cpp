// lumbus-module --usbip against a USB/IP client in this process: the list, the import, the
// chip's answers in URBs, the LED and switch bytes through the module's core, unlinks,
// unplug and plug, and bad input that the module survives.
#include <gtest/gtest.h>

#include <charconv>
#include <string>
#include <vector>

#include "module_test_support.h"
#include "usbip_client.h"

namespace usbwire_test {
namespace {

using module_test::TestModule;

constexpr int kEpipe = -32;
constexpr int kEconnreset = -104;
constexpr int kEnodev = -19;

class UsbipTest : public module_test::ModuleTest {
protected:
    // Starts the module on a free port of the loopback.
    void StartModule(std::vector<std::string> more = {}) {
        std::vector<std::string> arguments{"--usbip", "0", "--serial", "USBIP1"};
        arguments.insert(arguments.end(), more.begin(), more.end());
        ASSERT_TRUE(module_.StartAttached(arguments, folder_.Path())) << module_.ErrorOutput();
        const std::optional<std::string> line = module_.Next("listening usbip 127.0.0.1:");
        ASSERT_TRUE(line);
        const std::string port = line->substr(line->rfind(':') + 1);
        ASSERT_EQ(std::from_chars(port.data(), port.data() + port.size(), port_).ec, std::errc{});
    }

    // Imports the device on `client` and sets its configuration.
    void Import(UsbipClient& client) {
        ASSERT_TRUE(client.Connect(port_));
        ASSERT_EQ(client.Import("1-1"), 0u);
        ASSERT_TRUE(module_.Next("open"));
        const std::optional<UrbReturn> configured = client.Control(0x00, 0x09, 1, 0, 0);
        ASSERT_TRUE(configured);
        EXPECT_EQ(configured->status, 0);
    }

    TestModule module_;
    uint16_t port_ = 0;
};

TEST_F(UsbipTest, ListsTheChipAndImportsIt) {
    StartModule();
    UsbipClient lister;
    ASSERT_TRUE(lister.Connect(port_));
    EXPECT_EQ(lister.List(), std::vector<std::string>{"1-1"});
    const Bytes& device = lister.LastDevice();
    EXPECT_EQ(Get32(device, 0x120), 1u);  // busnum
    EXPECT_EQ(Get32(device, 0x124), 2u);  // devnum
    EXPECT_EQ(Get32(device, 0x128), 2u);  // full speed
    EXPECT_EQ(Bytes(device.begin() + 0x12c, device.begin() + 0x132),
              (Bytes{0x04, 0x03, 0x60, 0x01, 0x06, 0x00}));
    EXPECT_TRUE(lister.Closed());  // a list ends its connection

    UsbipClient client;
    ASSERT_TRUE(client.Connect(port_));
    EXPECT_EQ(client.Import("2-1"), 1u);  // no such device
    UsbipClient importer;
    Import(importer);
    const std::optional<UrbReturn> descriptor = importer.Control(0x80, 0x06, 0x0100, 0, 18);
    ASSERT_TRUE(descriptor);
    EXPECT_EQ(descriptor->status, 0);
    EXPECT_EQ(descriptor->data, (Bytes{0x12, 0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 0x08, 0x03, 0x04,
                                       0x01, 0x60, 0x00, 0x06, 0x01, 0x02, 0x03, 0x01}));
    // A second importer is refused while the first has it; the list still names it.
    UsbipClient second;
    ASSERT_TRUE(second.Connect(port_));
    EXPECT_EQ(second.Import("1-1"), 1u);
    UsbipClient again;
    ASSERT_TRUE(again.Connect(port_));
    EXPECT_EQ(again.List(), std::vector<std::string>{"1-1"});
}

TEST_F(UsbipTest, LedBytesGoToTheModuleAndSwitchBytesComeBack) {
    StartModule();
    UsbipClient client;
    Import(client);
    const std::optional<UrbReturn> out = client.Urb(2, false, 1, Bytes(8, 0), {0x5a});
    ASSERT_TRUE(out);
    EXPECT_EQ(out->status, 0);
    EXPECT_EQ(out->actual, 1u);
    ASSERT_TRUE(module_.Next("led 5A"));
    EXPECT_EQ(client.ReadSwitches(), Bytes{0xff});

    ASSERT_TRUE(module_.Send("press 3"));
    ASSERT_TRUE(module_.Send("sync 1"));
    ASSERT_TRUE(module_.Next("synced 1"));  // the press meets every answer after this
    ASSERT_TRUE(client.Urb(2, false, 1, Bytes(8, 0), {0x08}));
    EXPECT_EQ(client.ReadSwitches(), Bytes{0xf7});
}

TEST_F(UsbipTest, UnlinksAnswerWhetherTheUrbWasStillThere) {
    StartModule();
    UsbipClient client;
    Import(client);
    ASSERT_TRUE(client.Urb(1, true, 64));  // the first IN: the status bytes at once
    const uint32_t waiting = client.Submit(1, true, 64);
    const uint32_t unlink = client.SendUnlink(waiting);
    const std::optional<UrbReturn> first = client.Await(unlink);
    // Either the unlink took it (no return of its own follows) or it had returned by then.
    ASSERT_TRUE(first);
    EXPECT_EQ(first->command, 4u);
    EXPECT_TRUE(first->status == kEconnreset || first->status == 0) << first->status;
    const std::optional<UrbReturn> unknown = client.Await(client.SendUnlink(9999));
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->status, 0);
    // The connection goes on.
    const std::optional<UrbReturn> latency = client.Control(0xc0, 0x0a, 0, 0, 1);
    ASSERT_TRUE(latency);
    EXPECT_EQ(latency->data, Bytes{16});
}

TEST_F(UsbipTest, UrbsThatComeInOneWriteAreEachAnsweredOnceInOrder) {
    StartModule();
    UsbipClient client;
    Import(client);
    // 2,000 reads of the latency timer, 96,000 bytes in one write: more than one read of
    // the module's takes, with URBs cut between its reads.
    Bytes batch;
    std::vector<uint32_t> seqnums;
    for (int i = 0; i < 2000; ++i) {
        uint32_t seqnum = 0;
        const Bytes urb =
            client.SubmitMessage(&seqnum, 0, true, 1, UsbipClient::SetupBytes(0xc0, 0x0a, 0, 0, 1));
        batch.insert(batch.end(), urb.begin(), urb.end());
        client.ExpectDataFor(seqnum);
        seqnums.push_back(seqnum);
    }
    ASSERT_TRUE(client.Send(batch));
    for (const uint32_t seqnum : seqnums) {
        const std::optional<UrbReturn> ret = client.NextReturn();
        ASSERT_TRUE(ret);
        ASSERT_EQ(ret->seqnum, seqnum);
        EXPECT_EQ(ret->status, 0);
        EXPECT_EQ(ret->data, Bytes{16});
    }
}

TEST_F(UsbipTest, BadUrbsGetAnErrorAndBadCommandsCloseOnlyTheirConnection) {
    StartModule();
    UsbipClient client;
    Import(client);
    const std::optional<UrbReturn> nowhere = client.Urb(3, true, 64);
    ASSERT_TRUE(nowhere);
    EXPECT_EQ(nowhere->status, kEpipe);
    const uint32_t wrongDevice = client.SendSubmit(1, true, 64, Bytes(8, 0), {}, 0x00050005);
    const std::optional<UrbReturn> other = client.Await(wrongDevice);
    ASSERT_TRUE(other);
    EXPECT_EQ(other->status, kEnodev);
    const std::optional<UrbReturn> stalled = client.Control(0xc0, 0x42, 0, 0, 4);
    ASSERT_TRUE(stalled);
    EXPECT_EQ(stalled->status, kEpipe);
    client.ExpectDataFor(
        client.SendSubmit(0, true, 0xffff, UsbipClient::SetupBytes(0x80, 0x06, 0x0200, 0, 0xffff)));
    const std::optional<UrbReturn> huge = client.NextReturn();
    ASSERT_TRUE(huge);
    EXPECT_EQ(huge->data.size(), 32u);

    // An unknown command ends that connection; the module lists and imports again.
    Bytes junk(48, 0);
    junk[3] = 9;
    ASSERT_TRUE(client.Send(junk));
    EXPECT_TRUE(client.Closed());
    ASSERT_TRUE(module_.Next("close"));
    UsbipClient next;
    Import(next);
    EXPECT_TRUE(next.Urb(2, false, 1, Bytes(8, 0), {0x01}));
}

TEST_F(UsbipTest, UnplugEndsTheImportAndPlugListsTheChipAgain) {
    StartModule();
    UsbipClient client;
    Import(client);
    ASSERT_TRUE(module_.Send("unplug"));
    EXPECT_TRUE(client.Closed());
    ASSERT_TRUE(module_.Next("detached"));
    UsbipClient lister;
    ASSERT_TRUE(lister.Connect(port_));
    EXPECT_EQ(lister.List(), std::vector<std::string>{});
    ASSERT_TRUE(module_.Send("plug"));
    ASSERT_TRUE(module_.Next("attached"));
    UsbipClient again;
    Import(again);
}

TEST_F(UsbipTest, AnImportedModuleIsBusyForProgramsAndAnOpenOneCannotBeImported) {
    StartModule();
    {
        UsbipClient client;
        Import(client);
        ASSERT_EQ(module_test::CountUntil(1), 1);
        std::string serial = "USBIP1";
        FT_HANDLE handle = nullptr;
        EXPECT_EQ(FT_OpenEx(serial.data(), FT_OPEN_BY_SERIAL_NUMBER, &handle),
                  FT_DEVICE_NOT_OPENED);
    }
    ASSERT_TRUE(module_.Next("close"));
    FT_HANDLE handle = module_test::OpenBySerial("USBIP1");
    ASSERT_NE(handle, nullptr);
    UsbipClient client;
    ASSERT_TRUE(client.Connect(port_));
    EXPECT_EQ(client.Import("1-1"), 1u);
    EXPECT_EQ(FT_Close(handle), FT_OK);
}

}  // namespace
}  // namespace usbwire_test
