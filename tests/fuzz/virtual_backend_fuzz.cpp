// Fuzzes the driver layer's virtual back end with what modules answer. Modules of this
// process listen in a module folder of its own; each connection that the real back end
// makes to one of them gets a script of frames from the input, sent as soon as the
// connection is taken and followed by an end of sending, while the input's D2XX calls list,
// open and drive a session through the driver layer. So the back end reads every script to
// its end without waiting for a time-out. The calls may return only the statuses and
// counts the driver documents, texts only as some module's reply said them (read here on
// its own), a handle whose module has gone must stay failed, and what the back end sends
// must be well-formed requests in their order; anything else aborts (and ASan and UBSan
// watch it meanwhile).
//
// Records, besides the frame records of fuzz_input.h (which go to the current script):
//   'M' FLAGS N SERIAL[N]   a module whose socket is named after SERIAL (N % 21 bytes; up
//                           to three modules); FLAGS bit 0: the socket is one left behind
//                           by a module that has ended, which refuses connections
//   'C' K                   the frames that follow are the script of module K's next
//                           connection (K % modules); a connection without a script of its
//                           own is ended at once
//   D2XX calls, in order, on the handle opened last:
//   'l'       FT_ListDevices, the count         'i' I W  by index I: serial (W even) or
//                                                        description
//   'o' K     FT_OpenEx by module K's serial     'e' N TEXT[N]  FT_OpenEx by description
//             (a text of 15 or 63 bytes or more without its NUL, as FT_OpenEx reads no more)
//   'O' I     FT_Open(I)                         'r'  FT_ResetDevice
//   'p' MASK  FT_Purge                           'w' N(2)  FT_Write of N bytes
//   'g' N(2)  FT_Read of N bytes                 'n'  FT_GetDeviceInfo
//   'x'       FT_Close                           'q'  FT_GetQueueStatus
// Other bytes are passed over. What FT_GetQueueStatus says is waiting, a read gets at once
// (less what reads took since, none after a reset or purge).
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "backend.h"
#include "folder.h"
#include "fuzz_input.h"
#include "lumbus/d2xx.h"
#include "temp_folder.h"
#include "unique_fd.h"
#include "wire.h"

