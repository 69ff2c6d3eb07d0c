// The speed texts that the parser's, the window's and the command's tests all read: what a
// user may type or pass for the time between pattern steps, what the parser makes of it and
// the speed that results (after the fallback for a text that is no number and the clamp).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace test_support {

// What the command (lumbus run --speed) makes of a text: the speed it runs at, and which end
// of the range the number lies beyond (-1 below, 1 above, 0 neither).
struct CommandReading {
    int32_t speed;
    int beyond;
    bool operator==(const CommandReading&) const = default;
};

struct SpeedTextCase {
    const char* name;  // unique, usable as a test's name
    std::string_view text;
    std::optional<int32_t> parsed;
    int32_t speed;
    // Where the command reads the text otherwise than the entry: it takes the number that
    // the text spells however large, a hexadecimal one as a magnitude. Unset: as the entry,
    // and refused where the entry finds no number.
    std::optional<CommandReading> command = std::nullopt;
};

inline constexpr SpeedTextCase kSpeedTextCases[] = {
    {"Letters", "abc", std::nullopt, 20},
    {"BelowMin", "5", 5, 20},
    {"AboveMax", "9999", 9999, 500},
    {"InRange", "250", 250, 250},
    {"Empty", "", std::nullopt, 20},
    {"SpacesAlone", "   ", std::nullopt, 20},
    {"LeadingSpaces", "   300", 300, 300},
    {"Plus", "+300", 300, 300},
    {"LeadingZeroNotOctal", "0300", 300, 300},
    {"Dollar", "$12C", 300, 300},
    {"ZeroX", "0x12C", 300, 300},
    {"ZeroBigX", "0X12c", 300, 300},
    {"LowerX", "x12c", 300, 300},
    {"UpperX", "X12C", 300, 300},
    {"TrailingSpace", "300 ", std::nullopt, 20},
    {"InnerSpace", "3 00", std::nullopt, 20},
    {"Negative", "-300", -300, 20},
    {"OneAboveInt32", "2147483648", std::nullopt, 20, CommandReading{500, 1}},
    {"Int32Max", "2147483647", 2147483647, 500},
    {"Int32Min", "-2147483648", INT32_MIN, 20},
    {"OneBelowInt32", "-2147483649", std::nullopt, 20, CommandReading{20, -1}},
    {"SignAlone", "-", std::nullopt, 20},
    {"PrefixAlone", "0x", std::nullopt, 20},
    {"DollarAlone", "$", std::nullopt, 20},
    {"HexHighBitIsNegative", "$80000000", INT32_MIN, 20, CommandReading{500, 1}},
    {"HexAllOnes", "0xFFFFFFFF", -1, 20, CommandReading{500, 1}},
    {"HexOver32Bits", "$100000000", std::nullopt, 20, CommandReading{500, 1}},
    {"HexLeadingZeros", "$0000000012C", 300, 300},
    {"BadHexDigit", "$12G", std::nullopt, 20},
    {"DoubleSign", "+-300", std::nullopt, 20},
    {"SpaceAfterSign", "+ 300", std::nullopt, 20},
    {"TabNotASpace", "\t300", std::nullopt, 20},
    {"FullWidthDigits", "\xEF\xBC\x93\xEF\xBC\x90\xEF\xBC\x90", std::nullopt, 20},
    // A sign before a hexadecimal number applies to the 32-bit pattern.
    {"MinusHex", "-$12C", -300, 20},
    {"PlusHex", "+0x12C", 300, 300},
    {"MinusHexWraps", "-0xFFFFFFFF", 1, 20, CommandReading{20, -1}},
    {"LowerXHighBit", "x80000000", INT32_MIN, 20, CommandReading{500, 1}},
    {"DollarAllOnes", "$FFFFFFFF", -1, 20, CommandReading{500, 1}},
    {"Beyond64Bits", "99999999999999999999999", std::nullopt, 20, CommandReading{500, 1}},
    {"HexBeyond64Bits", "-0x10000000000000000", std::nullopt, 20, CommandReading{20, -1}},
    {"MinusZero", "-0", 0, 20},
};

// What the command makes of the row's text; nothing where it refuses it.
constexpr std::optional<CommandReading> CommandReads(const SpeedTextCase& c) {
    if (c.command) {
        return c.command;
    }
    if (!c.parsed) {
        return std::nullopt;
    }
    return CommandReading{c.speed, *c.parsed < c.speed ? -1 : *c.parsed > c.speed ? 1 : 0};
}

// Whether a user can type the text into the speed entry: Tab moves the focus on instead.
constexpr bool Typeable(const SpeedTextCase& c) {
    return c.text.find('\t') == std::string_view::npos;
}

}  // namespace test_support
