// The command line of lumbus-module, which the headless program and the window program
// share: the module's options, --events, --trace, --headless, --end-with-parent, --help.
#pragma once

#include <optional>
#include <string>

#include "EventLines.h"
#include "ModuleCore.h"
#include "Wires.h"

namespace lumbus_module {

struct Arguments {
    ModuleOptions options;
    EventChoice events = kDefaultEvents;
    std::string trace;  // --trace: the file of the module's trace; empty: none
    WireOptions wires;  // --usbredir, --usbip
    bool headless = false;
    bool help = false;
    // --end-with-parent PID: the process that started the module, whose end ends it; 0 none.
    long parentPid = 0;
    std::string error;  // empty when the command line is good
};

// Reads argv (argv[0] the program); never exits.
Arguments ParseArguments(int argc, char** argv);

// What --help prints.
std::string HelpText();

// What both programs do first, once their ending signals are blocked (`signalFd` reads
// them, or is -1; see ending_signals.h), so that the module can detach before it ends: the
// command line is read into *arguments, and what needs no window is done: --help, a bad
// command line (usage on standard error), --headless (the module runs here until it
// ends). The exit code when the program is done; nothing when the module's window is
// wanted.
std::optional<int> StartModuleProgram(int argc, char** argv, Arguments* arguments, int signalFd);

}  // namespace lumbus_module
