// The back end of virtual modules: every lumbus-module program that runs for this user
// listens in the module folder; listing asks each for its information, opening makes a
// session on a connection of its own (see wire.h).
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "backend.h"
#include "cause.h"
#include "folder.h"
#include "folder_names.h"
#include "holders.h"
#include "unique_fd.h"
#include "wire.h"

namespace d2xx {

namespace {

using Clock = std::chrono::steady_clock;
using lumbus_posix::UniqueFd;
using lumbus_wire::Frame;
using lumbus_wire::Io;

// A module that does not answer in time is taken to be stuck (stopped, not hung: a hung
// module still answers these; it only stops answering LED bytes). The listing asks every
// module at once and waits this long for all their answers together, so that a scan beside
// any number of stuck modules ends within it; an answering module replies within about a
// millisecond, under a sanitizer and on a loaded machine within tens.
constexpr std::chrono::milliseconds kListReplyTimeout{350};
// How long each step of an open (the open itself, then its reset and its purge) waits for
// the module's answer. A module listed a moment ago is stuck when it does not answer
// within this; a stuck module fails the open at its first step that waits.
constexpr std::chrono::milliseconds kOpenReplyTimeout{500};
// Switch bytes a port holds that no read has asked for yet, as d2xx.h promises; past it
// the module is held back (see VirtualPort).
constexpr std::size_t kMaxBuffered = FT_VIRTUAL_RX_LIMIT;
// The most frames one look at what has arrived takes, so that a module that sends without
// end cannot keep a caller looking: a bound's worth of the largest ones.
constexpr std::size_t kFramesPerLook = kMaxBuffered / lumbus_wire::kMaxData;

// Waits until `fd` is ready for `events` or `deadline` has passed (looking once even
// then); false on time-out, and when the wait itself fails.
bool WaitReady(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        const timespec wait =
            lumbus_wire::Timespec(std::max(deadline - Clock::now(), Clock::duration::zero()));
        pollfd entry{fd, events, 0};
        const int ready = ::ppoll(&entry, 1, &wait, nullptr);
        if (ready >= 0 || errno != EINTR) {
            return ready > 0;
        }
    }
}

// Receives the module's answer to a request, without waiting. A module that closes with
// the request unread (one with every place taken answers before it reads, and closes) makes
// the kernel report a reset first, once; what it sent before is still there after it.
Io ReceiveAnswer(int fd, std::vector<uint8_t>* frame) {
    const Io io = lumbus_wire::ReceiveFrame(fd, frame);
    if (io == Io::Closed && errno == ECONNRESET) {
        return lumbus_wire::ReceiveFrame(fd, frame);
    }
    return io;
}

// Receives one frame, waiting for it until `deadline`; Io::WouldBlock means time-out.
// Waits first: in an exchange the answer is hardly ever there before the wait. The clock
// ends the wait, whatever the socket reports: one that reports ready while nothing comes
// must not keep it going past the deadline.
Io ReceiveBy(int fd, std::vector<uint8_t>* frame, Clock::time_point deadline) {
    for (;;) {
        if (!WaitReady(fd, POLLIN, deadline)) {
            return Io::WouldBlock;
        }
        const Io io = ReceiveAnswer(fd, frame);
        if (io != Io::WouldBlock || Clock::now() >= deadline) {
            return io;
        }
    }
}

// Sends one frame, waiting for room until `deadline`; Io::WouldBlock means time-out. The
// clock ends the wait as in ReceiveBy.
Io SendBy(int fd, std::span<const uint8_t> frame, Clock::time_point deadline) {
    for (;;) {
        const Io io = lumbus_wire::SendFrame(fd, frame);
        if (io != Io::WouldBlock || Clock::now() >= deadline || !WaitReady(fd, POLLOUT, deadline)) {
            return io;
        }
    }
}

Io SendRequest(int fd, Frame request, Clock::time_point deadline) {
    const uint8_t byte = static_cast<uint8_t>(request);
    return SendBy(fd, std::span<const uint8_t>(&byte, 1), deadline);
}

// A connection to the module socket `name` in the folder open as `folder`, reached through
// that descriptor (see folder.h); none when nothing listens there (a socket left behind by a
// module that was killed refuses the connection), and none, with the reason in *refusal,
// when another user serves it. *error is the errno of a connection that failed.
//
// A module whose queue of connections to accept is full is there and busy: with `waitUntil`
// the connect waits for room until then (the kernel's own wait, bounded by the send
// time-out); one without room, at once or then, is *full.
UniqueFd Connect(int folder, const std::string& name, std::optional<Clock::time_point> waitUntil,
                 std::string* refusal, int* error, bool* full) {
    *full = false;
    *error = 0;
    sockaddr_un address{};
    socklen_t length = 0;
    if (!lumbus_wire::SocketAddressIn(folder, name, &address, &length)) {
        *error = ENAMETOOLONG;
        return {};
    }
    UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd.Valid()) {
        *error = errno;
        return {};
    }
    int result = ::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&address), length);
    *error = result != 0 ? errno : 0;
    if (result != 0 && (errno == EAGAIN || errno == EINTR) && !waitUntil) {
        *full = true;
        return {};
    }
    if (result != 0 && (errno == EAGAIN || errno == EINTR)) {
        const Clock::time_point deadline = *waitUntil;
        // Blocking for the wait, which the send time-out bounds; non-blocking again after.
        const auto left = std::chrono::ceil<std::chrono::microseconds>(
            std::max(deadline - Clock::now(), Clock::duration(std::chrono::milliseconds(1))));
        const timeval wait{static_cast<time_t>(left.count() / 1000000),
                           static_cast<suseconds_t>(left.count() % 1000000)};
        const int flags = ::fcntl(fd.Get(), F_GETFL);
        if (::setsockopt(fd.Get(), SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait) != 0 ||
            ::fcntl(fd.Get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
            return {};
        }
        do {
            result = ::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&address), length);
        } while (result != 0 && errno == EINTR && Clock::now() < deadline);
        *error = result != 0 ? errno : 0;
        if (result != 0 && (errno == EAGAIN || errno == EINTR)) {
            *full = true;
        }
        const timeval none{};
        if (::setsockopt(fd.Get(), SOL_SOCKET, SO_SNDTIMEO, &none, sizeof none) != 0 ||
            ::fcntl(fd.Get(), F_SETFL, flags) != 0) {
            return {};
        }
    }
    if (result != 0) {
        return {};  // ECONNREFUSED (stale), ENOENT (gone), EAGAIN (still full)
    }
    *refusal = lumbus_wire::PeerRefusal(fd.Get());
    if (!refusal->empty()) {
        return {};  // not a word to it: it would read this user's LED bytes
    }
    return fd;
}

