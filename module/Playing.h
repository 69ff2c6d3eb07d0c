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
    // `core` and `output` must outlive the slot.
    PlaySlot(ModuleCore& core, LineOutput& output) : core_(core), output_(output) {}
    ~PlaySlot();

    // An event of the module, for the player (from the module's handler).
    void Take(const ModuleEvent& event);
    // Starts playing the file at `path`, whose times count from the next LED byte; a trace
    // is judged with `tolerance`. An empty text when it has started, else why not (the bad
    // lines, one a line, or a play still running).
    std::string Play(const std::string& path, std::chrono::milliseconds tolerance);

private:
    ModuleCore& core_;
    LineOutput& output_;
    std::mutex mutex_;  // guards player_ and running_
    std::unique_ptr<Player> player_;
    std::shared_ptr<bool> running_;  // the player's verdict is not out yet
};

}  // namespace lumbus_module
