// lumbus test: a program run against a private virtual module that plays a test file's
// stimulus into it and judges the LED bytes that the program writes (see replay/).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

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

struct TestInvocation {
    std::string file;
    std::optional<std::string> junit;   // --junit: where the JUnit XML goes
    std::optional<std::string> serial;  // --serial: the module's serial, the trace's module
    std::chrono::milliseconds tolerance = kDefaultTolerance;
    std::vector<std::string> command;  // after --
};

struct TestParsed {
    std::optional<TestInvocation> invocation;
    std::string error;  // when there is no invocation
};

// Reads the words after "test".
TestParsed ParseTestArguments(const std::vector<std::string>& words);

// Runs the test; the exit status (0 every expectation held, 1 one failed or the run did,
// 2 a bad file).
int TestCommand(const TestInvocation& invocation, lumbus_posix::EndingSignals& ending);

}  // namespace lumbus_cli
