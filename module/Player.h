// Plays a test file into a virtual module and judges the LED bytes that a program writes to
// it (see replay/Verdict.h): lumbus test runs one beside the program it tests, and
// lumbus-module's play command one for a program already at the module. Times count from
// the first LED byte that comes once the player is made: the program's first exchange.
//
// Threads: Take comes on the module's I/O thread, the steps go out from a thread of the
// player's own, and the rest may be called from any thread; one mutex guards the judge.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "ModuleCore.h"
#include "Verdict.h"

namespace lumbus_module {

class Player {
public:
    // Sets the module's switches to the file's first ones and starts the thread. `core`
    // must outlive the player. `onFinished`, when given, runs once on the player's thread
    // when the judge has finished (not under the player's lock).
    Player(ModuleCore& core, std::unique_ptr<lumbus_replay::Judge> judge,
           std::function<void()> onFinished = {});
    ~Player();  // Stop()
    Player(const Player&) = delete;
    Player& operator=(const Player&) = delete;

    // An event of the module: its LED bytes go to the judge.
    void Take(const ModuleEvent& event);

    // Waits until the judge has finished, at most `limit`; whether it has.
    bool WaitFinished(std::chrono::milliseconds limit);
    // Waits until the first LED byte has come, at most `limit`; whether it has.
    bool WaitExchanged(std::chrono::milliseconds limit);
    // Wakes every wait: the run is over (the program has ended). Waits return at once.
    void Interrupt();
    // Ends the thread; no step goes out after it. Idempotent.
    void Stop();

    bool Exchanged() const;
    // The time since the first exchange; nothing before it.
    std::optional<lumbus_replay::Micros> Elapsed() const;
    bool Finished() const;
    std::vector<lumbus_replay::Outcome> Outcomes() const;

private:
    void Run();  // the thread
    void Apply(const lumbus_replay::Step& step);

    ModuleCore& core_;
    mutable std::mutex mutex_;  // guards everything below
    std::condition_variable changed_;
    std::unique_ptr<lumbus_replay::Judge> judge_;
    const std::function<void()> onFinished_;
    std::optional<std::chrono::microseconds> origin_;  // the first exchange, in event time
    uint64_t news_ = 0;                                // counts the LED events taken
    bool interrupted_ = false;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace lumbus_module
