#include "ModuleCore.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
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

// Connections served at once (listings and the session); more are closed at once.
constexpr std::size_t kMaxConnections = 64;
constexpr int kBacklog = 16;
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
        return "the serial may have at most 15 characters";
    }
    if (options.description.size() > lumbus_wire::kMaxDescription) {
        return "the description may have at most 63 characters";
    }
    if (HasControlCharacter(options.serial) || HasControlCharacter(options.description)) {
        return "the serial and the description may not hold control characters";
    }
    if (options.latency < std::chrono::microseconds::zero()) {
        return "the latency may not be negative";
    }
    return {};
}

std::string FormatEvent(const ModuleEvent& event) {
    using Kind = ModuleEvent::Kind;
    switch (event.kind) {
        case Kind::Attached:
            return "attached " + event.text;
        case Kind::Detached:
            return "detached";
        case Kind::Open:
            return "open";
        case Kind::Close:
            return "close";
        case Kind::Reset:
            return "reset";
        case Kind::Purge:
            return "purge";
        case Kind::Late: {
            char line[16];
            std::snprintf(line, sizeof line, "late %02X", event.led);
            return line;
        }
        case Kind::Led: {
            const long long us = event.at.count();
            char line[48];
            std::snprintf(line, sizeof line, "led %02X %lld.%03lld", event.led, us / 1000,
                          us % 1000);
            return line;
        }
        case Kind::Error:
            return "error " + event.text;
    }
    return "error unknown event";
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

    void Accept();
    void Serve(Connection& connection);
    void Handle(Connection& connection, const std::vector<uint8_t>& frame);
    void AnswerDue();
    void Flush(Connection& connection);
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
    std::vector<std::unique_ptr<Connection>> connections;
    Connection* session = nullptr;         // the connection that opened the module, if any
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
    if (!lumbus_wire::SocketAddress(path, bindingName, &address, &length)) {
        *error = "the module folder's path is too long for a socket: " + path;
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
    // Unlisted first, then every connection ends: the session's next write or read fails.
    ::unlinkat(folder.Get(), socketName.c_str(), 0);
    listen.Reset();
    session = nullptr;
    DropPending();
    connections.clear();
    Emit(ModuleEvent::Kind::Detached);
}

void ModuleCore::Server::Release() {
    if (lock.Valid()) {
        ::unlinkat(folder.Get(), lockName.c_str(), 0);
        lock.Reset();
    }
}

void ModuleCore::Server::Run() {
    Emit(ModuleEvent::Kind::Attached, core.options_.serial);
    std::vector<pollfd> polled;
    std::vector<Connection*> polledConnections;
    bool quit = false;
    while (!quit) {
        Publish();
        polled.clear();
        polledConnections.clear();
        polled.push_back({core.wake_.Get(), POLLIN, 0});
        polled.push_back({listen.Get(), POLLIN, 0});  // a negative fd is skipped by poll
        for (const auto& connection : connections) {
            // A connection that is held is only written to; its hang-up still shows.
            short events = Holds(*connection) ? 0 : POLLIN;
            if (!connection->outbox.empty()) {
                events |= POLLOUT;
            }
            polled.push_back({connection->fd.Get(), events, 0});
            polledConnections.push_back(connection.get());
        }
        timespec wait{};
        timespec* timeout = nullptr;  // nothing due: wait for a socket or a request
        if (!pending.empty()) {
            wait = lumbus_wire::Timespec(
                std::max(pending.front().due - Clock::now(), Clock::duration::zero()));
            timeout = &wait;
        }
        if (::ppoll(polled.data(), polled.size(), timeout, nullptr) < 0 && errno != EINTR) {
            Emit(ModuleEvent::Kind::Error, ErrnoText("poll"));
            break;
        }

        if (polled[0].revents != 0) {
            uint64_t count = 0;
            [[maybe_unused]] const ssize_t got = ::read(core.wake_.Get(), &count, sizeof count);
            std::vector<Request> requests;
            {
                std::lock_guard lockRequests(core.requestsMutex_);
                requests.swap(core.requests_);
            }
            for (const Request request : requests) {
                if (request == Request::Quit) {
                    quit = true;
                } else if (request == Request::Unplug) {
                    Detach();
                } else if (!listen.Valid()) {
                    std::string error;
                    if (lumbus_wire::OpenModuleFolder(path, true, &folder, &error) &&
                        Listen(&error)) {
                        Emit(ModuleEvent::Kind::Attached, core.options_.serial);
                    } else {
                        Emit(ModuleEvent::Kind::Error, "plug: " + error);
                    }
                }
            }
            continue;  // a detach may have ended connections polled above
        }
        if (listen.Valid() && polled[1].revents != 0) {
            Accept();
        }
        for (std::size_t i = 0; i < polledConnections.size(); ++i) {
            Connection& connection = *polledConnections[i];
            const short revents = polled[i + 2].revents;
            if ((revents & POLLIN) != 0 ||
                ((revents & (POLLHUP | POLLERR)) != 0 && !connection.held)) {
                Serve(connection);
            } else if ((revents & (POLLHUP | POLLERR)) != 0) {
                connection.dead = true;  // held for a peer that has gone: nobody will read
            }
        }
        AnswerDue();
        for (const auto& connection : connections) {
            Flush(*connection);
        }
        std::erase_if(connections, [this](const std::unique_ptr<Connection>& connection) {
            if (!connection->dead) {
                return false;
            }
            if (connection.get() == session) {
                EndSession();
            }
            return true;
        });
    }
    Detach();
    Publish();
}

void ModuleCore::Server::Accept() {
    for (;;) {
        UniqueFd fd(::accept4(listen.Get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (!fd.Valid()) {
            return;  // EAGAIN: none left; anything else: try again on the next wake
        }
        if (connections.size() < kMaxConnections) {
            auto connection = std::make_unique<Connection>();
            connection->fd = std::move(fd);
            connections.push_back(std::move(connection));
        }
    }
}

void ModuleCore::Server::Serve(Connection& connection) {
    for (int n = 0; n < kFramesPerRound && !connection.dead; ++n) {
        switch (lumbus_wire::ReceiveFrame(connection.fd.Get(), &frame)) {
            case Io::Ok:
                Handle(connection, frame);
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
    lumbus_wire::ModuleInfo info{core.options_.serial, core.options_.description, kDeviceType,
                                 kDeviceId, false};
    if (kind == Frame::Info && size == 1) {
        info.busy = session != nullptr && !inSession;
        Queue(connection, lumbus_wire::EncodeInfo(Frame::InfoReply, info));
    } else if (kind == Frame::Open && size == 1 && !inSession) {
        if (session != nullptr) {
            Queue(connection, {static_cast<uint8_t>(Frame::OpenBusy)});
            return;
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
        const auto now = Clock::now();
        ModuleEvent event;
        event.kind = ModuleEvent::Kind::Led;
        event.at = std::chrono::duration_cast<std::chrono::microseconds>(now - core.started_);
        for (std::size_t i = 1; i < size; ++i) {
            event.led = in[i];
            unpublished.push_back(event);
        }
        std::size_t count = size - 1;
        const std::chrono::milliseconds late(core.lateMs_.exchange(0, std::memory_order_relaxed));
        if (late.count() > 0) {
            pending.push_back({now + core.options_.latency + late, 1, in[1]});
            --count;
        }
        if (count > 0) {
            pending.push_back({now + core.options_.latency, count});
        }
        pendingCount += size - 1;
    } else {
        connection.dead = true;  // not a frame this connection may send now
    }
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
    if (count == 0 || session == nullptr || core.hung_.load(std::memory_order_relaxed)) {
        return;  // a hung module lets the bytes go unanswered
    }
    const uint8_t switches = core.Switches();
    while (count > 0) {
        const std::size_t n = std::min(count, lumbus_wire::kMaxData);
        count -= n;
        std::vector<uint8_t> reply(n + 1, switches);
        reply[0] = static_cast<uint8_t>(Frame::DataReply);
        Queue(*session, std::move(reply));
    }
    // The round sends the answers before it publishes these.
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
    DropPending();
    Emit(ModuleEvent::Kind::Close);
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
    thread_ = std::thread([this] { server_->Run(); });
    return true;
}

void ModuleCore::Stop() {
    if (!thread_.joinable()) {
        return;
    }
    Post(Request::Quit);
    thread_.join();
    server_->Release();
}

void ModuleCore::Press(uint8_t mask) {
    switches_.fetch_and(static_cast<uint8_t>(~mask), std::memory_order_relaxed);
}

void ModuleCore::Release(uint8_t mask) {
    switches_.fetch_or(mask, std::memory_order_relaxed);
}

void ModuleCore::SetSwitches(uint8_t raw) {
    switches_.store(raw, std::memory_order_relaxed);
}

void ModuleCore::NoteQueued(std::size_t bytes) {
    if (bytes > mostQueued_.load(std::memory_order_relaxed)) {
        mostQueued_.store(bytes, std::memory_order_relaxed);  // only the I/O thread writes it
    }
}

void ModuleCore::Post(Request request) {
    {
        std::lock_guard lock(requestsMutex_);
        requests_.push_back(request);
    }
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(wake_.Get(), &one, sizeof one);
}

}  // namespace lumbus_module
