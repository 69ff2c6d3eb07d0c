// --usbredir: the module's chip offered to one usbredir peer at a time (QEMU's usb-redir,
// SPICE), through libusbredirparser in the role of the side that has the device. The
// module listens; the peer connects. A peer that goes leaves the module listening again.
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <usbredirparser.h>

#include <cerrno>
#include <cstdlib>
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

// Translates the chip's result for a transfer into the status the peer sees. An outcome outside
// the three cases, including one added to the enum later, falls through to usb_redir_ioerror.
// Overflow becomes babble, the USB term for a device that sends more than was asked for.
uint8_t RedirStatus(Outcome outcome) {
    switch (outcome) {
        case Outcome::Done:
            return usb_redir_success;
        case Outcome::Stall:
            return usb_redir_stall;
        case Outcome::Overflow:
            return usb_redir_babble;
    }
    return usb_redir_ioerror;
}

// One event loop, Run(), drives everything here. Bytes from the peer go through the parser, whose
// callbacks turn packets into calls on link_. Control requests are answered inside the callback,
// while bulk packets are noted in bulkEndpoints_ and answered later by Complete(). Answers collect
// in the parser until Flush() writes them out. A peer passes through stages: parser_ set, then
// hello_, then connected_, and DropPeer() takes all of them back.
class UsbredirWire final : public ListeningWire {
public:
    using ListeningWire::ListeningWire;
    // Stopped here and not left to the base class: Run() is this class's override and uses the
    // members below, which would already be destroyed when a base destructor runs.
    ~UsbredirWire() override { Stop(); }

    std::string Name() const override { return "usbredir"; }

private:
    void Run() override;
    void Accept();
    void StartPeer(UniqueFd fd);
    void DropPeer();
    void Reevaluate();
    void SendDeviceInfo();
    void Complete(std::vector<Completion> done);
    void Flush();
    // Whether the peer's packets are read: not while the answers to them wait unsent past
    // kMaxUnsent.
    bool Reading() const { return usbredirparser_get_bufferered_output_size(parser_) < kMaxUnsent; }

    // libusbredirparser's callbacks; `priv` is the wire.
    static UsbredirWire& Of(void* priv) { return *static_cast<UsbredirWire*>(priv); }
    static int Read(void* priv, uint8_t* data, int count);
    static int Write(void* priv, uint8_t* data, int count);
    static void Log(void* priv, int level, const char* message);
    static void Hello(void* priv, usb_redir_hello_header* hello);
    static void BusReset(void* priv);
    static void SetConfiguration(void* priv, uint64_t id, usb_redir_set_configuration_header* h);
    static void GetConfiguration(void* priv, uint64_t id);
    static void SetAltSetting(void* priv, uint64_t id, usb_redir_set_alt_setting_header* h);
    static void GetAltSetting(void* priv, uint64_t id, usb_redir_get_alt_setting_header* h);
    static void StartIso(void* priv, uint64_t id, usb_redir_start_iso_stream_header* h);
    static void StopIso(void* priv, uint64_t id, usb_redir_stop_iso_stream_header* h);
    static void StartInterrupt(void* priv, uint64_t id,
                               usb_redir_start_interrupt_receiving_header* h);
    static void StopInterrupt(void* priv, uint64_t id,
                              usb_redir_stop_interrupt_receiving_header* h);
    static void AllocStreams(void* priv, uint64_t id, usb_redir_alloc_bulk_streams_header* h);
    static void FreeStreams(void* priv, uint64_t id, usb_redir_free_bulk_streams_header* h);
    static void StartBulkReceiving(void* priv, uint64_t id,
                                   usb_redir_start_bulk_receiving_header* h);
    static void StopBulkReceiving(void* priv, uint64_t id, usb_redir_stop_bulk_receiving_header* h);
    static void Cancel(void* priv, uint64_t id);
    static void FilterFilter(void* priv, usbredirfilter_rule* rules, int count);
    static void DisconnectAck(void* priv);
    static void ControlPacket(void* priv, uint64_t id, usb_redir_control_packet_header* h,
                              uint8_t* data, int length);
    static void BulkPacket(void* priv, uint64_t id, usb_redir_bulk_packet_header* h, uint8_t* data,
                           int length);
    static void IsoPacket(void* priv, uint64_t id, usb_redir_iso_packet_header* h, uint8_t* data,
                          int length);
    static void InterruptPacket(void* priv, uint64_t id, usb_redir_interrupt_packet_header* h,
                                uint8_t* data, int length);