// Why the connection to the socket `path` of the module `name` failed with `error`.
std::string ConnectCause(const std::string& name, const std::string& path, int error) {
    switch (error) {
        case EACCES:
        case EPERM:
            return "no permission to connect to " + path + ", the socket of " + name + "; " +
                   std::string(kDoctorHint);
        case ECONNREFUSED:
            return name + " has gone: nothing listens on its socket " + path +
                   " (left behind by a module that was killed)";
        case ENOENT:
            return name + " has gone (its socket " + path + " is no longer there)";
        case EAGAIN:
            return name + " takes no more connections now (the queue of its socket " + path +
                   " is full)";
        default:
            return "cannot connect to " + path + ", the socket of " + name + ": " +
                   std::strerror(error);
    }
}

// How causes name the module behind a socket.
std::string ModuleName(const std::string& socketName) {
    const std::optional<std::string> serial = lumbus_wire::SerialOfSocketName(socketName);
    if (serial && serial->empty()) {
        return "the module without a serial number";
    }
    return "the module " + serial.value_or(socketName);
}

// The names in the folder that are sockets of this user and name a serial; links and
// every other kind of entry are passed over.
std::vector<std::string> SocketNames(int folder) {
    std::vector<std::string> names;
    for (std::string& name : lumbus_posix::NamesIn(folder)) {
        if (!lumbus_wire::SerialOfSocketName(name)) {
            continue;
        }
        struct stat info {};
        if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISSOCK(info.st_mode) && info.st_uid == ::geteuid()) {
            names.push_back(std::move(name));
        }
    }
    return names;
}

