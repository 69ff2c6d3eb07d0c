/*
 * Plays the part of attached hardware in memory, so that tests steer what the driver meets. A test
 * changes a Device while the driver reaches the same object through the listing, an open and the
 * port it gets, so the device's own mutex guards the state both sides touch. A write is recorded
 * and then answered from the queued script, or by the responder once that is empty; the answer
 * lands in rx_, from which reads and the queue count are served. One condition variable, changed_,
 * wakes both blocked reads and tests waiting for a read to begin.
 */
#include "scripted.h"

#include "cause.h"

#include <algorithm>
#include <utility>

namespace d2xx::scripted {
namespace {

// The enumerator's position is the index into failures_, causes_ and counts_: Open is 0 and Close
// 7, so a call added to the enum needs kCallKinds raised with it.
size_t Slot(Call call) {
    return static_cast<size_t>(call);
}

}  // namespace

// The port of an open scripted device; its end (after the driver's close) frees the device.
class ScriptedPort : public Port {
public:
    explicit ScriptedPort(std::shared_ptr<Device> device) : device_(std::move(device)) {}
    // open_ falls here and not in Close, so between the two IsOpen still says true and another
    // Open gets FT_DEVICE_NOT_OPENED.
    ~ScriptedPort() override {
        std::lock_guard lock(device_->mutex_);
        device_->open_ = false;
    }
    ScriptedPort(const ScriptedPort&) = delete;
    ScriptedPort& operator=(const ScriptedPort&) = delete;

    FT_STATUS Reset() override {
        std::lock_guard lock(device_->mutex_);
        return device_->Enter(Call::Reset);
    }

    FT_STATUS Purge(uint32_t mask) override {
        std::lock_guard lock(device_->mutex_);
        const FT_STATUS status = device_->Enter(Call::Purge);
        // Only the receive bit has an effect; script_ and written_ survive a purge, so answers not
        // yet used still come.
        if (status == FT_OK && (mask & FT_PURGE_RX) != 0) {
            device_->rx_.clear();
        }
        return status;
    }

    // Takes its bytes at once (up to the limit LimitWrite set), so never waits; the
    // time-out is only noted.
    FT_STATUS Write(const uint8_t* data, uint32_t count, uint32_t* written,
                    std::chrono::milliseconds timeout) override {
        Device& d = *device_;
        std::vector<uint8_t> bytes;
        Device::Responder responder;
        {
            std::lock_guard lock(d.mutex_);
            const FT_STATUS status = d.Enter(Call::Write);
            d.lastWriteTimeout_ = timeout;
            if (status != FT_OK) {
                return status;
            }
            // With a limit of 3 and a count of 5, three bytes are recorded, the responder sees
            // those three, and *written is 3 with FT_OK.
            bytes.assign(data, data + std::min(count, d.writeLimit_));
            d.written_.insert(d.written_.end(), bytes.begin(), bytes.end());
            *written = static_cast<uint32_t>(bytes.size());
            // One write uses up one entry whatever its length; an empty entry makes a write that
            // gets no answer and keeps the responder out of it.
            if (!d.script_.empty()) {
                d.rx_.insert(d.rx_.end(), d.script_.front().begin(), d.script_.front().end());
                d.script_.pop_front();
                d.changed_.notify_all();
                return FT_OK;
            }
            // Copied under the lock and called after it is released: Feed locks the same
            // non-recursive mutex, and a responder may itself call members of the device.
            responder = d.responder_;
        }
        if (responder) {
            d.Feed(responder(bytes));
        }
        return FT_OK;
    }