    // The address of this member, not the descriptor, is the tag under which the event loop
    // reports the socket.
    UniqueFd peer_;
    // Non-null exactly while a peer is being served, so it doubles as the test for having one.
    usbredirparser* parser_ = nullptr;
    bool hello_ = false;         // the peer's hello has come: its capabilities are known
    bool connected_ = false;     // the device is connected to the peer (it holds the module)
    bool awaitingAck_ = false;   // a disconnect waits for the peer's acknowledgement
    bool peerGone_ = false;      // found in a callback; the peer is dropped after it
    bool writeBlocked_ = false;  // the last write found the socket full
    // The epoll events last registered for peer_, kept so that Flush() calls Modify() only when
    // the set changes.
    uint32_t watched_ = 0;
    // Maps the peer's packet id to the endpoint address, direction bit 0x80 included. An id is in
    // here from BulkPacket() until its one answer is sent by Complete() or Cancel(), or until the
    // connection ends.
    std::unordered_map<uint64_t, uint8_t> bulkEndpoints_;  // bulk packets in flight
};

// Each turn handles the ready events first, then lets the link work, then writes, and drops a lost
// peer last. The callbacks rely on that order: they queue answers and set peerGone_, and leave the
// writing and the teardown to this loop.
void UsbredirWire::Run() {
    std::vector<void*> ready;
    for (;;) {
        // The wait is bounded by the link's next due time, so the loop also turns when no
        // descriptor is ready but the link has work to do.
        if (!loop_.Wait(link_.NextDue(), &ready)) {
            onError_(std::string("usbredir: epoll_wait: ") + std::strerror(errno));
            break;
        }
        // A stop is noted and acted on after the whole batch, so other events reported along with
        // it are still handled.
        bool stop = false;
        for (void* tag : ready) {
            if (tag == EventLoop::kStopTag) {
                stop = true;
            } else if (tag == &listen_) {
                Accept();
            } else if (tag == &link_) {
                // The link's descriptor can become ready without anything to act on; the
                // connection is looked at again only if Take() says so.
                if (link_.Take()) {
                    Reevaluate();
                }
            } else if (tag == &peer_ && parser_ != nullptr && Reading()) {
                // A wake-up for EPOLLOUT alone also gets here. The read then finds nothing and
                // Read() returns 0, which is no error; the writing itself is done by Flush()
                // below. The parser_ test has to come before Reading(), which passes parser_ on.
                const int rc = usbredirparser_do_read(parser_);
                // A malformed packet is reported through onError_, while an ordinary hang-up or
                // socket error ends the peer silently.
                if (rc == usbredirparser_read_parse_error) {
                    onError_("usbredir: the peer sent a malformed packet; it is dropped");
                    peerGone_ = true;
                } else if (rc != 0) {
                    peerGone_ = true;
                }
            }
        }
        if (stop) {
            break;
        }
        // Serving after the events lets packets submitted in this turn be worked on at once, and
        // Complete() comes before Flush() so that its answers leave in the same turn.
        if (parser_ != nullptr && !peerGone_) {
            Complete(link_.Serve(Clock::now()));
            Flush();
        }
        // Tested again after Flush(), which may have just found the peer gone. The drop happens
        // here, outside every parser callback, because destroying the parser while one of its
        // callbacks is still running would leave it working on freed memory.
        if (peerGone_) {
            DropPeer();
        }
    }
    // Reached on a stop and on a failed wait alike, so the link is closed and the parser freed
    // before the loop returns. Does nothing if no peer is left.
    DropPeer();
}

// Takes connections until AcceptOne() returns an invalid descriptor. Since DropPeer() runs after
// the batch, a newcomer handled in the same batch as the old peer's hang-up still finds parser_
// set and is closed; it has to connect again.
void UsbredirWire::Accept() {
    for (UniqueFd fd = AcceptOne(); fd.Valid(); fd = AcceptOne()) {
        if (parser_ == nullptr) {
            StartPeer(std::move(fd));
        }
        // One peer at a time: a second is closed at once.
    }
}