// One session. Flow control: the port holds at most kMaxBuffered switch bytes that no read
// has asked for, and takes a DataReply from the socket only while it has room for a whole
// one. Past that the module's answers wait in the socket and then in the module, which
// stops taking LED bytes until it can send again, so that a write waits for room too. No
// byte is dropped on either side; a write that finds no room within its time-out ends
// with the short count.
class VirtualPort final : public Port {
public:
    VirtualPort(UniqueFd fd, lumbus_wire::ModuleInfo info)
        : fd_(std::move(fd)), info_(std::move(info)), name_("the module " + info_.serial) {
        // Receives wait in the call itself (see ReceiveWithin); sends never wait there.
        const int flags = ::fcntl(fd_.Get(), F_GETFL);
        ::fcntl(fd_.Get(), F_SETFL, flags & ~O_NONBLOCK);
    }

    FT_STATUS Reset() override { return Control(Frame::Reset, {}, true, Frame::ResetAck); }

    FT_STATUS Purge(uint32_t mask) override {
        mask &= FT_PURGE_RX | FT_PURGE_TX;
        if (mask == 0) {
            return fd_.Valid() ? FT_STATUS{FT_OK} : StillGone();
        }
        const uint8_t payload = static_cast<uint8_t>(mask);
        return Control(Frame::Purge, std::span<const uint8_t>(&payload, 1),
                       (mask & FT_PURGE_RX) != 0, Frame::PurgeAck);
    }

    FT_STATUS Write(const uint8_t* data, uint32_t count, uint32_t* written,
                    std::chrono::milliseconds timeout) override {
        *written = 0;
        if (!fd_.Valid()) {
            return StillGone();
        }
        while (*written < count) {
            const std::size_t chunk =
                std::min<std::size_t>(count - *written, lumbus_wire::kMaxData);
            out_.assign(1, static_cast<uint8_t>(Frame::Data));
            out_.insert(out_.end(), data + *written, data + *written + chunk);
            // The time-out bounds a wait in which the module takes nothing in, not the
            // whole write: a long write that goes on moving is never cut short.
            const Io io = SendTaking(Clock::now() + timeout, Keep::Bounded);
            if (io == Io::WouldBlock) {
                return FT_OK;  // no room within the write time-out: a short count
            }
            if (io != Io::Ok) {
                return Gone(io);
            }
            *written += static_cast<uint32_t>(chunk);
        }
        return FT_OK;
    }

    // What is held goes out first; the rest comes straight from the socket into `data`,
    // so that a read longer than the bound needs no more room here.
    FT_STATUS Read(uint8_t* data, uint32_t count, uint32_t* got,
                   std::chrono::milliseconds timeout) override {
        *got = 0;
        if (!fd_.Valid()) {
            return StillGone();
        }
        *got = Give(data, count);
        const auto deadline = Clock::now() + timeout;
        while (*got < count) {
            const Io io = ReceiveWithin(deadline);
            if (io == Io::WouldBlock) {
                if (Clock::now() < deadline) {
                    continue;  // woken early (a signal)
                }
                break;  // the read time-out: a short count
            }
            if (io != Io::Ok || !TakeData(Keep::All)) {
                return Gone(io);
            }
            *got += Give(data + *got, count - *got);
        }
        return FT_OK;
    }

