// The other side of lumbus-module --usbip in the test: a USB/IP client as the kernel's
// vhci-hcd and the usbip tool are, speaking the protocol's messages over TCP from the
// test's thread. Each wait is bounded by the usual limit.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "deadline.h"
#include "unique_fd.h"

namespace usbwire_test {

using Bytes = std::vector<uint8_t>;

// Most significant byte first, the protocol's byte order: 0x00010002 is appended as 00 01 00 02.
inline void Put32(Bytes* out, uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) {
        out->push_back(static_cast<uint8_t>(value >> shift));
    }
}

// Reads the four bytes from `at` without a bounds check, so the caller must have received at least
// at + 4 bytes.
inline uint32_t Get32(const Bytes& in, std::size_t at) {
    return uint32_t{in[at]} << 24 | uint32_t{in[at + 1]} << 16 | uint32_t{in[at + 2]} << 8 |
           in[at + 3];
}

// A reply as the tests see it. `actual` stays 0 for a RET_UNLINK, and `data` is filled only for a
// submit whose reply is known to carry bytes.
struct UrbReturn {
    uint32_t command = 0;
    uint32_t seqnum = 0;
    int32_t status = 0;
    uint32_t actual = 0;
    Bytes data;
};

// One connection, used from one thread: List or Import first, then URBs. Replies may come in
// another order than their requests, so they are matched by sequence number. Submit with Await
// does this bookkeeping, while SendSubmit and NextReturn give a test the bare messages.
class UsbipClient {
public:
    static constexpr uint32_t kDevId = 0x00010002;

    // A second call puts a new socket in place of the old one, but the sequence counter and the
    // kept returns go on as they were.
    bool Connect(uint16_t port) {
        fd_ = lumbus_posix::UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return ::connect(fd_.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) ==
               0;
    }

