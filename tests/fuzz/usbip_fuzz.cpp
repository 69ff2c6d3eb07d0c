// Fuzzes lumbus-module's USB/IP server with what clients send. The real ModuleCore and its
// USB/IP wire run in this process (the wire on a free port of the loopback, on its own
// thread); up to three TCP connections send the input's messages and bytes, with hang-ups
// between them: malformed headers, absurd lengths, unknown operations and commands, URBs
// for endpoints and devices that do not exist, unlinks of unknown sequence numbers. The
// replies are read and dropped. After each input every connection hangs up, and the module
// must still answer a device list on a new one, with the device in it; a crash, an overrun
// (ASan, UBSan) or a module that stops answering aborts.
//
// Records (numbers of two bytes big-endian), besides the frames of fuzz_input.h, which go
// to the current connection as raw bytes:
//   'c' K                          the current connection becomes K % 3
//   'x'                            the current connection hangs up
//   'L'                            a device list request
//   'I'                            an import of the device, bus id 1-1
//   'U' EP DIR LEN(2) SETUP[8]     a CMD_SUBMIT for the device (OUT: with min(LEN, 4096)
//                                  data bytes, whatever LEN says)
//   'K' SEQ(2)                     a CMD_UNLINK of sequence number SEQ
//   'h' 'a'                        the module hangs / answers again
// Other bytes are passed over.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ModuleCore.h"
#include "Wire.h"
#include "deadline.h"
#include "fuzz_input.h"
#include "fuzz_module.h"
#include "fuzz_socket.h"
#include "temp_folder.h"
#include "unique_fd.h"

namespace {

using fuzz_input::Fail;
using lumbus_posix::UniqueFd;

constexpr std::size_t kConnections = 3;
constexpr int kLimitMs = test_support::kLimitMs;

void Put32(std::vector<uint8_t>* out, uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) {
        out->push_back(static_cast<uint8_t>(value >> shift));
    }
}

// The module under test, started once for the whole run.
struct Module {
    Module()
        : core(fuzz_module::Options("FUZZIP", folder.Path()),
               [](const lumbus_module::ModuleEvent&) {}) {
        std::string error;
        wire = lumbus_usbwire::StartWire(
            lumbus_usbwire::WireKind::Usbip, "127.0.0.1:0", core, [](const std::string&) {},
            &error);
        if (!wire || !core.Start(&error)) {
            Fail(error.c_str());
        }
        const std::string where = wire->Where();
        const std::string text = where.substr(where.rfind(':') + 1);
        std::from_chars(text.data(), text.data() + text.size(), port);
    }

    module_test::TempFolder folder;
    lumbus_module::ModuleCore core;
    std::unique_ptr<lumbus_usbwire::Wire> wire;
    uint16_t port = 0;
};

Module* module = nullptr;

// One TCP connection to the module's server.
class Connection {
public:
    // Sends `bytes`, connecting first if need be, reading and dropping the replies while
    // the module has no room; a module that has hung up drops them.
    void Send(const std::vector<uint8_t>& bytes) {
        if (!fd_.Valid()) {
            Connect();
        }
        std::size_t sent = 0;
        while (fd_.Valid() && sent < bytes.size()) {
            const ssize_t n = ::send(fd_.Get(), bytes.data() + sent, bytes.size() - sent,
                                     MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                sent += static_cast<std::size_t>(n);
                continue;
            }
            if (n < 0 && errno != EAGAIN && errno != EINTR) {
                HangUp();
                return;
            }
            pollfd entry{fd_.Get(), POLLIN | POLLOUT, 0};
            if (fuzz_socket::Poll(&entry, kLimitMs) == 0) {
                // Neither reading nor writing for this long: the server holds a client
                // whose replies wait unread, and this client reads them; a hung server.
                Fail("the module stopped taking bytes");
            }
            Drain();
        }
        Drain();
    }

    void HangUp() { fd_.Reset(); }

