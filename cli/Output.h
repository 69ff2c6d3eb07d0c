// What lumbus writes: records on standard output, one a line and flushed at once (watch
// and run are read through pipes), and messages on standard error.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace lumbus_cli {

// A byte as two upper-case hexadecimal digits.
std::string Hex(uint8_t byte);

// The eight LEDs as the board shows them, LED 7 at the left: U+25CF BLACK CIRCLE for a
// lit LED, U+25CB WHITE CIRCLE for a dark one, in UTF-8.
std::string LedPicture(uint8_t led);

// Writes `line` and a line end to standard output and flushes it.
void PrintRecord(std::string_view line);

// Writes "lumbus: ", `message` and a line end to standard error.
void PrintMessage(std::string_view message);

}  // namespace lumbus_cli