    // All of `bytes`; false when the connection ends or the module takes them too slowly.
    bool Send(const Bytes& bytes) {
        // One deadline for the whole message, so a peer that takes a few bytes at a time cannot
        // stretch the wait.
        const auto end = std::chrono::steady_clock::now() + test_support::kLimit;
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            // MSG_NOSIGNAL turns a closed connection into an error result instead of a SIGPIPE
            // that would end the test. MSG_DONTWAIT leaves all waiting to WaitFor, which knows the
            // deadline.
            const ssize_t n = ::send(fd_.Get(), bytes.data() + sent, bytes.size() - sent,
                                     MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                sent += static_cast<std::size_t>(n);
            } else if ((n < 0 && errno != EAGAIN) || !WaitFor(POLLOUT, end)) {
                return false;
            }
        }
        return true;
    }

    // Exactly `count` bytes, or nothing when the connection ends or nothing comes in time.
    std::optional<Bytes> Receive(std::size_t count) {
        const auto end = std::chrono::steady_clock::now() + test_support::kLimit;
        Bytes got;
        // A count of 0 gives an empty result at once, not a failure; List needs that for a device
        // without interfaces.
        while (got.size() < count) {
            if (!WaitFor(POLLIN, end)) {
                return std::nullopt;
            }
            uint8_t buffer[4096];
            // Never asks for more than is missing, so the start of the next message stays in the
            // socket for the next call.
            const ssize_t n = ::recv(fd_.Get(), buffer, std::min(sizeof buffer, count - got.size()),
                                     MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN)) {
                return std::nullopt;
            }
            if (n > 0) {
                got.insert(got.end(), buffer, buffer + n);
            }
        }
        return got;
    }

    // Whether the module has closed the connection (waiting for it at most the limit).
    bool Closed() {
        // poll also wakes for unread data. Then one byte is taken from the stream and the result
        // is false, so read all expected replies before asking.
        pollfd entry{fd_.Get(), POLLIN, 0};
        if (::poll(&entry, 1, test_support::kLimitMs) <= 0) {
            return false;
        }
        uint8_t byte = 0;
        const ssize_t n = ::recv(fd_.Get(), &byte, 1, MSG_DONTWAIT);
        return n == 0 || (n < 0 && errno != EAGAIN);
    }

    // The eight-byte head of a list or import request: version, code and a zero status. 0x8005
    // gives 01 11 80 05 and four zeros.
    static Bytes Op(uint16_t code) {
        return {0x01, 0x11, static_cast<uint8_t>(code >> 8), static_cast<uint8_t>(code), 0, 0,
                0,    0};
    }

    // The devices the list names: their bus ids.
    std::optional<std::vector<std::string>> List() {
        if (!Send(Op(0x8005))) {
            return std::nullopt;
        }
        // The reply's head is eight bytes, with the status at offset 4, then the number of devices
        // at offset 8.
        const std::optional<Bytes> head = Receive(12);
        if (!head || Get32(*head, 4) != 0) {
            return std::nullopt;
        }
        std::vector<std::string> ids;
        for (uint32_t i = 0; i < Get32(*head, 8); ++i) {
            const std::optional<Bytes> device = Receive(0x138);
            if (!device) {
                return std::nullopt;
            }
            // The bus id is zero-terminated text within a fixed field, so the string ends at its
            // first zero.
            ids.emplace_back(reinterpret_cast<const char*>(device->data() + 256));
            lastDevice_ = *device;
            // The description's last byte counts the interfaces, each of which follows as four
            // bytes. They are read only to be dropped: left in the stream, they would be taken for
            // the start of the next device.
            if (!Receive(4 * (*device)[0x137])) {
                return std::nullopt;
            }
        }
        return ids;
    }

    // The import's status; on 0 the device's description is in LastDevice().
    std::optional<uint32_t> Import(const std::string& busId) {
        Bytes request = Op(0x8003);
        Bytes id(32, 0);
        // At most 31 of the 32 bytes are filled, so a zero always ends the id; a longer one is
        // cut.
        std::memcpy(id.data(), busId.data(), std::min<std::size_t>(busId.size(), 31));
        request.insert(request.end(), id.begin(), id.end());
        if (!Send(request)) {
            return std::nullopt;
        }
        // Only the head is read at first, because a refusal ends there. Waiting for a description
        // then would run into the limit.
        const std::optional<Bytes> head = Receive(8);
        if (!head) {
            return std::nullopt;
        }
        const uint32_t status = Get32(*head, 4);
        if (status == 0) {
            const std::optional<Bytes> device = Receive(0x138);
            if (!device) {
                return std::nullopt;
            }
            lastDevice_ = *device;
        }
        return status;
    }
    // Empty until a List or Import has received a device; after a List of several it is the last
    // one's.
    const Bytes& LastDevice() const { return lastDevice_; }

    // Sends without noting that data may come back. For an IN request, call ExpectDataFor before
    // its return is read, or use Submit, so that NextReturn takes the data off the stream too.
    uint32_t SendSubmit(uint32_t ep, bool in, uint32_t length, const Bytes& setup = Bytes(8, 0),
                        const Bytes& out = {}, uint32_t devid = kDevId,
                        uint32_t packets = 0xffffffff) {
        uint32_t seqnum = 0;
        Send(SubmitMessage(&seqnum, ep, in, length, setup, out, devid, packets));
        return seqnum;
    }

    // A CMD_SUBMIT's bytes, not sent, with the next seqnum (into *seqnum).
    Bytes SubmitMessage(uint32_t* seqnum, uint32_t ep, bool in, uint32_t length,
                        const Bytes& setup = Bytes(8, 0), const Bytes& out = {},
                        uint32_t devid = kDevId, uint32_t packets = 0xffffffff) {
        *seqnum = nextSeqnum_++;
        // Ten 32-bit fields and the setup make the fixed 48 bytes, so `setup` must be exactly
        // eight long. `length` is written as given and not taken from `out`, which lets a test
        // send a message whose two sizes disagree.
        Bytes header;
        Put32(&header, 1);
        Put32(&header, *seqnum);
        Put32(&header, devid);
        Put32(&header, in ? 1 : 0);
        Put32(&header, ep);
        Put32(&header, 0);  // transfer_flags
        Put32(&header, length);
        Put32(&header, 0);  // start_frame
        Put32(&header, packets);
        Put32(&header, 0);  // interval
        header.insert(header.end(), setup.begin(), setup.end());
        header.insert(header.end(), out.begin(), out.end());
        return header;
    }

    // The unlink has a sequence number of its own, which its return carries; `victim` only names
    // the submit to cancel.
    uint32_t SendUnlink(uint32_t victim) {
        const uint32_t seqnum = nextSeqnum_++;
        Bytes header;
        Put32(&header, 2);
        Put32(&header, seqnum);
        Put32(&header, kDevId);
        Put32(&header, 0);
        Put32(&header, 0);
        Put32(&header, victim);
        // Six fields make 24 bytes, and these 24 zeros fill the header up to the same 48 as a
        // submit's.
        header.insert(header.end(), 24, 0);
        Send(header);
        return seqnum;
    }

    // The next return (a RET_SUBMIT with its data, or a RET_UNLINK).
    std::optional<UrbReturn> NextReturn() {
        const std::optional<Bytes> header = Receive(48);
        if (!header) {
            return std::nullopt;
        }
        UrbReturn ret;
        ret.command = Get32(*header, 0);
        ret.seqnum = Get32(*header, 4);
        ret.status = static_cast<int32_t>(Get32(*header, 20));
        // Command 3 is a RET_SUBMIT. Only there is the field at offset 24 a byte count.
        ret.actual = ret.command == 3 ? Get32(*header, 24) : 0;
        // An OUT's return also counts its bytes in `actual`, but none follow. The set of pending
        // INs tells the two apart; a wrong guess would either wait for data that never comes or
        // read data as the next header.
        if (ret.command == 3 && ret.actual > 0 && (pendingIn_.count(ret.seqnum) != 0)) {
            const std::optional<Bytes> data = Receive(ret.actual);
            if (!data) {
                return std::nullopt;
            }
            ret.data = *data;
        }
        pendingIn_.erase(ret.seqnum);
        return ret;
    }

    // A whole URB, waited for; the returns of others that come first are kept.
    std::optional<UrbReturn> Urb(uint32_t ep, bool in, uint32_t length,
                                 const Bytes& setup = Bytes(8, 0), const Bytes& out = {}) {
        return Await(Submit(ep, in, length, setup, out));
    }
    uint32_t Submit(uint32_t ep, bool in, uint32_t length, const Bytes& setup = Bytes(8, 0),
                    const Bytes& out = {}) {
        const uint32_t seqnum = SendSubmit(ep, in, length, setup, out);
        if (in) {
            // Noting it after the send is soon enough: replies are read only by this same thread,
            // later on.
            pendingIn_.insert(seqnum);
        }
        return seqnum;
    }
    // Looks among the kept returns first, then reads and keeps replies until the wanted one is
    // there. Each read has its own time limit, so unrelated replies extend the wait. A failure
    // leaves the kept ones in place.
    std::optional<UrbReturn> Await(uint32_t seqnum) {
        for (;;) {
            if (const auto kept = returns_.find(seqnum); kept != returns_.end()) {
                UrbReturn ret = kept->second;
                returns_.erase(kept);
                return ret;
            }
            std::optional<UrbReturn> ret = NextReturn();
            if (!ret) {
                return std::nullopt;
            }
            returns_[ret->seqnum] = *ret;
        }
    }
    void ExpectDataFor(uint32_t seqnum) { pendingIn_.insert(seqnum); }

    // The 16-bit fields go low byte first, as USB has them, unlike the rest of the message: 0x0409
    // becomes 09 04.
    static Bytes SetupBytes(uint8_t type, uint8_t request, uint16_t value, uint16_t index,
                            uint16_t length) {
        return {type,
                request,
                static_cast<uint8_t>(value),
                static_cast<uint8_t>(value >> 8),
                static_cast<uint8_t>(index),
                static_cast<uint8_t>(index >> 8),
                static_cast<uint8_t>(length),
                static_cast<uint8_t>(length >> 8)};
    }

    // The direction comes from the top bit of `type`. No data is sent for an OUT, so it suits
    // requests whose length is 0.
    std::optional<UrbReturn> Control(uint8_t type, uint8_t request, uint16_t value, uint16_t index,
                                     uint16_t length) {
        return Urb(0, (type & 0x80) != 0, length, SetupBytes(type, request, value, index, length));
    }

    // The switch bytes of the next bulk IN packets that carry any.
    Bytes ReadSwitches() {
        const auto end = std::chrono::steady_clock::now() + test_support::kLimit;
        while (std::chrono::steady_clock::now() < end) {
            // Room for one packet: two status bytes and up to 62 of data. A packet with the status
            // alone means that the latency timer ran out, so the loop asks again until the limit.
            const std::optional<UrbReturn> in = Urb(1, true, 64);
            if (!in || in->status != 0 || in->data.size() < 2) {
                return {};
            }
            if (in->data.size() > 2) {
                return Bytes(in->data.begin() + 2, in->data.end());
            }
        }
        return {};
    }

    void Close() { fd_.Reset(); }

private:
    // Waits for `events` on the socket until `end`; false once `end` has passed.
    bool WaitFor(short events, std::chrono::steady_clock::time_point end) const {
        const auto left = end - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) {
            return false;
        }
        // The time left is rounded up to whole milliseconds: 0.4 ms cut to 0 would make poll
        // return at once and the caller spin until the deadline.
        pollfd entry{fd_.Get(), events, 0};
        ::poll(&entry, 1,
               static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count()));
        // True means only that the deadline had not passed before the poll, not that the socket is
        // ready. The callers try again without blocking, and a later call reports the timeout.
        return true;
    }

    lumbus_posix::UniqueFd fd_;
    uint32_t nextSeqnum_ = 1;
    // Returns that came while Await was waiting for another one, by sequence number, until they
    // are asked for.
    std::map<uint32_t, UrbReturn> returns_;
    // Sequence numbers whose return may bring data. NextReturn removes each when its return is
    // read, with or without bytes.
    std::multiset<uint32_t> pendingIn_;
    Bytes lastDevice_;
};

}  // namespace usbwire_test
