// Another user against this user's modules. The other side runs as nobody (setpriv), which
// takes root; without root these tests are skipped.
//
// The folder swap: the other user owns a sticky folder in which this user keeps a private
// module folder; the other user swaps that folder with a link to a folder of their own,
// where a module of theirs has the same serial, and back, over and over. No session of this
// user may ever reach that module.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "folder.h"
#include "module_test_support.h"
#include "unique_fd.h"
#include "wire.h"

namespace module_test {
namespace {

using lumbus_posix::UniqueFd;
using ModuleProcess = TestModule;

constexpr char kSerial[] = "SWAP01";
constexpr char kOurs[] = "Ours";
constexpr char kTheirs[] = "Theirs";
constexpr int kNobody = 65534;

// Sessions the swap tries; LUMBUS_SWAP_ROUNDS asks for another number.
int Rounds() {
    const char* rounds = std::getenv("LUMBUS_SWAP_ROUNDS");
    return rounds != nullptr ? std::atoi(rounds) : 1000;
}

// The command line that runs `program` as nobody.
std::vector<std::string> AsNobody(std::vector<std::string> program) {
    std::vector<std::string> words{"--reuid=nobody", "--regid=nogroup", "--clear-groups"};
    words.insert(words.end(), program.begin(), program.end());
    return words;
}

std::string DescriptionOf(FT_HANDLE handle) {
    char description[FT_DESCRIPTION_SIZE] = {};
    EXPECT_EQ(FT_GetDeviceInfo(handle, nullptr, nullptr, nullptr, description, nullptr), FT_OK);
    return description;
}

// What this process writes on standard error while `body` runs.
template <typename Body>
std::string StandardErrorOf(Body&& body) {
    ::testing::internal::CaptureStderr();
    body();
    return ::testing::internal::GetCapturedStderr();
}

class OtherUserTest : public ModuleTest {
protected:
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "these tests run their other side as nobody, which takes root";
        }
        ModuleTest::SetUp();
        // nobody's sticky folder, with this user's module folder and nobody's in it.
        ASSERT_EQ(::chmod(folder_.Path().c_str(), 0755), 0);
        shared_ = folder_.Path() + "/shared";
        ours_ = shared_ + "/ours";
        theirs_ = shared_ + "/theirs";
        ASSERT_EQ(::mkdir(shared_.c_str(), 0700), 0);
        ASSERT_EQ(::chmod(shared_.c_str(), 01777), 0);
        ASSERT_EQ(::chown(shared_.c_str(), kNobody, kNobody), 0);
        ASSERT_EQ(::mkdir(ours_.c_str(), 0700), 0);
        ASSERT_EQ(::mkdir(theirs_.c_str(), 0700), 0);
        ASSERT_EQ(::chown(theirs_.c_str(), kNobody, kNobody), 0);
        UseFolder(ours_);
    }

    // Starts nobody's module for kSerial in nobody's folder.
    void StartTheirs(ModuleProcess* theirs) {
        ASSERT_TRUE(theirs->StartProgram(
            "/usr/bin/setpriv",
            AsNobody({LUMBUS_MODULE_PROGRAM, "--headless", "--events", "changes", "--serial",
                      kSerial, "--description", kTheirs}),
            theirs_));
        ASSERT_TRUE(theirs->Next("attached")) << theirs->ErrorOutput();
    }

    std::string shared_;
    std::string ours_;
    std::string theirs_;
};

TEST_F(OtherUserTest, NoSessionReachesAModuleOfAnotherUserThroughASwappedFolder) {
    ModuleProcess ours;
    ASSERT_TRUE(ours.StartAttached({"--serial", kSerial, "--description", kOurs}, ours_));
    ModuleProcess theirs;
    StartTheirs(&theirs);
    ASSERT_EQ(CountUntil(1), 1);

    ModuleProcess swapper;
    ASSERT_TRUE(swapper.StartProgram("/usr/bin/setpriv",
                                     AsNobody({LUMBUS_FOLDER_SWAPPER, ours_, "theirs"}), ours_));
    ASSERT_TRUE(swapper.Next("swapping")) << swapper.ErrorOutput();

    int reachedOurs = 0;
    int reachedTheirs = 0;
    const int rounds = Rounds();
    for (int round = 0; round < rounds; ++round) {
        FT_HANDLE handle = nullptr;
        if (FT_OpenEx(kSerial, FT_OPEN_BY_SERIAL_NUMBER, &handle) != FT_OK) {
            continue;  // the folder was the link just then, and was refused
        }
        (DescriptionOf(handle) == kTheirs ? reachedTheirs : reachedOurs) += 1;
        EXPECT_EQ(FT_Close(handle), FT_OK);
    }
    swapper.CloseInput();
    EXPECT_EQ(swapper.WaitExit(), 0) << swapper.ErrorOutput();
    std::cout << "sessions of " << rounds << ": " << reachedOurs << " reached this user's module, "
              << reachedTheirs << " the other user's\n";
    EXPECT_EQ(reachedTheirs, 0);
    EXPECT_TRUE(theirs.Lines().size() == 1) << "their module saw a session: " << theirs.Lines()[1];

    // Left alone again, the folder serves as before.
    const FT_HANDLE handle = OpenBySerial(kSerial);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(DescriptionOf(handle), kOurs);
    EXPECT_EQ(Exchange(handle, 0x01), 0xFF);
    EXPECT_EQ(FT_Close(handle), FT_OK);
}

