// lumbus test: a program run against a private virtual module that plays a test file's
// stimulus into it and judges the LED bytes that the program writes (see replay/).
#pragma once

#include <chrono>

#include "ending_signals.h"

namespace lumbus_cli {

// How long the command may take to make its first exchange with the module.
inline constexpr std::chrono::seconds kFirstExchangeLimit{20};
// How long the command has after SIGTERM before SIGKILL ends it.
inline constexpr std::chrono::seconds kEndGrace{5};

struct Invocation;

// Runs the test; the exit status (0 every expectation held, 1 one failed or the run did,
// 2 a bad file).
// `invocation`'s file, program, serial, tolerance and junit.
int TestCommand(const Invocation& invocation, lumbus_posix::EndingSignals& ending);

}  // namespace lumbus_cli
