// --usbip: a USB/IP server with one device, the module's chip, as the Linux kernel's USB/IP
// protocol description has it: the device list and the import on a connection each, then
// on the imported connection the URBs (submit, unlink) and their returns. Every field is in
// network byte order. One host imports the device at a time; the list is answered beside.
#include <sys/epoll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>
#include <unordered_map>

#include "ChipLink.h"
#include "Listener.h"
#include "Wire.h"
#include "WireParts.h"

namespace lumbus_usbwire {

namespace {

using lumbus_posix::UniqueFd;
using lumbus_usbchip::Answer;
using lumbus_usbchip::Outcome;
using lumbus_usbchip::Setup;

constexpr uint16_t kVersion = 0x0111;
constexpr uint16_t kReqDevlist = 0x8005;
constexpr uint16_t kRepDevlist = 0x0005;
constexpr uint16_t kReqImport = 0x8003;
constexpr uint16_t kRepImport = 0x0003;
constexpr uint32_t kStatusOk = 0;
constexpr uint32_t kStatusError = 1;
constexpr uint32_t kCmdSubmit = 1;
constexpr uint32_t kCmdUnlink = 2;
constexpr uint32_t kRetSubmit = 3;
constexpr uint32_t kRetUnlink = 4;
constexpr uint32_t kDirIn = 1;
constexpr std::size_t kOpHeader = 8;
constexpr std::size_t kBusIdSize = 32;
constexpr std::size_t kPathSize = 256;
constexpr std::size_t kUrbHeader = 48;
constexpr uint32_t kNotIso = 0xffffffff;
constexpr uint32_t kSpeedFull = 2;  // the kernel's USB_SPEED_FULL

// The one device: bus 1, device 2, at port 1 of the bus.
constexpr char kBusId[] = "1-1";
constexpr char kPath[] = "/sys/devices/platform/lumbus-module/usb1/1-1";
constexpr uint32_t kBusNum = 1;
constexpr uint32_t kDevNum = 2;
constexpr uint32_t kDevId = kBusNum << 16 | kDevNum;

// Connections at once (lists, imports and the imported one); more are closed at once.
constexpr std::size_t kMaxConnections = 8;

void Put16(std::vector<uint8_t>* out, uint32_t value) {
    out->push_back(static_cast<uint8_t>(value >> 8));
    out->push_back(static_cast<uint8_t>(value));
}

void Put32(std::vector<uint8_t>* out, uint32_t value) {
    Put16(out, value >> 16);
    Put16(out, value & 0xffff);
}

uint32_t Get32(const uint8_t* at) {
    return uint32_t{at[0]} << 24 | uint32_t{at[1]} << 16 | uint32_t{at[2]} << 8 | at[3];
}

uint16_t Get16(const uint8_t* at) {
    return static_cast<uint16_t>(at[0] << 8 | at[1]);
}

void PutText(std::vector<uint8_t>* out, const char* text, std::size_t size) {
    const std::size_t length = std::min(std::strlen(text), size - 1);
    out->insert(out->end(), text, text + length);
    out->insert(out->end(), size - length, 0);
}

// The device's description in the list and the import's reply.
void PutDevice(std::vector<uint8_t>* out) {
    PutText(out, kPath, kPathSize);
    PutText(out, kBusId, kBusIdSize);
    Put32(out, kBusNum);
    Put32(out, kDevNum);
    Put32(out, kSpeedFull);
    Put16(out, lumbus_usbchip::kVendorId);
    Put16(out, lumbus_usbchip::kProductId);
    Put16(out, lumbus_usbchip::kDeviceRelease);
    out->push_back(0);  // class, subclass and protocol: in the interface
    out->push_back(0);
    out->push_back(0);
    out->push_back(1);  // bConfigurationValue: the one the host will set
    out->push_back(1);  // bNumConfigurations
    out->push_back(1);  // bNumInterfaces
}

int32_t UrbStatus(Outcome outcome) {
    switch (outcome) {
        case Outcome::Done:
            return 0;
        case Outcome::Stall:
            return -EPIPE;
        case Outcome::Overflow:
            return -EOVERFLOW;
    }
    return -EIO;
}

// The header of a return: command, seqnum, then devid, direction and ep as 0.
void PutReturnHeader(std::vector<uint8_t>* out, uint32_t command, uint32_t seqnum) {
    Put32(out, command);
    Put32(out, seqnum);
    Put32(out, 0);
    Put32(out, 0);
    Put32(out, 0);
}

void PutRetSubmit(std::vector<uint8_t>* out, uint32_t seqnum, int32_t status,
                  std::span<const uint8_t> data, uint32_t actual) {
    PutReturnHeader(out, kRetSubmit, seqnum);
    Put32(out, static_cast<uint32_t>(status));
    Put32(out, actual);
    Put32(out, 0);        // start_frame
    Put32(out, kNotIso);  // number_of_packets
    Put32(out, 0);        // error_count
    Put32(out, 0);        // padding
    Put32(out, 0);
    out->insert(out->end(), data.begin(), data.end());
}

class UsbipWire final : public ListeningWire {
public:
    using ListeningWire::ListeningWire;
    ~UsbipWire() override { Stop(); }

