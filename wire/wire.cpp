#include "wire.h"

#include <sys/socket.h>

#include <cerrno>

namespace lumbus_wire {

namespace {

// Lowest byte first whatever the host's byte order: 0x01020304 goes out as 04 03 02 01.
void PutWord(std::vector<uint8_t>* out, uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) {
        out->push_back(static_cast<uint8_t>(value >> shift));
    }
}

// Reads the fields of an info record in order; any read past the end marks it bad.
class Reader {
public:
    explicit Reader(std::span<const uint8_t> bytes) : bytes_(bytes) {}

    uint8_t Byte() {
        // Past the end it yields 0 and stays put, so Word and Text can go on calling it without a
        // test each time.
        if (pos_ >= bytes_.size()) {
            bad_ = true;
            return 0;
        }
        return bytes_[pos_++];
    }
    uint32_t Word() {
        uint32_t value = 0;
        for (int shift = 0; shift < 32; shift += 8) {
            value |= static_cast<uint32_t>(Byte()) << shift;
        }
        return value;
    }
    std::string Text(std::size_t limit) {
        const std::size_t length = Byte();
        // Compares with the bytes left, which cannot wrap because pos_ never passes the size. A
        // length of 0 is valid and gives empty text.
        if (bad_ || length > limit || bytes_.size() - pos_ < length) {
            bad_ = true;
            return {};
        }
        std::string text(bytes_.begin() + static_cast<std::ptrdiff_t>(pos_),
                         bytes_.begin() + static_cast<std::ptrdiff_t>(pos_ + length));
        pos_ += length;
        return text;
    }
    // Leftover bytes count as an error too, so a record must be used up exactly.
    bool AllReadWell() const { return !bad_ && pos_ == bytes_.size(); }

private:
    std::span<const uint8_t> bytes_;
    std::size_t pos_ = 0;
    bool bad_ = false;
};

}  // namespace

// Layout: frame, version, busy (0/1), type (LE32), id (LE32), serial length, serial,
// description length, description.
std::vector<uint8_t> EncodeInfo(Frame frame, const ModuleInfo& info) {
    std::vector<uint8_t> out;
    // 13 is the fixed part: frame, version, busy and two length bytes make 5, the two words 8.
    out.reserve(13 + info.serial.size() + info.description.size());
    out.push_back(static_cast<uint8_t>(frame));
    out.push_back(kVersion);
    out.push_back(info.busy ? 1 : 0);
    PutWord(&out, info.type);
    PutWord(&out, info.id);
    out.push_back(static_cast<uint8_t>(info.serial.size()));
    out.insert(out.end(), info.serial.begin(), info.serial.end());
    out.push_back(static_cast<uint8_t>(info.description.size()));
    out.insert(out.end(), info.description.begin(), info.description.end());
    return out;
}

// `payload` starts at the version byte: the frame byte that EncodeInfo writes first must already
// be taken off.
std::optional<ModuleInfo> DecodeInfo(std::span<const uint8_t> payload) {
    Reader in(payload);
    if (in.Byte() != kVersion) {
        return std::nullopt;
    }
    ModuleInfo info;
    const uint8_t busy = in.Byte();
    info.busy = busy == 1;
    info.type = in.Word();
    info.id = in.Word();
    info.serial = in.Text(kMaxSerial);
    info.description = in.Text(kMaxDescription);
    // The busy byte must be exactly 0 or 1; a 2 would otherwise pass as not busy.
    if (busy > 1 || !in.AllReadWell()) {
        return std::nullopt;
    }
    return info;
}

std::vector<uint8_t> EncodeBusy(uint32_t holder) {
    std::vector<uint8_t> out{static_cast<uint8_t>(Frame::OpenBusy)};
    PutWord(&out, holder);
    return out;
}

std::optional<uint32_t> DecodeBusy(std::span<const uint8_t> frame) {
    if (frame.size() != 5 || frame[0] != static_cast<uint8_t>(Frame::OpenBusy)) {
        return std::nullopt;
    }
    Reader in(frame.subspan(1));
    const uint32_t holder = in.Word();
    if (holder == 0) {
        return std::nullopt;
    }
    return holder;
}

Io ReceiveFrame(int fd, std::vector<uint8_t>* frame, bool wait) {
    // With MSG_TRUNC the call returns a packet's whole length even when it is longer than
    // the buffer, and the buffer has one byte more than the longest frame, so that an
    // oversized packet shows either way. Received here and copied, rather than into the
    // frame grown to that size: growing it would clear those bytes first, for every
    // one-byte answer. recv rather than recvmsg: an exchange is two calls on each side, and
    // recv is the lighter one; no descriptor is taken in (without room for them, any sent
    // are dropped by the kernel).
    uint8_t packet[kMaxFrame + 1];
    ssize_t got = 0;
    do {
        got = ::recv(fd, packet, sizeof packet, (wait ? 0 : MSG_DONTWAIT) | MSG_TRUNC);
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
        frame->clear();
        return errno == EAGAIN || errno == EWOULDBLOCK ? Io::WouldBlock : Io::Closed;
    }
    if (got == 0) {
        frame->clear();
        return Io::Closed;
    }
    if (static_cast<std::size_t>(got) > kMaxFrame) {
        frame->clear();
        return Io::Malformed;
    }
    frame->assign(packet, packet + got);
    return Io::Ok;
}

Io SendFrame(int fd, std::span<const uint8_t> frame) {
    ssize_t sent = 0;
    do {
        // Never waits: a full buffer comes back as WouldBlock. MSG_NOSIGNAL makes a vanished peer
        // an error, reported as Closed, where SIGPIPE would by default end the program.
        sent = ::send(fd, frame.data(), frame.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    if (sent < 0) {
        return errno == EAGAIN || errno == EWOULDBLOCK ? Io::WouldBlock : Io::Closed;
    }
    return static_cast<std::size_t>(sent) == frame.size() ? Io::Ok : Io::Closed;
}

}  // namespace lumbus_wire
