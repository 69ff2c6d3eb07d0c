#include "ModuleCore.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <optional>
#include <span>

#include "folder.h"
#include "unique_fd.h"
#include "wire.h"

namespace lumbus_module {

namespace {

using Clock = std::chrono::steady_clock;
using lumbus_posix::UniqueFd;
using lumbus_wire::Frame;
using lumbus_wire::Io;

// Connections served at once (listings and the session). One more is told that the module
// is busy, and closed.
constexpr std::size_t kMaxConnections = 64;
// Connections the kernel holds for the I/O thread to accept: as many as it serves, so that
// a burst of clients (a listing of every program at a change in the folder) waits in the
// queue rather than finding it full. A client that finds it full waits for room.
constexpr int kBacklog = static_cast<int>(kMaxConnections);
// Frames taken from one connection per round, so that none can starve the others. One:
// in an exchange there is never a second, and looking for it would cost a call.
constexpr int kFramesPerRound = 1;

bool HasControlCharacter(const std::string& text) {
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) {
            return true;
        }
    }
    return false;
}

std::string ErrnoText(const char* what) {
    return std::string(what) + ": " + std::strerror(errno);
}

bool IsFrame(const std::vector<uint8_t>& frame, Frame kind) {
    return !frame.empty() && frame[0] == static_cast<uint8_t>(kind);
}

}  // namespace

std::string CheckOptions(const ModuleOptions& options) {
    if (options.serial.size() > lumbus_wire::kMaxSerial) {
        return "the serial may have at most " + std::to_string(lumbus_wire::kMaxSerial) +
               " bytes (of UTF-8), not " + std::to_string(options.serial.size());
    }
    if (options.description.size() > lumbus_wire::kMaxDescription) {
        return "the description may have at most " + std::to_string(lumbus_wire::kMaxDescription) +
               " bytes (of UTF-8), not " + std::to_string(options.description.size());
    }
    if (HasControlCharacter(options.serial) || HasControlCharacter(options.description)) {
        return "the serial and the description may not hold control characters";
    }
    if (options.latency < std::chrono::microseconds::zero()) {
        return "the latency may not be negative";
    }
    if (options.idleTimeout <= std::chrono::milliseconds::zero()) {
        return "the idle time-out must be positive";
    }
    return {};
}

// Everything the I/O thread owns: the folder, the serial's lock, the listening socket and
// the connections. Before Start and after the thread has ended, the caller's thread.
struct ModuleCore::Server {
    struct Connection {
        UniqueFd fd;
        std::deque<std::vector<uint8_t>> outbox;  // frames not yet sent, in order
        std::size_t queuedData = 0;               // switch bytes among them
        std::size_t queuedFrames = 0;             // the frames that are not DataReply
        std::size_t queuedBytes = 0;              // every byte in the outbox
        bool held = false;                        // see kHoldAtData
        bool dead = false;                        // to be closed at the end of the round
        uint32_t watched = 0;                     // the events its fd is watched for
        bool added = false;                       // whether its fd is in the epoll set
        Clock::time_point heard;  // accepted, or its last frame taken; not kept for the session
        uint32_t peer = 0;        // the process that connected, as the kernel says; 0 unknown
    };
    struct Pending {
        Clock::time_point due;
        std::size_t count;                 // LED bytes to answer then
        std::optional<uint8_t> late = {};  // the one LED byte answered late, if this is it
    };

    explicit Server(ModuleCore& owner) : core(owner) {}

    bool Claim(std::string* error);
    bool Listen(std::string* error);
    void Detach();
    void Release();
    void Run();