// Takes ownership of the socket. If no parser can be created, fd goes out of scope here and the
// connection closes, leaving the wire without a peer as before.
void UsbredirWire::StartPeer(UniqueFd fd) {
    parser_ = usbredirparser_create();
    if (parser_ == nullptr) {
        return;
    }
    peer_ = std::move(fd);
    // The callbacks are static functions with a C signature; Of() gets the wire back from this
    // pointer. It and the callbacks are set before usbredirparser_init(), which may already use
    // them, for instance to log.
    parser_->priv = this;
    parser_->log_func = Log;
    parser_->read_func = Read;
    parser_->write_func = Write;
    parser_->hello_func = Hello;
    parser_->reset_func = BusReset;
    parser_->set_configuration_func = SetConfiguration;
    parser_->get_configuration_func = GetConfiguration;
    parser_->set_alt_setting_func = SetAltSetting;
    parser_->get_alt_setting_func = GetAltSetting;
    parser_->start_iso_stream_func = StartIso;
    parser_->stop_iso_stream_func = StopIso;
    parser_->start_interrupt_receiving_func = StartInterrupt;
    parser_->stop_interrupt_receiving_func = StopInterrupt;
    parser_->alloc_bulk_streams_func = AllocStreams;
    parser_->free_bulk_streams_func = FreeStreams;
    parser_->start_bulk_receiving_func = StartBulkReceiving;
    parser_->stop_bulk_receiving_func = StopBulkReceiving;
    parser_->cancel_data_packet_func = Cancel;
    parser_->filter_filter_func = FilterFilter;
    parser_->device_disconnect_ack_func = DisconnectAck;
    parser_->control_packet_func = ControlPacket;
    parser_->bulk_packet_func = BulkPacket;
    parser_->iso_packet_func = IsoPacket;
    parser_->interrupt_packet_func = InterruptPacket;
    // Packets that only the side with the device sends: a peer that sends them anyway is
    // ignored (the parser calls a callback without looking whether it is set).
    parser_->device_connect_func = [](void*, usb_redir_device_connect_header*) {};
    parser_->device_disconnect_func = [](void*) {};
    parser_->interface_info_func = [](void*, usb_redir_interface_info_header*) {};
    parser_->ep_info_func = [](void*, usb_redir_ep_info_header*) {};
    parser_->configuration_status_func = [](void*, uint64_t,
                                            usb_redir_configuration_status_header*) {};
    parser_->alt_setting_status_func = [](void*, uint64_t, usb_redir_alt_setting_status_header*) {};
    parser_->iso_stream_status_func = [](void*, uint64_t, usb_redir_iso_stream_status_header*) {};
    parser_->interrupt_receiving_status_func = [](void*, uint64_t,
                                                  usb_redir_interrupt_receiving_status_header*) {};
    parser_->bulk_streams_status_func = [](void*, uint64_t, usb_redir_bulk_streams_status_header*) {
    };
    parser_->bulk_receiving_status_func = [](void*, uint64_t,
                                             usb_redir_bulk_receiving_status_header*) {};
    parser_->filter_reject_func = [](void*) {};
    // Of the ignored packets this is the one that carries data. The parser hands that buffer over
    // to the callback, so it has to be freed even though nothing is done with it.
    parser_->buffered_bulk_packet_func =
        [](void* priv, uint64_t, usb_redir_buffered_bulk_packet_header*, uint8_t* data, int) {
            if (data != nullptr) {
                usbredirparser_free_packet_data(Of(priv).parser_, data);
            }
        };
    // What this side offers; a capability takes effect when the peer has it too. The 32-bit bulk
    // length is why bulk lengths are split into length and length_high below, and the disconnect
    // acknowledgement is what Reevaluate() waits for.
    uint32_t caps[USB_REDIR_CAPS_SIZE] = {};
    // QEMU on an xHCI bus wants the first three.
    for (const int cap : {usb_redir_cap_ep_info_max_packet_size, usb_redir_cap_32bits_bulk_length,
                          usb_redir_cap_64bits_ids, usb_redir_cap_connect_device_version,
                          usb_redir_cap_device_disconnect_ack}) {
        usbredirparser_caps_set_cap(caps, cap);
    }
    // Queues the hello in the parser without sending it. The usb_host flag marks this end as the
    // one that has the device, which decides the direction each packet type may travel.
    usbredirparser_init(parser_, "lumbus-module " LUMBUS_MODULE_VERSION, caps, USB_REDIR_CAPS_SIZE,
                        usbredirparser_fl_usb_host);
    // watched_ must match what is registered here, or Flush() would compare against the previous
    // peer's events and could skip a needed change.
    loop_.Add(peer_.Get(), EPOLLIN | EPOLLRDHUP, &peer_);
    watched_ = EPOLLIN | EPOLLRDHUP;
    Flush();  // the hello
}

