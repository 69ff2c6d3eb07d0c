// An in-memory back end for tests: devices with serial, description, type and id whose
// every call can be made to fail with a chosen status, whose reads are answered from a
// script or a responder, which count their calls, and which can be unplugged or made to
// let reads hang until the time-out. Every member is safe to call from any thread.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "backend.h"

namespace d2xx::scripted {

// The calls a device counts and can be made to fail.
enum class Call { Open, Reset, Purge, Write, Read, QueueStatus, Info, Close };
inline constexpr size_t kCallKinds = 8;

struct DeviceSpec {
    std::string serial;
    std::string description;
    uint32_t type = 0;
    uint32_t id = 0;    // vendor and product word
    bool busy = false;  // held by another process: listed, refuses to open
};

class Device {
public:
    using Responder = std::function<std::vector<uint8_t>(const std::vector<uint8_t>& written)>;

    Device(DeviceSpec spec, std::string key);

    // Every later call of that kind fails with `status`, and says `cause` as a back end
    // would (none when empty); FT_OK lets it succeed again.
    void Fail(Call call, FT_STATUS status, std::string cause = {});
    // The answers of the next writes, one entry per write, made ready to read in order.
    void Script(std::vector<std::vector<uint8_t>> answers);
    // Answers each write once the script is used up; called without the device's lock.
    void SetResponder(Responder responder);
    // Bytes ready to read at once; a waiting read takes them.
    void Feed(const std::vector<uint8_t>& bytes);
    // A write takes at most `max` bytes and reports the short count with FT_OK.
    void LimitWrite(uint32_t max);
    // While set, a read waits for its whole time-out and returns nothing.
    void HangReads(bool hang);
    // `cause`: what the listing says of the holder, for the open's cause.
    void SetBusy(bool busy, std::string cause = {});
    // The device goes: it is no longer listed, its port answers FT_IO_ERROR (a close still
    // succeeds) and a waiting read returns at once.
    void Unplug();

    int Count(Call call) const;
    std::vector<uint8_t> Written() const;  // every byte written since it was added
    // The write time-out the last write was given (none before the first write).
    std::chrono::milliseconds LastWriteTimeout() const;
    bool IsOpen() const;
    // Waits until a read is waiting inside the port, at most `limit`; true when one is.
    bool WaitReading(std::chrono::milliseconds limit) const;

private:
    friend class ScriptedBackend;
    friend class ScriptedPort;

    // Counts the call and gives the status it answers before doing anything. mutex_ held.
    FT_STATUS Enter(Call call);

    const DeviceSpec spec_;
    const std::string key_;
    mutable std::mutex mutex_;                 // guards everything below
    mutable std::condition_variable changed_;  // bytes came, unplugged, hang lifted, reader in
    std::array<FT_STATUS, kCallKinds> failures_{};
    std::array<std::string, kCallKinds> causes_{};
    std::array<int, kCallKinds> counts_{};
    std::deque<std::vector<uint8_t>> script_;
    Responder responder_;
    std::deque<uint8_t> rx_;  // ready to read
    std::vector<uint8_t> written_;
    std::chrono::milliseconds lastWriteTimeout_{0};
    uint32_t writeLimit_ = std::numeric_limits<uint32_t>::max();
    bool hang_ = false;
    bool busy_ = false;
    std::string busyCause_;
    bool plugged_ = true;
    bool open_ = false;
    int readersWaiting_ = 0;
};

class ScriptedBackend : public Backend {
public:
    // A new device at the end of the list.
    std::shared_ptr<Device> Add(DeviceSpec spec);
    // Every later listing (the count query, FT_OpenEx) fails with `status`; FT_OK lets it
    // succeed again.
    void FailList(FT_STATUS status);
    int ListCount() const;
    // Every later listing says that it found these and left them out (LeftOutByList), as
    // the virtual back end does with a module socket of another user's program.
    void LeaveOut(std::vector<LeftOut> leftOut);

    // Counted; fails with the status FailList set.
    FT_STATUS List(std::vector<Listing>* devices) override;
    FT_STATUS Open(const Listing& device, std::unique_ptr<Port>* port) override;
    std::vector<LeftOut> LeftOutByList() const override;

private:
    mutable std::mutex mutex_;  // guards the fields below
    std::vector<std::shared_ptr<Device>> devices_;
    FT_STATUS listFailure_ = FT_OK;
    std::vector<LeftOut> leftOut_;
    int listCount_ = 0;
    int nextKey_ = 0;
};

// Makes a new scripted back end the driver's only one and returns it; every handle open
// before is closed. d2xx::SetBackends({}) restores the default back ends.
std::shared_ptr<ScriptedBackend> Install();

}  // namespace d2xx::scripted
