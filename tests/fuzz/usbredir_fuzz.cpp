// Fuzzes lumbus-module's usbredir wire with what a peer sends. The real ModuleCore and its
// usbredir wire run in this process (on a Unix socket in a folder of its own); a peer on
// libusbredirparser, in the role of the machine that uses the device, sends the input's
// packets with their fields as the input gives them (endpoints that do not exist, lengths
// of up to 4 GiB claimed, ids in use, cancels of unknown ids, configurations and settings
// that do not exist), and raw bytes, with hang-ups between them. The replies are read and
// dropped. After each input the peer hangs up, and a new one must get the device connected;
// a crash, an overrun (ASan, UBSan) or a module that stops answering aborts.
//
// Records (numbers of two bytes big-endian, of four likewise), besides the frames of
// fuzz_input.h, which go to the socket as raw bytes:
//   'C' EP TYPE REQ VALUE(2) INDEX(2) LENGTH(2)   a control packet (OUT: LENGTH data bytes,
//                                                 at most 4096)
//   'K' EP LENGTH(4)                              a bulk packet (OUT: min(LENGTH, 4096) bytes)
//   'S' N / 'A' IFACE ALT / 'G' / 'H' IFACE       set configuration, set and get setting, get
//                                                 configuration
//   'X' ID(2)                                     cancel the packet with this id
//   'R'                                           a reset
//   'I' EP / 'N' EP                               start an isochronous / interrupt stream
//   'x'                                           the peer hangs up; the next record connects
//   'h' 'a'                                       the module hangs / answers again
// Other bytes are passed over.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <usbredirparser.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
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
#include "usbredir_guest.h"

namespace {

using fuzz_input::Fail;
using lumbus_posix::UniqueFd;

// The module under test, started once for the whole run.
struct Module {
    Module()
        : core(fuzz_module::Options("FUZZREDIR", folder.Path()),
               [](const lumbus_module::ModuleEvent&) {}) {
        path = folder.Path() + "/redir.sock";
        std::string error;
        wire = lumbus_usbwire::StartWire(
            lumbus_usbwire::WireKind::Usbredir, path, core, [](const std::string&) {}, &error);
        if (!wire || !core.Start(&error)) {
            Fail(error.c_str());
        }
    }

    module_test::TempFolder folder;
    std::string path;
    lumbus_module::ModuleCore core;
    std::unique_ptr<lumbus_usbwire::Wire> wire;
};

Module* module = nullptr;

// The peer: a usbredirparser that uses the device, over a socket it drains as it sends.
class Peer {
public:
    ~Peer() { HangUp(); }

    usbredirparser* Parser() {
        if (parser_ == nullptr) {
            Connect();
        }
        return parser_;
    }

    void HangUp() {
        if (parser_ != nullptr) {
            usbredirparser_destroy(parser_);
            parser_ = nullptr;
        }
        fd_.Reset();
        connected_ = false;
    }

    void SendRaw(const std::vector<uint8_t>& bytes) {
        Parser();
        Flush();
        std::size_t sent = 0;
        while (fd_.Valid() && sent < bytes.size()) {
            const ssize_t n = ::send(fd_.Get(), bytes.data() + sent, bytes.size() - sent,
                                     MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                sent += static_cast<std::size_t>(n);
            } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
                HangUp();
            } else {
                Pump(POLLIN | POLLOUT);
            }
        }
    }

    // Writes what the parser has queued, taking the module's replies meanwhile.
    void Flush() {
        while (parser_ != nullptr && usbredirparser_has_data_to_write(parser_) > 0) {
            if (usbredirparser_do_write(parser_) < 0) {
                HangUp();
                return;
            }
            if (usbredirparser_has_data_to_write(parser_) > 0) {
                Pump(POLLIN | POLLOUT);
            }
        }
        if (parser_ != nullptr) {
            Pump(0);
        }
    }