// Returns the wire to the state of having no peer, and may be called when there is none. Clearing
// bulkEndpoints_ keeps ids of this peer from being taken for ids of the next. watched_ is set anew
// by StartPeer(), and writeBlocked_ by the next Write().
void UsbredirWire::DropPeer() {
    if (parser_ == nullptr) {
        return;
    }
    link_.Close();
    usbredirparser_destroy(parser_);
    parser_ = nullptr;
    peer_.Reset();  // leaves the epoll set with it
    hello_ = false;
    connected_ = false;
    awaitingAck_ = false;
    peerGone_ = false;
    bulkEndpoints_.clear();
}

// Brings what the peer has been told in line with whether the module is attached. It runs when the
// link reports a change, when the hello arrives and when a disconnect is acknowledged. Before the
// hello it does nothing, as the peer's capabilities are not known yet; Hello() calls it again.
void UsbredirWire::Reevaluate() {
    if (parser_ == nullptr || !hello_) {
        return;
    }
    // Bulk packets still in flight get no answer of their own: the disconnect ends them, so their
    // ids are forgotten. With a peer that acknowledges disconnects, a module plugged in again
    // meanwhile is not announced until DisconnectAck() clears awaitingAck_ and calls back here.
    // With any other peer it can be announced at once.
    if (connected_ && !link_.Core().Attached()) {  // unplugged: the device leaves the peer
        usbredirparser_send_device_disconnect(parser_);
        link_.Close();
        bulkEndpoints_.clear();
        connected_ = false;
        awaitingAck_ = usbredirparser_peer_has_cap(parser_, usb_redir_cap_device_disconnect_ack);
    }
    // Open() stands last so that the module is claimed only once everything else allows a
    // connection. If it fails, connected_ stays false and the next call tries again.
    if (!connected_ && !awaitingAck_ && link_.Core().Attached() && link_.Open()) {
        // The peer has to know the interfaces and endpoints before the connect packet arrives,
        // because it sets the device up from them on connecting.
        SendDeviceInfo();
        usb_redir_device_connect_header connect{};
        connect.speed = usb_redir_speed_full;
        // Class 0 at device level means that the class is given per interface; SendDeviceInfo()
        // reports it there as 0xff, vendor-specific.
        connect.device_class = 0;
        connect.device_subclass = 0;
        connect.device_protocol = 0;
        connect.vendor_id = lumbus_usbchip::kVendorId;
        connect.product_id = lumbus_usbchip::kProductId;
        connect.device_version_bcd = lumbus_usbchip::kDeviceRelease;
        usbredirparser_send_device_connect(parser_, &connect);
        connected_ = true;
    }
    Flush();
}

// Describes one vendor-specific interface and its endpoints. Sent before each connect and again
// after a configuration has been set.
void UsbredirWire::SendDeviceInfo() {
    usb_redir_interface_info_header interfaces{};
    interfaces.interface_count = 1;
    interfaces.interface[0] = 0;
    interfaces.interface_class[0] = 0xff;
    interfaces.interface_subclass[0] = 0xff;
    interfaces.interface_protocol[0] = 0xff;
    usbredirparser_send_interface_info(parser_, &interfaces);
    usb_redir_ep_info_header endpoints{};
    // Every slot has to be marked invalid explicitly: the zero left by the initialiser is the
    // value of usb_redir_type_control, so untouched slots would pass for control endpoints.
    for (int i = 0; i < 32; ++i) {
        endpoints.type[i] = usb_redir_type_invalid;
    }
    // Index: the endpoint's number, plus 16 for IN.
    for (const int index : {0, 16}) {
        endpoints.type[index] = usb_redir_type_control;
        endpoints.max_packet_size[index] = lumbus_usbchip::kControlPacketSize;
    }
    // The low four bits of an endpoint address are its number. An IN address of 0x81, for example,
    // gives slot 16 + 1 = 17, and an OUT address of 0x02 gives slot 2.
    const int in = 16 + (lumbus_usbchip::kBulkIn & 0x0f);
    const int out = lumbus_usbchip::kBulkOut & 0x0f;
    for (const int index : {in, out}) {
        endpoints.type[index] = usb_redir_type_bulk;
        endpoints.interface[index] = 0;
        endpoints.max_packet_size[index] = lumbus_usbchip::kPacketSize;
    }
    usbredirparser_send_ep_info(parser_, &endpoints);
}