    FT_STATUS Read(uint8_t* data, uint32_t count, uint32_t* got,
                   std::chrono::milliseconds timeout) override {
        Device& d = *device_;
        std::unique_lock lock(d.mutex_);
        const FT_STATUS status = d.Enter(Call::Read);
        if (status != FT_OK) {
            return status;
        }
        // Raised before the wait and announced, since WaitReading sleeps on the same condition
        // variable; the wait then releases the mutex and lets it look.
        ++d.readersWaiting_;
        d.changed_.notify_all();
        // Wakes early only for the full count or an unplug. With 3 bytes in and 4 asked for, it
        // lasts the whole time-out and the read then returns the 3.
        d.changed_.wait_for(lock, timeout,
                            [&] { return !d.plugged_ || (!d.hang_ && d.rx_.size() >= count); });
        --d.readersWaiting_;
        // An unplug wins over bytes already received: they stay in rx_ and the read fails.
        if (!d.plugged_) {
            return FT_IO_ERROR;
        }
        const size_t n = d.hang_ ? 0 : std::min<size_t>(count, d.rx_.size());
        std::copy_n(d.rx_.begin(), n, data);
        d.rx_.erase(d.rx_.begin(), d.rx_.begin() + static_cast<std::ptrdiff_t>(n));
        *got = static_cast<uint32_t>(n);
        return FT_OK;
    }

    // What a read would take at once: nothing while reads hang.
    FT_STATUS QueueStatus(uint32_t* waiting) override {
        std::lock_guard lock(device_->mutex_);
        const FT_STATUS status = device_->Enter(Call::QueueStatus);
        if (status == FT_OK) {
            *waiting = device_->hang_ ? 0 : static_cast<uint32_t>(device_->rx_.size());
        }
        return status;
    }

    FT_STATUS Info(uint32_t* type, uint32_t* id, std::string* serial,
                   std::string* description) override {
        std::lock_guard lock(device_->mutex_);
        const FT_STATUS status = device_->Enter(Call::Info);
        if (status == FT_OK) {
            *type = device_->spec_.type;
            *id = device_->spec_.id;
            *serial = device_->spec_.serial;
            *description = device_->spec_.description;
        }
        return status;
    }

    FT_STATUS Close() override {
        std::lock_guard lock(device_->mutex_);
        // Enter is bypassed because its plugged_ check would turn the close of an unplugged device
        // into FT_IO_ERROR.
        ++device_->counts_[Slot(Call::Close)];
        return device_->failures_[Slot(Call::Close)];  // a device that has gone still closes
    }

private:
    const std::shared_ptr<Device> device_;
};

// Reads spec_.busy, not the parameter, which has been moved from by then; this relies on spec_
// being declared before busy_.
Device::Device(DeviceSpec spec, std::string key)
    : spec_(std::move(spec)), key_(std::move(key)), busy_(spec_.busy) {}

// Counts first, so refused calls count too. A status set by Fail comes before the unplugged check:
// an unplugged device still answers with the chosen status and its cause.
FT_STATUS Device::Enter(Call call) {
    ++counts_[Slot(call)];
    if (failures_[Slot(call)] != FT_OK) {
        if (!causes_[Slot(call)].empty()) {
            SetLastCause(causes_[Slot(call)]);
        }
        return failures_[Slot(call)];
    }
    return plugged_ ? FT_STATUS{FT_OK} : FT_STATUS{FT_IO_ERROR};
}

void Device::Fail(Call call, FT_STATUS status, std::string cause) {
    std::lock_guard lock(mutex_);
    failures_[Slot(call)] = status;
    causes_[Slot(call)] = std::move(cause);
}

// Appends to the answers still queued rather than replacing them.
void Device::Script(std::vector<std::vector<uint8_t>> answers) {
    std::lock_guard lock(mutex_);
    for (auto& answer : answers) {
        script_.push_back(std::move(answer));
    }
}

void Device::SetResponder(Responder responder) {
    std::lock_guard lock(mutex_);
    responder_ = std::move(responder);
}

// Locks mutex_ itself, so callers must not hold it.
void Device::Feed(const std::vector<uint8_t>& bytes) {
    {
        std::lock_guard lock(mutex_);
        rx_.insert(rx_.end(), bytes.begin(), bytes.end());
    }
    changed_.notify_all();
}

void Device::LimitWrite(uint32_t max) {
    std::lock_guard lock(mutex_);
    writeLimit_ = max;
}

void Device::HangReads(bool hang) {
    {
        std::lock_guard lock(mutex_);
        hang_ = hang;
    }
    changed_.notify_all();
}

void Device::SetBusy(bool busy, std::string cause) {
    std::lock_guard lock(mutex_);
    busy_ = busy;
    busyCause_ = std::move(cause);
}

// Nothing plugs a device back in; a test that wants it to return adds a new one, which gets a new
// key.
void Device::Unplug() {
    {
        std::lock_guard lock(mutex_);
        plugged_ = false;
    }
    changed_.notify_all();
}

int Device::Count(Call call) const {
    std::lock_guard lock(mutex_);
    return counts_[Slot(call)];
}

std::vector<uint8_t> Device::Written() const {
    std::lock_guard lock(mutex_);
    return written_;
}

std::chrono::milliseconds Device::LastWriteTimeout() const {
    std::lock_guard lock(mutex_);
    return lastWriteTimeout_;
}

bool Device::IsOpen() const {
    std::lock_guard lock(mutex_);
    return open_;
}

// Because tests wait on changed_ alongside reads, its notifications go to all waiters; waking just
// one could pick the wrong one.
bool Device::WaitReading(std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [this] { return readersWaiting_ > 0; });
}

