// Fuzzes lumbus-module's core with what hosts send. The real ModuleCore serves its socket in
// a module folder of this process, on its own I/O thread; up to four connections send it
// the frames of the input, in the input's order, with hang-ups between them. The module may
// answer only with well-formed frames, each for a request that came, never with more switch
// bytes than LED bytes came in; it must end a connection at a frame it has to refuse, and
// keep answering the others. Anything else aborts (and ASan and UBSan watch meanwhile).
//
// Records, besides the frame records of fuzz_input.h (which go to the current connection):
//   'c' K    the frames that follow go to connection K % 4, connected at its first frame
//   'x'      the current connection syncs (see 'y') and hangs up
//   'h' 'a'  the module hangs (stops answering LED bytes) / answers again
//   's' B    the module's switch byte becomes B
//   'y'      every connection asks for the module's information and waits for all its
//            replies so far: what follows lands after everything before it
// Other bytes are passed over. Every input ends as 'y' and 'x' on every connection, then
// waits until the module has closed each session that it opened.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ModuleCore.h"
#include "deadline.h"
#include "folder.h"
#include "fuzz_input.h"
#include "fuzz_module.h"
#include "temp_folder.h"
#include "unique_fd.h"
#include "wire.h"

namespace {

using fuzz_input::Fail;
using lumbus_posix::UniqueFd;
using lumbus_wire::Frame;
using lumbus_wire::Io;

constexpr char kSerial[] = "FUZZ";
constexpr std::size_t kConnections = 4;
// A module that has not answered within this long has hung.
constexpr auto kAnswerLimit = test_support::kLimit;

bool Is(const std::vector<uint8_t>& frame, Frame kind) {
    return !frame.empty() && frame[0] == static_cast<uint8_t>(kind);
}

// Counts the sessions the module has opened and closed (its Open and Close events, which
// come from its I/O thread).
class Sessions {
public:
    lumbus_module::ModuleCore::EventHandler Handler() {
        return [this](const lumbus_module::ModuleEvent& event) {
            using Kind = lumbus_module::ModuleEvent::Kind;
            if (event.kind == Kind::Open || event.kind == Kind::Close) {
                std::lock_guard lock(mutex_);
                ++(event.kind == Kind::Open ? opened_ : closed_);
                changed_.notify_all();
            }
        };
    }
    // Waits until the module has reported the `seen` sessions that its answers showed, and
    // closed every session it reported.
    void WaitAllClosed(long seen) {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, kAnswerLimit,
                               [&] { return opened_ >= seen && closed_ == opened_; })) {
            Fail("the module did not close a session whose connection hung up");
        }
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    long opened_ = 0;  // guarded by mutex_, as is closed_
    long closed_ = 0;
};

// The module under test, started once for the whole run.
struct Module {
    Module() : core(fuzz_module::Options(kSerial, folder.Path()), sessions.Handler()) {
        if (folder.Path().empty()) {
            Fail("cannot make a module folder under /tmp");
        }
        std::string error;
        if (!core.Start(&error)) {
            Fail(error.c_str());
        }
        if (!lumbus_wire::SocketAddress(folder.Path(), lumbus_wire::SocketName(kSerial), &address,
                                        &length)) {
            Fail("the module folder's path is too long for a socket");
        }
    }

    module_test::TempFolder folder;
    Sessions sessions;
    lumbus_module::ModuleCore core;
    sockaddr_un address{};
    socklen_t length = 0;
    long opened = 0;               // OpenReplies received over the whole run
    bool switchesChanged = false;  // an 's' record in this input: answers may be any byte
};

Module* module = nullptr;

