// Fuzzes the readers of test files, a test-vector file and a trace, with any text, and then
// the judge of what they read with LED bytes and clock readings taken from the same input:
// no crash, overrun, hang, and no judge that finishes with an expectation left undecided or
// hands out more steps than its file has.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "TestPlan.h"
#include "TraceReading.h"
#include "Verdict.h"

namespace {

using lumbus_replay::Micros;

// Drives `judge` with the bytes of `input`, two at a time: an LED byte and a step of the
// clock (0..255 ms), until the judge has finished or the input is spent.
void Drive(lumbus_replay::Judge& judge, std::string_view input, std::size_t steps) {
    Micros now{0};
    std::size_t handed = 0;
    for (std::size_t i = 0; i + 1 < input.size(); i += 2) {
        now += Micros(static_cast<int64_t>(static_cast<uint8_t>(input[i + 1])) * 1000);
        judge.Led(static_cast<uint8_t>(input[i]), now);
        handed += judge.Due(now).size();
        judge.Advance(now);
        if (const std::optional<Micros> next = judge.Next(); next && *next <= now) {
            std::abort();  // a time already handled: a player would spin on it
        }
    }
    // Then the clock alone, far enough for every time of the file to pass.
    for (int round = 0; round < 64 && !judge.Finished(); ++round) {
        const std::optional<Micros> next = judge.Next();
        if (!next) {
            break;  // waits on an LED byte
        }
        now = std::max(now, *next);
        handed += judge.Due(now).size();
        judge.Advance(now);
    }
    if (handed > steps) {
        std::abort();
    }
    const std::vector<lumbus_replay::Outcome> outcomes = judge.Outcomes();
    for (const lumbus_replay::Outcome& outcome : outcomes) {
        if (judge.Finished() && outcome.state == lumbus_replay::Outcome::State::Pending &&
            outcome.unjudged.empty()) {
            std::abort();  // finished, and this one neither decided nor given up with a reason
        }
    }
    (void)lumbus_replay::ReportText(outcomes, "", "fuzz");
    (void)lumbus_replay::JUnitText("fuzz", outcomes, "", "fuzz", 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    // The file is the input up to a NUL; what follows drives the judge.
    const std::size_t split = text.find('\0');
    const std::string_view file = text.substr(0, split);
    const std::string_view drive = split == std::string_view::npos ? "" : text.substr(split + 1);
    std::vector<lumbus_replay::LineError> errors;
    if (std::optional<lumbus_replay::VectorPlan> plan = lumbus_replay::ReadVectors(file, &errors)) {
        const std::size_t steps = plan->steps.size();
        Drive(*lumbus_replay::MakeVectorJudge(std::move(*plan)), drive, steps);
    } else if (errors.empty()) {
        std::abort();  // refused without a reason
    }
    std::string error;
    if (std::optional<lumbus_replay::TracePlan> plan = lumbus_replay::ReadTrace(file, "", &error)) {
        if (plan->leds.empty() || plan->leds.front().at != Micros(0)) {
            std::abort();
        }
        const std::size_t steps = plan->switches.size();
        Drive(*lumbus_replay::MakeTraceJudge(std::move(*plan), Micros(50000)), drive, steps);
    } else if (error.empty()) {
        std::abort();
    }
    return 0;
}
