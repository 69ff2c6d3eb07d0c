// What the USB wires share: the epoll loop of a wire's thread, and the wires' starts.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ChipLink.h"
#include "Listener.h"
#include "Wire.h"
#include "unique_fd.h"

namespace lumbus_usbwire {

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
    lumbus_posix::UniqueFd epoll_;
    lumbus_posix::UniqueFd stop_;
};

std::unique_ptr<Wire> StartUsbredir(const ListenAddress& address, lumbus_module::ModuleCore& core,
                                    std::function<void(const std::string&)> onError,
                                    std::string* error);

}  // namespace lumbus_usbwire
