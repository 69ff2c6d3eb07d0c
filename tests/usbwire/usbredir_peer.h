// The other side of lumbus-module --usbredir, as QEMU's usb-redir is: a usbredir peer in
// the role of the machine that uses the device, on libusbredirparser, driven by the test's
// thread. Each call pumps the socket until what it waits for has come, at most the usual
// limit.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <usbredirparser.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "deadline.h"
#include "unique_fd.h"
#include "usbredir_guest.h"

namespace usbwire_test {

// One answer to a request, filed by packet id until Await takes it. Configuration and alternate
// setting answers carry their number as the single byte of data, so one type serves all kinds of
// requests.
struct Reply {
    uint8_t status = 0;
    std::vector<uint8_t> data;
    uint32_t length = 0;  // bulk OUT: what the device took
};

// Owns one connection and its parser. The parser's callbacks run while Until pumps, on the test's
// own thread, so the fields need no lock but show only what the last pump received. Requests and
// waits need a successful Connect first, since parser_ is null before it.
class RedirPeer {
public:
    RedirPeer() = default;
    ~RedirPeer() { Close(); }
    // The parser keeps this object's address in priv, and the destructor destroys the parser, so a
    // copy would share both.
    RedirPeer(const RedirPeer&) = delete;
    RedirPeer& operator=(const RedirPeer&) = delete;

    bool Connect(const std::string& path) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        fd_ = lumbus_posix::UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        // Success means only that the listening socket took the connection. A module that already
        // has a peer still closes this one, which shows later as gone_.
        if (::connect(fd_.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) !=
            0) {
            return false;
        }
        parser_ = usbredirparser_create();
        // Handed back to each callback as its first argument. The lambdas capture nothing, as they
        // must convert to C function pointers, and reach the object through Of(priv).
        parser_->priv = this;
        parser_->log_func = [](void*, int, const char*) {};  // the parser calls it, unchecked
        // The parser goes on reading until this returns 0 or less, so a blocking recv would hang
        // once the last packet is in.
        parser_->read_func = [](void* priv, uint8_t* data, int count) {
            const ssize_t got =
                ::recv(Of(priv).fd_.Get(), data, static_cast<std::size_t>(count), MSG_DONTWAIT);
            if (got < 0 && errno == EAGAIN) {
                return 0;
            }
            // recv's 0 means end of stream, but to the parser 0 means "nothing yet", so it becomes
            // -1. gone_ lets Until tell this from a protocol error.
            if (got <= 0) {  // closed, or reset by a module that read nothing of it
                Of(priv).gone_ = true;
                return -1;
            }
            return static_cast<int>(got);
        };
        // MSG_NOSIGNAL makes a write to a closed socket return an error; otherwise SIGPIPE would
        // end the whole test process.
        parser_->write_func = [](void* priv, uint8_t* data, int count) {
            return static_cast<int>(
                ::send(Of(priv).fd_.Get(), data, static_cast<std::size_t>(count), MSG_NOSIGNAL));
        };
        parser_->hello_func = [](void* priv, usb_redir_hello_header*) { Of(priv).hello_ = true; };
        parser_->device_connect_func = [](void* priv, usb_redir_device_connect_header* h) {
            Of(priv).device_ = *h;
            ++Of(priv).connects_;
        };
        parser_->device_disconnect_func = [](void* priv) {
            ++Of(priv).disconnects_;  // the parser acknowledges it itself
        };
        parser_->interface_info_func = [](void* priv, usb_redir_interface_info_header* h) {
            Of(priv).interfaces_ = *h;
        };
        parser_->ep_info_func = [](void* priv, usb_redir_ep_info_header* h) {
            Of(priv).endpoints_ = *h;
        };
        parser_->configuration_status_func = [](void* priv, uint64_t id,
                                                usb_redir_configuration_status_header* h) {
            Of(priv).replies_[id] = Reply{h->status, {h->configuration}, 0};
        };
        parser_->alt_setting_status_func = [](void* priv, uint64_t id,
                                              usb_redir_alt_setting_status_header* h) {
            Of(priv).replies_[id] = Reply{h->status, {h->alt}, 0};
        };
        parser_->control_packet_func = [](void* priv, uint64_t id,
                                          usb_redir_control_packet_header* h, uint8_t* data,
                                          int length) {
            RedirPeer& peer = Of(priv);
            // The callback owns data, so it is copied before the parser's own function frees it.
            peer.replies_[id] = Reply{h->status, std::vector<uint8_t>(data, data + length), 0};
            usbredirparser_free_packet_data(peer.parser_, data);
        };
        parser_->bulk_packet_func = [](void* priv, uint64_t id, usb_redir_bulk_packet_header* h,
                                       uint8_t* data, int length) {
            RedirPeer& peer = Of(priv);
            // The size comes in two 16-bit halves: length 5 with length_high 1 gives 65541.
            // Widening before the shift keeps a large high half from overflowing int.
            peer.replies_[id] = Reply{h->status, std::vector<uint8_t>(data, data + length),
                                      uint32_t{h->length} | uint32_t{h->length_high} << 16};
            usbredirparser_free_packet_data(peer.parser_, data);
        };
        test_support::InitGuestParser(parser_, "usbwire test");
        return true;
    }

