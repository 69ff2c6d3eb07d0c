// The module's chip between a USB wire (usbredir, USB/IP) and the module's core: the
// FT232R model for the host that holds the module, the bulk transfers the host has in
// flight, and the switch bytes the core answers with. Everything but the core's callbacks
// (HostLink) runs on the wire's thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "Ft232r.h"
#include "ModuleCore.h"
#include "unique_fd.h"

namespace lumbus_usbwire {

using lumbus_usbchip::Clock;

// What may wait for a host that does not read: while the chip's FIFO and the LED bytes not
// yet answered come to this, bulk OUT transfers are held (not completed, as a chip NAKs),
// as the module's socket holds a peer that does not read. Nothing is dropped.
inline constexpr std::size_t kHoldAt = lumbus_module::kHoldAtData;
// The longest bulk OUT transfer taken; a longer one is refused as invalid.
inline constexpr std::size_t kMaxBulkOut = 1024 * 1024;

// A bulk transfer that has completed: its wire's id, the chip's answer and, for OUT, the
// bytes taken.
struct Completion {
    uint64_t id = 0;
    lumbus_usbchip::Answer answer;
    std::size_t taken = 0;
};

class ChipLink final : public lumbus_usbchip::Uart, public lumbus_module::HostLink {
public:
    // Becomes `core`'s link; before the core starts.
    explicit ChipLink(lumbus_module::ModuleCore& core);
    ChipLink(const ChipLink&) = delete;
    ChipLink& operator=(const ChipLink&) = delete;

    // Readable when the core has called back (Take reads it).
    int WakeFd() const { return wake_.Get(); }
    bool Valid() const { return wake_.Valid(); }
    lumbus_module::ModuleCore& Core() { return core_; }

    // The host takes the module, with a chip fresh from power-on; false while the module
    // is unplugged or a program holds it.
    bool Open();
    // The host lets go: its chip and its transfers in flight are dropped.
    void Close();

    lumbus_usbchip::Answer Control(const lumbus_usbchip::Setup& setup,
                                   std::span<const uint8_t> out);
    void BusReset();
    bool Configured() const { return chip_ && chip_->Configured(); }
    void SubmitIn(uint64_t id, std::size_t length);
    void SubmitOut(uint64_t id, std::vector<uint8_t> data);
    // Forgets a transfer in flight; false when there is none with this id.
    bool Cancel(uint64_t id);

    // Takes what the core has handed over; true when the module's state changed since
    // (unplugged, plugged, or let go by a program): the wire sees whether to connect.
    bool Take();
    // Completes, in order, what can complete as of `now`.
    std::vector<Completion> Serve(Clock::time_point now);
    // When Serve has something to do without a wake: a bulk IN's latency timer.
    std::optional<Clock::time_point> NextDue() const;

    // HostLink, on the core's I/O thread.
    void Answered(uint8_t switches, std::size_t count, uint64_t epoch) override;
    void Changed() override;

    // Uart, from the chip.
    void Transmit(std::span<const uint8_t> bytes) override;
    void Purge(bool toHost) override;
    void Reset() override;

private:
    struct In {
        uint64_t id;
        std::size_t length;
    };
    struct Out {
        uint64_t id;
        std::vector<uint8_t> data;
    };
    struct Run {
        uint8_t switches;
        std::size_t count;
        uint64_t epoch;
    };

    void Wake();

    lumbus_module::ModuleCore& core_;
    lumbus_posix::UniqueFd wake_;  // eventfd: the core has called back
    std::optional<lumbus_usbchip::Ft232r> chip_;
    std::deque<In> ins_;
    std::deque<Out> outs_;
    uint64_t epoch_ = 0;        // the chip's purges and resets so far, across opens
    std::size_t inFlight_ = 0;  // LED bytes handed to the core, not yet answered

    std::mutex arrivedMutex_;
    std::vector<Run> arrived_;  // guarded by arrivedMutex_: the core's answers not yet taken
    std::atomic<bool> changed_{false};
};

}  // namespace lumbus_usbwire