    std::string Name() const override { return "usbip"; }

private:
    struct Connection {
        UniqueFd fd;
        bool imported = false;     // carries the URBs of the imported device
        bool closing = false;      // closed once its replies are out
        bool dead = false;         // closed at the end of the round
        std::vector<uint8_t> in;   // received, not yet taken
        std::vector<uint8_t> out;  // to send
        std::size_t sent = 0;      // of `out`
        uint32_t watched = 0;
    };

    void Run() override;
    void Accept();
    void Read(Connection& connection);
    void Take(Connection& connection);
    bool TakeOp(Connection& connection);
    bool TakeUrb(Connection& connection);
    void Submit(Connection& connection, const uint8_t* header, std::span<const uint8_t> data);
    void Complete(const std::vector<Completion>& done);
    void Flush(Connection& connection);
    void Watch(Connection& connection);
    void Reevaluate();
    void CloseDead();
    // Whether the connection's input is read: not once it is to close, nor while its
    // replies wait unsent past kMaxUnsent.
    static bool Reading(const Connection& connection) {
        return !connection.dead && !connection.closing &&
               connection.out.size() - connection.sent < kMaxUnsent;
    }
    void Protocol(Connection& connection, const std::string& what) {
        onError_("usbip: " + what + "; the connection is closed");
        connection.dead = true;
    }