    // May run again from the destructor after an explicit call. Requests still queued are dropped
    // unsent; counters and received replies remain.
    void Close() {
        if (parser_ != nullptr) {
            usbredirparser_destroy(parser_);
            parser_ = nullptr;
        }
        fd_.Reset();
    }

    // Pumps until `done` holds or the peer has gone; whether it holds.
    bool Until(const std::function<bool()>& done) {
        // One deadline for the whole wait, so unrelated packets that keep arriving cannot extend
        // it.
        const auto end = std::chrono::steady_clock::now() + test_support::kLimit;
        while (!done()) {
            // Send methods only queue, and the poll below waits only for input, so everything must
            // be written before it.
            while (usbredirparser_has_data_to_write(parser_) > 0) {
                if (usbredirparser_do_write(parser_) < 0) {
                    gone_ = true;  // the module has closed this connection
                    // Asked again because `done` may itself be waiting for gone_.
                    return done();
                }
            }
            const auto left = end - std::chrono::steady_clock::now();
            if (gone_ || left <= std::chrono::steady_clock::duration::zero()) {
                return done();
            }
            // The time left is rounded up, so 0.4 ms polls for 1 ms and does not spin at 0. The
            // result can be ignored: recv does not block, and a timeout just leads to another
            // round.
            pollfd entry{fd_.Get(), POLLIN, 0};
            ::poll(&entry, 1,
                   static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count()));
            // With gone_ set the loop goes on to test `done` once more, as the last bytes may have
            // fulfilled it. Any other failure is a protocol error and ends the wait.
            if (usbredirparser_do_read(parser_) < 0 && !gone_) {
                return false;
            }
        }
        return true;
    }

    // Counts from the object's creation, so 2 waits for the connect after a replug.
    bool WaitConnected(int connects) {
        return Until([this, connects] { return connects_ >= connects; });
    }

    // Bit 0x80 of `type` marks an IN request: 0xc0 goes to endpoint 0x80 and asks for `length`
    // bytes. For OUT, `length` is ignored and the size of `out` counts. A stall is a Reply with
    // that status; nullopt means no answer came.
    std::optional<Reply> Control(uint8_t type, uint8_t request, uint16_t value, uint16_t index,
                                 uint16_t length, std::vector<uint8_t> out = {}) {
        usb_redir_control_packet_header h{};
        h.endpoint = static_cast<uint8_t>(type & 0x80);
        h.requesttype = type;
        h.request = request;
        h.value = value;
        h.index = index;
        h.length = (type & 0x80) != 0 ? length : static_cast<uint16_t>(out.size());
        const uint64_t id = nextId_++;
        usbredirparser_send_control_packet(parser_, id, &h, out.empty() ? nullptr : out.data(),
                                           static_cast<int>(out.size()));
        return Await(id);
    }

    std::optional<Reply> SetConfiguration(uint8_t value) {
        usb_redir_set_configuration_header h{value};
        const uint64_t id = nextId_++;
        usbredirparser_send_set_configuration(parser_, id, &h);
        return Await(id);
    }

    // Only queues the packet; it leaves with the next call that pumps. A length of 0x12345 is
    // split into 0x2345 and 1.
    uint64_t SendBulk(uint8_t endpoint, uint32_t length, std::vector<uint8_t> out = {}) {
        usb_redir_bulk_packet_header h{};
        h.endpoint = endpoint;
        h.length = static_cast<uint16_t>(length & 0xffff);
        h.length_high = static_cast<uint16_t>(length >> 16);
        const uint64_t id = nextId_++;
        usbredirparser_send_bulk_packet(parser_, id, &h, out.empty() ? nullptr : out.data(),
                                        static_cast<int>(out.size()));
        return id;
    }

    std::optional<Reply> Bulk(uint8_t endpoint, uint32_t length, std::vector<uint8_t> out = {}) {
        return Await(SendBulk(endpoint, length, std::move(out)));
    }

    // Queued like a request. The answer still comes under the same id, as cancelled or as a
    // success that was quicker, so Await that id.
    void CancelPacket(uint64_t id) { usbredirparser_send_cancel_data_packet(parser_, id); }

    // Replies to other ids that arrive meanwhile stay stored, so requests may be awaited in any
    // order. A reply is handed out once.
    std::optional<Reply> Await(uint64_t id) {
        if (!Until([this, id] { return replies_.contains(id); })) {
            return std::nullopt;
        }
        Reply reply = replies_[id];
        replies_.erase(id);
        return reply;
    }
    // Does not pump: it sees only what earlier calls have received.
    bool Answered(uint64_t id) const { return replies_.contains(id); }

    // The switch bytes of the next bulk IN packets that carry any (status-only ones skipped).
    std::vector<uint8_t> ReadSwitches() {
        // Needed besides Bulk's own limit, because status-only packets answer each Bulk in time
        // and could keep the loop going forever.
        const auto end = std::chrono::steady_clock::now() + test_support::kLimit;
        while (std::chrono::steady_clock::now() < end) {
            const std::optional<Reply> in = Bulk(0x81, 64);
            if (!in || in->status != usb_redir_success || in->data.size() < 2) {
                return {};
            }
            if (in->data.size() > 2) {
                // Drops the two status bytes that lead the packet: three bytes ending in 0xff give
                // {0xff}.
                return std::vector<uint8_t>(in->data.begin() + 2, in->data.end());
            }
        }
        return {};
    }

    bool Hello() const { return hello_; }
    bool Gone() const { return gone_; }
    int Connects() const { return connects_; }
    int Disconnects() const { return disconnects_; }
    const usb_redir_device_connect_header& Device() const { return device_; }
    const usb_redir_ep_info_header& Endpoints() const { return endpoints_; }
    const usb_redir_interface_info_header& Interfaces() const { return interfaces_; }

private:
    static RedirPeer& Of(void* priv) { return *static_cast<RedirPeer*>(priv); }

    lumbus_posix::UniqueFd fd_;
    usbredirparser* parser_ = nullptr;
    bool hello_ = false;
    // Set when a read or write finds the connection ended, and never cleared.
    bool gone_ = false;
    int connects_ = 0;
    int disconnects_ = 0;
    // The protocol's headers are packed (alignment 1): aligned here, so that a test may bind
    // a reference to a wider field (EXPECT_EQ does), which lies at an aligned offset in each.
    alignas(8) usb_redir_device_connect_header device_{};
    alignas(8) usb_redir_ep_info_header endpoints_{};
    alignas(8) usb_redir_interface_info_header interfaces_{};
    std::map<uint64_t, Reply> replies_;
    uint64_t nextId_ = 1;
};

}  // namespace usbwire_test
