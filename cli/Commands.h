// The commands of lumbus and the program around them.
#pragma once

#include "Arguments.h"
#include "ending_signals.h"

namespace lumbus_cli {

using lumbus_posix::EndingSignals;

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;  // the command could not be carried out
inline constexpr int kExitUsage = 2;    // a bad command line

// Each returns the program's exit status; the rows of CommandTable.h call them. Those with
// an event loop run the QCoreApplication that exists when they are called until `ending`
// says a signal came (or the command is over).
int ListCommand();
int SetCommand(const Invocation& invocation);
int WatchCommand(const Invocation& invocation, EndingSignals& ending);
int RunCommand(const Invocation& invocation, EndingSignals& ending);
// Prints the modules as they come and go until a signal ends it.
int MonitorCommand(EndingSignals& ending);
// Prints the checks of Doctor.h (as JSON with --json): 0 when a module is usable, else 1.
int DoctorCommand(const Invocation& invocation);

// The whole program: reads the command line, runs the command.
int Main(int& argc, char** argv);

}  // namespace lumbus_cli
