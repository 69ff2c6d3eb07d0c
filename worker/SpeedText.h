// The speed entry's text rules, as plain code: what the user may type for the time between
// pattern steps, and the clamp to what the worker accepts.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

// Any number of leading spaces; then an optional "+" or "-" and either decimal digits or a
// hexadecimal number introduced by "$", "x", "X", "0x" or "0X"; nothing after the last
// digit. Decimal must fit a signed 32-bit integer; hexadecimal is the 32-bit pattern it
// spells (0x80000000 and up are negative; more than 32 bits is not valid). Leading zeros
// never mean octal. A sign before a hexadecimal number applies to that pattern: "-$10" is
// -16 and "+$10" is 16, taken modulo 2^32 like the pattern itself.
std::optional<int32_t> ParseSpeedText(std::string_view text);

inline constexpr int32_t kSpeedMin = 20;  // milliseconds between pattern steps
inline constexpr int32_t kSpeedMax = 500;
// The speed at every start: of the worker, the window's entry and the command's run.
inline constexpr int32_t kSpeedDefault = 100;

// The speed a text stands for: a text that is not a valid number gives kSpeedMin; the
// number is then clamped to kSpeedMin..kSpeedMax.
int32_t SpeedFromText(std::string_view text);

// The same forms read for a command line, as the number they spell however large: a
// hexadecimal number is a magnitude, not a 32-bit pattern, and a sign applies to it, so
// "0xFFFFFFFF" and "2147483648" are far above the range and "-$10" is below it.
struct SpeedNumber {
    int32_t speed = kSpeedDefault;  // the number clamped to kSpeedMin..kSpeedMax
    int beyond = 0;                 // -1: the number is below kSpeedMin; 1: above kSpeedMax
};
// Nothing for a text that is not a number in those forms.
std::optional<SpeedNumber> ParseSpeedNumber(std::string_view text);
