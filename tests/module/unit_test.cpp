// The pieces of the virtual module that need no process: headless commands, event lines,
// the wire's information record, socket names and the option checks.
#include <gtest/gtest.h>

#include "Commands.h"
#include "ModuleCore.h"
#include "folder.h"
#include "wire.h"

namespace {

using namespace std::chrono_literals;
using lumbus_module::Command;
using lumbus_module::ModuleEvent;
using lumbus_module::ParseCommand;
using lumbus_wire::Frame;

// The rows of the case tables print as their lines.
template <typename Row>
requires requires(const Row& row) {
    row.line;
}
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the same namespace as
// the row structs. The constraint limits it to types with a `line` member. Without it a failing
// row would print as raw bytes, which for a pointer tells nothing about the command.
void PrintTo(const Row& row, std::ostream* os) {
    *os << '"' << row.line << '"';
}

// `value` is the switch mask or byte that the line stands for. `delay` defaults to zero, so only
// the rows for late have to give one.
struct GoodCommand {
    const char* line;
    Command::Kind kind;
    uint8_t value;
    std::chrono::milliseconds delay{0};
};

class GoodCommandTest : public ::testing::TestWithParam<GoodCommand> {};

TEST_P(GoodCommandTest, Parses) {
    // Starts with text in it so that the last check shows that a successful parse clears the
    // string, not merely that it leaves it alone.
    std::string error = "stale";
    const std::optional<Command> command = ParseCommand(GetParam().line, &error);
    ASSERT_TRUE(command) << error;
    EXPECT_EQ(command->kind, GetParam().kind);
    // Value and delay are compared for every kind, so a command that takes no argument must leave
    // both at zero.
    EXPECT_EQ(command->value, GetParam().value);
    EXPECT_EQ(command->delay, GetParam().delay);
    EXPECT_TRUE(error.empty());
}

// Switch numbers become a mask with bit n for switch n: "press 7 3 7" gives 0x80 | 0x08 = 0x88,
// the repeated 7 counting once, and "release 2 1" gives 0x04 | 0x02 = 0x06. Spaces, tabs and a
// trailing carriage return are skipped, hex digits may be of either case, and both ends of the
// delay range, 1 and 10000, are accepted.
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
    // An expectation rather than an assertion, so the message is still compared when a wrong line
    // is taken for a command.
    EXPECT_FALSE(ParseCommand(GetParam().line, &error));
    EXPECT_EQ(error, GetParam().error);
}

// These rows fix where the parser is strict: command names are case-sensitive, a switch number is
// one digit without a leading zero, and text after a number spoils it ("7ms"). The delays 0 and
// 10001 lie just outside the range, and 99999999999 does not fit in 32 bits, so it must be refused
// rather than wrapped. The messages are compared word for word, so a change of wording has to be
// made here too.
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
    // The time is printed in milliseconds with three decimals: 1234567 us is 1234.567. Below one
    // millisecond the fraction keeps its leading zeros, as 5 us written "0.5" would read as 500
    // us.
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
    // The kind is not set here, so this also checks that a default-constructed event is an error
    // event.
    ModuleEvent error;
    error.text = "plug: gone";
    EXPECT_EQ(lumbus_module::FormatEvent(error), "error plug: gone");
}

TEST(WireTest, InfoRecordRoundTrips) {
    // The serial number and description have the greatest lengths that CheckOptions accepts, 15
    // and 63, and no field is zero or empty, so one that got lost on the way would show.
    const lumbus_wire::ModuleInfo info{std::string(15, 'S'), std::string(63, 'D'), 5, 0x04036001,
                                       true};
    const std::vector<uint8_t> frame = lumbus_wire::EncodeInfo(Frame::InfoReply, info);
    ASSERT_EQ(frame[0], static_cast<uint8_t>(Frame::InfoReply));
    // EncodeInfo puts the frame type in byte 0, while DecodeInfo expects only what follows it.
    const auto back = lumbus_wire::DecodeInfo(std::span<const uint8_t>(frame).subspan(1));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->serial, info.serial);
    EXPECT_EQ(back->description, info.description);
    EXPECT_EQ(back->type, info.type);
    EXPECT_EQ(back->id, info.id);
    EXPECT_TRUE(back->busy);
}