// A socket in this user's own folder that another user's program serves (it could only come
// there by root's hand) is neither listed nor opened, and standard error says who serves it.
TEST_F(OtherUserTest, DriverTalksToNoModuleOfAnotherUser) {
    ModuleProcess theirs;
    StartTheirs(&theirs);
    const std::string name = lumbus_wire::SocketName(kSerial);
    const std::string socket = ours_ + "/" + name;
    ASSERT_EQ(::rename((theirs_ + "/" + name).c_str(), socket.c_str()), 0);
    ASSERT_EQ(::chown(socket.c_str(), 0, 0), 0);

    int count = -1;
    std::string cause(FT_LAST_FAILURE_SIZE, '\0');
    const std::string said = StandardErrorOf([&] {
        count = Count();
        EXPECT_EQ(FT_GetLastFailure(cause.data(), FT_LAST_FAILURE_SIZE), FT_OK);
    });
    EXPECT_EQ(count, 0);
    const std::string refusal = "the module socket " + socket +
                                " was not used: it is another user's (user id 65534, process id " +
                                std::to_string(theirs.Pid()) + ")";
    EXPECT_EQ(said, "lumbus-d2xx: " + refusal + "\n");
    EXPECT_STREQ(cause.c_str(), refusal.c_str());
    FT_HANDLE handle = nullptr;
    // Said once, however often it is met again. An open by its serial, which meets it in its
    // listing, gives the refusal as its cause; one by another serial says that none has it.
    std::string openCause(FT_LAST_FAILURE_SIZE, '\0');
    std::string otherCause(FT_LAST_FAILURE_SIZE, '\0');
    EXPECT_EQ(
        StandardErrorOf([&] {
            EXPECT_EQ(FT_OpenEx(kSerial, FT_OPEN_BY_SERIAL_NUMBER, &handle), FT_DEVICE_NOT_FOUND);
            EXPECT_EQ(FT_GetLastFailure(openCause.data(), FT_LAST_FAILURE_SIZE), FT_OK);
            EXPECT_EQ(FT_OpenEx("OTHER", FT_OPEN_BY_SERIAL_NUMBER, &handle), FT_DEVICE_NOT_FOUND);
            EXPECT_EQ(FT_GetLastFailure(otherCause.data(), FT_LAST_FAILURE_SIZE), FT_OK);
            EXPECT_EQ(Count(), 0);
        }),
        "");
    EXPECT_EQ(handle, nullptr);
    EXPECT_STREQ(openCause.c_str(), refusal.c_str());
    EXPECT_STREQ(otherCause.c_str(), "no module with the serial number \"OTHER\"");
    // The driver learns whose the module is only once connected, and hangs up then; their
    // module refuses the connection on its side too, and may have said so by now. Nothing
    // more than that reached it: no session, no byte.
    const std::vector<std::string> lines = theirs.Lines();
    for (std::size_t i = 1; i < lines.size(); ++i) {
        EXPECT_TRUE(lines[i].starts_with("error a connection was refused: it is another user's"))
            << "their module was spoken to: " << lines[i];
    }
}

// A module refuses a connection of another user the same way: here nobody's module and
// root's connection, which alone passes the socket's mode and its folder's.
TEST_F(OtherUserTest, ModuleTalksToNoProgramOfAnotherUser) {
    ModuleProcess theirs;
    StartTheirs(&theirs);
    sockaddr_un address{};
    socklen_t length = 0;
    ASSERT_TRUE(
        lumbus_wire::SocketAddress(theirs_, lumbus_wire::SocketName(kSerial), &address, &length));
    const UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    ASSERT_EQ(::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&address), length), 0);
    const uint8_t info = static_cast<uint8_t>(lumbus_wire::Frame::Info);
    ::send(fd.Get(), &info, 1, MSG_NOSIGNAL);  // may fail: the module may have closed it
    pollfd entry{fd.Get(), POLLIN, 0};
    ASSERT_EQ(::poll(&entry, 1, static_cast<int>(test_support::kLimit.count())), 1);
    std::vector<uint8_t> frame;
    EXPECT_EQ(lumbus_wire::ReceiveFrame(fd.Get(), &frame), lumbus_wire::Io::Closed);
    const std::optional<std::string> said = theirs.Next("error");
    ASSERT_TRUE(said);
    EXPECT_EQ(*said,
              "error a connection was refused: it is another user's (user id 0, process id " +
                  std::to_string(::getpid()) + ")");
}

}  // namespace
}  // namespace module_test
