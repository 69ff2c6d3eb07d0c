// The commands of lumbus and the program around them.
#pragma once

#include "Arguments.h"
#include "ending_signals.h"

namespace lumbus_cli {

using lumbus_posix::EndingSignals;

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;  // the command could not be carried out
inline constexpr int kExitUsage = 2;    // a bad command line

// Each returns the program's exit status.
int ListCommand();
int SetCommand(const Invocation& invocation);
// Runs a QCoreApplication of its own, which gets `argc` and `argv`.
int WatchCommand(const Invocation& invocation, EndingSignals& ending, int& argc, char** argv);
// Runs a QCoreApplication of its own, which gets `argc` and `argv`.
int RunCommand(const Invocation& invocation, EndingSignals& ending, int& argc, char** argv);

// Prints the modules as they come and go until a signal ends it; a QCoreApplication of its
// own.
int MonitorCommand(EndingSignals& ending, int& argc, char** argv);

// The whole program: reads the command line, runs the command.
int Main(int& argc, char** argv);

}  // namespace lumbus_cli
