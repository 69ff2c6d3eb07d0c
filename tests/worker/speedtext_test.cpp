// The speed entry's parser and clamp, alone.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "SpeedText.h"

namespace {

struct SpeedCase {
    std::string name;
    std::string text;
    std::optional<int32_t> parsed;
    int32_t speed;  // after the fallback and the clamp
};

class SpeedText : public ::testing::TestWithParam<SpeedCase> {};

TEST_P(SpeedText, ParsesAndClamps) {
    const SpeedCase& c = GetParam();
    EXPECT_EQ(ParseSpeedText(c.text), c.parsed);
    EXPECT_EQ(SpeedFromText(c.text), c.speed);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, SpeedText,
    ::testing::Values(
        SpeedCase{"Letters", "abc", std::nullopt, 20}, SpeedCase{"BelowMin", "5", 5, 20},
        SpeedCase{"AboveMax", "9999", 9999, 500}, SpeedCase{"InRange", "250", 250, 250},
        SpeedCase{"Empty", "", std::nullopt, 20}, SpeedCase{"SpacesAlone", "   ", std::nullopt, 20},
        SpeedCase{"LeadingSpaces", "   300", 300, 300}, SpeedCase{"Plus", "+300", 300, 300},
        SpeedCase{"LeadingZeroNotOctal", "0300", 300, 300}, SpeedCase{"Dollar", "$12C", 300, 300},
        SpeedCase{"ZeroX", "0x12C", 300, 300}, SpeedCase{"ZeroBigX", "0X12c", 300, 300},
        SpeedCase{"LowerX", "x12c", 300, 300}, SpeedCase{"UpperX", "X12C", 300, 300},
        SpeedCase{"TrailingSpace", "300 ", std::nullopt, 20},
        SpeedCase{"InnerSpace", "3 00", std::nullopt, 20}, SpeedCase{"Negative", "-300", -300, 20},
        SpeedCase{"OneAboveInt32", "2147483648", std::nullopt, 20},
        SpeedCase{"Int32Max", "2147483647", 2147483647, 500},
        SpeedCase{"Int32Min", "-2147483648", INT32_MIN, 20},
        SpeedCase{"OneBelowInt32", "-2147483649", std::nullopt, 20},
        SpeedCase{"SignAlone", "-", std::nullopt, 20},
        SpeedCase{"PrefixAlone", "0x", std::nullopt, 20},
        SpeedCase{"DollarAlone", "$", std::nullopt, 20},
        SpeedCase{"HexHighBitIsNegative", "$80000000", INT32_MIN, 20},
        SpeedCase{"HexAllOnes", "0xFFFFFFFF", -1, 20},
        SpeedCase{"HexOver32Bits", "$100000000", std::nullopt, 20},
        SpeedCase{"HexLeadingZeros", "$0000000012C", 300, 300},
        SpeedCase{"BadHexDigit", "$12G", std::nullopt, 20},
        SpeedCase{"DoubleSign", "+-300", std::nullopt, 20},
        SpeedCase{"SpaceAfterSign", "+ 300", std::nullopt, 20},
        SpeedCase{"TabNotASpace", "\t300", std::nullopt, 20},
        SpeedCase{"FullWidthDigits", "\xEF\xBC\x93\xEF\xBC\x90\xEF\xBC\x90", std::nullopt, 20},
        // A sign before a hexadecimal number applies to the 32-bit pattern.
        SpeedCase{"MinusHex", "-$12C", -300, 20}, SpeedCase{"PlusHex", "+0x12C", 300, 300},
        SpeedCase{"MinusHexWraps", "-0xFFFFFFFF", 1, 20}),
    [](const auto& row) { return row.param.name; });

}  // namespace
