// The virtual module: what lumbus-module is without its window or its standard input.
// It claims its serial in the module folder, listens there for the driver layer's virtual
// back end and answers every LED byte with one switch byte after its latency (see
// wire/wire.h). Its sockets are served by one I/O thread of its own.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "unique_fd.h"

namespace lumbus_module {

inline constexpr char kDefaultSerial[] = "LUMBUS01";
inline constexpr char kDefaultDescription[] = "Lumbus Virtual Module";
inline constexpr std::chrono::microseconds kDefaultLatency{1000};
// What the driver reports for the module's handle: the type and the USB vendor and
// product ids of the FT232R that the real board carries.
inline constexpr uint32_t kDeviceType = 5;
inline constexpr uint32_t kDeviceId = 0x04036001;
// What may wait for a peer that does not read. Nothing is ever dropped: a connection with
// kHoldAtData switch bytes due (queued, or still to be answered) or kHoldAtFrames other
// frames queued is held, no frame taken from it, until it has read enough; its sends then
// find no room and wait. The frame taken just before may pass the bound by its answers:
// by at most lumbus_wire::kMaxData switch bytes, or one frame.
inline constexpr std::size_t kHoldAtData = 256 * 1024;
inline constexpr std::size_t kHoldAtFrames = 16;
// A connection that is not the session and sends nothing for this long is closed, so that
// connections made and left idle cannot keep every place taken. The driver layer sends its
// request at once and waits at most half a second for the answer; four times that lets a
// client that a loaded machine held back between its connect and its request in still.
// A session is never closed for its silence: a program may hold a module open unused.
inline constexpr std::chrono::milliseconds kIdleTimeout{2000};

struct ModuleOptions {
    std::string serial = kDefaultSerial;                  // at most 15 bytes, no control characters
    std::string description = kDefaultDescription;        // at most 63 bytes, likewise
    std::chrono::microseconds latency = kDefaultLatency;  // from LED byte in to switch byte out
    std::string folder;  // the module folder; empty: the one the driver layer looks in
    std::chrono::milliseconds idleTimeout = kIdleTimeout;  // see kIdleTimeout
    // Called on the I/O thread each time a peer that does not read is held back (see
    // kHoldAtData); may be empty.
    std::function<void()> onHeld;
};

// Why `options` cannot make a module, or an empty text when they can.
std::string CheckOptions(const ModuleOptions& options);

// What the module did, as its I/O thread hands it on. The headless output (EventLines)
// and the window show it; a consumer that records the session's bytes with their times
// takes Led and Answer.
struct ModuleEvent {
    enum class Kind {
        Attached,
        Detached,
        Open,
        Close,
        Reset,
        Purge,
        Led,
        Answer,
        Late,
        Synced,
        Error
    };
    Kind kind = Kind::Error;
    std::vector<uint8_t> leds;        // Led: the LED bytes of one Data frame, in order
    uint8_t led = 0;                  // Led: the last of them; Late: the byte answered late
    uint8_t switches = 0;             // Answer: the switch byte sent
    std::chrono::microseconds at{0};  // Led, Answer: when, counted from the module's construction
    std::string text;                 // Attached: the serial; Error: what went wrong
    uint64_t number = 0;              // Synced: the number of the Sync
};

// A USB host's way to the module (lumbus-module --usbredir, --usbip): the module's chip
// as that host sees it passes on what the host sends, and the core calls back with what
// the board does. One board, one host: while the USB host holds the module, the module
// stays listed in the module folder but busy, as it is while a program has it open.
class HostLink {
public:
    virtual ~HostLink() = default;
    // I/O thread: `count` switch bytes, each `switches`, answer the LED bytes the host
    // sent since its purge number `epoch` (see ModuleCore::HostPurge).
    virtual void Answered(uint8_t switches, std::size_t count, uint64_t epoch) = 0;
    // I/O thread: something the link may be waiting for changed: the module was unplugged
    // or plugged, or a program that had it open closed it.
    virtual void Changed() = 0;
};

class ModuleCore {
public:
    // Called one event at a time, in the order they happen: the first (Attached) on the
    // thread that calls Start, before it returns, every other on the I/O thread.
    using EventHandler = std::function<void(const ModuleEvent&)>;

    ModuleCore(ModuleOptions options, EventHandler handler);
    ~ModuleCore();  // Stop()
    ModuleCore(const ModuleCore&) = delete;
    ModuleCore& operator=(const ModuleCore&) = delete;

    // Claims the serial, attaches (the first event, Attached) and starts the I/O thread.
    // False, with the reason in *error, when the options are bad, the folder is
    // refused or another module already has the serial. Once only.
    bool Start(std::string* error);
    // Detaches (the last event is Detached) and ends the I/O thread. Not to be called
    // from the event handler. Does nothing before Start or a second time.
    void Stop();

    // The switches, from any thread; they take effect with the next answer. With a bounce,
    // the switches that change chatter before they settle, as a switch's contacts do: for
    // that long the answers give them their new state in the first half millisecond, their
    // old one in the next, and so on. A change during the chatter ends it.
    void Press(uint8_t mask, std::chrono::milliseconds bounce = {});    // set bits: pressed now
    void Release(uint8_t mask, std::chrono::milliseconds bounce = {});  // set bits: let go
    // The switch byte itself: a clear bit means pressed.
    void SetSwitches(uint8_t raw, std::chrono::milliseconds bounce = {});
    // The switch byte as it settles.
    uint8_t Switches() const { return switches_.load(std::memory_order_relaxed); }
    // The switch byte that an answer at `at` gives (a chatter included); `at` counts as the
    // events' times do.
    uint8_t SwitchesAt(std::chrono::microseconds at) const;
    // The time now as the events count it.
    std::chrono::microseconds Now() const { return Since(std::chrono::steady_clock::now()); }

