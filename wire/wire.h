// The wire between the virtual-module back end and the lumbus-module program.
//
// Every module listens on one Unix-domain SOCK_SEQPACKET socket in the module folder
// (folder.h). A client connects and either asks for Info and hangs up (listing), or sends
// Open and keeps that connection as its session until it closes it. One packet is one
// frame; its first byte names the frame, the rest is the payload.
//
// Within a session the host sends Data frames of LED bytes; the module answers every LED
// byte with one switch byte, in DataReply frames, after its latency. Reset and Purge are
// acknowledged once the module has dropped what they discard, so a DataReply that comes
// before the acknowledgement was sent before it, and the host discards those too.
// What either side does not expect (an unknown frame, a wrong length, Data before Open)
// ends that one connection, nothing else.
#pragma once

#include <time.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace lumbus_wire {

inline constexpr uint8_t kVersion = 1;
// LED or switch bytes in one Data or DataReply frame; longer writes take several frames.
inline constexpr std::size_t kMaxData = 4096;
inline constexpr std::size_t kMaxFrame = 1 + kMaxData;
// What the driver's listing and device information can carry, NUL excluded.
inline constexpr std::size_t kMaxSerial = 15;
inline constexpr std::size_t kMaxDescription = 63;

enum class Frame : uint8_t {
    // host → module
    Info = 0x01,   // no payload
    Open = 0x02,   // no payload
    Reset = 0x03,  // no payload
    Purge = 0x04,  // one byte: FT_PURGE_RX | FT_PURGE_TX, at least one of them
    Data = 0x05,   // 1..kMaxData LED bytes
    // module → host
    InfoReply = 0x81,  // the module's information (EncodeInfo)
    OpenReply = 0x82,  // the session is open; the module's information
    OpenBusy = 0x83,   // another connection holds the session; EncodeBusy
    ResetAck = 0x84,   // no payload
    PurgeAck = 0x85,   // no payload
    DataReply = 0x86,  // 1..kMaxData switch bytes
};

struct ModuleInfo {
    std::string serial;       // at most kMaxSerial bytes
    std::string description;  // at most kMaxDescription bytes
    uint32_t type = 0;        // D2XX device type code
    uint32_t id = 0;          // vendor id << 16 | product id
    bool busy = false;        // a session is open on another connection
};

// A whole InfoReply or OpenReply frame. The texts must fit their limits.
std::vector<uint8_t> EncodeInfo(Frame frame, const ModuleInfo& info);
// The payload of an InfoReply or OpenReply (the frame without its first byte); nothing
// when it is not exactly one well-formed record of this version.
std::optional<ModuleInfo> DecodeInfo(std::span<const uint8_t> payload);

// A whole OpenBusy frame: the process id that holds the session, as the kernel told the
// module when that process connected (LE32; 0 when it did not say).
std::vector<uint8_t> EncodeBusy(uint32_t holder);
// The process id that a whole OpenBusy frame names; nothing for 0, and for any other frame
// (an OpenBusy without payload comes from a module older than the field).
std::optional<uint32_t> DecodeBusy(std::span<const uint8_t> frame);

enum class Io {
    Ok,          // one whole frame sent or received
    WouldBlock,  // nothing to read now, or no room to send now
    Closed,      // the peer has gone (or sent an empty packet, which no frame is)
    Malformed,   // a packet longer than any frame
};

// A wait for ppoll.
inline timespec Timespec(std::chrono::nanoseconds wait) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(wait);
    return {static_cast<time_t>(seconds.count()), static_cast<long>((wait - seconds).count())};
}

// *frame receives the whole packet when the result is Io::Ok. Non-blocking unless `wait`:
// then as long as the socket's receive time-out (SO_RCVTIMEO) lets it wait.
Io ReceiveFrame(int fd, std::vector<uint8_t>* frame, bool wait = false);
// Non-blocking; a packet is sent whole or not at all. Never raises SIGPIPE.
Io SendFrame(int fd, std::span<const uint8_t> frame);

}  // namespace lumbus_wire
