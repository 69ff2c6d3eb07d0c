// The play command of lumbus-module: a test file played into the module for a program that
// is already at it (Python's lumbus.testing uses it), one at a time. Its verdict comes out
// as lines: "report TEXT" for each line of the report, then "played pass" or "played fail".
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "LineOutput.h"
#include "ModuleCore.h"
#include "Player.h"

namespace lumbus_module {

class PlaySlot {
public:
    // `output` must outlive the slot.
    explicit PlaySlot(LineOutput& output) : output_(output) {}
    ~PlaySlot() { End(); }

    // An event of the module, for the player (from the module's handler).
    void Take(const ModuleEvent& event);
    // Starts playing the file at `path` into `core`, its times from the next LED byte; a
    // trace is judged with `tolerance`. An empty text when it has started, else why not (the
    // bad lines, one a line, or a play still running). `core` must outlive the play: End()
    // comes before it goes.
    std::string Play(ModuleCore& core, const std::string& path,
                     std::chrono::milliseconds tolerance);
    // Ends a play that runs: no step goes out after it, and no verdict.
    void End();

private:
    LineOutput& output_;
    std::mutex mutex_;  // guards player_ and running_
    std::unique_ptr<Player> player_;
    std::shared_ptr<bool> running_;  // the player's verdict is not out yet
};

}  // namespace lumbus_module