    FT_STATUS QueueStatus(uint32_t* waiting) override {
        if (!fd_.Valid()) {
            return StillGone();
        }
        if (!TakeArrived(Keep::Bounded)) {
            return Gone(Io::Closed);
        }
        *waiting = static_cast<uint32_t>(received_.size());
        return FT_OK;
    }

    // What the module said at the open, also once it has gone, as a chip's handle keeps
    // its strings: a program that holds the handle of a module that went away and came
    // back lists it through the handle, and can open it again.
    FT_STATUS Info(uint32_t* type, uint32_t* id, std::string* serial,
                   std::string* description) override {
        *type = info_.type;
        *id = info_.id;
        *serial = info_.serial;
        *description = info_.description;
        return FT_OK;
    }

    // The child's copy of the socket closed, so that the module sees the session end when
    // the parent closes it.
    void ForgetInChild() override { fd_.Reset(); }

    FT_STATUS Close() override {
        fd_.Reset();  // the module sees the session end
        received_.clear();
        return FT_OK;
    }

private:
    // What to do with the switch bytes of a DataReply that comes in.
    enum class Keep {
        Bounded,  // take one only while there is room for a whole one
        All,      // take it whatever the bound (a read that hands it on at once, a purge
                  // of the transmit side alone that must reach its acknowledgement)
        None,     // drop it (a reset or a purge of the receive side)
    };

    bool Room() const { return received_.size() + lumbus_wire::kMaxData <= kMaxBuffered; }

    // Hands out up to `count` held bytes, in order; how many.
    uint32_t Give(uint8_t* data, uint32_t count) {
        const std::size_t n = std::min<std::size_t>(count, received_.size());
        std::copy_n(received_.begin(), n, data);
        received_.erase(received_.begin(), received_.begin() + static_cast<std::ptrdiff_t>(n));
        return static_cast<uint32_t>(n);
    }