// Sends the peer the results of finished bulk transfers. A completion whose id is not in
// bulkEndpoints_ is skipped, since the peer has either had its answer from Cancel() or lost the
// device the packet was meant for.
void UsbredirWire::Complete(std::vector<Completion> done) {
    for (Completion& completion : done) {
        const auto found = bulkEndpoints_.find(completion.id);
        if (found == bulkEndpoints_.end()) {
            continue;
        }
        usb_redir_bulk_packet_header header{};
        header.endpoint = found->second;
        header.status = RedirStatus(completion.answer.outcome);
        // For IN the length is the number of bytes returned; for OUT it is the number the chip
        // took, which may be fewer than the peer sent.
        const std::size_t length =
            (found->second & 0x80) != 0 ? completion.answer.data.size() : completion.taken;
        // The length travels in two 16-bit halves: 70000 bytes is 0x11170, sent as length 0x1170
        // and length_high 1.
        header.length = static_cast<uint16_t>(length & 0xffff);
        header.length_high = static_cast<uint16_t>(length >> 16);
        // The endpoint was copied into the header above, because found is invalid from here on.
        // With the entry gone the peer may use the id again.
        bulkEndpoints_.erase(found);
        // The parser copies the data into its output; it only takes it as non-const.
        std::vector<uint8_t>& data = completion.answer.data;
        usbredirparser_send_bulk_packet(parser_, completion.id, &header,
                                        data.empty() ? nullptr : data.data(),
                                        static_cast<int>(data.size()));
    }
}

// Writes queued packets until none is left, the socket is full or the peer proves gone, then sets
// which events to wait for. Called after anything that may have queued output; a failure only sets
// peerGone_, and Run() does the dropping.
void UsbredirWire::Flush() {
    if (parser_ == nullptr) {
        return;
    }
    while (!peerGone_ && usbredirparser_has_data_to_write(parser_) > 0) {
        if (usbredirparser_do_write(parser_) < 0) {
            peerGone_ = true;
            return;
        }
        // A full socket is no error to usbredirparser_do_write(), so without this break the loop
        // would spin until the peer reads. EPOLLOUT, requested below, brings the loop back here.
        if (writeBlocked_) {
            break;
        }
    }
    // The hang-up only with the input: a level-triggered EPOLLRDHUP that is not read would
    // keep the loop turning. A peer that goes meanwhile fails the next write.
    const uint32_t events = (Reading() ? EPOLLIN | EPOLLRDHUP : 0u) |
                            (usbredirparser_has_data_to_write(parser_) > 0 ? EPOLLOUT : 0u);
    if (events != watched_) {
        loop_.Modify(peer_.Get(), events, &peer_);
        watched_ = events;
    }
}

// Follows the parser's convention: a positive count for bytes read, 0 for nothing at the moment,
// -1 for failure. recv() returning 0 means the peer closed its end, so it must not be passed on as
// 0, which the parser takes to mean "try later".
int UsbredirWire::Read(void* priv, uint8_t* data, int count) {
    UsbredirWire& wire = Of(priv);
    const ssize_t got = ::recv(wire.peer_.Get(), data, static_cast<std::size_t>(count), 0);
    if (got > 0) {
        return static_cast<int>(got);
    }
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) {
        return 0;
    }
    wire.peerGone_ = true;  // the peer has gone, or its socket failed
    return -1;
}

// Returns the number of bytes taken, 0 if the socket has no room, or -1 on failure, upon which
// Flush() marks the peer as gone. The parser keeps what was not taken and offers it again.
int UsbredirWire::Write(void* priv, uint8_t* data, int count) {
    UsbredirWire& wire = Of(priv);
    wire.writeBlocked_ = false;
    // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error; otherwise SIGPIPE
    // would by default end the whole process.
    const ssize_t sent =
        ::send(wire.peer_.Get(), data, static_cast<std::size_t>(count), MSG_NOSIGNAL);
    if (sent >= 0) {
        // A short count means the socket buffer filled up: if 600 of 1000 bytes are taken, the
        // other 400 wait for EPOLLOUT.
        wire.writeBlocked_ = sent < count;
        return static_cast<int>(sent);
    }
    if (errno == EAGAIN || errno == EINTR) {
        wire.writeBlocked_ = true;
        return 0;
    }
    return -1;
}

// Passes on the parser's errors and discards its warnings, information and debug output.
void UsbredirWire::Log(void* priv, int level, const char* message) {
    if (level == usbredirparser_error) {
        Of(priv).onError_(std::string("usbredir: ") + message);
    }
}

// The header is not needed, since the parser has already stored the peer's capabilities. From here
// on Reevaluate() may announce the device, which it does at once if the module is attached and can
// be opened.
void UsbredirWire::Hello(void* priv, usb_redir_hello_header* /*hello*/) {
    UsbredirWire& wire = Of(priv);
    wire.hello_ = true;
    wire.Reevaluate();
}

