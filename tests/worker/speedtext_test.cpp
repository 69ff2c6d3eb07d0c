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

INSTANTIATE_TEST_SUITE_P(Texts, SpeedText, ::testing::ValuesIn(test_support::kSpeedTextCases),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
