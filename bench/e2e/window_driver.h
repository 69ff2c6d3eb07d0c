// The main window driven as a user drives it: shown offscreen, the module opened by a
// double-click on its row of the USB page, the speed typed into the entry and applied with
// "Speed Set", the program ended with "終了". Every wait runs the event loop and is woken
// by the event it waits for (a hand-off, a paint, a timer), never by polling: a UI thread
// that slept between checks would hold up the worker's hand-offs and spoil the figures.
#pragma once

#include <QWidget>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "Main_Form.h"
#include "deadline.h"

namespace e2e_bench {

using Clock = std::chrono::steady_clock;

using test_support::kLimit;  // bound on every wait for the window

// Runs the event loop for `duration`.
void RunLoopFor(std::chrono::milliseconds duration);

// Shows `window` and waits until it has been painted whole: false when it was not within
// the limit, else the time in *painted.
bool ShowAndWaitPainted(QWidget& window, Clock::time_point* painted);

class WindowDriver {
public:
    // Creates the window (MainForm), counting its hand-offs from then on.
    WindowDriver();
    // Destroys the window if End has not.
    ~WindowDriver();
    WindowDriver(const WindowDriver&) = delete;
    WindowDriver& operator=(const WindowDriver&) = delete;

    TMainForm& Form() { return *form_; }

    // Shows the window on its status page and waits until it has been painted whole (the
    // time in *painted) and is the active window; false when not within the limit.
    bool ShowAndWaitPainted(Clock::time_point* painted);

    // Opens the first module of the list as a user does: the USB page (its first showing
    // scans), a double-click on row 0, back to the status page; then waits for the cycle's
    // first hand-offs. False when the module did not start cycling within the limit.
    bool OpenFirstModule();

    // Types `milliseconds` into the speed entry, leaves it with Tab and clicks "Speed Set".
    // False when the worker's interval is not that value afterwards.
    bool SetSpeed(int milliseconds);

    // Hand-offs (worker passes) since the window was created, and the time of the last.
    uint64_t Passes() const { return passes_; }
    Clock::time_point LastPass() const { return lastPass_; }

    // Waits until `count` passes have been made; false after the limit.
    bool WaitPasses(uint64_t count);
    // Waits until no hand-off has come for `quiet`; false after the limit.
    bool WaitQuiet(std::chrono::milliseconds quiet);

    // Clicks "終了" and destroys the window (FormDestroy ends the worker, then the
    // interface): the time from the click to the end of the destruction.
    Clock::duration End();

private:
    // Runs the event loop until `done` holds, tested after every hand-off and when the
    // loop is woken otherwise; false after the limit.
    bool WaitUntil(const std::function<bool()>& done);

    std::unique_ptr<TMainForm> form_;
    uint64_t passes_ = 0;  // UI thread only, as the hand-off runs there
    Clock::time_point lastPass_{};
    std::function<void()> onPass_;  // the running wait's test, if any
};

}  // namespace e2e_bench