namespace {

using fuzz_input::Fail;
using lumbus_posix::UniqueFd;
using lumbus_wire::Frame;
using lumbus_wire::Io;

constexpr std::size_t kMaxModules = 3;
constexpr std::size_t kMaxSerialLength = 20;  // beyond what a socket name may stand for

using Script = std::deque<std::vector<uint8_t>>;

struct ModuleSpec {
    std::string serial;
    bool stale = false;
    std::deque<Script> scripts;  // for its connections, in the order they come
};

struct Call {
    uint8_t tag = 0;
    uint16_t number = 0;  // the index, count, mask or module
    uint8_t which = 0;    // 'i': serial or description
    std::string text;     // 'e'
};

// What a module says of itself in an InfoReply or OpenReply.
struct Said {
    uint32_t type = 0;
    uint32_t id = 0;
    std::string serial;
    std::string description;
};

// The reply `frame` read here, apart from the wire's own decoding: its kind, version 1,
// busy (0 or 1), type and id (words, low byte first), the serial (at most 15 bytes) and the
// description (at most 63), each after its length, and nothing after them.
std::optional<Said> ReadReply(const std::vector<uint8_t>& frame, Frame kind) {
    if (frame.size() < 13 || frame[0] != static_cast<uint8_t>(kind) || frame[1] != 1 ||
        frame[2] > 1) {
        return std::nullopt;
    }
    const auto word = [&frame](std::size_t at) {
        uint32_t value = 0;
        for (std::size_t i = 4; i-- > 0;) {
            value = value << 8 | frame[at + i];
        }
        return value;
    };
    const std::size_t serial = frame[11];
    if (serial > 15 || frame.size() < 13 + serial) {
        return std::nullopt;
    }
    const std::size_t description = frame[12 + serial];
    if (description > 63 || frame.size() != 13 + serial + description) {
        return std::nullopt;
    }
    const auto text = [&frame](std::size_t at, std::size_t length) {
        return std::string(frame.begin() + static_cast<std::ptrdiff_t>(at),
                           frame.begin() + static_cast<std::ptrdiff_t>(at + length));
    };
    return Said{word(3), word(7), text(12, serial), text(13 + serial, description)};
}

// `text` as the driver hands it out in a buffer of `size` bytes.
std::string Cut(const std::string& text, std::size_t size) {
    return text.substr(0, std::min({text.find('\0'), text.size(), size - 1}));
}

struct Plan {
    std::vector<ModuleSpec> modules;
    std::vector<Call> calls;
    // What may be listed (an InfoReply that begins a script of the module with its serial)
    // and what an open handle may report (an OpenReply that begins a script).
    std::vector<Said> listable;
    std::vector<Said> openable;
};

Plan Parse(std::span<const uint8_t> input) {
    Plan plan;
    plan.modules.reserve(kMaxModules);  // `script` points into them
    Script* script = nullptr;           // the one frame records go to; none before the first 'C'
    fuzz_input::Reader in(input);
    while (const auto tag = in.Byte()) {
        if (fuzz_input::IsFrameTag(*tag)) {
            auto frame = in.Frame(*tag);
            if (frame && script != nullptr) {
                script->push_back(std::move(*frame));
            }
            continue;
        }
        Call call;
        call.tag = *tag;
        switch (*tag) {
            case 'M': {
                const auto flags = in.Byte();
                const auto length = in.Byte();
                const auto serial =
                    length ? in.Bytes(*length % (kMaxSerialLength + 1)) : std::nullopt;
                if (flags && serial && plan.modules.size() < kMaxModules) {
                    plan.modules.push_back(
                        {std::string(serial->begin(), serial->end()), (*flags & 1) != 0, {}});
                }
                continue;
            }
            case 'C':
                if (const auto k = in.Byte(); k && !plan.modules.empty()) {
                    script = &plan.modules[*k % plan.modules.size()].scripts.emplace_back();
                }
                continue;
            case 'o':
            case 'O':
            case 'p':
                call.number = in.Byte().value_or(0);
                break;
            case 'i':
                call.number = in.Byte().value_or(0);
                call.which = in.Byte().value_or(0);
                break;
            case 'w':
            case 'g':
                call.number = in.Word().value_or(0);
                break;
            case 'e':
                if (const auto length = in.Byte()) {
                    const auto text = in.Bytes(*length % (FT_DESCRIPTION_SIZE + 1));
                    call.text = text ? std::string(text->begin(), text->end()) : std::string();
                }
                break;
            case 'l':
            case 'r':
            case 'n':
            case 'x':
            case 'q':
                break;
            default:
                continue;
        }
        plan.calls.push_back(std::move(call));
    }
    for (const ModuleSpec& spec : plan.modules) {
        for (const Script& given : spec.scripts) {
            if (given.empty()) {
                continue;
            }
            const auto listed = ReadReply(given.front(), Frame::InfoReply);
            if (listed && listed->serial == spec.serial) {
                plan.listable.push_back(*listed);
            }
            if (const auto opened = ReadReply(given.front(), Frame::OpenReply)) {
                plan.openable.push_back(*opened);
            }
        }
    }
    return plan;
}

// The modules: their sockets in the folder, and a thread of their own, started once for
// the whole run, that takes the connections, sends each its script and checks what the
// back end sends. (A thread for each input would cost more than the input itself.)
class Modules {
public:
    explicit Modules(std::string folder) : folder_(std::move(folder)) {}
    ~Modules() {
        Ask(Request::Quit);
        thread_.join();
    }
    Modules(const Modules&) = delete;
    Modules& operator=(const Modules&) = delete;

    // The modules of one input: their sockets listen from now on.
    void Begin(const std::vector<ModuleSpec>& specs) {
        std::vector<Listener> listeners;
        for (const ModuleSpec& spec : specs) {
            Listen(spec, &listeners);
        }
        listening_ = listeners.size();
        {
            std::lock_guard lock(mutex_);
            handed_ = std::move(listeners);
        }
        Ask(Request::Begin);
    }
    // Ends every connection and removes the sockets, once the thread has let them go.
    void End() {
        Ask(Request::End);
        for (const std::string& name : names_) {
            ::unlink((folder_ + "/" + name).c_str());
        }
        names_.clear();
    }

    // Modules that listen: the most that a listing may show.
    std::size_t Listening() const { return listening_; }

private:
    enum class Request { None, Begin, End, Quit };
    struct Listener {
        UniqueFd fd;
        std::deque<Script> scripts;
    };
    struct Link {
        UniqueFd fd;
        Script out;           // frames not yet sent
        bool shut = false;    // the script is sent and the sending side shut down
        bool asked = false;   // the back end has sent its first request
        bool opened = false;  // ... and it was Open
        bool dead = false;    // the back end has hung up
    };

    // Hands `request` to the thread and waits until it has taken it.
    void Ask(Request request) {
        std::unique_lock lock(mutex_);
        request_ = request;
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(wake_.Get(), &one, sizeof one);
        taken_.wait(lock, [this] { return request_ == Request::None; });
    }