// One connection of a host to the module, speaking the wire directly.
class Connection {
public:
    // Sends `frame`, connecting first if need be. A module that has hung up drops it.
    void Send(const std::vector<uint8_t>& frame) {
        if (!fd_.Valid()) {
            Connect();
        }
        for (;;) {
            const Io io = lumbus_wire::SendFrame(fd_.Get(), frame);
            if (io == Io::Ok) {
                break;
            }
            if (io != Io::WouldBlock) {  // hung up, or longer than any packet can be
                TakeReplies();
                HangUp();
                return;
            }
            // The module reads as it answers: take its answers while waiting for room.
            if ((Wait(POLLIN | POLLOUT) & POLLIN) != 0) {
                TakeReplies();
                if (!fd_.Valid()) {
                    return;
                }
            }
        }
        const std::optional<Frame> request = RequestOf(frame);
        const bool beforeOpen = opensSent_ == 0;
        if (!request || (beforeOpen && request != Frame::Info && request != Frame::Open)) {
            // The module must end the connection without answering anything after this.
            if (!infosBeforeRefusal_) {
                infosBeforeRefusal_ = infosAsked_;
            }
        } else if (request == Frame::Info) {
            ++infosAsked_;
        } else if (request == Frame::Open) {
            ++opensSent_;
        } else if (request == Frame::Reset) {
            ++resetsSent_;
        } else if (request == Frame::Purge) {
            ++purgesSent_;
        } else {
            ledBytes_ += frame.size() - 1;
        }
    }

    // Asks for the module's information and takes every reply until its answer, or until
    // the module hangs up.
    void Sync() {
        if (!fd_.Valid()) {
            return;
        }
        Send({static_cast<uint8_t>(Frame::Info)});
        while (fd_.Valid() && infosAnswered_ < infosAsked_) {
            Wait(POLLIN);
            TakeReplies();
        }
    }

