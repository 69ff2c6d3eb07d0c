// lumbus test: a program run against a private virtual module that plays a test file's
// stimulus into it and judges the LED bytes that the program writes (see replay/).
#pragma once

#include <chrono>

#include "ending_signals.h"

namespace lumbus_cli {

// The default tolerance of a trace's LED changes. A step of the 100 ms patterns comes
// within a millisecond or two of its time on an idle machine; on one that is loaded, the
// program's thread and the module's may each wait for a processor some tens of
// milliseconds. Half a step of such a pattern lets those through, and still tells a step
// made at the wrong speed or one step off. A change is timed from the change before it as
// the program made it, so such delays do not add up along a long trace.
inline constexpr std::chrono::milliseconds kDefaultTolerance{50};
// How long the command may take to make its first exchange with the module.
inline constexpr std::chrono::seconds kFirstExchangeLimit{20};
// How long the command has after SIGTERM before SIGKILL ends it.
inline constexpr std::chrono::seconds kEndGrace{5};

// The longest tolerance that --tolerance takes.
inline constexpr std::chrono::milliseconds kMostTolerance{10000};

struct Invocation;

// Runs the test; the exit status (0 every expectation held, 1 one failed or the run did,
// 2 a bad file).
// `invocation`'s file, program, serial, tolerance and junit.
int TestCommand(const Invocation& invocation, lumbus_posix::EndingSignals& ending);

}  // namespace lumbus_cli