    bool Watch(int fd, uint32_t events, void* tag, bool added);
    void WatchConnections();
    bool Wait(std::vector<epoll_event>* ready);
    std::optional<Clock::time_point> WakeAt() const;
    void CloseIdle();
    lumbus_wire::ModuleInfo Info() const {
        return {core.options_.serial, core.options_.description, kDeviceType, kDeviceId, false};
    }
    bool TakeRequests(bool* detached);
    void Plug();
    void ServeReady(const std::vector<epoll_event>& ready);
    void Accept();
    void Serve(Connection& connection);
    void Handle(Connection& connection, const std::vector<uint8_t>& frame);
    void TakeLeds(std::span<const uint8_t> leds);
    void TakeHostRequest(Request& request);
    void NoteChange() {
        if (core.link_ != nullptr) {
            core.link_->Changed();
        }
    }
    void AnswerDue();
    void Flush(Connection& connection);
    void CloseDead();
    void EndSession();
    void Queue(Connection& connection, std::vector<uint8_t> frame);
    void DropData(Connection& connection);
    bool Holds(Connection& connection);
    void DropPending() {
        pending.clear();
        pendingCount = 0;
    }
    void Emit(ModuleEvent::Kind kind, std::string text = {}) {
        ModuleEvent event;
        event.kind = kind;
        event.text = std::move(text);
        unpublished.push_back(std::move(event));
    }
    // Hands the round's events to the handler. A round sends its answers first, so that
    // writing the events out does not delay them.
    void Publish() {
        for (const ModuleEvent& event : unpublished) {
            core.handler_(event);
        }
        unpublished.clear();
    }

    ModuleCore& core;
    std::string path;  // the module folder
    std::string socketName;
    std::string lockName;
    UniqueFd folder;
    UniqueFd lock;    // holds the serial: flock'ed while this module runs
    UniqueFd listen;  // valid while attached
    UniqueFd epoll;   // the I/O thread's: the wake, the listening socket, the connections
    bool nanosecondWait = true;  // false once the kernel has no epoll_pwait2
    std::vector<std::unique_ptr<Connection>> connections;
    Connection* session = nullptr;         // the connection that opened the module, if any
    bool hostSession = false;              // the USB host has it open (see HostLink)
    uint64_t hostEpoch = 0;                // the host's last purge: its answers carry it
    std::deque<Pending> pending;           // LED bytes of the session not yet answered
    std::size_t pendingCount = 0;          // how many LED bytes those are
    std::vector<uint8_t> frame;            // receive buffer
    std::vector<ModuleEvent> unpublished;  // this round's events
};

