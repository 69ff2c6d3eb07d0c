#include "ChipLink.h"

#include <sys/eventfd.h>

#include <algorithm>

namespace lumbus_usbwire {

using lumbus_usbchip::Answer;
using lumbus_usbchip::Outcome;

ChipLink::ChipLink(lumbus_module::ModuleCore& core)
    : core_(core), wake_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
    core_.SetHostLink(this);
}

bool ChipLink::Open() {
    if (chip_) {
        return true;
    }
    // Answers to a host before this one are not this host's.
    if (!core_.HostOpen(epoch_ + 1)) {
        return false;
    }
    ++epoch_;
    inFlight_ = 0;
    const lumbus_module::ModuleOptions& options = core_.Options();
    chip_.emplace(lumbus_usbchip::ChipStrings{lumbus_usbchip::kManufacturer, options.description,
                                              options.serial},
                  *this);
    return true;
}

void ChipLink::Close() {
    if (!chip_) {
        return;
    }
    chip_.reset();
    ins_.clear();
    outs_.clear();
    ++epoch_;
    inFlight_ = 0;
    core_.HostClose();
}

Answer ChipLink::Control(const lumbus_usbchip::Setup& setup, std::span<const uint8_t> out) {
    if (!chip_) {
        return {Outcome::Stall, {}};
    }
    return chip_->Control(setup, out);
}

void ChipLink::BusReset() {
    if (chip_) {
        chip_->BusReset();  // what is in flight then stalls: the chip is unconfigured
    }
}

void ChipLink::SubmitIn(uint64_t id, std::size_t length) {
    ins_.push_back({id, length});
}

void ChipLink::SubmitOut(uint64_t id, std::vector<uint8_t> data) {
    outs_.push_back({id, std::move(data)});
}

bool ChipLink::Cancel(uint64_t id) {
    const auto in = std::ranges::find(ins_, id, &In::id);
    if (in != ins_.end()) {
        ins_.erase(in);
        return true;
    }
    const auto out = std::ranges::find(outs_, id, &Out::id);
    if (out != outs_.end()) {
        outs_.erase(out);
        return true;
    }
    return false;
}

bool ChipLink::Take() {
    eventfd_t count = 0;
    ::eventfd_read(wake_.Get(), &count);
    std::vector<Run> runs;
    {
        std::lock_guard lock(arrivedMutex_);
        runs.swap(arrived_);
    }
    for (const Run& run : runs) {
        if (run.epoch != epoch_ || !chip_) {
            continue;  // answers to bytes that a purge, a reset or a new host has dropped
        }
        const std::vector<uint8_t> bytes(run.count, run.switches);
        chip_->Receive(bytes);
        inFlight_ -= std::min(inFlight_, run.count);
    }
    return changed_.exchange(false);
}

std::vector<Completion> ChipLink::Serve(Clock::time_point now) {
    std::vector<Completion> done;
    if (!chip_) {
        return done;
    }
    while (!outs_.empty() && chip_->Queued() + inFlight_ < kHoldAt) {
        Out& out = outs_.front();
        Answer answer = chip_->BulkOut(out.data);
        const std::size_t taken = answer.outcome == Outcome::Done ? out.data.size() : 0;
        done.push_back({out.id, std::move(answer), taken});
        outs_.pop_front();
    }
    while (!ins_.empty()) {
        std::optional<Answer> answer = chip_->BulkIn(ins_.front().length, now);
        if (!answer) {
            break;
        }
        done.push_back({ins_.front().id, std::move(*answer), 0});
        ins_.pop_front();
    }
    return done;
}

std::optional<Clock::time_point> ChipLink::NextDue() const {
    if (!chip_ || ins_.empty()) {
        return std::nullopt;
    }
    return chip_->InDue();
}

void ChipLink::Answered(uint8_t switches, std::size_t count, uint64_t epoch) {
    {
        std::lock_guard lock(arrivedMutex_);
        arrived_.push_back({switches, count, epoch});
    }
    Wake();
}

void ChipLink::Changed() {
    changed_.store(true);
    Wake();
}

void ChipLink::Wake() {
    ::eventfd_write(wake_.Get(), 1);
}

void ChipLink::Transmit(std::span<const uint8_t> bytes) {
    inFlight_ += bytes.size();
    core_.HostLeds(bytes);
}

void ChipLink::Purge(bool toHost) {
    (void)toHost;  // the chip has cleared its FIFO; the board drops what it has not answered
    ++epoch_;
    inFlight_ = 0;
    core_.HostPurge(epoch_);
}

void ChipLink::Reset() {
    ++epoch_;
    inFlight_ = 0;
    core_.HostReset(epoch_);
}

}  // namespace lumbus_usbwire
