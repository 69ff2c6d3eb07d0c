// A trace of a session (a value change dump as the driver library and lumbus-module write
// it) read as a test: the switch wires of one module are the stimulus, its LED wires the
// expectation. Each module is a scope whose wires are named LED0..LED7 and SW0..SW7, or
// carry those names with a prefix or suffix that makes them unique across modules
// ("LUMBUS01_LED3"); wires of other names, values other than 0 and 1, and vectors are
// passed over. The values dumped at time 0 ($dumpvars) are the state before the first
// exchange.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "TestPlan.h"

namespace lumbus_replay {

// One module's session as the trace holds it, with times from its first exchange.
struct TracePlan {
    std::string scope;  // the module's scope: its serial, as the trace wrote it
    struct Change {
        uint8_t byte = 0;
        Micros at{0};
    };
    std::vector<Change> leds;      // each change of the LED byte, the first at 0
    std::vector<Change> switches;  // each change of the switch byte (raw: a clear bit pressed)
    uint8_t firstSwitches = 0xFF;  // the switch byte at the first exchange
    Micros end{0};                 // the trace's last time, from the first exchange
};

// Whether `text` looks like a value change dump rather than a test-vector file.
bool LooksLikeTrace(std::string_view text);

// Reads the session of the module whose scope is `scope` (a serial; empty: the trace's only
// module). Nothing, with the reason in *error, for a text that is not such a trace, a scope
// it lacks (the message lists those it has), several modules and no choice, or a module
// with no LED change.
std::optional<TracePlan> ReadTrace(std::string_view text, const std::string& scope,
                                   std::string* error);

}  // namespace lumbus_replay
