// The pieces of the virtual module that need no process: headless commands, event lines and
// the option checks. The wire's record and names are tested with it (tests/wire).
#include <gtest/gtest.h>

#include "Commands.h"
#include "ModuleCore.h"

namespace {

using namespace std::chrono_literals;
using lumbus_module::Command;
using lumbus_module::ModuleEvent;
using lumbus_module::ParseCommand;

// The rows of the case tables print as their lines.
template <typename Row>
requires requires(const Row& row) {
    row.line;
}
void PrintTo(const Row& row, std::ostream* os) {
    *os << '"' << row.line << '"';
}

struct GoodCommand {
    const char* line;
    Command::Kind kind;
    uint8_t value;
    std::chrono::milliseconds delay{0};
};

class GoodCommandTest : public ::testing::TestWithParam<GoodCommand> {};

TEST_P(GoodCommandTest, Parses) {
    std::string error = "stale";
    const std::optional<Command> command = ParseCommand(GetParam().line, &error);
    ASSERT_TRUE(command) << error;
    EXPECT_EQ(command->kind, GetParam().kind);
    EXPECT_EQ(command->value, GetParam().value);
    EXPECT_EQ(command->delay, GetParam().delay);
    EXPECT_TRUE(error.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Lines, GoodCommandTest,
    ::testing::Values(GoodCommand{"press 0", Command::Kind::Press, 0x01},
                      GoodCommand{"press 7 3 7", Command::Kind::Press, 0x88},
                      GoodCommand{"  release\t2 1\r", Command::Kind::Release, 0x06},
                      GoodCommand{"switches fE", Command::Kind::Switches, 0xFE},
                      GoodCommand{"switches 00", Command::Kind::Switches, 0x00},
                      GoodCommand{"late 700", Command::Kind::Late, 0, 700ms},
                      GoodCommand{"late\t1", Command::Kind::Late, 0, 1ms},
                      GoodCommand{"late 10000", Command::Kind::Late, 0, 10000ms},
                      GoodCommand{"hang", Command::Kind::Hang, 0},
                      GoodCommand{"answer ", Command::Kind::Answer, 0},
                      GoodCommand{"unplug", Command::Kind::Unplug, 0},
                      GoodCommand{"plug", Command::Kind::Plug, 0},
                      GoodCommand{"quit", Command::Kind::Quit, 0}));

struct WrongCommand {
    const char* line;
    const char* error;  // empty: a blank line, neither command nor error
};

class WrongCommandTest : public ::testing::TestWithParam<WrongCommand> {};

TEST_P(WrongCommandTest, IsRefused) {
    std::string error;
    EXPECT_FALSE(ParseCommand(GetParam().line, &error));
    EXPECT_EQ(error, GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, WrongCommandTest,
    ::testing::Values(WrongCommand{"", ""}, WrongCommand{" \t\r", ""},
                      WrongCommand{"PRESS 1", "unknown command: PRESS"},
                      WrongCommand{"press -1", "press: not a switch number 0..7: -1"},
                      WrongCommand{"press 01", "press: not a switch number 0..7: 01"},
                      WrongCommand{"release", "release needs switch numbers 0..7"},
                      WrongCommand{"switches", "switches needs one byte of two hex digits"},
                      WrongCommand{"switches 123", "switches needs one byte of two hex digits"},
                      WrongCommand{"switches 0x", "switches needs one byte of two hex digits"},
                      WrongCommand{"late", "late needs a delay of 1 to 10000 ms"},
                      WrongCommand{"late 0", "late needs a delay of 1 to 10000 ms"},
                      WrongCommand{"late 10001", "late needs a delay of 1 to 10000 ms"},
                      WrongCommand{"late -5", "late needs a delay of 1 to 10000 ms"},
                      WrongCommand{"late 7ms", "late needs a delay of 1 to 10000 ms"},
                      WrongCommand{"late 99999999999", "late needs a delay of 1 to 10000 ms"},
                      WrongCommand{"late 5 5", "late needs a delay of 1 to 10000 ms"},
                      WrongCommand{"plug in", "plug takes no arguments"}));

TEST(EventTest, LinesAreAsDocumented) {
    ModuleEvent led;
    led.kind = ModuleEvent::Kind::Led;
    led.led = 0x0A;
    led.at = std::chrono::microseconds(1234567);
    EXPECT_EQ(lumbus_module::FormatEvent(led), "led 0A 1234.567");
    led.at = std::chrono::microseconds(5);
    EXPECT_EQ(lumbus_module::FormatEvent(led), "led 0A 0.005");
    ModuleEvent late;
    late.kind = ModuleEvent::Kind::Late;
    late.led = 0xA5;
    EXPECT_EQ(lumbus_module::FormatEvent(late), "late A5");
    ModuleEvent attached;
    attached.kind = ModuleEvent::Kind::Attached;
    attached.text = "SER 1";
    EXPECT_EQ(lumbus_module::FormatEvent(attached), "attached SER 1");
    ModuleEvent error;
    error.text = "plug: gone";
    EXPECT_EQ(lumbus_module::FormatEvent(error), "error plug: gone");
}

TEST(OptionsTest, LimitsAreChecked) {
    lumbus_module::ModuleOptions options;
    EXPECT_EQ(lumbus_module::CheckOptions(options), "");
    options.serial = std::string(15, 's');
    options.description = std::string(63, 'd');
    EXPECT_EQ(lumbus_module::CheckOptions(options), "");
    options.serial += "s";
    EXPECT_NE(lumbus_module::CheckOptions(options), "");
    options.serial = "ok";
    options.description += "d";
    EXPECT_NE(lumbus_module::CheckOptions(options), "");
    options.description = "tab\there";
    EXPECT_NE(lumbus_module::CheckOptions(options), "");
    options.description = "ok";
    options.latency = std::chrono::microseconds(-1);
    EXPECT_NE(lumbus_module::CheckOptions(options), "");
}

}  // namespace
