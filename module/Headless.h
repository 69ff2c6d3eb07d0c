// Headless mode: commands from standard input, events to standard output.
#pragma once

#include <string_view>

#include "ModuleCore.h"

namespace lumbus_module {

// Writes `line` and a line end to standard output at once, whole, from any thread.
void PrintLine(std::string_view line);

// Runs the module until `quit` on standard input or a signal on `signalFd` (a signalfd
// for SIGINT and SIGTERM). Returns the program's exit code.
int RunHeadless(const ModuleOptions& options, int signalFd);

}  // namespace lumbus_module
