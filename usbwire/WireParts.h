// What the USB wires share: the epoll loop of a wire's thread, and the wires' starts.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ChipLink.h"
#include "Listener.h"
#include "Wire.h"
#include "unique_fd.h"

namespace lumbus_usbwire {

// A peer whose replies wait unsent past this is not read until it takes them: one that
// sends requests and reads nothing is held, as the module's socket holds a program.
inline constexpr std::size_t kMaxUnsent = 1024 * 1024;

// One epoll set and a stop request: a wire's thread waits here for its sockets, the core's
// callbacks and its next latency time-out.
class EventLoop {
public:
    static inline void* const kStopTag = nullptr;

    EventLoop();
    bool Valid() const { return epoll_.Valid() && stop_.Valid(); }
    bool Add(int fd, uint32_t events, void* tag);
    bool Modify(int fd, uint32_t events, void* tag);
    // From any thread: the next Wait returns kStopTag among its tags.
    void RequestStop();
    // Waits until something is ready or `due` has come (none: no time-out); the tags of
    // what is ready into *ready (none at the time-out). False when the wait fails.
    bool Wait(std::optional<Clock::time_point> due, std::vector<void*>* ready);

private:
    bool Control(int op, int fd, uint32_t events, void* tag);

    lumbus_posix::UniqueFd epoll_;
    lumbus_posix::UniqueFd stop_;
};

// What both wires are around their protocol: the module's chip for their host, a listening
// socket, and a thread of their own that runs the protocol's loop (Run) on `loop_`, where
// the listening socket is watched with the tag &listen_ and the chip's wake-up with &link_.
class ListeningWire : public Wire {
public:
    ListeningWire(lumbus_module::ModuleCore& core, std::function<void(const std::string&)> onError)
        : link_(core), onError_(std::move(onError)) {}

    // Listens at `address` and starts the thread; false, with the reason in *error, when
    // it cannot.
    bool Begin(const ListenAddress& address, std::string* error);
    std::string Where() const override { return where_; }
    // Ends the thread, and removes a Unix socket's file. The derived wire's destructor
    // calls it, before its members go.
    void Stop() override;

protected:
    virtual void Run() = 0;
    // The next connection waiting on the listening socket, non-blocking and sending at once
    // (SendAtOnce); invalid when none waits.
    lumbus_posix::UniqueFd AcceptOne();

    ChipLink link_;
    const std::function<void(const std::string&)> onError_;
    EventLoop loop_;
    lumbus_posix::UniqueFd listen_;

private:
    std::string where_;
    std::string unixPath_;  // a Unix socket's file, removed at the end
    std::thread thread_;
};

// The wires, not yet begun.
std::unique_ptr<ListeningWire> MakeUsbredir(lumbus_module::ModuleCore& core,
                                            std::function<void(const std::string&)> onError);
std::unique_ptr<ListeningWire> MakeUsbip(lumbus_module::ModuleCore& core,
                                         std::function<void(const std::string&)> onError);

}  // namespace lumbus_usbwire