    // Receives one frame into frame_, waiting until `deadline` at most. The wait is the
    // receive call's own, under the socket's time-out, which is set only when it changes:
    // an exchange with the usual read time-out costs one call here.
    Io ReceiveWithin(Clock::time_point deadline) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left <= std::chrono::milliseconds::zero()) {
            return lumbus_wire::ReceiveFrame(fd_.Get(), &frame_);  // only what is there already
        }
        if (left != receiveTimeout_) {
            const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
            const timeval wait{
                static_cast<time_t>(seconds.count()),
                static_cast<suseconds_t>(std::chrono::microseconds(left - seconds).count())};
            if (::setsockopt(fd_.Get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait) != 0) {
                return Io::Closed;
            }
            receiveTimeout_ = left;
        }
        return lumbus_wire::ReceiveFrame(fd_.Get(), &frame_, true);
    }

    // Sends out_, waiting for room in the socket until `deadline` (Io::WouldBlock then),
    // trying once even when that has passed. While it waits it takes the module's answers
    // as `keep` says: a module that cannot send them takes no more, and both sides would
    // wait for each other. The clock ends the wait, whatever the socket reports: answers
    // that keep coming make every wait end early, and must not make it go on past the
    // deadline.
    Io SendTaking(Clock::time_point deadline, Keep keep) {
        for (;;) {
            const Io io = lumbus_wire::SendFrame(fd_.Get(), out_);
            if (io != Io::WouldBlock) {
                return io;
            }
            if (!TakeArrived(keep)) {
                return Io::Closed;
            }
            const auto left = deadline - Clock::now();
            if (left <= Clock::duration::zero()) {
                return Io::WouldBlock;
            }
            const short events = keep == Keep::Bounded && !Room() ? POLLOUT : POLLOUT | POLLIN;
            const timespec wait = lumbus_wire::Timespec(left);
            pollfd entry{fd_.Get(), events, 0};
            if (::ppoll(&entry, 1, &wait, nullptr) < 0 && errno != EINTR) {
                return Io::Closed;
            }
        }
    }

    // Takes the DataReply frames that have arrived, without waiting, as `keep` says: at
    // most kFramesPerLook in one call. False when the module has gone or sent anything else.
    bool TakeArrived(Keep keep) {
        for (std::size_t n = 0; n < kFramesPerLook && (keep != Keep::Bounded || Room()); ++n) {
            const Io io = lumbus_wire::ReceiveFrame(fd_.Get(), &frame_);
            if (io == Io::WouldBlock) {
                return true;
            }
            if (io != Io::Ok || !TakeData(keep)) {
                why_ = io;
                return false;
            }
        }
        return true;
    }

    // The module has gone or broke the protocol: from now on every call fails. `io` is what
    // the socket said last: Closed (the module ended or hung up), Malformed, WouldBlock (no
    // acknowledgement in time), Ok (a frame that does not belong there); what TakeArrived found
    // comes first.
    FT_STATUS Gone(Io io) {
        fd_.Reset();
        received_.clear();
        switch (why_.value_or(io)) {
            case Io::Closed:
                goneCause_ = name_ + " has gone (its lumbus-module ended or closed the session)";
                break;
            case Io::Malformed:
                goneCause_ = name_ + " sent a malformed frame; the session is closed";
                break;
            case Io::WouldBlock:
                goneCause_ = name_ + " did not acknowledge within " +
                             std::to_string(kOpenReplyTimeout.count()) +
                             " ms (a stopped lumbus-module); the session is closed";
                break;
            case Io::Ok:
                goneCause_ = name_ +
                             " sent a frame that does not belong there; the session is "
                             "closed";
                break;
        }
        return StillGone();
    }

    // A call on a session that has ended: why it ended.
    FT_STATUS StillGone() {
        SetLastCause(goneCause_.empty() ? name_ + " is closed" : goneCause_);
        return FT_IO_ERROR;
    }

    // Takes the switch bytes of the DataReply in frame_ (all of them, or none with
    // Keep::None); false for any other frame.
    bool TakeData(Keep keep) {
        if (frame_.size() < 2 || frame_[0] != static_cast<uint8_t>(Frame::DataReply)) {
            return false;
        }
        if (keep != Keep::None) {
            received_.insert(received_.end(), frame_.begin() + 1, frame_.end());
        }
        return true;
    }

    // Sends a reset or purge and waits for its acknowledgement. With `discard` the switch
    // bytes received so far, and those that come before the acknowledgement, are dropped.
    // The clock ends the wait, whatever comes: a module that sends answers without end must
    // not keep it going past the deadline, nor (when they are kept) grow what is held
    // without end.
    FT_STATUS Control(Frame request, std::span<const uint8_t> payload, bool discard, Frame ack) {
        if (!fd_.Valid()) {
            return StillGone();
        }
        const Keep keep = discard ? Keep::None : Keep::All;
        const auto deadline = Clock::now() + kOpenReplyTimeout;
        out_.assign(1, static_cast<uint8_t>(request));
        out_.insert(out_.end(), payload.begin(), payload.end());
        if (const Io sent = SendTaking(deadline, keep); sent != Io::Ok) {
            return Gone(sent);
        }
        if (discard) {
            received_.clear();
        }
        // Past the deadline it takes one look's worth of what is there already, so that
        // an acknowledgement already there counts even when this thread came to it only
        // after the deadline.
        std::size_t late = 0;  // frames taken past the deadline
        for (;;) {
            Io io = ReceiveWithin(deadline);
            while (io == Io::WouldBlock && Clock::now() < deadline) {
                io = ReceiveWithin(deadline);
            }
            if (io != Io::Ok) {
                return Gone(io);  // gone, garbage, or stuck past kOpenReplyTimeout
            }
            if (frame_.size() == 1 && frame_[0] == static_cast<uint8_t>(ack)) {
                return FT_OK;
            }
            if (!TakeData(keep)) {
                return Gone(Io::Ok);
            }
            if (Clock::now() >= deadline && ++late > kFramesPerLook) {
                return Gone(Io::WouldBlock);
            }
        }
    }

    UniqueFd fd_;  // the session; invalid once closed or gone
    lumbus_wire::ModuleInfo info_;
    std::string name_;       // in causes: "the module LUMBUS01"
    std::string goneCause_;  // why the session ended, once it has
    // What ended the session when a look at what had arrived found it (TakeArrived): the
    // socket's answer, or Ok for a frame that does not belong there.
    std::optional<Io> why_;
    std::deque<uint8_t> received_;                 // switch bytes not yet read, in order
    std::vector<uint8_t> frame_;                   // the frame being received
    std::vector<uint8_t> out_;                     // the frame being sent
    std::chrono::milliseconds receiveTimeout_{0};  // the socket's SO_RCVTIMEO; 0: none set
};