std::shared_ptr<Device> ScriptedBackend::Add(DeviceSpec spec) {
    std::lock_guard lock(mutex_);
    // Keys run "scripted-0", "scripted-1" and so on and are not reused, so devices with equal
    // serials stay distinct.
    auto device =
        std::make_shared<Device>(std::move(spec), "scripted-" + std::to_string(nextKey_++));
    devices_.push_back(device);
    return device;
}

void ScriptedBackend::FailList(FT_STATUS status) {
    std::lock_guard lock(mutex_);
    listFailure_ = status;
}

void ScriptedBackend::LeaveOut(std::vector<LeftOut> leftOut) {
    std::lock_guard lock(mutex_);
    leftOut_ = std::move(leftOut);
}

std::vector<Backend::LeftOut> ScriptedBackend::LeftOutByList() const {
    std::lock_guard lock(mutex_);
    return leftOut_;
}

int ScriptedBackend::ListCount() const {
    std::lock_guard lock(mutex_);
    return listCount_;
}

FT_STATUS ScriptedBackend::List(std::vector<Listing>* devices) {
    devices->clear();
    std::lock_guard lock(mutex_);
    ++listCount_;
    if (listFailure_ != FT_OK) {
        return listFailure_;
    }
    for (const auto& device : devices_) {
        // Taken while the back end's mutex is held. Code that holds a device's mutex must
        // therefore not go on to take the back end's, or the two could deadlock.
        std::lock_guard deviceLock(device->mutex_);
        if (device->plugged_) {
            devices->push_back({device->key_, device->spec_.serial, device->spec_.description,
                                device->busy_, device->busyCause_});
        }
    }
    return FT_OK;
}

FT_STATUS ScriptedBackend::Open(const Listing& listing, std::unique_ptr<Port>* port) {
    std::shared_ptr<Device> device;
    {
        // Held just for the lookup; the shared pointer keeps the device alive afterwards.
        std::lock_guard lock(mutex_);
        const auto it = std::find_if(devices_.begin(), devices_.end(),
                                     [&](const auto& d) { return d->key_ == listing.key; });
        if (it == devices_.end()) {
            return FT_DEVICE_NOT_FOUND;
        }
        device = *it;
    }
    {
        std::lock_guard lock(device->mutex_);
        // Unplugged devices stay in devices_, so an attempt on one is still counted before it is
        // refused.
        ++device->counts_[Slot(Call::Open)];
        if (!device->plugged_) {
            return FT_DEVICE_NOT_FOUND;
        }
        if (device->failures_[Slot(Call::Open)] != FT_OK) {
            if (!device->causes_[Slot(Call::Open)].empty()) {
                SetLastCause(device->causes_[Slot(Call::Open)]);
            }
            return device->failures_[Slot(Call::Open)];
        }
        if (device->busy_ || device->open_) {
            return FT_DEVICE_NOT_OPENED;
        }
        // Set under the same lock as the check above, so of two opens racing for one device a
        // single one succeeds.
        device->open_ = true;
    }
    *port = std::make_unique<ScriptedPort>(device);
    return FT_OK;
}

// The caller and the driver share the object, so devices added to it later turn up in the next
// listing; it starts with none.
std::shared_ptr<ScriptedBackend> Install() {
    auto backend = std::make_shared<ScriptedBackend>();
    SetBackends({backend});
    return backend;
}

}  // namespace d2xx::scripted
