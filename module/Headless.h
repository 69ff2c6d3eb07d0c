// Headless mode: commands from standard input, events to standard output.
#pragma once

#include <chrono>

#include "EventLines.h"
#include "LineOutput.h"
#include "ModuleCore.h"

namespace lumbus_module {

// How long the output may take the last lines when the module ends: a reader that keeps up
// gets them at once, and one that has stopped holds up the end no longer than this.
inline constexpr std::chrono::milliseconds kLastLines{250};

// An event handler that writes the events that `choice` shows to `output`, which must
// outlive the module.
ModuleCore::EventHandler PrintEvents(EventChoice choice, LineOutput& output);

// Runs the module until `quit` on standard input or a signal on `signalFd` (a signalfd
// for SIGINT and SIGTERM), its events as `events` chooses. Neither the module nor its
// commands ever wait for standard output. Returns the program's exit code.
int RunHeadless(const ModuleOptions& options, EventChoice events, int signalFd);

}  // namespace lumbus_module