class VirtualBackend final : public Backend {
public:
    // Never fails: a folder that is missing or refused has no modules to list (a refused
    // one is a Problem), and a module that does not answer in time is left out.
    FT_STATUS List(std::vector<Listing>* devices) override {
        devices->clear();
        problem_.clear();
        leftOut_.clear();
        const std::string path = lumbus_wire::ModuleFolder();
        lumbus_posix::UniqueFd folder;
        std::string error;
        if (!lumbus_wire::OpenModuleFolder(path, false, &folder, &error)) {
            // A folder that is not there only means that no module has run.
            struct stat info {};
            if (::lstat(path.c_str(), &info) == 0 || errno != ENOENT) {
                problem_ = error;
                Debug("no virtual module listed: " + error);
            } else {
                Debug("the module folder " + path + " does not exist: no virtual module runs");
            }
            return FT_OK;
        }
        // Ask every module at once, so that stuck modules cost one time-out in all.
        struct Query {
            std::string name;
            UniqueFd fd;
            std::optional<lumbus_wire::ModuleInfo> info;
        };
        std::vector<Query> queries;
        const auto deadline = Clock::now() + kListReplyTimeout;
        const std::vector<std::string> names = SocketNames(folder.Get());
        Debug("looking for virtual modules in " + path + ": " + std::to_string(names.size()) +
              " module sockets");
        // First every module that takes the connection at once; then those whose queue was
        // full, waiting for room, while the others' answers come in: a module stopped with
        // its queue full costs the listing its wait, not the others' places in it.
        std::vector<std::string> full;
        const auto ask = [&](const std::string& name, std::optional<Clock::time_point> wait) {
            std::string refusal;
            int connectError = 0;
            bool queueFull = false;
            UniqueFd fd = Connect(folder.Get(), name, wait, &refusal, &connectError, &queueFull);
            if (!refusal.empty()) {
                std::string why = Refuse(path, name, refusal);
                if (std::optional<std::string> serial = lumbus_wire::SerialOfSocketName(name)) {
                    leftOut_.push_back({std::move(*serial), std::move(why)});
                }
            } else if (queueFull && !wait) {
                full.push_back(name);
            } else if (!fd.Valid()) {
                Debug("left out: " +
                      ConnectCause(ModuleName(name), path + "/" + name, connectError));
            } else {
                // A request that cannot be sent may still have its answer waiting: a module
                // with every place taken says that it is busy at once, and closes.
                SendRequest(fd.Get(), Frame::Info, deadline);
                queries.push_back({name, std::move(fd), std::nullopt});
            }
        };
        for (const std::string& name : names) {
            ask(name, std::nullopt);
        }
        for (const std::string& name : std::vector<std::string>(std::move(full))) {
            ask(name, deadline);
        }
        CollectReplies(&queries, deadline);

        // A module that does not answer in time is the listing's cause, as it leaves it out.
        std::string unanswered;
        for (const Query& query : queries) {
            const std::string name = ModuleName(query.name);
            // A module must be listed under its own serial, so that the key stays its.
            if (!query.info) {
                const std::string why = name + " did not answer within " +
                                        std::to_string(kListReplyTimeout.count()) +
                                        " ms (a stopped lumbus-module)";
                Debug("left out: " + why);
                unanswered += (unanswered.empty() ? "" : "; ") + why;
            } else if (lumbus_wire::SerialOfSocketName(query.name) != query.info->serial) {
                Debug("left out: " + path + "/" + query.name + " answered as \"" +
                      query.info->serial + "\", another serial number than its socket's name");
            } else {
                Debug("listed " + name + " (" + path + "/" + query.name + ")" +
                      (query.info->busy ? ", busy in another program" : ""));
                devices->push_back({query.name,
                                    query.info->serial,
                                    query.info->description,
                                    query.info->busy,
                                    {}});
            }
        }
        if (!unanswered.empty()) {
            SetLastCause(unanswered + ": left out");
        }
        std::sort(devices->begin(), devices->end(),
                  [](const Listing& a, const Listing& b) { return a.serial < b.serial; });
        return FT_OK;
    }

