// TThread: a worker thread that can be created suspended, asked to stop, waited for, and
// that can run a function on the UI thread and wait until it has run (Synchronize).
//
// The UI thread is the thread that started the process (where main() runs). Hand-offs
// reach it two ways: a queued call posted to the Qt event loop when one exists, and
// WaitFor(), which, called on the UI thread, keeps running pending hand-offs until the
// body has ended, so a body blocked in Synchronize can always finish, even after the
// event loop has returned.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <thread>

class TThread {
public:
    explicit TThread(bool CreateSuspended);
    // Ends the body if it still runs (Terminate, WaitFor). Owners normally do that first.
    virtual ~TThread();
    TThread(const TThread&) = delete;
    TThread& operator=(const TThread&) = delete;

    // Starts the body of a thread created suspended; no effect once started.
    void Resume();
    // Sets the stop request; the body sees it at its next test.
    void Terminate();
    bool Terminated() const { return terminated_.load(std::memory_order_acquire); }
    // Returns when the body has ended (at once if it never started). On the UI thread it
    // runs pending hand-offs meanwhile.
    void WaitFor();
    bool Finished() const { return finished_.load(std::memory_order_acquire); }

    // Runs `method` on the UI thread and returns when it has run. Called on the UI thread
    // itself, it runs at once.
    static void Synchronize(const std::function<void()>& method);
    // Runs the hand-offs pending now, waiting up to `timeout` for one when none is; UI
    // thread only. True when any ran.
    static bool CheckSynchronize(std::chrono::milliseconds timeout = std::chrono::milliseconds{0});
    // Test hook: how many hand-offs wait for the UI thread, after waiting up to `wait` for
    // one; a test sees so that a worker blocks in its hand-off, which running it would end.
    static size_t PendingSynchronize(std::chrono::milliseconds wait = std::chrono::milliseconds{0});
    static bool IsMainThread();

protected:
    virtual void Execute() = 0;
    // Called after the stop request is set, so that a body waiting on its own condition
    // can wake up.
    virtual void TerminatedSet() {}

private:
    void Run();

    std::atomic<bool> terminated_{false};
    std::atomic<bool> finished_{false};
    bool started_ = false;  // UI thread only
    std::thread thread_;
};