    // Reads and drops what has come; hangs up when the module has.
    void Drain() {
        uint8_t buffer[65536];
        while (fd_.Valid()) {
            const ssize_t n = ::recv(fd_.Get(), buffer, sizeof buffer, MSG_DONTWAIT);
            if (n > 0) {
                continue;
            }
            if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                HangUp();
            }
            return;
        }
    }

    // Connects; a module that does not take the connection aborts.
    void Connect() {
        fd_ = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(module->port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (!fuzz_socket::Connect(fd_.Get(), reinterpret_cast<const sockaddr*>(&address),
                                  sizeof address, kLimitMs)) {
            Fail("cannot connect to the module");
        }
    }

    int Fd() const { return fd_.Get(); }

private:
    UniqueFd fd_;
};

std::vector<uint8_t> Op(uint16_t code) {
    return {0x01, 0x11, static_cast<uint8_t>(code >> 8), static_cast<uint8_t>(code), 0, 0, 0, 0};
}

// A device list on a new connection must come, whole, naming one device.
void CheckAlive() {
    Connection probe;
    probe.Connect();
    const std::vector<uint8_t> request = Op(0x8005);
    if (::send(probe.Fd(), request.data(), request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request.size())) {
        Fail("the module took no device list request");
    }
    std::vector<uint8_t> reply;
    uint8_t buffer[1024];
    while (reply.size() < 12 + 0x138 + 4) {
        pollfd entry{probe.Fd(), POLLIN, 0};
        if (fuzz_socket::Poll(&entry, kLimitMs) <= 0) {
            Fail("the module stopped answering");
        }
        const ssize_t n = fuzz_socket::Recv(probe.Fd(), buffer, sizeof buffer, 0);
        if (n <= 0) {
            Fail("the module ended a device list without the device");
        }
        reply.insert(reply.end(), buffer, buffer + n);
    }
    if (reply[11] != 1) {
        Fail("the device list does not name the device");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (module == nullptr) {
        module = new Module;  // for the whole run: never destroyed
    }
    std::array<Connection, kConnections> connections;
    Connection* current = &connections[0];
    uint32_t seqnum = 1;
    fuzz_input::Reader input(std::span(data, size));
    while (const auto tag = input.Byte()) {
        if (fuzz_input::IsFrameTag(*tag)) {
            if (const auto frame = input.Frame(*tag)) {
                current->Send(*frame);
            }
        } else if (*tag == 'c') {
            const auto k = input.Byte();
            if (!k) {
                break;
            }
            current = &connections[*k % kConnections];
        } else if (*tag == 'x') {
            current->HangUp();
        } else if (*tag == 'L') {
            current->Send(Op(0x8005));
        } else if (*tag == 'I') {
            std::vector<uint8_t> request = Op(0x8003);
            request.insert(request.end(), {'1', '-', '1'});
            request.resize(8 + 32, 0);
            current->Send(request);
        } else if (*tag == 'U') {
            const auto ep = input.Byte();
            const auto direction = input.Byte();
            const auto length = input.Word();
            const auto setup = input.Bytes(8);
            if (!ep || !direction || !length || !setup) {
                break;
            }
            std::vector<uint8_t> urb;
            Put32(&urb, 1);
            Put32(&urb, seqnum++);
            Put32(&urb, 0x00010002);
            Put32(&urb, *direction & 1);
            Put32(&urb, *ep);
            Put32(&urb, 0);
            Put32(&urb, *length);
            Put32(&urb, 0);
            Put32(&urb, 0xffffffff);
            Put32(&urb, 0);
            urb.insert(urb.end(), setup->begin(), setup->end());
            if ((*direction & 1) == 0) {
                urb.resize(urb.size() + std::min<std::size_t>(*length, 4096), 0x5a);
            }
            current->Send(urb);
        } else if (*tag == 'K') {
            const auto victim = input.Word();
            if (!victim) {
                break;
            }
            std::vector<uint8_t> unlink;
            Put32(&unlink, 2);
            Put32(&unlink, seqnum++);
            Put32(&unlink, 0x00010002);
            Put32(&unlink, 0);
            Put32(&unlink, 0);
            Put32(&unlink, *victim);
            unlink.resize(48, 0);
            current->Send(unlink);
        } else if (*tag == 'h') {
            module->core.Hang();
        } else if (*tag == 'a') {
            module->core.Answer();
        }
    }
    for (Connection& connection : connections) {
        connection.HangUp();
    }
    module->core.Answer();
    CheckAlive();
    return 0;
}