    std::string Problem() const override { return problem_; }
    std::vector<LeftOut> LeftOutByList() const override { return leftOut_; }

    FT_STATUS Open(const Listing& device, std::unique_ptr<Port>* port) override {
        const std::string path = lumbus_wire::ModuleFolder();
        const std::string name = ModuleName(device.key);
        const std::string socket = path + "/" + device.key;
        lumbus_posix::UniqueFd folder;
        std::string error;
        if (!lumbus_wire::OpenModuleFolder(path, false, &folder, &error)) {
            SetLastCause(name + " cannot be reached: " + error);
            return FT_DEVICE_NOT_FOUND;
        }
        struct stat info {};
        if (::fstatat(folder.Get(), device.key.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISSOCK(info.st_mode) || info.st_uid != ::geteuid()) {
            SetLastCause(name + " has gone (its socket " + socket + " is no longer there)");
            return FT_DEVICE_NOT_FOUND;
        }
        const auto deadline = Clock::now() + kOpenReplyTimeout;
        std::string refusal;
        bool full = false;
        int connectError = 0;
        UniqueFd fd = Connect(folder.Get(), device.key, deadline, &refusal, &connectError, &full);
        if (!refusal.empty()) {
            Refuse(path, device.key, refusal);
        } else if (!fd.Valid()) {
            SetLastCause(ConnectCause(name, socket, connectError));
        }
        if (full) {
            SetLastCause(BusyCause(name, "which takes no more connections now"));
            return FT_DEVICE_NOT_OPENED;
        }
        if (!fd.Valid()) {
            return FT_DEVICE_NOT_FOUND;  // a module of another user is none of this user's
        }
        std::vector<uint8_t> frame;
        // A module with every place taken answers before the request and closes (see List).
        SendRequest(fd.Get(), Frame::Open, deadline);
        switch (ReceiveBy(fd.Get(), &frame, deadline)) {
            case Io::Ok:
                break;
            case Io::Closed:
                SetLastCause(name + " has gone (it closed the connection at the open)");
                return FT_DEVICE_NOT_FOUND;
            case Io::WouldBlock:
                SetLastCause(name + " did not answer the open within " +
                             std::to_string(kOpenReplyTimeout.count()) +
                             " ms (a stopped lumbus-module)");
                return FT_DEVICE_NOT_OPENED;
            case Io::Malformed:
                SetLastCause(name + " answered the open with a malformed frame");
                return FT_DEVICE_NOT_OPENED;
        }
        if (frame[0] == static_cast<uint8_t>(Frame::OpenBusy) && frame.size() <= 5) {
            SetLastCause(BusyCause(name, HolderOf(frame)));
            return FT_DEVICE_NOT_OPENED;  // another program holds it
        }
        if (frame[0] == static_cast<uint8_t>(Frame::InfoReply)) {
            // What a module with every place taken answers to any request.
            SetLastCause(BusyCause(name, "which takes no more connections now"));
            return FT_DEVICE_NOT_OPENED;
        }
        if (frame[0] != static_cast<uint8_t>(Frame::OpenReply)) {
            SetLastCause(name + " answered the open with a frame that does not belong there");
            return FT_DEVICE_NOT_OPENED;
        }
        auto module = lumbus_wire::DecodeInfo(std::span<const uint8_t>(frame).subspan(1));
        if (!module) {
            SetLastCause(name + " answered the open with information that does not decode");
            return FT_DEVICE_NOT_OPENED;
        }
        *port = std::make_unique<VirtualPort>(std::move(fd), std::move(*module));
        return FT_OK;
    }

private:
    // The program that holds the session, as an OpenBusy frame names it (its process id, as
    // the kernel told the module); empty when the frame names none.
    static std::string HolderOf(const std::vector<uint8_t>& busy) {
        const std::optional<uint32_t> holder = lumbus_wire::DecodeBusy(busy);
        if (!holder) {
            return {};
        }
        const auto pid = static_cast<pid_t>(*holder);
        const std::vector<lumbus_posix::Holder> holders{{pid, lumbus_posix::CommandNameOf(pid)}};
        return lumbus_posix::HolderWords(holders);
    }

    // The one place where a module socket served by another user is reported: it is left
    // out of the listing and not opened; it is the call's cause, and standard error says
    // who serves it (once for the same socket and peer in a row, so that a listing loop
    // does not repeat it). The cause.
    std::string Refuse(const std::string& folder, const std::string& name, const std::string& why) {
        std::string text = "the module socket " + folder + "/" + name + " was not used: " + why;
        SetLastCause(text);
        if (text != lastRefusal_) {
            std::fprintf(stderr, "lumbus-d2xx: %s\n", text.c_str());
            lastRefusal_ = text;
        }
        return text;
    }

    std::string problem_;           // why the last List could not use the folder; see Backend
    std::vector<LeftOut> leftOut_;  // the sockets of another user's programs in the last List
    std::string lastRefusal_;       // what Refuse said last

    // Takes the replies as they come until all are in or `deadline` has passed. The replies
    // already there at the deadline are taken too: a module that answered in time is never
    // left out because this thread was late to look.
    template <typename Queries>
    static void CollectReplies(Queries* queries, Clock::time_point deadline) {
        std::vector<pollfd> waiting;
        std::vector<uint8_t> frame;
        for (bool last = false; !last;) {
            waiting.clear();
            for (const auto& query : *queries) {
                if (query.fd.Valid()) {
                    waiting.push_back({query.fd.Get(), POLLIN, 0});
                }
            }
            if (waiting.empty()) {
                return;
            }
            const auto left = deadline - Clock::now();
            last = left <= Clock::duration::zero();
            if (!last) {
                const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left);
                const int ready =
                    ::poll(waiting.data(), waiting.size(), static_cast<int>(ms.count()));
                if (ready < 0 && errno != EINTR) {
                    return;
                }
            }
            for (auto& query : *queries) {
                if (!query.fd.Valid()) {
                    continue;
                }
                const Io io = ReceiveAnswer(query.fd.Get(), &frame);
                if (io == Io::WouldBlock) {
                    continue;
                }
                if (io == Io::Ok && frame[0] == static_cast<uint8_t>(Frame::InfoReply)) {
                    query.info =
                        lumbus_wire::DecodeInfo(std::span<const uint8_t>(frame).subspan(1));
                }
                query.fd.Reset();  // answered, gone or garbled: done with it either way
            }
        }
    }
};

}  // namespace

std::shared_ptr<Backend> MakeVirtualBackend() {
    return std::make_shared<VirtualBackend>();
}

}  // namespace d2xx
