// Where a USB wire listens, as its option's value says.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <string>
#include <vector>

#include "Listener.h"

namespace {

using lumbus_usbwire::ListenAddress;

// One option value and what it must be read as. When `good` is false, the fields after it are not
// compared.
struct AddressCase {
    const char* name;
    const char* text;
    bool portAlone;  // --usbip's form: [ADDRESS:]PORT
    bool good;
    bool unix;
    // Holds the path when `unix` is true and the host otherwise; a path goes with an empty port.
    const char* pathOrHost;
    const char* port;
};

void PrintTo(const AddressCase& c, std::ostream* os) {
    *os << c.name;
}

class AddressTest : public testing::TestWithParam<AddressCase> {};

TEST_P(AddressTest, IsReadAsTheUserMeantIt) {
    const AddressCase& c = GetParam();
    ListenAddress address;
    std::string error;
    EXPECT_EQ(
        lumbus_usbwire::ParseListenAddress(c.text, c.portAlone, "127.0.0.1", &address, &error),
        c.good)
        << error;
    // A refused value must come with a message for the user. The address is not looked at then, so
    // its contents after a failure are left open.
    if (!c.good) {
        EXPECT_NE(error, "");
        return;
    }
    EXPECT_EQ(address.unix, c.unix);
    EXPECT_EQ(c.unix ? address.path : address.host, c.pathOrHost);
    EXPECT_EQ(address.port, c.port);
}

INSTANTIATE_TEST_SUITE_P(
    Values, AddressTest,
    testing::Values(
        AddressCase{"AbsolutePath", "/tmp/a.sock", false, true, true, "/tmp/a.sock", ""},
        AddressCase{"RelativePath", "a.sock", false, true, true, "a.sock", ""},
        AddressCase{"PathWithAColon", "/tmp/a:1", false, true, true, "/tmp/a:1", ""},
        AddressCase{"HostAndPort", "localhost:4000", false, true, false, "localhost", "4000"},
        AddressCase{"IPv6", "[::1]:4000", false, true, false, "::1", "4000"},
        AddressCase{"EmptyPath", "", false, false, false, "", ""},
        AddressCase{"PortTooHigh", "host:65536", false, false, false, "", ""},
        AddressCase{"PortZeroIsAnyFreeOne", "host:0", false, true, false, "host", "0"},
        AddressCase{"NoHost", ":4000", false, false, false, "", ""},
        AddressCase{"PortNotANumber", "host:4k", false, false, false, "", ""},
        AddressCase{"PortAlone", "3240", true, true, false, "127.0.0.1", "3240"},
        AddressCase{"AddressAndPort", "0.0.0.0:3240", true, true, false, "0.0.0.0", "3240"},
        AddressCase{"PortAloneNotANumber", "usbip", true, false, false, "", ""},
        AddressCase{"NoPathForPortAlone", "/tmp/a", true, false, false, "", ""}),
    [](const testing::TestParamInfo<AddressCase>& row) { return std::string(row.param.name); });

// An accepted TCP connection sends each short reply at once (no wait for the peer's
// delayed acknowledgement); a Unix socket is left as it is.
TEST(SendAtOnce, TurnsNagleOffForTcpAndLeavesUnixSocketsAlone) {
    // Port 0 lets the kernel pick a free port, so runs side by side do not collide; getsockname
    // then tells the client where to connect.
    ListenAddress address;
    std::string error;
    ASSERT_TRUE(
        lumbus_usbwire::ParseListenAddress("127.0.0.1:0", false, "127.0.0.1", &address, &error))
        << error;
    lumbus_posix::UniqueFd listening = lumbus_usbwire::Listen(address, &error);
    ASSERT_TRUE(listening.Valid()) << error;
    sockaddr_in bound{};
    socklen_t size = sizeof bound;
    ASSERT_EQ(::getsockname(listening.Get(), reinterpret_cast<sockaddr*>(&bound), &size), 0);
    lumbus_posix::UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_EQ(::connect(client.Get(), reinterpret_cast<sockaddr*>(&bound), sizeof bound), 0);
    // The connection is queued once connect has returned: accept takes it at once.
    lumbus_posix::UniqueFd accepted(::accept4(listening.Get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_TRUE(accepted.Valid());
    int on = 0;
    // The size is both input and output of these calls and still holds that of the socket address,
    // so it is set anew for the int.
    size = sizeof on;
    ASSERT_EQ(::getsockopt(accepted.Get(), IPPROTO_TCP, TCP_NODELAY, &on, &size), 0);
    // The state before the call: without this check the test would also pass if the option had
    // been on from the start.
    EXPECT_EQ(on, 0);
    lumbus_usbwire::SendAtOnce(accepted.Get());
    ASSERT_EQ(::getsockopt(accepted.Get(), IPPROTO_TCP, TCP_NODELAY, &on, &size), 0);
    // Only nonzero is required, since the value that a system reports for an option that is on
    // need not be 1.
    EXPECT_NE(on, 0);

    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    lumbus_posix::UniqueFd one(pair[0]);
    // Unused, but held open: with its peer closed, the write below would raise SIGPIPE instead of
    // returning 1.
    lumbus_posix::UniqueFd other(pair[1]);
    // TCP_NODELAY does not apply to a Unix socket; the call must leave the descriptor open and
    // usable, which the write shows.
    lumbus_usbwire::SendAtOnce(one.Get());
    const char byte = 'x';
    EXPECT_EQ(::write(one.Get(), &byte, 1), 1);
}

// A program that listens on the socket's path but accepts nothing, its backlog full, still
// listens there: the start says so rather than waiting on it.
TEST(ListenUnix, AListenerWithAFullBacklogIsStillAnotherProgram) {
    std::string folder = ::testing::TempDir() + "listen-XXXXXX";
    // mkdtemp writes the real name over the X's in the string itself, so the path can be built
    // only after this call.
    ASSERT_NE(::mkdtemp(folder.data()), nullptr) << std::strerror(errno);
    const std::string path = folder + "/a.sock";
    sockaddr_un name{};
    name.sun_family = AF_UNIX;
    // Strictly less, to leave room for the terminating zero that the copy below includes.
    ASSERT_LT(path.size(), sizeof name.sun_path);
    std::memcpy(name.sun_path, path.c_str(), path.size() + 1);
    const auto* any = reinterpret_cast<const sockaddr*>(&name);
    lumbus_posix::UniqueFd other(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_EQ(::bind(other.Get(), any, sizeof name), 0) << std::strerror(errno);
    // The smallest backlog, so that few connections fill it. Linux still queues at least one at 0,
    // hence the loop instead of a fixed count.
    ASSERT_EQ(::listen(other.Get(), 0), 0);
    // Connections that nobody accepts, until the backlog takes no more.
    std::vector<lumbus_posix::UniqueFd> waiting;
    for (;;) {
        lumbus_posix::UniqueFd client(
            ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        // On a nonblocking Unix socket a full backlog shows as EAGAIN; a blocking connect would
        // hang here, as nobody accepts. Any other error means that the setup itself failed.
        if (::connect(client.Get(), any, sizeof name) != 0) {
            ASSERT_EQ(errno, EAGAIN) << std::strerror(errno);
            break;
        }
        waiting.push_back(std::move(client));
        // Ends the test should the backlog never fill, before the process runs out of descriptors
        // in an endless loop.
        ASSERT_LT(waiting.size(), 1000u);
    }

    ListenAddress address;
    std::string error;
    ASSERT_TRUE(lumbus_usbwire::ParseListenAddress(path, false, "127.0.0.1", &address, &error));
    // The socket file exists and its owner is alive though it does not answer, so Listen must give
    // up with the message and not take the path over.
    EXPECT_FALSE(lumbus_usbwire::Listen(address, &error).Valid());
    EXPECT_EQ(error, "another program listens on " + path);
    ::unlink(path.c_str());
    ::rmdir(folder.c_str());
}

}  // namespace