    void Listen(const ModuleSpec& spec, std::vector<Listener>* listeners) {
        const std::string name = lumbus_wire::SocketName(spec.serial);
        sockaddr_un address{};
        socklen_t length = 0;
        if (!lumbus_wire::SocketAddress(folder_, name, &address, &length)) {
            return;
        }
        UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        if (!fd.Valid() ||
            ::bind(fd.Get(), reinterpret_cast<const sockaddr*>(&address), length) != 0) {
            return;  // two modules of one serial: the second is not there
        }
        names_.push_back(name);
        if (spec.stale || ::listen(fd.Get(), 16) != 0) {
            return;  // the socket file stays; connecting to it is refused
        }
        listeners->push_back({std::move(fd), spec.scripts});
    }

    // The thread's: carries out a request; false for Quit.
    bool Take() {
        uint64_t count = 0;
        [[maybe_unused]] const ssize_t got = ::read(wake_.Get(), &count, sizeof count);
        std::lock_guard lock(mutex_);
        const Request request = std::exchange(request_, Request::None);
        if (request == Request::Begin) {
            listeners_ = std::move(handed_);
        } else {
            links_.clear();
            listeners_.clear();
        }
        taken_.notify_all();
        return request != Request::Quit;
    }

    void Run() {
        std::vector<pollfd> polled;
        for (;;) {
            polled.clear();
            polled.push_back({wake_.Get(), POLLIN, 0});
            for (const Listener& listener : listeners_) {
                polled.push_back({listener.fd.Get(), POLLIN, 0});
            }
            for (const auto& link : links_) {
                const short events = link->out.empty() ? POLLIN : POLLIN | POLLOUT;
                polled.push_back({link->fd.Get(), events, 0});
            }
            if (::poll(polled.data(), polled.size(), -1) < 0 && errno != EINTR) {
                Fail("poll");
            }
            if (polled[0].revents != 0) {
                if (!Take()) {
                    return;
                }
                continue;  // the sockets polled may have gone
            }
            const std::size_t links = links_.size();  // those polled
            for (std::size_t i = 0; i < links; ++i) {
                if (polled[1 + listeners_.size() + i].revents != 0) {
                    Serve(*links_[i]);
                }
            }
            for (std::size_t i = 0; i < listeners_.size(); ++i) {
                if (polled[1 + i].revents != 0) {
                    Accept(listeners_[i]);
                }
            }
            std::erase_if(links_, [](const std::unique_ptr<Link>& link) { return link->dead; });
        }
    }