bool ModuleCore::Server::Claim(std::string* error) {
    path = core.options_.folder.empty() ? lumbus_wire::ModuleFolder() : core.options_.folder;
    if (!lumbus_wire::OpenModuleFolder(path, true, &folder, error)) {
        return false;
    }
    socketName = lumbus_wire::SocketName(core.options_.serial);
    lockName = lumbus_wire::LockName(core.options_.serial);
    // The lock file is reused, and may be unlinked by a module that is just ending: the
    // lock counts only when the name still leads to the file that was locked.
    for (int attempt = 0; attempt < 8; ++attempt) {
        UniqueFd fd(::openat(folder.Get(), lockName.c_str(),
                             O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!fd.Valid()) {
            *error = ErrnoText(("cannot create " + path + "/" + lockName).c_str());
            return false;
        }
        if (::flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) {
            *error = errno == EWOULDBLOCK ? "another module with the serial \"" +
                                                core.options_.serial + "\" is running"
                                          : ErrnoText("cannot lock the serial");
            return false;
        }
        struct stat held {};
        struct stat named {};
        if (::fstat(fd.Get(), &held) == 0 &&
            ::fstatat(folder.Get(), lockName.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
            held.st_dev == named.st_dev && held.st_ino == named.st_ino) {
            lock = std::move(fd);
            return true;
        }
    }
    *error = "cannot lock the serial: its lock file keeps changing";
    return false;
}

bool ModuleCore::Server::Listen(std::string* error) {
    // The socket is bound under a name that no listing takes and renamed into place once
    // it listens: a listing (or a watcher's notice of the name) never meets a socket that
    // refuses connections because it does not listen yet.
    const std::string bindingName = socketName + ".new";
    sockaddr_un address{};
    socklen_t length = 0;
    // Bound through the folder's descriptor: the folder that was checked, whatever its path
    // names now, and however long that path is.
    if (!lumbus_wire::SocketAddressIn(folder.Get(), bindingName, &address, &length)) {
        *error = "the socket's name does not fit a socket address: " + bindingName;
        return false;
    }
    // This process holds the serial, so a socket of either name is left over from a module
    // that was killed. Anything else of that name is not ours to remove.
    for (const std::string& name : {socketName, bindingName}) {
        struct stat old {};
        if (::fstatat(folder.Get(), name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0) {
            if (!S_ISSOCK(old.st_mode) && !S_ISLNK(old.st_mode)) {
                *error = path + "/" + name + " exists and is not a socket";
                return false;
            }
            ::unlinkat(folder.Get(), name.c_str(), 0);
        }
    }
    UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    // The socket file takes the socket's mode: only this user may connect.
    if (!fd.Valid() || ::fchmod(fd.Get(), 0600) != 0 ||
        ::bind(fd.Get(), reinterpret_cast<const sockaddr*>(&address), length) != 0 ||
        ::listen(fd.Get(), kBacklog) != 0 ||
        ::renameat(folder.Get(), bindingName.c_str(), folder.Get(), socketName.c_str()) != 0) {
        *error = ErrnoText(("cannot listen on " + path + "/" + socketName).c_str());
        ::unlinkat(folder.Get(), bindingName.c_str(), 0);
        return false;
    }
    listen = std::move(fd);
    return true;
}

void ModuleCore::Server::Detach() {
    if (!listen.Valid()) {
        return;
    }
    // Refusing first, then every connection ends (the session's next write or read fails,
    // its handle sees the end), and only then unlisted: a watcher told of the name's going
    // finds the session's end there already, and a listing in between is refused.
    listen.Reset();
    session = nullptr;
    hostSession = false;
    {
        std::lock_guard holding(core.holderMutex_);
        core.socketHolds_ = false;
        core.hostHolds_ = false;
        core.attached_.store(false, std::memory_order_release);
    }
    DropPending();
    connections.clear();
    ::unlinkat(folder.Get(), socketName.c_str(), 0);
    Emit(ModuleEvent::Kind::Detached);
    NoteChange();
}

void ModuleCore::Server::Release() {
    if (lock.Valid()) {
        ::unlinkat(folder.Get(), lockName.c_str(), 0);
        lock.Reset();
    }
}

// Tags of the epoll set's entries that are not connections.
char wakeTag;
char listenTag;

// Adds `fd` to the epoll set, or changes what it is watched for; false when that fails.
bool ModuleCore::Server::Watch(int fd, uint32_t events, void* tag, bool added) {
    epoll_event entry{};
    entry.events = events;
    entry.data.ptr = tag;
    return ::epoll_ctl(epoll.Get(), added ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &entry) == 0;
}

// When the I/O thread must wake with nothing ready: the first answer due, or the first
// connection that is not the session to reach its idle time-out; nothing when neither.
std::optional<Clock::time_point> ModuleCore::Server::WakeAt() const {
    std::optional<Clock::time_point> wake;
    if (!pending.empty()) {
        wake = pending.front().due;
    }
    for (const auto& connection : connections) {
        if (connection.get() != session) {
            const Clock::time_point idle = connection->heard + core.options_.idleTimeout;
            wake = wake ? std::min(*wake, idle) : idle;
        }
    }
    return wake;
}

// Marks dead every connection but the session that has sent nothing for the idle time-out.
void ModuleCore::Server::CloseIdle() {
    if (connections.empty() || (connections.size() == 1 && connections[0].get() == session)) {
        return;  // the usual exchange: no clock to read
    }
    const Clock::time_point now = Clock::now();
    for (const auto& connection : connections) {
        if (connection.get() != session && now - connection->heard >= core.options_.idleTimeout) {
            connection->dead = true;
        }
    }
}

// Waits for the sockets, a request or the first answer due; *ready gets what is ready (none
// at a time-out or a signal). False when the wait itself fails.
bool ModuleCore::Server::Wait(std::vector<epoll_event>* ready) {
    ready->resize(connections.size() + 2);
    const auto size = static_cast<int>(ready->size());
    int count = 0;
    const std::optional<Clock::time_point> wake = WakeAt();
    if (!wake) {  // nothing due: wait for a socket or a request
        count = ::epoll_wait(epoll.Get(), ready->data(), size, -1);
    } else {
        const auto left = std::max(*wake - Clock::now(), Clock::duration::zero());
        const timespec wait = lumbus_wire::Timespec(left);
        if (nanosecondWait) {
            count = ::epoll_pwait2(epoll.Get(), ready->data(), size, &wait, nullptr);
            nanosecondWait = count >= 0 || errno != ENOSYS;  // found out once, not every wait
        }
        if (!nanosecondWait) {  // a kernel before 5.11: milliseconds, rounded up
            const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left);
            count = ::epoll_wait(epoll.Get(), ready->data(), size, static_cast<int>(ms.count()));
        }
    }
    ready->resize(static_cast<std::size_t>(std::max(count, 0)));
    return count >= 0 || errno == EINTR;
}

void ModuleCore::Server::Run() {
    // One epoll set for the thread's life: unlike poll, what it watches is not handed to
    // the kernel again for every exchange. A closed descriptor leaves it by itself.
    epoll = UniqueFd(::epoll_create1(EPOLL_CLOEXEC));
    if (!epoll.Valid() || !Watch(core.wake_.Get(), EPOLLIN, &wakeTag, false) ||
        (listen.Valid() && !Watch(listen.Get(), EPOLLIN, &listenTag, false))) {
        Emit(ModuleEvent::Kind::Error, ErrnoText("epoll"));
        Detach();
        Publish();
        return;
    }
    std::vector<epoll_event> ready;
    bool quit = false;
    while (!quit) {
        Publish();
        WatchConnections();
        CloseDead();
        if (!Wait(&ready)) {
            Emit(ModuleEvent::Kind::Error, ErrnoText("epoll_wait"));
            break;
        }
        const bool requested = std::any_of(ready.begin(), ready.end(), [](const epoll_event& e) {
            return e.data.ptr == &wakeTag;
        });
        if (requested) {
            bool detached = false;
            quit = TakeRequests(&detached);
            if (detached) {
                continue;  // a detach may have ended connections that were ready
            }
        }
        ServeReady(ready);
        CloseIdle();
        AnswerDue();
        for (const auto& connection : connections) {
            Flush(*connection);
        }
        CloseDead();
    }
    Detach();
    Publish();
}

// Brings what each connection is watched for up to date; one that cannot be watched is
// marked dead.
void ModuleCore::Server::WatchConnections() {
    for (const auto& connection : connections) {
        // A connection that is held is only written to; its hang-up still shows.
        uint32_t events = Holds(*connection) ? 0u : uint32_t{EPOLLIN};
        if (!connection->outbox.empty()) {
            events |= EPOLLOUT;
        }
        if (connection->added && events == connection->watched) {
            continue;
        }
        if (!Watch(connection->fd.Get(), events, connection.get(), connection->added)) {
            connection->dead = true;
            continue;
        }
        connection->added = true;
        connection->watched = events;
    }
}

// Takes the requests posted to the I/O thread and carries them out in order; true when one
// of them is Quit. *detached is set when one was Unplug.
bool ModuleCore::Server::TakeRequests(bool* detached) {
    eventfd_t count = 0;
    ::eventfd_read(core.wake_.Get(), &count);
    std::vector<Request> requests;
    {
        std::lock_guard lockRequests(core.requestsMutex_);
        requests.swap(core.requests_);
    }
    bool quit = false;
    for (Request& request : requests) {
        switch (request.kind) {
            case Request::Kind::Quit:
                quit = true;
                break;
            case Request::Kind::Unplug:
                Detach();
                *detached = true;
                break;
            case Request::Kind::Plug:
                Plug();
                break;
            case Request::Kind::Sync: {
                ModuleEvent event;
                event.kind = ModuleEvent::Kind::Synced;
                event.number = request.number;
                unpublished.push_back(std::move(event));
                break;
            }
            case Request::Kind::Error:
                Emit(ModuleEvent::Kind::Error, std::move(request.text));
                break;
            case Request::Kind::HostOpen:
            case Request::Kind::HostClose:
            case Request::Kind::HostLeds:
            case Request::Kind::HostPurge:
            case Request::Kind::HostReset:
                TakeHostRequest(request);
                break;
        }
    }
    return quit;
}

// What the USB host's link posted (see HostLink).
void ModuleCore::Server::TakeHostRequest(Request& request) {
    switch (request.kind) {
        case Request::Kind::HostOpen: {
            std::lock_guard holding(core.holderMutex_);
            // An unplug between the host's taking and this has let go of it already.
            if (!core.hostHolds_ || hostSession) {
                return;
            }
            hostSession = true;
            hostEpoch = request.number;
            Emit(ModuleEvent::Kind::Open);
            return;
        }
        case Request::Kind::HostClose:
            if (hostSession) {
                hostSession = false;
                DropPending();
                Emit(ModuleEvent::Kind::Close);
            }
            return;
        case Request::Kind::HostLeds:
            if (hostSession) {
                TakeLeds(request.leds);
            }
            return;
        case Request::Kind::HostPurge:
        case Request::Kind::HostReset:
            if (hostSession) {
                DropPending();
                hostEpoch = request.number;
                Emit(request.kind == Request::Kind::HostPurge ? ModuleEvent::Kind::Purge
                                                              : ModuleEvent::Kind::Reset);
            }
            return;
        default:
            return;
    }
}

// Attaches again after an unplug: the folder is opened anew (it may have been replaced
// meanwhile) and the socket listens under the serial's name. Nothing when attached.
void ModuleCore::Server::Plug() {
    if (listen.Valid()) {
        return;
    }
    std::string error;
    if (!lumbus_wire::OpenModuleFolder(path, true, &folder, &error) || !Listen(&error)) {
        Emit(ModuleEvent::Kind::Error, "plug: " + error);
        return;
    }
    if (!Watch(listen.Get(), EPOLLIN, &listenTag, false)) {
        Emit(ModuleEvent::Kind::Error, ErrnoText("plug: epoll"));
        Detach();
        return;
    }
    core.attached_.store(true, std::memory_order_release);
    Emit(ModuleEvent::Kind::Attached, core.options_.serial);
    NoteChange();
}

// Serves what the wait found ready: new connections, frames in, and peers that hung up.
void ModuleCore::Server::ServeReady(const std::vector<epoll_event>& ready) {
    for (const epoll_event& event : ready) {
        if (event.data.ptr == &wakeTag) {
            continue;  // taken with the requests
        }
        if (event.data.ptr == &listenTag) {
            if (listen.Valid()) {
                Accept();
            }
            continue;
        }
        Connection& connection = *static_cast<Connection*>(event.data.ptr);
        const bool hungUp = (event.events & (EPOLLHUP | EPOLLERR)) != 0;
        if ((event.events & EPOLLIN) != 0 || (hungUp && !connection.held)) {
            Serve(connection);
        } else if (hungUp) {
            connection.dead = true;  // held for a peer that has gone: nobody will read
        }
    }
}

// Closes the connections marked dead, ending the session if it is one of them.
void ModuleCore::Server::CloseDead() {
    std::erase_if(connections, [this](const std::unique_ptr<Connection>& connection) {
        if (connection->dead && connection.get() == session) {
            EndSession();
        }
        return connection->dead;
    });
}

void ModuleCore::Server::Accept() {
    for (;;) {
        UniqueFd fd(::accept4(listen.Get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (!fd.Valid()) {
            return;  // EAGAIN: none left; anything else: try again on the next wake
        }
        // Another user's program gets no word (only root can reach the socket past its
        // mode and the folder's).
        uint32_t peer = 0;
        if (const std::string refusal = lumbus_wire::PeerRefusal(fd.Get(), &peer);
            !refusal.empty()) {
            Emit(ModuleEvent::Kind::Error, "a connection was refused: " + refusal);
            continue;
        }
        if (connections.size() >= kMaxConnections) {
            // Every place taken: the caller hears that the module is busy, as a listing
            // does while another program has it open, and not nothing, which would make a
            // module that is there look absent. The driver layer reads the answer to its
            // request (Info or Open) whatever it is.
            lumbus_wire::ModuleInfo info = Info();
            info.busy = true;
            lumbus_wire::SendFrame(fd.Get(), lumbus_wire::EncodeInfo(Frame::InfoReply, info));
            continue;
        }
        auto connection = std::make_unique<Connection>();
        connection->fd = std::move(fd);
        connection->heard = Clock::now();
        connection->peer = peer;
        connections.push_back(std::move(connection));
    }
}

void ModuleCore::Server::Serve(Connection& connection) {
    for (int n = 0; n < kFramesPerRound && !connection.dead; ++n) {
        switch (lumbus_wire::ReceiveFrame(connection.fd.Get(), &frame)) {
            case Io::Ok:
                Handle(connection, frame);
                if (&connection != session) {
                    connection.heard = Clock::now();
                }
                break;
            case Io::WouldBlock:
                return;
            case Io::Closed:
            case Io::Malformed:
                connection.dead = true;
                return;
        }
    }
}

void ModuleCore::Server::Handle(Connection& connection, const std::vector<uint8_t>& in) {
    const bool inSession = &connection == session;
    const Frame kind = static_cast<Frame>(in[0]);
    const std::size_t size = in.size();
    lumbus_wire::ModuleInfo info = Info();
    if (kind == Frame::Info && size == 1) {
        info.busy = (session != nullptr && !inSession) || core.HostHolds();
        Queue(connection, lumbus_wire::EncodeInfo(Frame::InfoReply, info));
    } else if (kind == Frame::Open && size == 1 && !inSession) {
        {
            std::lock_guard holding(core.holderMutex_);
            // hostSession too: a host that has let go (hostHolds_ is clear) has its close
            // still to come here, and until then its LED bytes wait and answers go to it.
            if (session != nullptr || core.hostHolds_ || hostSession) {
                // Named, so that the program refused can say which program holds the
                // module; a USB host names none.
                Queue(connection, lumbus_wire::EncodeBusy(session != nullptr ? session->peer : 0));
                return;
            }
            core.socketHolds_ = true;
        }
        session = &connection;
        Queue(connection, lumbus_wire::EncodeInfo(Frame::OpenReply, info));
        Emit(ModuleEvent::Kind::Open);
    } else if (kind == Frame::Reset && size == 1 && inSession) {
        DropPending();
        DropData(connection);
        Queue(connection, {static_cast<uint8_t>(Frame::ResetAck)});
        Emit(ModuleEvent::Kind::Reset);
    } else if (kind == Frame::Purge && size == 2 && inSession && in[1] >= 1 && in[1] <= 3) {
        // LED bytes not yet answered are in flight either way; switch bytes not yet sent
        // wait in the receive direction.
        DropPending();
        if ((in[1] & 1) != 0) {  // FT_PURGE_RX
            DropData(connection);
        }
        Queue(connection, {static_cast<uint8_t>(Frame::PurgeAck)});
        Emit(ModuleEvent::Kind::Purge);
    } else if (kind == Frame::Data && size >= 2 && inSession) {
        TakeLeds(std::span(in).subspan(1));
    } else {
        connection.dead = true;  // not a frame this connection may send now
    }
}

// LED bytes of the session (the socket's or the USB host's), to be answered.
void ModuleCore::Server::TakeLeds(std::span<const uint8_t> leds) {
    if (leds.empty()) {
        return;
    }
    const auto now = Clock::now();
    ModuleEvent event;
    event.kind = ModuleEvent::Kind::Led;
    event.at = core.Since(now);
    event.leds.assign(leds.begin(), leds.end());
    event.led = leds.back();
    unpublished.push_back(std::move(event));
    std::size_t count = leds.size();
    const std::chrono::milliseconds late(core.lateMs_.exchange(0, std::memory_order_relaxed));
    if (late.count() > 0) {
        pending.push_back({now + core.options_.latency + late, 1, leds[0]});
        --count;
    }
    if (count > 0) {
        pending.push_back({now + core.options_.latency, count});
    }
    pendingCount += leds.size();
}

void ModuleCore::Server::AnswerDue() {
    const auto now = Clock::now();
    std::size_t count = 0;
    std::vector<uint8_t> late;  // LED bytes among them whose answers were held back
    // In order: the answers after a late one wait for it, though they were due before.
    while (!pending.empty() && pending.front().due <= now) {
        count += pending.front().count;
        pendingCount -= pending.front().count;
        if (pending.front().late) {
            late.push_back(*pending.front().late);
        }
        pending.pop_front();
    }
    if (count == 0 || (session == nullptr && !hostSession) ||
        core.hung_.load(std::memory_order_relaxed)) {
        return;  // a hung module lets the bytes go unanswered
    }
    const uint8_t switches = core.SwitchesAt(core.Since(now));
    ModuleEvent answer;
    answer.kind = ModuleEvent::Kind::Answer;
    answer.switches = switches;
    answer.at = core.Since(now);
    if (hostSession) {
        core.link_->Answered(switches, count, hostEpoch);
        count = 0;
    }
    while (count > 0) {
        const std::size_t n = std::min(count, lumbus_wire::kMaxData);
        count -= n;
        std::vector<uint8_t> reply(n + 1, switches);
        reply[0] = static_cast<uint8_t>(Frame::DataReply);
        Queue(*session, std::move(reply));
    }
    // The round sends the answers before it publishes these.
    unpublished.push_back(std::move(answer));
    for (const uint8_t led : late) {
        ModuleEvent event;
        event.kind = ModuleEvent::Kind::Late;
        event.led = led;
        unpublished.push_back(event);
    }
}

void ModuleCore::Server::Queue(Connection& connection, std::vector<uint8_t> out) {
    if (IsFrame(out, Frame::DataReply)) {
        connection.queuedData += out.size() - 1;
    } else {
        ++connection.queuedFrames;
    }
    connection.queuedBytes += out.size();
    core.NoteQueued(connection.queuedBytes);
    connection.outbox.push_back(std::move(out));
}

void ModuleCore::Server::DropData(Connection& connection) {
    std::erase_if(connection.outbox, [&connection](const std::vector<uint8_t>& queued) {
        if (!IsFrame(queued, Frame::DataReply)) {
            return false;
        }
        connection.queuedBytes -= queued.size();
        return true;
    });
    connection.queuedData = 0;
}

// Whether no frame may be taken from `connection` now (see kHoldAtData); counts each
// time one becomes held.
bool ModuleCore::Server::Holds(Connection& connection) {
    const std::size_t due = connection.queuedData + (&connection == session ? pendingCount : 0);
    const bool held = due >= kHoldAtData || connection.queuedFrames >= kHoldAtFrames;
    if (held && !connection.held) {
        core.held_.fetch_add(1, std::memory_order_relaxed);
        if (core.options_.onHeld) {
            core.options_.onHeld();
        }
    }
    connection.held = held;
    return held;
}

void ModuleCore::Server::Flush(Connection& connection) {
    while (!connection.dead && !connection.outbox.empty()) {
        const std::vector<uint8_t>& next = connection.outbox.front();
        const Io io = lumbus_wire::SendFrame(connection.fd.Get(), next);
        if (io == Io::WouldBlock) {
            return;  // POLLOUT tells when there is room again
        }
        if (io != Io::Ok) {
            connection.dead = true;
            return;
        }
        if (IsFrame(next, Frame::DataReply)) {
            connection.queuedData -= next.size() - 1;
        } else {
            --connection.queuedFrames;
        }
        connection.queuedBytes -= next.size();
        connection.outbox.pop_front();
    }
}

void ModuleCore::Server::EndSession() {
    session = nullptr;
    {
        std::lock_guard holding(core.holderMutex_);
        core.socketHolds_ = false;
    }
    DropPending();
    Emit(ModuleEvent::Kind::Close);
    NoteChange();
}

ModuleCore::ModuleCore(ModuleOptions options, EventHandler handler)
    : options_(std::move(options)),
      handler_(std::move(handler)),
      wake_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

ModuleCore::~ModuleCore() {
    Stop();
}

bool ModuleCore::Start(std::string* error) {
    if (server_) {
        *error = "the module has been started already";
        return false;
    }
    *error = CheckOptions(options_);
    if (!error->empty()) {
        return false;
    }
    if (!wake_.Valid()) {
        *error = ErrnoText("eventfd");
        return false;
    }
    auto server = std::make_unique<Server>(*this);
    if (!server->Claim(error)) {
        return false;
    }
    if (!server->Listen(error)) {
        server->Release();
        return false;
    }
    server_ = std::move(server);
    attached_.store(true, std::memory_order_release);
    if (link_ != nullptr) {
        link_->Changed();  // a host that came before the module may take it now
    }
    // Before the thread starts: whatever this thread starts once Start returns (a reader of
    // commands whose answers go the same way) comes after it.
    server_->Emit(ModuleEvent::Kind::Attached, options_.serial);
    server_->Publish();
    thread_ = std::thread([this] { server_->Run(); });
    return true;
}

void ModuleCore::Stop() {
    if (!thread_.joinable()) {
        return;
    }
    Post({Request::Kind::Quit});
    thread_.join();
    server_->Release();
}

void ModuleCore::Press(uint8_t mask, std::chrono::milliseconds bounce) {
    std::lock_guard lock(switchesMutex_);
    ChangeSwitches(static_cast<uint8_t>(Switches() & ~mask), bounce);
}

void ModuleCore::Release(uint8_t mask, std::chrono::milliseconds bounce) {
    std::lock_guard lock(switchesMutex_);
    ChangeSwitches(static_cast<uint8_t>(Switches() | mask), bounce);
}

void ModuleCore::SetSwitches(uint8_t raw, std::chrono::milliseconds bounce) {
    std::lock_guard lock(switchesMutex_);
    ChangeSwitches(raw, bounce);
}

// switchesMutex_ held.
void ModuleCore::ChangeSwitches(uint8_t raw, std::chrono::milliseconds bounce) {
    const uint8_t before = Switches();
    const auto mask = static_cast<uint8_t>(before ^ raw);
    if (bounce.count() > 0 && mask != 0) {
        const std::chrono::microseconds now = Now();
        bounce_ = {mask, before, now, now + bounce};
        bouncing_.store(true, std::memory_order_release);
    } else {
        bouncing_.store(false, std::memory_order_release);
    }
    switches_.store(raw, std::memory_order_release);
}

uint8_t ModuleCore::SwitchesAt(std::chrono::microseconds at) const {
    if (!bouncing_.load(std::memory_order_acquire)) {
        return Switches();
    }
    std::lock_guard lock(switchesMutex_);
    const uint8_t raw = Switches();
    if (!bouncing_.load(std::memory_order_relaxed) || at >= bounce_.until || at < bounce_.from) {
        return raw;
    }
    // Odd half milliseconds of the chatter: the contacts are back where they were.
    constexpr std::chrono::microseconds kHalf{500};
    if ((at - bounce_.from) / kHalf % 2 == 0) {
        return raw;
    }
    return static_cast<uint8_t>((raw & ~bounce_.mask) | (bounce_.before & bounce_.mask));
}

void ModuleCore::NoteQueued(std::size_t bytes) {
    if (bytes > mostQueued_.load(std::memory_order_relaxed)) {
        mostQueued_.store(bytes, std::memory_order_relaxed);  // only the I/O thread writes it
    }
}

bool ModuleCore::HostOpen(uint64_t epoch) {
    {
        std::lock_guard lock(holderMutex_);
        if (hostHolds_ || socketHolds_ || !attached_.load(std::memory_order_acquire)) {
            return false;
        }
        hostHolds_ = true;
    }
    Post({Request::Kind::HostOpen, epoch});
    return true;
}

void ModuleCore::HostClose() {
    {
        std::lock_guard lock(holderMutex_);
        hostHolds_ = false;
    }
    Post({Request::Kind::HostClose});
}

void ModuleCore::HostLeds(std::span<const uint8_t> leds) {
    Post({Request::Kind::HostLeds, 0, {}, std::vector<uint8_t>(leds.begin(), leds.end())});
}

void ModuleCore::HostPurge(uint64_t epoch) {
    Post({Request::Kind::HostPurge, epoch});
}

void ModuleCore::HostReset(uint64_t epoch) {
    Post({Request::Kind::HostReset, epoch});
}

void ModuleCore::Post(Request request) {
    {
        std::lock_guard lock(requestsMutex_);
        requests_.push_back(std::move(request));
    }
    ::eventfd_write(wake_.Get(), 1);
}

}  // namespace lumbus_module
