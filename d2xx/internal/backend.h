// The interface every back end of the driver layer implements. The layer (driver.cpp)
// merges the back ends' devices into one list, hands out and checks handles, cuts the
// strings to the D2XX buffer sizes and keeps the rule that a device this process holds
// open is not listed by index. A back end only lists, opens and talks to its devices.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "lumbus/d2xx.h"

namespace d2xx {

struct Listing {
    std::string key;          // identity within its back end, stable while attached
    std::string serial;       // as the device reports it; the layer cuts it to 15 bytes
    std::string description;  // likewise cut to 63 bytes
    bool busy = false;        // held by another process when listed: an open is likely to fail
    // When busy, the cause an open gets ("the module LUMBUS01 is busy in another program
    // (process 4711)"); empty for the layer's own words, which know no process.
    std::string busyCause{};
};

// One open device. The layer serialises the calls on one port and makes no call after
// Close; a port is used from whichever thread calls the driver, so it keeps no thread
// affinity.
class Port {
public:
    virtual ~Port() = default;
    virtual FT_STATUS Reset() = 0;
    virtual FT_STATUS Purge(uint32_t mask) = 0;
    // `count` is at least 1; *written is at most `count`. A device that takes nothing in
    // for `timeout` ends the write with FT_OK and the short count.
    virtual FT_STATUS Write(const uint8_t* data, uint32_t count, uint32_t* written,
                            std::chrono::milliseconds timeout) = 0;
    // Waits until `count` (at least 1) bytes are in or `timeout` has passed; a time-out is
    // FT_OK with the short count in *got, which is never more than `count`. A device that
    // has gone answers FT_IO_ERROR.
    virtual FT_STATUS Read(uint8_t* data, uint32_t count, uint32_t* got,
                           std::chrono::milliseconds timeout) = 0;
    // The received bytes that a read would return at once, without waiting.
    virtual FT_STATUS QueueStatus(uint32_t* waiting) = 0;
    virtual FT_STATUS Info(uint32_t* type, uint32_t* id, std::string* serial,
                           std::string* description) = 0;
    virtual FT_STATUS Close() = 0;
    // In a child made by fork: lets go of this process's copies of the device's descriptors
    // without a word to the device, which stays the parent's; no call follows. A chip's USB
    // node needs nothing: its interface is released by the parent's close, through the node
    // both share, whatever the child holds.
    virtual void ForgetInChild() {}
};

// Back ends and ports say why a call failed with SetLastCause (cause.h), on the calling
// thread, where they know it; the layer words what it refuses itself.
class Backend {
public:
    virtual ~Backend() = default;
    // The devices attached now, in a stable order, into *devices (which it replaces). A
    // status other than FT_OK says that the back end could not enumerate its devices at all;
    // the driver's count query and FT_OpenEx then fail with it. Having no devices to list is
    // FT_OK with none.
    virtual FT_STATUS List(std::vector<Listing>* devices) = 0;
    // Opens a device of the last listing; FT_OK always with a port. The layer itself refuses
    // one this process holds open; one listed busy comes here only when no free device
    // matches, so that the back end says who holds it (FT_DEVICE_NOT_OPENED) or opens it,
    // let go since the listing. A device that has gone since the listing answers
    // FT_DEVICE_NOT_FOUND.
    virtual FT_STATUS Open(const Listing& device, std::unique_ptr<Port>* port) = 0;
    // Why the last List left out every device it would otherwise have looked for although
    // it returned FT_OK (a refused module folder); empty when nothing was left out so.
    // Called under the same serialisation as List.
    virtual std::string Problem() const { return {}; }
    // The serial numbers of the devices that the last List found and left out, each with
    // why (a module socket that another user's program serves), so that an open by one of
    // them says that rather than that nothing has it. Called under the same serialisation
    // as List.
    struct LeftOut {
        std::string serial;
        std::string why;
    };
    virtual std::vector<LeftOut> LeftOutByList() const { return {}; }
};

// Replaces the back ends the layer uses (tests install a scripted one); every open
// handle is closed first. An empty list restores the default back ends.
void SetBackends(std::vector<std::shared_ptr<Backend>> backends);

// The back ends a program gets unless SetBackends was called: real chips (when built with
// libftdi1), then virtual modules.
std::vector<std::shared_ptr<Backend>> DefaultBackends();

// The back ends of real chips through libftdi1 and of virtual modules through a local
// socket; defined in d2xx/ftdi and d2xx/virtual.
std::shared_ptr<Backend> MakeFtdiBackend();
std::shared_ptr<Backend> MakeVirtualBackend();

}  // namespace d2xx