// This packet has no answer in the protocol. Ids in bulkEndpoints_ are kept, so completions the
// link still delivers for them reach the peer.
void UsbredirWire::BusReset(void* priv) {
    Of(priv).link_.BusReset();
}

// Carried out as the standard SET_CONFIGURATION request (type 0x00, request 0x09), leaving it to
// the link to accept or refuse the value.
void UsbredirWire::SetConfiguration(void* priv, uint64_t id,
                                    usb_redir_set_configuration_header* h) {
    UsbredirWire& wire = Of(priv);
    const Answer answer = wire.link_.Control(Setup{0x00, 0x09, h->configuration, 0, 0}, {});
    if (answer.outcome == Outcome::Done) {
        wire.SendDeviceInfo();  // the interfaces of the configuration now set
    }
    usb_redir_configuration_status_header status{};
    status.status = wire.connected_ ? RedirStatus(answer.outcome) : uint8_t{usb_redir_ioerror};
    // Taken from the link and not from the request, so that after a failure the peer learns which
    // configuration is really in effect.
    status.configuration = wire.link_.Configured() ? 1 : 0;
    usbredirparser_send_configuration_status(wire.parser_, id, &status);
}

void UsbredirWire::GetConfiguration(void* priv, uint64_t id) {
    UsbredirWire& wire = Of(priv);
    usb_redir_configuration_status_header status{};
    status.status = wire.connected_ ? uint8_t{usb_redir_success} : uint8_t{usb_redir_ioerror};
    status.configuration = wire.link_.Configured() ? 1 : 0;
    usbredirparser_send_configuration_status(wire.parser_, id, &status);
}

// Standard SET_INTERFACE request (type 0x01 for an interface, request 0x0b), with the alternate
// setting as value and the interface as index. On failure the setting is reported as 0xff, meaning
// none known.
void UsbredirWire::SetAltSetting(void* priv, uint64_t id, usb_redir_set_alt_setting_header* h) {
    UsbredirWire& wire = Of(priv);
    const Answer answer = wire.link_.Control(Setup{0x01, 0x0b, h->alt, h->interface, 0}, {});
    usb_redir_alt_setting_status_header status{};
    status.status = RedirStatus(answer.outcome);
    status.interface = h->interface;
    status.alt = answer.outcome == Outcome::Done ? h->alt : uint8_t{0xff};
    usbredirparser_send_alt_setting_status(wire.parser_, id, &status);
}

// Standard GET_INTERFACE request (type 0x81, request 0x0a), whose answer is one byte holding the
// current setting. Any failure is reported as usb_redir_inval, whatever the link's outcome was.
void UsbredirWire::GetAltSetting(void* priv, uint64_t id, usb_redir_get_alt_setting_header* h) {
    UsbredirWire& wire = Of(priv);
    const Answer answer = wire.link_.Control(Setup{0x81, 0x0a, 0, h->interface, 1}, {});
    usb_redir_alt_setting_status_header status{};
    status.status =
        answer.outcome == Outcome::Done ? uint8_t{usb_redir_success} : uint8_t{usb_redir_inval};
    status.interface = h->interface;
    status.alt =
        answer.outcome == Outcome::Done && !answer.data.empty() ? answer.data[0] : uint8_t{0xff};
    usbredirparser_send_alt_setting_status(wire.parser_, id, &status);
}

// The chip has no isochronous or interrupt endpoints and no bulk streams.
void UsbredirWire::StartIso(void* priv, uint64_t id, usb_redir_start_iso_stream_header* h) {
    // These requests are refused, but still answered under their own id and with their endpoint,
    // so that the peer can match the refusal and does not wait for it.
    usb_redir_iso_stream_status_header status{usb_redir_inval, h->endpoint};
    usbredirparser_send_iso_stream_status(Of(priv).parser_, id, &status);
}

void UsbredirWire::StopIso(void* priv, uint64_t id, usb_redir_stop_iso_stream_header* h) {
    usb_redir_iso_stream_status_header status{usb_redir_inval, h->endpoint};
    usbredirparser_send_iso_stream_status(Of(priv).parser_, id, &status);
}

void UsbredirWire::StartInterrupt(void* priv, uint64_t id,
                                  usb_redir_start_interrupt_receiving_header* h) {
    usb_redir_interrupt_receiving_status_header status{usb_redir_inval, h->endpoint};
    usbredirparser_send_interrupt_receiving_status(Of(priv).parser_, id, &status);
}

void UsbredirWire::StopInterrupt(void* priv, uint64_t id,
                                 usb_redir_stop_interrupt_receiving_header* h) {
    usb_redir_interrupt_receiving_status_header status{usb_redir_inval, h->endpoint};
    usbredirparser_send_interrupt_receiving_status(Of(priv).parser_, id, &status);
}

