// Headless mode: commands from standard input, events to standard output.
#pragma once

#include <chrono>
#include <string>

#include "EventLines.h"
#include "LineOutput.h"
#include "ModuleCore.h"
#include "ModuleTrace.h"
#include "Playing.h"
#include "Wires.h"

namespace lumbus_module {

// How long the output may take the last lines when the module ends: a reader that keeps up
// gets them at once, and one that has stopped holds up the end no longer than this.
inline constexpr std::chrono::milliseconds kLastLines{250};

// An event handler that hands each event to the module's two outputs: the exchanges to
// `trace`, and the lines that `choice` shows to `output`; and to `play`'s player, when there
// is one. Neither output waits for its file; all must outlive the module.
ModuleCore::EventHandler OutputEvents(EventChoice choice, LineOutput& output, ModuleTrace& trace,
                                      PlaySlot* play = nullptr);

// Runs the module until `quit` on standard input or a signal on `signalFd` (a signalfd
// for SIGINT and SIGTERM), its events as `events` chooses, its trace into `tracePath`
// (none when empty), with the USB wires `wires` asks for. Neither the module nor its
// commands ever wait for standard output or the trace. Returns the program's exit code.
int RunHeadless(const ModuleOptions& options, EventChoice events, const std::string& tracePath,
                const WireOptions& wires, int signalFd);

}  // namespace lumbus_module