    // Whether the device is connected to this peer (a new one), within the limit.
    bool WaitConnected() {
        const auto end = std::chrono::steady_clock::now() + test_support::kLimit;
        while (!connected_ && std::chrono::steady_clock::now() < end) {
            if (parser_ == nullptr) {
                Connect();
            }
            Flush();
            Pump(POLLIN, 100);
        }
        return connected_;
    }

private:
    void Connect() {
        fd_ = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, module->path.c_str(), sizeof address.sun_path - 1);
        if (!fuzz_socket::Connect(fd_.Get(), reinterpret_cast<const sockaddr*>(&address),
                                  sizeof address, test_support::kLimitMs)) {
            Fail("cannot connect to the module");
        }
        parser_ = usbredirparser_create();
        parser_->priv = this;
        parser_->log_func = [](void*, int, const char*) {};
        parser_->read_func = [](void* priv, uint8_t* data, int count) {
            Peer& peer = *static_cast<Peer*>(priv);
            const ssize_t n =
                ::recv(peer.fd_.Get(), data, static_cast<std::size_t>(count), MSG_DONTWAIT);
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
                return 0;
            }
            return n <= 0 ? -1 : static_cast<int>(n);
        };
        parser_->write_func = [](void* priv, uint8_t* data, int count) {
            Peer& peer = *static_cast<Peer*>(priv);
            const ssize_t n = ::send(peer.fd_.Get(), data, static_cast<std::size_t>(count),
                                     MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
                return 0;
            }
            return static_cast<int>(n);
        };
        parser_->device_connect_func = [](void* priv, usb_redir_device_connect_header*) {
            static_cast<Peer*>(priv)->connected_ = true;
        };
        // The parser calls every callback of a packet it takes without looking: each is set.
        parser_->hello_func = [](void*, usb_redir_hello_header*) {};
        parser_->device_disconnect_func = [](void*) {};
        parser_->interface_info_func = [](void*, usb_redir_interface_info_header*) {};
        parser_->ep_info_func = [](void*, usb_redir_ep_info_header*) {};
        parser_->configuration_status_func = [](void*, uint64_t,
                                                usb_redir_configuration_status_header*) {};
        parser_->alt_setting_status_func = [](void*, uint64_t,
                                              usb_redir_alt_setting_status_header*) {};
        parser_->iso_stream_status_func = [](void*, uint64_t, usb_redir_iso_stream_status_header*) {
        };
        parser_->interrupt_receiving_status_func =
            [](void*, uint64_t, usb_redir_interrupt_receiving_status_header*) {};
        parser_->bulk_streams_status_func = [](void*, uint64_t,
                                               usb_redir_bulk_streams_status_header*) {};
        parser_->bulk_receiving_status_func = [](void*, uint64_t,
                                                 usb_redir_bulk_receiving_status_header*) {};
        parser_->reset_func = [](void*) {};
        // Every data packet's buffer is the callee's to free.
        parser_->control_packet_func = [](void* priv, uint64_t, usb_redir_control_packet_header*,
                                          uint8_t* data, int) {
            usbredirparser_free_packet_data(static_cast<Peer*>(priv)->parser_, data);
        };
        parser_->bulk_packet_func = [](void* priv, uint64_t, usb_redir_bulk_packet_header*,
                                       uint8_t* data, int) {
            usbredirparser_free_packet_data(static_cast<Peer*>(priv)->parser_, data);
        };
        parser_->iso_packet_func = [](void* priv, uint64_t, usb_redir_iso_packet_header*,
                                      uint8_t* data, int) {
            usbredirparser_free_packet_data(static_cast<Peer*>(priv)->parser_, data);
        };
        parser_->interrupt_packet_func =
            [](void* priv, uint64_t, usb_redir_interrupt_packet_header*, uint8_t* data, int) {
                usbredirparser_free_packet_data(static_cast<Peer*>(priv)->parser_, data);
            };
        test_support::InitGuestParser(parser_, "fuzz");
    }

    // Waits for `events` (none: only what has come) at most `limitMs`, and reads replies.
    void Pump(short events, int limitMs = test_support::kLimitMs) {
        if (!fd_.Valid()) {
            return;
        }
        if (events != 0) {
            pollfd entry{fd_.Get(), events, 0};
            if (fuzz_socket::Poll(&entry, limitMs) == 0 && limitMs == test_support::kLimitMs) {
                Fail("the module stopped answering");
            }
        }
        if (usbredirparser_do_read(parser_) == usbredirparser_read_io_error) {
            HangUp();  // the module has hung up (after a malformed packet, as it may)
        }
    }

    UniqueFd fd_;
    usbredirparser* parser_ = nullptr;
    bool connected_ = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (module == nullptr) {
        module = new Module;  // for the whole run: never destroyed
    }
    Peer peer;
    uint64_t id = 1;
    const std::vector<uint8_t> fill(4096, 0x5a);
    fuzz_input::Reader input(std::span(data, size));
    while (const auto tag = input.Byte()) {
        if (fuzz_input::IsFrameTag(*tag)) {
            if (const auto frame = input.Frame(*tag)) {
                peer.SendRaw(*frame);
            }
            continue;
        }
        if (*tag == 'x') {
            peer.HangUp();
            continue;
        }
        if (*tag == 'h' || *tag == 'a') {
            (*tag == 'h') ? module->core.Hang() : module->core.Answer();
            continue;
        }
        if (*tag == 'C') {
            const auto ep = input.Byte();
            const auto type = input.Byte();
            const auto request = input.Byte();
            const auto value = input.Word();
            const auto index = input.Word();
            const auto length = input.Word();
            if (!ep || !type || !request || !value || !index || !length) {
                break;
            }
            usb_redir_control_packet_header h{*ep, *request, *type, 0, *value, *index, *length};
            const int out = (*type & 0x80) != 0 ? 0 : std::min<int>(*length, 4096);
            std::vector<uint8_t> stage(fill.begin(), fill.begin() + out);
            usbredirparser_send_control_packet(peer.Parser(), id++, &h,
                                               out > 0 ? stage.data() : nullptr, out);
        } else if (*tag == 'K') {
            const auto ep = input.Byte();
            const auto high = input.Word();
            const auto low = input.Word();
            if (!ep || !high || !low) {
                break;
            }
            usb_redir_bulk_packet_header h{};
            h.endpoint = *ep;
            h.length = *low;
            h.length_high = *high;
            const uint32_t claimed = uint32_t{*high} << 16 | *low;
            const int out =
                (*ep & 0x80) != 0 ? 0 : static_cast<int>(std::min<uint32_t>(claimed, 4096));
            std::vector<uint8_t> stage(fill.begin(), fill.begin() + out);
            usbredirparser_send_bulk_packet(peer.Parser(), id++, &h,
                                            out > 0 ? stage.data() : nullptr, out);
        } else if (*tag == 'S') {
            const auto n = input.Byte();
            if (!n) {
                break;
            }
            usb_redir_set_configuration_header h{*n};
            usbredirparser_send_set_configuration(peer.Parser(), id++, &h);
        } else if (*tag == 'A') {
            const auto iface = input.Byte();
            const auto alt = input.Byte();
            if (!iface || !alt) {
                break;
            }
            usb_redir_set_alt_setting_header h{*iface, *alt};
            usbredirparser_send_set_alt_setting(peer.Parser(), id++, &h);
        } else if (*tag == 'G') {
            usbredirparser_send_get_configuration(peer.Parser(), id++);
        } else if (*tag == 'H') {
            const auto iface = input.Byte();
            if (!iface) {
                break;
            }
            usb_redir_get_alt_setting_header h{*iface};
            usbredirparser_send_get_alt_setting(peer.Parser(), id++, &h);
        } else if (*tag == 'X') {
            const auto victim = input.Word();
            if (!victim) {
                break;
            }
            usbredirparser_send_cancel_data_packet(peer.Parser(), *victim);
        } else if (*tag == 'R') {
            usbredirparser_send_reset(peer.Parser());
        } else if (*tag == 'I' || *tag == 'N') {
            const auto ep = input.Byte();
            if (!ep) {
                break;
            }
            if (*tag == 'I') {
                usb_redir_start_iso_stream_header h{*ep, 8, 4};
                usbredirparser_send_start_iso_stream(peer.Parser(), id++, &h);
            } else {
                usb_redir_start_interrupt_receiving_header h{*ep};
                usbredirparser_send_start_interrupt_receiving(peer.Parser(), id++, &h);
            }
        } else {
            continue;
        }
        peer.Flush();
    }
    peer.HangUp();
    module->core.Answer();
    Peer probe;
    if (!probe.WaitConnected()) {
        Fail("a new peer did not get the device");
    }
    return 0;
}