void UsbredirWire::AllocStreams(void* priv, uint64_t id, usb_redir_alloc_bulk_streams_header* h) {
    // Returns the peer's endpoint mask with a stream count of 0.
    usb_redir_bulk_streams_status_header status{h->endpoints, 0, usb_redir_inval};
    usbredirparser_send_bulk_streams_status(Of(priv).parser_, id, &status);
}

void UsbredirWire::FreeStreams(void* priv, uint64_t id, usb_redir_free_bulk_streams_header* h) {
    usb_redir_bulk_streams_status_header status{h->endpoints, 0, usb_redir_inval};
    usbredirparser_send_bulk_streams_status(Of(priv).parser_, id, &status);
}

void UsbredirWire::StartBulkReceiving(void* priv, uint64_t id,
                                      usb_redir_start_bulk_receiving_header* h) {
    usb_redir_bulk_receiving_status_header status{h->stream_id, h->endpoint, usb_redir_inval};
    usbredirparser_send_bulk_receiving_status(Of(priv).parser_, id, &status);
}

void UsbredirWire::StopBulkReceiving(void* priv, uint64_t id,
                                     usb_redir_stop_bulk_receiving_header* h) {
    usb_redir_bulk_receiving_status_header status{h->stream_id, h->endpoint, usb_redir_inval};
    usbredirparser_send_bulk_receiving_status(Of(priv).parser_, id, &status);
}

// Sees to it that a bulk id gets one answer. If the link can no longer cancel the transfer, the
// entry stays and Complete() sends the real result; if it can, the cancelled status goes out here
// and the entry is erased, so a late completion would be skipped.
void UsbredirWire::Cancel(void* priv, uint64_t id) {
    UsbredirWire& wire = Of(priv);
    const auto found = wire.bulkEndpoints_.find(id);
    if (found == wire.bulkEndpoints_.end() || !wire.link_.Cancel(id)) {
        return;  // answered already, or never asked
    }
    usb_redir_bulk_packet_header header{};
    header.endpoint = found->second;
    header.status = usb_redir_cancelled;
    wire.bulkEndpoints_.erase(found);
    usbredirparser_send_bulk_packet(wire.parser_, id, &header, nullptr, 0);
}

void UsbredirWire::FilterFilter(void* /*priv*/, usbredirfilter_rule* rules, int /*count*/) {
    std::free(rules);  // ours to free; the module offers one device and filters nothing
}

// If the module was plugged in again while the acknowledgement was outstanding, this is where it
// gets announced.
void UsbredirWire::DisconnectAck(void* priv) {
    UsbredirWire& wire = Of(priv);
    wire.awaitingAck_ = false;
    wire.Reevaluate();
}

// Runs the request on the link and answers before returning, so control packets need no
// bookkeeping of ids.
void UsbredirWire::ControlPacket(void* priv, uint64_t id, usb_redir_control_packet_header* h,
                                 uint8_t* data, int length) {
    UsbredirWire& wire = Of(priv);
    // Starting from a copy returns the endpoint and request fields to the peer unchanged; status
    // and length are set below.
    usb_redir_control_packet_header reply = *h;
    // The empty data is what matters on the refusal paths: an IN request that is turned down is
    // answered with length 0.
    Answer answer{Outcome::Stall, {}};
    if (!wire.connected_) {
        answer.outcome = Outcome::Stall;
        // The outcome has no part in this reply; the peer gets the status set here.
        reply.status = usb_redir_ioerror;
    } else if ((h->endpoint & 0x7f) != 0) {
        reply.status = usb_redir_inval;
    } else {
        // Only a view of the parser's buffer, which is why the buffer is freed after Control() has
        // returned.
        const std::span<const uint8_t> out(data,
                                           data == nullptr ? 0u : static_cast<std::size_t>(length));
        answer = wire.link_.Control(
            Setup{h->requesttype, h->request, h->value, h->index, h->length}, out);
        reply.status = RedirStatus(answer.outcome);
    }
    if (data != nullptr) {
        usbredirparser_free_packet_data(wire.parser_, data);
    }
    const bool in = (h->requesttype & 0x80) != 0;
    if (in) {
        // May be less than the peer asked for: a request for 64 bytes that yields 18 is answered
        // with length 18.
        reply.length = static_cast<uint16_t>(answer.data.size());
        usbredirparser_send_control_packet(wire.parser_, id, &reply,
                                           answer.data.empty() ? nullptr : answer.data.data(),
                                           static_cast<int>(answer.data.size()));
    } else {
        // A successful OUT keeps the length from the request, telling the peer that all of it was
        // taken; a failed one reports 0.
        if (reply.status != usb_redir_success) {
            reply.length = 0;
        }
        usbredirparser_send_control_packet(wire.parser_, id, &reply, nullptr, 0);
    }
}

