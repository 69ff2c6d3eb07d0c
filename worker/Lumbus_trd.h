// TLumtrd: the worker thread that drives the USB module, and its pattern engine. It
// decodes the switch byte, chooses the light mode, paces and steps the pattern, hands the
// state to the window and exchanges one byte each way with the module per pass.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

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

    // Control operations, called from the UI thread.
    void Start();
    void Stop();
    bool IsRunning() const { return Running.load(); }
    void SetInterval(int32_t milliseconds);

    // The pattern engine; worker thread (or a test driving it with no thread running).
    bool TimeUp();
    bool ChkSw();
    void MakePtn();
    // One exchange with the module through Lumitf; a failure turns Running off.
    bool Exchange();

    // Milliseconds for TimeUp; GetTickCount unless a test sets its own. Set before Resume.
    TickSource Tick;
    // The display hand-off target, run on the UI thread through Synchronize while the
    // worker waits; it reads LedDisp and SwDisp. Set before Resume and left alone after.
    std::function<void()> OnDisplay;

    // State. Fields written by both threads (or by the UI thread and read by the worker)
    // are atomic; the rest belong to the worker, and LedDisp and SwDisp are read by the UI
    // thread only inside the hand-off, while the worker waits for it.
    uint32_t NowTick = 0;
    uint32_t NextTick = 0;
    std::atomic<int32_t> Interval{100};  // milliseconds between pattern steps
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
    void TerminatedSet() override { Wake(); }

private:
    // Lets an idle body look again at Running, the handle and the stop request.
    void Wake();
    void WaitIdle(uint64_t seen);
    // Applies a Start that came while a pass was in progress, at the top of the next pass.
    void TakeStart();

    std::mutex idleMutex_;  // guards nothing but the wait on idleWake_
    std::condition_variable idleWake_;
    std::atomic<uint64_t> wakeSeq_{0};  // bumped by every Wake
    // Set by Start: a pass in progress may overwrite what Start set (the pacing check
    // clears Restart, the exchange writes SwIn, a step writes LedOut), so the body sets
    // them again before its next pass.
    std::atomic<bool> startPending_{false};
    bool hookedHandle_ = false;  // Lumitf->OnHandleChanged points at us
};