    std::vector<std::unique_ptr<Connection>> connections_;
    Connection* imported_ = nullptr;               // the connection that imported the device
    std::unordered_map<uint64_t, bool> inFlight_;  // seqnum -> IN: bulk URBs not returned
};

void UsbipWire::Run() {
    std::vector<void*> ready;
    for (;;) {
        for (const auto& connection : connections_) {
            Watch(*connection);
        }
        if (!loop_.Wait(link_.NextDue(), &ready)) {
            onError_(std::string("usbip: epoll_wait: ") + std::strerror(errno));
            break;
        }
        if (std::ranges::find(ready, EventLoop::kStopTag) != ready.end()) {
            break;
        }
        for (void* tag : ready) {
            if (tag == &listen_) {
                Accept();
            } else if (tag == &link_) {
                if (link_.Take()) {
                    Reevaluate();
                }
            } else {
                const auto found = std::ranges::find_if(
                    connections_,
                    [tag](const auto& connection) { return connection.get() == tag; });
                if (found != connections_.end()) {
                    Read(**found);
                }
            }
        }
        if (imported_ != nullptr && !imported_->dead) {
            Complete(link_.Serve(Clock::now()));
        }
        for (const auto& connection : connections_) {
            Flush(*connection);
        }
        CloseDead();
    }
    for (const auto& connection : connections_) {
        connection->dead = true;
    }
    CloseDead();
}

void UsbipWire::Accept() {
    for (UniqueFd fd = AcceptOne(); fd.Valid(); fd = AcceptOne()) {
        if (connections_.size() >= kMaxConnections) {
            continue;  // closed at once
        }
        auto connection = std::make_unique<Connection>();
        connection->fd = std::move(fd);
        if (!loop_.Add(connection->fd.Get(), EPOLLIN | EPOLLRDHUP, connection.get())) {
            continue;
        }
        connection->watched = EPOLLIN | EPOLLRDHUP;
        connections_.push_back(std::move(connection));
    }
}

void UsbipWire::Watch(Connection& connection) {
    // The hang-up is watched only with the input: a peer that has shut its side but not
    // read its replies would keep a level-triggered EPOLLRDHUP ready, and the loop busy,
    // until it does. Its going is then seen by the send that fails (or by EPOLLHUP).
    uint32_t events = 0;
    if (Reading(connection)) {
        events |= EPOLLIN | EPOLLRDHUP;
    }
    if (connection.sent < connection.out.size()) {
        events |= EPOLLOUT;
    }
    if (events != connection.watched && loop_.Modify(connection.fd.Get(), events, &connection)) {
        connection.watched = events;
    }
}

void UsbipWire::Read(Connection& connection) {
    if (connection.dead) {
        return;
    }
    if (Reading(connection)) {
        // What came is taken after each piece, so that the input holds at most one message
        // not yet whole, however fast the peer sends; reading stops once the replies wait.
        uint8_t buffer[16384];
        while (Reading(connection)) {
            const ssize_t got = ::recv(connection.fd.Get(), buffer, sizeof buffer, 0);
            if (got > 0) {
                connection.in.insert(connection.in.end(), buffer, buffer + got);
                Take(connection);
                if (static_cast<std::size_t>(got) < sizeof buffer) {
                    break;
                }
                continue;
            }
            if (got < 0 && (errno == EAGAIN || errno == EINTR)) {
                break;
            }
            connection.dead = true;  // gone, or its socket failed
            return;
        }
    } else {
        // Only the hang-up matters while its replies wait: nothing more is read.
        char probe = 0;
        if (::recv(connection.fd.Get(), &probe, 1, MSG_PEEK | MSG_DONTWAIT) == 0) {
            connection.dead = true;
        }
    }
}

// Takes every whole message received.
void UsbipWire::Take(Connection& connection) {
    std::size_t before = connection.in.size() + 1;
    while (!connection.dead && !connection.closing && connection.in.size() < before) {
        before = connection.in.size();
        if (!(connection.imported ? TakeUrb(connection) : TakeOp(connection))) {
            break;  // not whole yet
        }
    }
}

// One operation (list or import) off the front of the connection's input; false while it
// has not all come.
bool UsbipWire::TakeOp(Connection& connection) {
    std::vector<uint8_t>& in = connection.in;
    if (in.size() < kOpHeader) {
        return false;
    }
    const uint16_t code = Get16(in.data() + 2);
    std::vector<uint8_t>& out = connection.out;
    if (code == kReqDevlist) {
        in.erase(in.begin(), in.begin() + kOpHeader);
        Put16(&out, kVersion);
        Put16(&out, kRepDevlist);
        Put32(&out, kStatusOk);
        const bool listed = link_.Core().Attached();
        Put32(&out, listed ? 1 : 0);
        if (listed) {
            PutDevice(&out);
            out.push_back(0xff);  // the interface's class, subclass, protocol, padding
            out.push_back(0xff);
            out.push_back(0xff);
            out.push_back(0);
        }
        connection.closing = true;
        return true;
    }
    if (code == kReqImport) {
        if (in.size() < kOpHeader + kBusIdSize) {
            return false;
        }
        const std::string busId(
            reinterpret_cast<const char*>(in.data() + kOpHeader),
            strnlen(reinterpret_cast<const char*>(in.data() + kOpHeader), kBusIdSize));
        in.erase(in.begin(), in.begin() + kOpHeader + kBusIdSize);
        const bool ok =
            busId == kBusId && imported_ == nullptr && link_.Core().Attached() && link_.Open();
        Put16(&out, kVersion);
        Put16(&out, kRepImport);
        Put32(&out, ok ? kStatusOk : kStatusError);
        if (!ok) {
            connection.closing = true;
            return true;
        }
        PutDevice(&out);
        connection.imported = true;
        imported_ = &connection;
        return true;
    }
    Protocol(connection, "an unknown operation " + std::to_string(code));
    return false;
}

// One URB command off the front of the imported connection's input; false while it has
// not all come.
bool UsbipWire::TakeUrb(Connection& connection) {
    std::vector<uint8_t>& in = connection.in;
    if (in.size() < kUrbHeader) {
        return false;
    }
    const uint8_t* header = in.data();
    const uint32_t command = Get32(header);
    const uint32_t seqnum = Get32(header + 4);
    if (command == kCmdUnlink) {
        const uint32_t victim = Get32(header + 20);
        // Unlinked before it returned: no return of its own follows, and this one says
        // so; one that has returned (or never was) is answered 0.
        const bool found = inFlight_.contains(victim) && link_.Cancel(victim);
        inFlight_.erase(victim);
        PutReturnHeader(&connection.out, kRetUnlink, seqnum);
        Put32(&connection.out, static_cast<uint32_t>(found ? -ECONNRESET : 0));
        connection.out.insert(connection.out.end(), 24, 0);
        in.erase(in.begin(), in.begin() + kUrbHeader);
        return true;
    }
    if (command != kCmdSubmit) {
        Protocol(connection, "an unknown command " + std::to_string(command));
        return false;
    }
    const uint32_t direction = Get32(header + 12);
    const uint32_t length = Get32(header + 24);
    const uint32_t packets = Get32(header + 32);
    if (packets != kNotIso && packets != 0) {
        Protocol(connection, "an isochronous URB, and the device has no such endpoint");
        return false;
    }
    if (direction != kDirIn && length > kMaxBulkOut) {
        Protocol(connection, "an OUT URB of " + std::to_string(length) + " bytes");
        return false;
    }
    const std::size_t data = direction == kDirIn ? 0 : length;
    if (in.size() < kUrbHeader + data) {
        return false;
    }
    Submit(connection, header, std::span<const uint8_t>(header + kUrbHeader, data));
    in.erase(in.begin(), in.begin() + static_cast<long>(kUrbHeader + data));
    return true;
}

void UsbipWire::Submit(Connection& connection, const uint8_t* header,
                       std::span<const uint8_t> data) {
    const uint32_t seqnum = Get32(header + 4);
    const uint32_t devid = Get32(header + 8);
    const bool in = Get32(header + 12) == kDirIn;
    const uint32_t ep = Get32(header + 16);
    const uint32_t length = Get32(header + 24);
    std::vector<uint8_t>& out = connection.out;
    if (devid != kDevId) {
        PutRetSubmit(&out, seqnum, -ENODEV, {}, 0);
        return;
    }
    if (ep == 0) {
        const Setup setup = Setup::FromBytes(std::span<const uint8_t, 8>(header + 40, 8));
        const Answer answer = link_.Control(setup, data);
        const int32_t status = UrbStatus(answer.outcome);
        if (setup.DeviceToHost()) {
            // The host's buffer bounds the answer as its wLength does.
            const std::size_t n = std::min<std::size_t>(answer.data.size(), length);
            const std::span<const uint8_t> reply(answer.data.data(), n);
            PutRetSubmit(&out, seqnum, status, reply, static_cast<uint32_t>(n));
        } else {
            PutRetSubmit(&out, seqnum, status, {},
                         status == 0 ? static_cast<uint32_t>(data.size()) : 0);
        }
        return;
    }
    const uint8_t address = static_cast<uint8_t>(ep | (in ? 0x80 : 0));
    if (ep > 15 || inFlight_.contains(seqnum) ||
        (address != lumbus_usbchip::kBulkIn && address != lumbus_usbchip::kBulkOut)) {
        PutRetSubmit(&out, seqnum, -EPIPE, {}, 0);  // an endpoint the chip does not have
        return;
    }
    inFlight_[seqnum] = in;
    if (in) {
        link_.SubmitIn(seqnum, length);
    } else {
        link_.SubmitOut(seqnum, std::vector<uint8_t>(data.begin(), data.end()));
    }
}

void UsbipWire::Complete(const std::vector<Completion>& done) {
    for (const Completion& completion : done) {
        const auto found = inFlight_.find(completion.id);
        if (found == inFlight_.end()) {
            continue;
        }
        const bool in = found->second;
        inFlight_.erase(found);
        const auto seqnum = static_cast<uint32_t>(completion.id);
        const int32_t status = UrbStatus(completion.answer.outcome);
        if (in) {
            PutRetSubmit(&imported_->out, seqnum, status, completion.answer.data,
                         static_cast<uint32_t>(completion.answer.data.size()));
        } else {
            PutRetSubmit(&imported_->out, seqnum, status, {},
                         static_cast<uint32_t>(completion.taken));
        }
    }
}

void UsbipWire::Flush(Connection& connection) {
    while (!connection.dead && connection.sent < connection.out.size()) {
        const ssize_t sent =
            ::send(connection.fd.Get(), connection.out.data() + connection.sent,
                   connection.out.size() - connection.sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0) {
            if (errno != EAGAIN && errno != EINTR) {
                connection.dead = true;
            }
            break;
        }
        connection.sent += static_cast<std::size_t>(sent);
    }
    if (connection.sent == connection.out.size()) {
        connection.out.clear();
        connection.sent = 0;
        if (connection.closing) {
            connection.dead = true;  // its one reply is out
        }
    } else if (connection.sent > kMaxUnsent) {
        connection.out.erase(connection.out.begin(),
                             connection.out.begin() + static_cast<long>(connection.sent));
        connection.sent = 0;
    }
}

// The module was unplugged (the importer's connection ends: its kernel sees the device
// go) or plugged (listed again; a host attaches anew), or a program let go of it.
void UsbipWire::Reevaluate() {
    if (imported_ != nullptr && !link_.Core().Attached()) {
        imported_->dead = true;  // closed at the end of the round
    }
}

void UsbipWire::CloseDead() {
    std::erase_if(connections_, [this](const std::unique_ptr<Connection>& connection) {
        if (!connection->dead) {
            return false;
        }
        if (connection.get() == imported_) {
            imported_ = nullptr;
            inFlight_.clear();
            link_.Close();
        }
        return true;  // its descriptor leaves the epoll set as it closes
    });
}

}  // namespace

std::unique_ptr<ListeningWire> MakeUsbip(lumbus_module::ModuleCore& core,
                                         std::function<void(const std::string&)> onError) {
    return std::make_unique<UsbipWire>(core, std::move(onError));
}

}  // namespace lumbus_usbwire