    // The answer to the next LED byte that comes goes out `delay` after its latency, and
    // the answers to the bytes after it wait behind it; a Late event follows it out. A
    // purge, a reset or the session's end drops it unsent, as it drops every answer due.
    void Late(std::chrono::milliseconds delay) {
        lateMs_.store(static_cast<int64_t>(delay.count()), std::memory_order_relaxed);
    }
    // Hang: LED bytes are still received and reported but not answered, until Answer.
    void Hang() { hung_.store(true, std::memory_order_relaxed); }
    void Answer() { hung_.store(false, std::memory_order_relaxed); }

    // Detach (ending an open session) and attach again, as a cable would; the outcome
    // comes as a Detached, Attached or Error event.
    void Unplug() { Post({Request::Kind::Unplug}); }
    void Plug() { Post({Request::Kind::Plug}); }
    // From any thread: a Synced event with `number` follows the events of every request
    // posted before it (Unplug's Detached, Plug's Attached or Error, Refused's Error), and
    // every answer after it meets the switches, Late and Hang set before it.
    void Sync(uint64_t number) { Post({Request::Kind::Sync, number}); }
    // An Error event with `text`, in the order of the requests: what a command refused.
    void Refused(std::string text) { Post({Request::Kind::Error, 0, std::move(text)}); }

    const ModuleOptions& Options() const { return options_; }

    // The USB host's side, from one thread of the link's own (see HostLink). The link is
    // set before Start and outlives the module.
    void SetHostLink(HostLink* link) { link_ = link; }
    // Whether the module is attached (not unplugged); any thread.
    bool Attached() const { return attached_.load(std::memory_order_acquire); }
    // Takes the module for the USB host (an Open event follows), its answers to carry
    // `epoch` until the next purge; false, taking nothing, while it is unplugged or a
    // program holds it open.
    bool HostOpen(uint64_t epoch);
    // The host lets go (a Close event); what it sent that is unanswered is dropped.
    void HostClose();
    // LED bytes from the host's bulk OUT, answered as a Data frame's are.
    void HostLeds(std::span<const uint8_t> leds);
    // The chip's purge (`epoch` numbers it: answers after it carry it) and its reset; what
    // is unanswered is dropped and a Purge or Reset event follows.
    void HostPurge(uint64_t epoch);
    void HostReset(uint64_t epoch);

    // How the module has dealt with peers that do not read, from any thread: how many
    // times it held one back (took nothing more from it until it read), and the most bytes
    // of frames it ever had waiting for one connection. Nothing is ever dropped instead.
    std::size_t TimesHeld() const { return held_.load(std::memory_order_relaxed); }
    std::size_t MostQueued() const { return mostQueued_.load(std::memory_order_relaxed); }

private:
    struct Request {
        enum class Kind {
            Unplug,
            Plug,
            Sync,
            Error,
            Quit,
            HostOpen,
            HostClose,
            HostLeds,
            HostPurge,
            HostReset
        };
        Kind kind = Kind::Quit;
        uint64_t number = 0;          // Sync: the number of its event; HostOpen, HostPurge,
                                      // HostReset: the epoch of the host's answers from then on
        std::string text{};           // Error: its text
        std::vector<uint8_t> leds{};  // HostLeds
    };
    struct Server;

    void Post(Request request);
    bool HostHolds() const {
        std::lock_guard lock(holderMutex_);
        return hostHolds_;
    }
    std::chrono::microseconds Since(std::chrono::steady_clock::time_point when) const {
        return std::chrono::duration_cast<std::chrono::microseconds>(when - started_);
    }
    void NoteQueued(std::size_t bytes);  // I/O thread

    const ModuleOptions options_;
    const EventHandler handler_;
    const std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();

    // A chatter of the switches in `mask` from `from` until `until`, in event time.
    struct Bounce {
        uint8_t mask = 0;
        uint8_t before = 0xff;  // the byte they chatter back to
        std::chrono::microseconds from{0};
        std::chrono::microseconds until{0};
    };
    void ChangeSwitches(uint8_t raw, std::chrono::milliseconds bounce);

    // Written under switchesMutex_, read by the I/O thread's answers without it.
    std::atomic<uint8_t> switches_{0xff};
    std::atomic<bool> bouncing_{false};  // bounce_ may hold a chatter still going
    mutable std::mutex switchesMutex_;   // one change at a time; guards bounce_
    Bounce bounce_;
    std::atomic<bool> hung_{false};
    std::atomic<int64_t> lateMs_{0};          // the next LED byte's extra delay in ms; 0: none
    std::atomic<std::size_t> held_{0};        // written by the I/O thread
    std::atomic<std::size_t> mostQueued_{0};  // likewise

    HostLink* link_ = nullptr;
    std::atomic<bool> attached_{false};  // written by the I/O thread (and Start)
    // Who holds the module: a program through its socket (the I/O thread's session) or the
    // USB host. Each side takes it under this lock, seeing whether the other has it.
    mutable std::mutex holderMutex_;
    bool hostHolds_ = false;    // guarded by holderMutex_
    bool socketHolds_ = false;  // guarded by holderMutex_

    std::mutex requestsMutex_;
    std::vector<Request> requests_;  // guarded by requestsMutex_; taken by the I/O thread
    lumbus_posix::UniqueFd wake_;    // eventfd: the I/O thread has requests to take

    std::unique_ptr<Server> server_;  // sockets and session; the I/O thread's once started
    std::thread thread_;
};

}  // namespace lumbus_module