// Checks a bulk packet, records its id and hands it to the link. Only refusals are answered here;
// an accepted packet is answered by Complete() or Cancel().
void UsbredirWire::BulkPacket(void* priv, uint64_t id, usb_redir_bulk_packet_header* h,
                              uint8_t* data, int length) {
    UsbredirWire& wire = Of(priv);
    // Joins the two halves of the length: 0x1170 with a length_high of 1 gives 70000. Used for IN;
    // for OUT the data actually received counts.
    const std::size_t asked = std::size_t{h->length} | std::size_t{h->length_high} << 16;
    const bool known = wire.bulkEndpoints_.contains(id);
    uint8_t status = usb_redir_success;
    if (!wire.connected_) {
        status = usb_redir_ioerror;
    } else if (known || (h->endpoint != lumbus_usbchip::kBulkIn &&
                         h->endpoint != lumbus_usbchip::kBulkOut)) {
        status = usb_redir_inval;  // an endpoint the chip does not have, or an id in use
    } else if (h->endpoint == lumbus_usbchip::kBulkOut &&
               (data == nullptr ? 0u : static_cast<std::size_t>(length)) > kMaxBulkOut) {
        status = usb_redir_inval;
    }
    // A refused packet is not recorded. For an id already in use this leaves the first packet's
    // entry alone, and that packet still gets its own answer.
    if (status != usb_redir_success) {
        if (data != nullptr) {
            usbredirparser_free_packet_data(wire.parser_, data);
        }
        usb_redir_bulk_packet_header reply = *h;
        reply.status = status;
        reply.length = 0;
        reply.length_high = 0;
        usbredirparser_send_bulk_packet(wire.parser_, id, &reply, nullptr, 0);
        return;
    }
    // Recorded before the link gets the packet, as Complete() discards results for ids it does not
    // find here.
    wire.bulkEndpoints_[id] = h->endpoint;
    if (h->endpoint == lumbus_usbchip::kBulkIn) {
        wire.link_.SubmitIn(id, asked);
    } else {
        // The transfer outlives this callback while the parser's buffer is freed below, so the
        // link is given its own copy. An OUT packet without data is submitted as an empty one.
        std::vector<uint8_t> bytes;
        if (data != nullptr) {
            bytes.assign(data, data + length);
        }
        wire.link_.SubmitOut(id, std::move(bytes));
    }
    // Done for both directions, so data that a peer attaches to an IN packet does not leak.
    if (data != nullptr) {
        usbredirparser_free_packet_data(wire.parser_, data);
    }
}

// The data belongs to the callback even for a refused packet, so it is freed before the
// usb_redir_inval answer with length 0 goes out.
void UsbredirWire::IsoPacket(void* priv, uint64_t id, usb_redir_iso_packet_header* h, uint8_t* data,
                             int /*length*/) {
    UsbredirWire& wire = Of(priv);
    if (data != nullptr) {
        usbredirparser_free_packet_data(wire.parser_, data);
    }
    usb_redir_iso_packet_header reply{h->endpoint, usb_redir_inval, 0};
    usbredirparser_send_iso_packet(wire.parser_, id, &reply, nullptr, 0);
}

void UsbredirWire::InterruptPacket(void* priv, uint64_t id, usb_redir_interrupt_packet_header* h,
                                   uint8_t* data, int /*length*/) {
    UsbredirWire& wire = Of(priv);
    if (data != nullptr) {
        usbredirparser_free_packet_data(wire.parser_, data);
    }
    usb_redir_interrupt_packet_header reply{h->endpoint, usb_redir_inval, 0};
    usbredirparser_send_interrupt_packet(wire.parser_, id, &reply, nullptr, 0);
}

}  // namespace

// The class is local to this file, so callers get it through this function and know it as a
// ListeningWire. onError is called from inside the loop, for a failed wait, a malformed packet or
// an error logged by the parser.
std::unique_ptr<ListeningWire> MakeUsbredir(lumbus_module::ModuleCore& core,
                                            std::function<void(const std::string&)> onError) {
    return std::make_unique<UsbredirWire>(core, std::move(onError));
}

}  // namespace lumbus_usbwire
