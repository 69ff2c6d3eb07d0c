// The speed entry's parser and clamp, alone, over the table of speed texts that the
// window's and the command's tests read too.
#include <gtest/gtest.h>

#include <string>

#include "SpeedText.h"
#include "speed_cases.h"

namespace {

using test_support::SpeedTextCase;

class SpeedText : public ::testing::TestWithParam<SpeedTextCase> {};

TEST_P(SpeedText, ParsesAndClamps) {
    const SpeedTextCase& c = GetParam();
    EXPECT_EQ(ParseSpeedText(c.text), c.parsed);
    EXPECT_EQ(SpeedFromText(c.text), c.speed);
}

// The command's reading: the number that the text spells, however large.
TEST_P(SpeedText, ReadsTheWholeNumberForTheCommand) {
    const SpeedTextCase& c = GetParam();
    const std::optional<SpeedNumber> number = ParseSpeedNumber(c.text);
    const std::optional<test_support::CommandReading> want = test_support::CommandReads(c);
    ASSERT_EQ(number.has_value(), want.has_value());
    if (number) {
        EXPECT_EQ(number->speed, want->speed);
        EXPECT_EQ(number->beyond, want->beyond);
    }
}

INSTANTIATE_TEST_SUITE_P(Texts, SpeedText, ::testing::ValuesIn(test_support::kSpeedTextCases),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
