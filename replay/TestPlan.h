// What a test file asks of a program: the stimulus to play into its module and the LED
// bytes to expect from it. Two kinds of file give it: a test-vector file written by hand
// (ReadVectors, the format of lumbus-test(5)) and a trace of a session (ReadTrace, in
// TraceReading.h). Times count from the program's first exchange with the module.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumbus_replay {

using Micros = std::chrono::microseconds;
using Millis = std::chrono::milliseconds;

// The longest bounce and the longest late answer that a step may ask for; the module's
// commands bounce= and late take the same ranges, from 1 ms. A bounce longer than this is
// no switch's chatter; a late answer later than this is a hung module's (see `hang`).
inline constexpr Millis kMaxBounce{100};
inline constexpr Millis kMaxLate{10000};

// One thing done to the module.
struct Step {
    enum class Kind { Press, Release, Switches, Unplug, Plug, Late, Hang, Answer };
    Kind kind = Kind::Switches;
    uint8_t value = 0;  // Press, Release: the switches' bits; Switches: the raw byte
    Millis bounce{0};   // Press, Release, Switches: chatter before the change settles
    Millis delay{0};    // Late
    Micros at{0};       // when, from the first exchange
    int line = 0;       // the file's line that asks for it; 0 for a trace
};

// LED bytes that the program is to show within a time.
struct Expectation {
    std::vector<uint8_t> bytes;  // one byte, or a sequence of LED states in this order
    Micros from{0};              // the time of its line
    Micros limit{0};             // how long after `from` it may take
    int line = 0;
    std::string text;  // the line as written, for the report
};

// A test-vector file, read whole.
struct VectorPlan {
    std::vector<Step> steps;  // in the order of their times (the file's order for equal ones)
    std::vector<Expectation> expectations;
};

// One bad line of a test file.
struct LineError {
    int line = 0;
    std::string message;
};

// The words of a line, split at its blanks (spaces, tabs, a carriage return): a test file's
// line, and a command of the module's.
std::vector<std::string_view> Words(std::string_view line);

// Reads the text of a test-vector file. Nothing, with every bad line in *errors, when any
// line is bad; a file with neither a step nor an expectation is bad too (line 0).
std::optional<VectorPlan> ReadVectors(std::string_view text, std::vector<LineError>* errors);

// The words of a step as the module's commands write them ("press 3 bounce=5").
std::string StepWords(const Step& step);

// A byte as the reports write it: two hex digits.
std::string Hex(uint8_t byte);
// A time in microseconds as milliseconds with one decimal ("200.0 ms").
std::string MillisText(Micros at);

}  // namespace lumbus_replay
