// TLumtrd: the worker thread that drives the USB module, and its pattern engine. It
// decodes the switch byte, chooses the light mode, paces and steps the pattern, hands the
// state to the window and exchanges one byte each way with the module per pass.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

#include "SpeedText.h"
#include "Thread.h"

class TLumtrd : public TThread {
public:
    enum {
        ModeRotLeft = 0,
        ModeRotRight = 1,
        ModeLevelLeft = 2,
        ModeLevelRight = 3,
        ModeFlash = 4,
        ModeSweep = 5,
        ModeWarp = 6,
        ModeStop = 7,
    };
    using TickSource = std::function<uint32_t()>;

    explicit TLumtrd(bool CreateSuspended);
    ~TLumtrd() override;

    // Control operations, called from the UI thread. Each sets its fields at once and is
    // posted to the body, which applies what a pass in progress may have overwritten at
    // the top of its next pass.
    void Start();
    void Stop();
    bool IsRunning() const { return Running.load(); }
    void SetInterval(int32_t milliseconds);
    // Test hook: true while the body waits for a request (its cycle off or no module open)
    // and has seen every request made so far. A body that waits does nothing a test could
    // see; the tests of a notice that wakes it wait for this first.
    bool IsIdle() const;
    // A module was opened or closed: an idle body looks again. The owner connects the
    // interface's onHandleChanged to it once it has created both.
    void HandleChanged();

    // The pattern engine; worker thread (or a test driving it with no thread running).
    bool TimeUp();
    bool ChkSw();
    void MakePtn();

    // One pass of the cycle, the one the thread body runs: the requests posted since the
    // last pass, ChkSw with its hand-off, TimeUp and MakePtn when no switch is held, then
    // one exchange through `link`. True when the exchange succeeded. Tests and benchmarks
    // run it with a link of their own and no thread running.
    template <class Link>
    bool Pass(Link&& link);
    // One exchange: `link` gets the LED byte to send and gives the switch byte received,
    // or nothing when the exchange failed, which turns Running off.
    template <class Link>
    bool Exchange(Link&& link);
    // One exchange with the module through Lumitf.
    bool Exchange() { return Exchange(&ModuleLink); }

    // Milliseconds for TimeUp; GetTickCount unless a test sets its own. Set before Resume.
    TickSource tick;
    // The display hand-off target, run on the UI thread through Synchronize while the
    // worker waits; it reads LedDisp and SwDisp. Set before Resume and left alone after.
    std::function<void()> onDisplay;

    // State. Fields written by both threads (or by the UI thread and read by the worker)
    // are atomic; the rest belong to the worker, and LedDisp and SwDisp are read by the UI
    // thread only inside the hand-off, while the worker waits for it.
    uint32_t NowTick = 0;
    uint32_t NextTick = 0;
    std::atomic<int32_t> Interval{kSpeedDefault};  // milliseconds between pattern steps
    std::atomic<bool> Restart{true};
    int32_t StepNo = 0;
    int32_t Mode = ModeStop;
    std::atomic<uint8_t> LedOut{0};
    std::atomic<uint8_t> SwIn{0};
    std::atomic<bool> Running{false};
    uint8_t LedDisp = 0;
    uint8_t SwDisp = 0;

protected:
    void Execute() override;
    void TerminatedSet() override { Post(Request::Terminate); }

private:
    enum class Request { Start, Stop, Interval, Module, Terminate };

    // The module end of the body's exchange: LED byte out, switch byte in, through Lumitf.
    static std::optional<uint8_t> ModuleLink(uint8_t led);
    // What Start sets besides Running, so that the next pass shows every switch pressed,
    // sends 0xFF and steps at once after it.
    void ResetCycle();
    // Every request of the UI thread (and the stop request) comes through here: noted
    // under requestMutex_, then the idle body is woken.
    void Post(Request request);
    // At the top of a pass: applies what was posted since the last pass.
    void TakeRequests();
    // An idle body: returns once a request comes after `seen`, or the stop request. No
    // time limit: everything that can end idleness posts (Start, a module opened, the stop
    // request); an owner that leaves the interface's notice unconnected has a worker that
    // does not see a module opened while it idles.
    void WaitRequest(uint64_t seen);

    mutable std::mutex requestMutex_;
    std::condition_variable requestPosted_;  // the idle body waits here
    // Bumped under requestMutex_ by every Post; read without it by a pass, which takes the
    // lock only when something came.
    std::atomic<uint64_t> posted_{0};
    // A pass in progress may overwrite what Start set (the pacing check clears Restart,
    // the exchange writes SwIn, a step writes LedOut), so the next pass sets them again
    // unless that pass has shown the start's frame (see TakeRequests).
    // Guarded by requestMutex_. Stop, SetInterval and the module's notice need nothing
    // applied again: no pass turns Running on, writes Interval or touches the handle.
    bool startPosted_ = false;
    // For IsIdle, the test hook.
    bool idle_ = false;      // the body is in WaitRequest; guarded by requestMutex_
    uint64_t idleSeen_ = 0;  // posted_ as that wait began; guarded by requestMutex_
    uint64_t taken_ = 0;     // posted_ as the last TakeRequests saw it; worker only
};

template <class Link>
bool TLumtrd::Pass(Link&& link) {
    TakeRequests();
    if (!ChkSw() && TimeUp()) {
        MakePtn();
    }
    return Exchange(link);
}

template <class Link>
bool TLumtrd::Exchange(Link&& link) {
    const std::optional<uint8_t> in = link(LedOut.load());
    if (in) {
        SwIn = *in;
    } else {
        Running = false;
    }
    return in.has_value();
}