    void Accept(Listener& listener) {
        for (;;) {
            UniqueFd fd(
                ::accept4(listener.fd.Get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
            if (!fd.Valid()) {
                return;
            }
            auto link = std::make_unique<Link>();
            link->fd = std::move(fd);
            if (!listener.scripts.empty()) {
                link->out = std::move(listener.scripts.front());
                listener.scripts.pop_front();
            }
            Flush(*link);
            links_.push_back(std::move(link));
        }
    }

    void Serve(Link& link) {
        for (;;) {
            switch (lumbus_wire::ReceiveFrame(link.fd.Get(), &frame_)) {
                case Io::Ok:
                    CheckRequest(link, frame_);
                    break;
                case Io::WouldBlock:
                    Flush(link);
                    return;
                case Io::Closed:
                    link.dead = true;
                    return;
                case Io::Malformed:
                    Fail("the back end sent a packet longer than any frame");
            }
        }
    }

    void Flush(Link& link) {
        while (!link.out.empty()) {
            const Io io = lumbus_wire::SendFrame(link.fd.Get(), link.out.front());
            if (io == Io::WouldBlock) {
                return;
            }
            if (io != Io::Ok) {
                link.out.clear();  // the back end has hung up
                break;
            }
            link.out.pop_front();
        }
        if (!link.shut) {
            ::shutdown(link.fd.Get(), SHUT_WR);
            link.shut = true;
        }
    }

    // A listing asks for Info and hangs up; a session begins with Open and then sends
    // only resets, purges and LED bytes.
    static void CheckRequest(Link& link, const std::vector<uint8_t>& frame) {
        const auto kind = static_cast<Frame>(frame[0]);
        const std::size_t size = frame.size();
        if (!link.asked) {
            link.asked = true;
            link.opened = kind == Frame::Open;
            if (size != 1 || (kind != Frame::Info && kind != Frame::Open)) {
                Fail("a connection that does not begin with Info or Open");
            }
            return;
        }
        const bool good =
            link.opened && ((kind == Frame::Reset && size == 1) ||
                            (kind == Frame::Purge && size == 2 && frame[1] >= 1 && frame[1] <= 3) ||
                            (kind == Frame::Data && size >= 2));
        if (!good) {
            Fail("a request that is malformed or does not belong to the connection");
        }
    }

    const std::string folder_;
    std::vector<std::string> names_;  // socket files of this input, removed at its end
    std::size_t listening_ = 0;
    UniqueFd wake_{::eventfd(0, EFD_CLOEXEC)};  // a request is waiting
    std::mutex mutex_;                          // guards request_ and handed_
    std::condition_variable taken_;             // the thread has taken the request
    Request request_ = Request::None;
    std::vector<Listener> handed_;  // the next input's listeners, on their way to the thread
    // The thread's own:
    std::vector<Listener> listeners_;
    std::vector<std::unique_ptr<Link>> links_;
    std::vector<uint8_t> frame_;             // receive buffer
    std::thread thread_{[this] { Run(); }};  // last: starts once the rest is there
};

// What the driver may answer to these calls, none of them given a bad argument.
void CheckStatus(FT_STATUS status) {
    if (status != FT_OK && status != FT_INVALID_HANDLE && status != FT_DEVICE_NOT_FOUND &&
        status != FT_DEVICE_NOT_OPENED && status != FT_IO_ERROR) {
        Fail("a status that the call does not answer");
    }
}

// A text the driver wrote into a buffer of `size` bytes ends within it.
void CheckText(const std::vector<char>& buffer) {
    if (std::memchr(buffer.data(), '\0', buffer.size()) == nullptr) {
        Fail("a text without its end in the buffer");
    }
}

// A handle this input holds.
struct Held {
    FT_HANDLE handle = nullptr;
    bool gone = false;     // a call failed with FT_IO_ERROR: the module has gone for good
    uint32_t waiting = 0;  // bytes a read must get at once, from the last FT_GetQueueStatus
};

// Reads wait this long at most. The modules' sending always ends, so a read that waited
// for its time-out at all would have missed that end; it shows as a hang instead.
constexpr uint32_t kPatientReadMs = 60000;

void Perform(const Call& call, const Plan& plan, std::size_t listening, std::vector<Held>* held) {
    const FT_HANDLE handle = held->empty() ? nullptr : held->back().handle;
    FT_STATUS status = FT_OK;
    switch (call.tag) {
        case 'l': {
            uint32_t count = 0;
            status = FT_ListDevices(&count, nullptr, FT_LIST_NUMBER_ONLY);
            if (status == FT_OK && count > listening) {
                Fail("more modules listed than listen");
            }
            CheckStatus(status);
            return;
        }
        case 'i': {
            const bool serial = call.which % 2 == 0;
            // Exactly the size the driver may fill, so that ASan sees a byte beyond it.
            std::vector<char> text(serial ? FT_SERIAL_NUMBER_SIZE : FT_DESCRIPTION_SIZE, 'X');
            status = FT_ListDevices(
                reinterpret_cast<void*>(static_cast<uintptr_t>(call.number)), text.data(),
                FT_LIST_BY_INDEX | (serial ? FT_OPEN_BY_SERIAL_NUMBER : FT_OPEN_BY_DESCRIPTION));
            if (status == FT_OK) {
                CheckText(text);
                const std::string got = text.data();
                if (std::none_of(plan.listable.begin(), plan.listable.end(), [&](const Said& said) {
                        return got == (serial ? Cut(said.serial, FT_SERIAL_NUMBER_SIZE)
                                              : Cut(said.description, FT_DESCRIPTION_SIZE));
                    })) {
                    Fail("a listed text that no module's InfoReply said");
                }
            }
            CheckStatus(status);
            return;
        }
        case 'o':
        case 'e':
        case 'O': {
            FT_HANDLE opened = nullptr;
            if (call.tag == 'O') {
                status = FT_Open(call.number, &opened);
            } else {
                std::string text = call.text;
                if (call.tag == 'o') {
                    text = plan.modules.empty()
                               ? std::string()
                               : plan.modules[call.number % plan.modules.size()].serial;
                }
                // A text as long as the field that FT_OpenEx reads, or longer, goes in without
                // its NUL, in a buffer of its own size: no byte past it may be read.
                const bool bySerial = call.tag == 'o';
                const std::size_t longest =
                    (bySerial ? FT_SERIAL_NUMBER_SIZE : FT_DESCRIPTION_SIZE) - 1;
                std::vector<char> buffer(text.begin(), text.end());
                if (buffer.size() < longest) {
                    buffer.push_back('\0');
                }
                status = FT_OpenEx(buffer.data(),
                                   bySerial ? FT_OPEN_BY_SERIAL_NUMBER : FT_OPEN_BY_DESCRIPTION,
                                   &opened);
            }
            CheckStatus(status);
            if ((status == FT_OK) != (opened != nullptr)) {
                Fail("an open whose handle does not match its status");
            }
            if (opened != nullptr) {
                held->push_back({opened, false});
                CheckStatus(FT_SetTimeouts(opened, kPatientReadMs, 0));
            }
            return;
        }
        case 'r':
            status = FT_ResetDevice(handle);
            if (!held->empty()) {
                held->back().waiting = 0;
            }
            break;
        case 'p':
            status = FT_Purge(handle, call.number);
            if (!held->empty()) {
                held->back().waiting = 0;
            }
            break;
        case 'q': {
            uint32_t waiting = 0;
            status = FT_GetQueueStatus(handle, &waiting);
            if (waiting > FT_VIRTUAL_RX_LIMIT) {
                Fail("more waiting than the back end may hold");
            }
            if (status == FT_OK) {
                held->back().waiting = waiting;
            }
            break;
        }
        case 'w': {
            std::vector<uint8_t> leds(call.number, 0x5a);
            uint32_t written = 0;
            status = FT_Write(handle, leds.data(), call.number, &written);
            if (written > call.number) {
                Fail("more written than asked");
            }
            break;
        }
        case 'g': {
            std::vector<uint8_t> switches(call.number);
            uint32_t got = 0;
            status = FT_Read(handle, switches.data(), call.number, &got);
            if (got > call.number) {
                Fail("more read than asked");
            }
            if (!held->empty()) {
                uint32_t& waiting = held->back().waiting;
                if (status == FT_OK && got < std::min<uint32_t>(call.number, waiting)) {
                    Fail("a read got less than the queue status said was waiting");
                }
                waiting -= std::min(got, waiting);
            }
            break;
        }
        case 'n': {
            uint32_t type = 0;
            uint32_t id = 0;
            std::vector<char> serial(FT_SERIAL_NUMBER_SIZE, 'X');
            std::vector<char> description(FT_DESCRIPTION_SIZE, 'X');
            status =
                FT_GetDeviceInfo(handle, &type, &id, serial.data(), description.data(), nullptr);
            if (status == FT_OK) {
                CheckText(serial);
                CheckText(description);
                if (std::none_of(plan.openable.begin(), plan.openable.end(), [&](const Said& said) {
                        return type == said.type && id == said.id &&
                               serial.data() == Cut(said.serial, FT_SERIAL_NUMBER_SIZE) &&
                               description.data() == Cut(said.description, FT_DESCRIPTION_SIZE);
                    })) {
                    Fail("device information that no module's OpenReply said");
                }
            }
            break;
        }
        case 'x':
            status = FT_Close(handle);
            if (!held->empty()) {
                held->pop_back();
            }
            break;
    }
    CheckStatus(status);
    // The calls on a handle: only a handle that is not there is invalid, and a module that
    // has gone stays gone for every call that would reach it.
    if ((status == FT_INVALID_HANDLE) != (handle == nullptr)) {
        Fail("a handle taken for invalid, or the lack of one for valid");
    }
    const bool reachesModule = call.tag == 'r' || call.tag == 'p' || call.tag == 'q' ||
                               ((call.tag == 'w' || call.tag == 'g') && call.number > 0);
    if (handle != nullptr && call.tag != 'x' && reachesModule) {
        Held& last = held->back();
        if (last.gone && status != FT_IO_ERROR) {
            Fail("a module that had gone answered on the same handle");
        }
        last.gone = status == FT_IO_ERROR;
    }
}

// The run's module folder, and its modules, which are ended before it is removed.
struct Setting {
    module_test::TempFolder folder;
    Modules modules{folder.Path()};
};

Setting* setting = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
    setting = new Setting;
    if (setting->folder.Path().empty()) {
        Fail("cannot make a module folder under /tmp");
    }
    std::atexit([] { delete setting; });
    ::setenv("LUMBUS_MODULE_DIR", setting->folder.Path().c_str(), 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const Plan plan = Parse(std::span(data, size));
    // A driver with no listing taken and nothing open: every input begins alike.
    d2xx::SetBackends({d2xx::MakeVirtualBackend()});
    Modules& modules = setting->modules;
    modules.Begin(plan.modules);
    std::vector<Held> held;
    for (const Call& call : plan.calls) {
        Perform(call, plan, modules.Listening(), &held);
    }
    for (const Held& last : held) {
        if (FT_Close(last.handle) != FT_OK) {
            Fail("a handle held that does not close");
        }
    }
    modules.End();
    return 0;
}