// Each case spoils a good record; none may decode.
class BrokenInfoTest
    : public ::testing::TestWithParam<std::pair<const char*, void (*)(std::vector<uint8_t>&)>> {};

TEST_P(BrokenInfoTest, IsRefused) {
    std::vector<uint8_t> payload =
        lumbus_wire::EncodeInfo(Frame::InfoReply, {"AB", "Board", 5, 6, false});
    // Without the frame type byte, the indices in the cases below count from the start of the
    // record.
    payload.erase(payload.begin());
    GetParam().second(payload);
    EXPECT_FALSE(lumbus_wire::DecodeInfo(payload));
}

// The unary plus turns each lambda into a plain function pointer, which is the type the fixture's
// parameter holds. With the serial "AB", p[10] is its length, 2, and its characters start at
// p[11]. A length of 200 therefore points far past the end, and the extra byte shows that a record
// must be used up exactly.
INSTANTIATE_TEST_SUITE_P(
    Records, BrokenInfoTest,
    ::testing::Values(std::make_pair(
                          "Empty", +[](std::vector<uint8_t>& p) { p.clear(); }),
                      std::make_pair(
                          "OtherVersion", +[](std::vector<uint8_t>& p) { p[0] = 2; }),
                      std::make_pair(
                          "BusyNotABoolean", +[](std::vector<uint8_t>& p) { p[1] = 2; }),
                      std::make_pair(
                          "Truncated", +[](std::vector<uint8_t>& p) { p.pop_back(); }),
                      std::make_pair(
                          "TrailingByte", +[](std::vector<uint8_t>& p) { p.push_back(0); }),
                      std::make_pair(
                          "SerialLongerThanRecord", +[](std::vector<uint8_t>& p) { p[10] = 200; }),
                      std::make_pair(
                          "SerialOverLimit",
                          +[](std::vector<uint8_t>& p) {
                              // Length and contents still agree here: 14 inserted characters and
                              // the 2 of "AB" make 16. Only the limit of 15 is broken, so the
                              // record cannot be refused for a wrong size instead.
                              p[10] = 16;
                              p.insert(p.begin() + 11, 14, 'x');
                          })),
    [](const auto& row) { return std::string(row.param.first); });

TEST(FolderTest, SocketNamesStandForTheirSerial) {
    // Serial numbers that would be awkward as file names: an empty one, one with path separators,
    // one with a space and a byte that is not ASCII, and one of the full 15 characters.
    for (const std::string serial : {"", "LUMBUS01", "../x/../", "a b\xff", "123456789012345"}) {
        const std::string name = lumbus_wire::SocketName(serial);
        // A slash in the name would let a serial number such as "../x/../" lead out of the module
        // folder.
        EXPECT_EQ(name.find('/'), std::string::npos);
        EXPECT_EQ(lumbus_wire::SerialOfSocketName(name), serial);
        EXPECT_NE(lumbus_wire::LockName(serial), name);
    }
    // Near misses of a socket name: an odd number of digits, a character that is not a hex digit,
    // an upper-case digit, a wrong prefix and wrong endings. The last one has 32 digits, so 16
    // bytes, one more than a serial number may have.
    for (const char* other : {"m-4.sock", "m-4G.sock", "m-4A.sock", "x-41.sock", "m-41.lock",
                              "m-41.sock2", "m-00112233445566778899aabbccddeeff.sock"}) {
        EXPECT_FALSE(lumbus_wire::SerialOfSocketName(other)) << other;
    }
}

// CheckOptions returns an empty string for good options. Each step mends the previous fault before
// it makes the next one, since a fault left over would let the later checks pass for the wrong
// reason.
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
    // Only eight characters long, so it is the tab that must be refused, not the length.
    options.description = "tab\there";
    EXPECT_NE(lumbus_module::CheckOptions(options), "");
    options.description = "ok";
    options.latency = std::chrono::microseconds(-1);
    EXPECT_NE(lumbus_module::CheckOptions(options), "");
}

}  // namespace
