// The judge of one run: it hands out the steps of a test file as their times come and checks
// the LED bytes that the program writes against the file's expectations. Plain logic on
// times from the program's first exchange; the player (module/Player.h) feeds it the module's
// events and the clock, and calls it under its own lock.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "TestPlan.h"
#include "TraceReading.h"

namespace lumbus_replay {

// How long after a time runs out the judge decides on it: an LED byte written before then
// may still be on its way from the module's thread, and on a loaded machine that thread may
// wait for a processor.
inline constexpr Micros kSettle{30000};

// The default tolerance of a trace's LED changes. A step of the 100 ms patterns comes
// within a millisecond or two of its time on an idle machine; on one that is loaded, the
// program's thread and the module's may each wait for a processor some tens of
// milliseconds. Half a step of such a pattern lets those through, and still tells a step
// made at the wrong speed or one step off. A change is timed from the change before it as
// the program made it, so such delays do not add up along a long trace.
inline constexpr Millis kDefaultTolerance{50};
// The longest tolerance that a run may be given (lumbus test --tolerance, the module's play
// tolerance=), from 1 ms.
inline constexpr Millis kMostTolerance{10000};
// What became of one expectation.
struct Outcome {
    enum class State { Pending, Held, Failed };
    State state = State::Pending;
    std::string name;    // "line 5: expect 08 within 100 ms", "change 3: 0E at 300.0 ms"
    std::string detail;  // Held: when it was seen; Failed: expected and seen, the first difference
    std::string unjudged;  // Pending: why the judge will not decide it, when it knows
};

class Judge {
public:
    virtual ~Judge() = default;

    // The switch byte that the module is to answer with from the start.
    virtual uint8_t FirstSwitches() const { return 0xFF; }
    // An LED byte that the program wrote at `at`; the first one's time is 0.
    virtual void Led(uint8_t byte, Micros at) = 0;
    // The steps due by `now`, in order; each is handed out once.
    virtual std::vector<Step> Due(Micros now) = 0;
    // The next time at which a step is due or an expectation is to be decided; nothing when
    // neither waits on the clock (but perhaps on an LED byte). Never a time already handled.
    virtual std::optional<Micros> Next() const = 0;
    // Decides every expectation whose time ran out kSettle or more before `now`.
    virtual void Advance(Micros now) = 0;
    // Every step handed out and every expectation decided (or one has failed where the rest
    // can no longer be judged).
    virtual bool Finished() const = 0;
    virtual std::vector<Outcome> Outcomes() const = 0;
};

// The judge of a test-vector file: each expectation holds when, in its time, the LEDs show
// its byte, or its bytes one after another as consecutive states (a byte repeated in a row
// counts once).
std::unique_ptr<Judge> MakeVectorJudge(VectorPlan plan);

// The judge of a trace: its switch changes are played at their recorded distance from the
// LED change before them as the program makes it, and every LED change is to come in order,
// each within `tolerance` of its recorded distance from the change before it; after the
// last, no change until the trace's end. The first failure ends the check.
std::unique_ptr<Judge> MakeTraceJudge(TracePlan plan, Micros tolerance);

// A test file, read, with the judge of a run against it.
struct TestFile {
    std::unique_ptr<Judge> judge;
    std::string scope;  // a trace's module (its serial); empty for a test-vector file
    Micros length{0};   // when the file is over: a trace's end, a vector file's last time
};

// Which module of a trace a test file is read for.
enum class TraceScope {
    Exactly,    // the one named (ReadTrace's choice)
    OrTheOnly,  // the one named, else the trace's only module
};

// Reads the test file at `path`: a trace (LooksLikeTrace) for its module `scope`, its LED
// changes judged within `tolerance`; else a test-vector file. Nothing, with the reasons in
// *errors, when it cannot be read or is bad: "cannot read PATH: why", "PATH: why" for a
// trace, "PATH:LINE: why" for each bad line of a vector file.
std::optional<TestFile> ReadTestFile(const std::string& path, const std::string& scope,
                                     TraceScope choice, Micros tolerance,
                                     std::vector<std::string>* errors);

// How the LEDs of `seen` differ from `expected`: "LED 3 dark where it should be lit, ...".
std::string Difference(uint8_t expected, uint8_t seen);

// The outcomes as lumbus test prints them: a line each (then the detail of a failure,
// indented), and a last line that counts them. `notReached` says why pending ones were not
// decided (the command ended early); `problem`, when not empty, is a failure of the run
// itself, told first.
std::string ReportText(const std::vector<Outcome>& outcomes, const std::string& problem,
                       const std::string& notReached);

// Whether the run passed: no problem, and every expectation held.
bool Passed(const std::vector<Outcome>& outcomes, const std::string& problem);

// The run as JUnit XML: one test suite named after the file, one test case per expectation
// (pending ones skipped), and a test case "the run" when `problem` is not empty (an error).
// `seconds` is the run's length.
std::string JUnitText(const std::string& file, const std::vector<Outcome>& outcomes,
                      const std::string& problem, const std::string& notReached, double seconds);

}  // namespace lumbus_replay