    void HangUp() {
        fd_.Reset();
        *this = Connection();
    }

private:
    void Connect() {
        UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        if (!fd.Valid() || ::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&module->address),
                                     module->length) != 0) {
            Fail("cannot connect to the module");
        }
        fd_ = std::move(fd);
    }

    // Waits for `events` on the connection; the module not answering in time has hung.
    short Wait(short events) {
        pollfd entry{fd_.Get(), events, 0};
        const int limit = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(kAnswerLimit).count());
        int ready = 0;
        do {
            ready = ::poll(&entry, 1, limit);
        } while (ready < 0 && errno == EINTR);
        if (ready == 0) {
            Fail("the module stopped answering");
        }
        return entry.revents;
    }

    // Takes and checks every reply there is now; hangs up when the module has.
    void TakeReplies() {
        for (;;) {
            switch (lumbus_wire::ReceiveFrame(fd_.Get(), &reply_)) {
                case Io::Ok:
                    Check(reply_);
                    break;
                case Io::WouldBlock:
                    return;
                case Io::Closed:
                    HangUp();
                    return;
                case Io::Malformed:
                    Fail("the module sent a packet longer than any frame");
            }
        }
    }

    // The request `frame` is when it is well-formed; nothing for a frame that the module
    // must refuse whatever the state of the connection.
    static std::optional<Frame> RequestOf(const std::vector<uint8_t>& frame) {
        if (frame.empty() || frame.size() > lumbus_wire::kMaxFrame) {
            return std::nullopt;
        }
        const auto kind = static_cast<Frame>(frame[0]);
        const std::size_t size = frame.size();
        const bool good =
            ((kind == Frame::Info || kind == Frame::Open || kind == Frame::Reset) && size == 1) ||
            (kind == Frame::Purge && size == 2 && frame[1] >= 1 && frame[1] <= 3) ||
            (kind == Frame::Data && size >= 2);
        return good ? std::optional(kind) : std::nullopt;
    }

    // Counts an answer to requests of which `sent` were sent.
    static void CountAnswer(std::size_t* answered, std::size_t sent, const char* what) {
        if (++*answered > sent) {
            Fail(what);
        }
    }

    void Check(const std::vector<uint8_t>& reply) {
        switch (static_cast<Frame>(reply[0])) {
            case Frame::InfoReply:
            case Frame::OpenReply: {
                const auto info = lumbus_wire::DecodeInfo(std::span(reply).subspan(1));
                if (!info || info->serial != kSerial ||
                    info->description != lumbus_module::kDefaultDescription ||
                    info->type != lumbus_module::kDeviceType ||
                    info->id != lumbus_module::kDeviceId) {
                    Fail("the module's information is not its own");
                }
                if (Is(reply, Frame::InfoReply)) {
                    CountAnswer(&infosAnswered_, infosAsked_, "more InfoReplies than Infos");
                    if (infosBeforeRefusal_ && infosAnswered_ > *infosBeforeRefusal_) {
                        Fail("the module went on with a connection after a frame to refuse");
                    }
                    if (info->busy && session_) {
                        Fail("the module called itself busy to the connection that holds it");
                    }
                } else {
                    CountAnswer(&opensAnswered_, opensSent_, "more answers than Opens");
                    if (info->busy || session_) {
                        Fail("an open answered on a connection that holds the session already");
                    }
                    session_ = true;
                    ++module->opened;
                }
                return;
            }
            case Frame::OpenBusy:
                CountAnswer(&opensAnswered_, opensSent_, "more answers than Opens");
                if (reply.size() != 5 || session_) {
                    Fail("a malformed or misplaced OpenBusy");
                }
                return;
            case Frame::ResetAck:
            case Frame::PurgeAck:
                if (Is(reply, Frame::ResetAck)) {
                    CountAnswer(&resetsAnswered_, resetsSent_, "more ResetAcks than Resets");
                } else {
                    CountAnswer(&purgesAnswered_, purgesSent_, "more PurgeAcks than Purges");
                }
                if (reply.size() != 1 || !session_) {
                    Fail("a malformed acknowledgement, or one outside a session");
                }
                return;
            case Frame::DataReply:
                if (reply.size() < 2 || !session_) {
                    Fail("an empty DataReply, or one outside a session");
                }
                if (std::any_of(reply.begin() + 1, reply.end(), [&](uint8_t b) {
                        return b != reply[1] || (!module->switchesChanged && b != 0xff);
                    })) {
                    Fail("a DataReply that is not the switch byte");
                }
                switchBytes_ += reply.size() - 1;
                if (switchBytes_ > ledBytes_) {
                    Fail("more switch bytes than LED bytes");
                }
                return;
            default:
                Fail("a frame that the module does not send");
        }
    }

    UniqueFd fd_;
    std::vector<uint8_t> reply_;
    // Well-formed requests sent, and the answers to them so far.
    std::size_t infosAsked_ = 0;
    std::size_t infosAnswered_ = 0;
    std::size_t opensSent_ = 0;
    std::size_t opensAnswered_ = 0;  // OpenReply or OpenBusy
    std::size_t resetsSent_ = 0;
    std::size_t resetsAnswered_ = 0;
    std::size_t purgesSent_ = 0;
    std::size_t purgesAnswered_ = 0;
    std::size_t ledBytes_ = 0;  // in Data frames
    std::size_t switchBytes_ = 0;
    // Infos sent before the first frame that the module must refuse, once there is one.
    std::optional<std::size_t> infosBeforeRefusal_;
    bool session_ = false;  // the module answered this connection's Open
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
    module = new Module;
    std::atexit([] { delete module; });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    module->core.Answer();
    module->core.SetSwitches(0xff);
    module->switchesChanged = false;
    std::array<Connection, kConnections> connections;
    std::size_t current = 0;
    fuzz_input::Reader in(std::span(data, size));
    while (const auto tag = in.Byte()) {
        if (fuzz_input::IsFrameTag(*tag)) {
            if (const auto frame = in.Frame(*tag)) {
                connections[current].Send(*frame);
            }
        } else if (*tag == 'c') {
            current = in.Byte().value_or(0) % kConnections;
        } else if (*tag == 'x') {
            connections[current].Sync();
            connections[current].HangUp();
        } else if (*tag == 'h') {
            module->core.Hang();
        } else if (*tag == 'a') {
            module->core.Answer();
        } else if (*tag == 's') {
            if (const auto raw = in.Byte()) {
                module->switchesChanged = true;
                module->core.SetSwitches(*raw);
            }
        } else if (*tag == 'y') {
            for (Connection& connection : connections) {
                connection.Sync();
            }
        }
    }
    for (Connection& connection : connections) {
        connection.Sync();
        connection.HangUp();
    }
    module->sessions.WaitAllClosed(module->opened);
    return 0;
}
