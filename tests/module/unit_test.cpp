// The pieces of the virtual module that need no process: headless commands, event lines,
// the command line and the option checks. The wire's record and names are tested with it
// (tests/wire).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Commands.h"
#include "EventLines.h"
#include "ModuleArguments.h"
#include "ModuleCore.h"

namespace {

using namespace std::chrono_literals;
using lumbus_module::Command;
using lumbus_module::EventChoice;
using lumbus_module::ModuleEvent;
using lumbus_module::ParseCommand;

// The rows of the case tables print as their lines.
template <typename Row>
requires requires(const Row& row) {
    // Only a row type with a `line` member meets this constraint. EventCase has `name` and `lines`
    // but no `line`, so it is left to gtest's default printing.
    row.line;
}
// gtest finds this overload by argument-dependent lookup, so it has to stay in the same namespace
// as the row types. Without it a failing case would be reported as a dump of the struct's bytes.
void PrintTo(const Row& row, std::ostream* os) {
    *os << '"' << row.line << '"';
}

// The rows below fill this aggregate by position, so a new field belongs at the end, with a
// default. A row can stop at the last field it needs, but must spell out those before it: a bounce
// needs `0ms, 0` first.
struct GoodCommand {
    const char* line;
    Command::Kind kind;
    // For press and release a mask with bit n for switch n, for switches the byte itself, and 0
    // for the other kinds.
    uint8_t value;
    std::chrono::milliseconds delay{0};
    // Compared for sync rows only.
    uint64_t number = 0;
    std::chrono::milliseconds bounce{0};
    const char* text = "";  // play's file
    // Empty is not the same as 0 ms: a play line without `tolerance=` must leave the command's
    // field unset.
    std::optional<std::chrono::milliseconds> tolerance{};
};

class GoodCommandTest : public ::testing::TestWithParam<GoodCommand> {};

// Every field but the number is compared in every row, so a command that sets a field it has no
// use for fails too.
TEST_P(GoodCommandTest, Parses) {
    // Starts non-empty so that the last check proves something: a successful parse has to clear
    // the text of an earlier error.
    std::string error = "stale";
    const std::optional<Command> command = ParseCommand(GetParam().line, &error);
    // Fatal, because the lines below dereference the optional.
    ASSERT_TRUE(command) << error;
    EXPECT_EQ(command->kind, GetParam().kind);
    EXPECT_EQ(command->value, GetParam().value);
    EXPECT_EQ(command->delay, GetParam().delay);
    // The number has a meaning for sync alone; what the other kinds leave in it is not pinned down
    // here.
    if (GetParam().kind == Command::Kind::Sync) {
        EXPECT_EQ(command->number, GetParam().number);
    }
    EXPECT_EQ(command->bounce, GetParam().bounce);
    EXPECT_EQ(command->text, GetParam().text);
    EXPECT_EQ(command->tolerance, GetParam().tolerance);
    EXPECT_TRUE(error.empty());
}

// Switch numbers are ORed into the mask, so a repeated one counts once: `press 7 3 7` gives 0x80 |
// 0x08 = 0x88. Blanks at the start, tabs between words and a carriage return at the end are
// skipped, hence `release\t2 1\r` gives 0x04 | 0x02 = 0x06. The limits themselves are accepted: 1
// and 10000 ms for late, 1 and 100 ms for bounce, 0 and 4294967295 for sync.
INSTANTIATE_TEST_SUITE_P(
    Lines, GoodCommandTest,
    ::testing::Values(
        GoodCommand{"press 0", Command::Kind::Press, 0x01},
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
        GoodCommand{"sync 0", Command::Kind::Sync, 0, 0ms, 0},
        GoodCommand{"sync 4294967295", Command::Kind::Sync, 0, 0ms, 4294967295},
        GoodCommand{"press 3 bounce=5", Command::Kind::Press, 0x08, 0ms, 0, 5ms},
        GoodCommand{"release 0 1 bounce=100", Command::Kind::Release, 0x03, 0ms, 0, 100ms},
        GoodCommand{"switches F7 bounce=1", Command::Kind::Switches, 0xF7, 0ms, 0, 1ms},
        GoodCommand{"play /tmp/a.vec", Command::Kind::Play, 0, 0ms, 0, 0ms, "/tmp/a.vec"},
        GoodCommand{"play s.vcd tolerance=80", Command::Kind::Play, 0, 0ms, 0, 0ms, "s.vcd", 80ms},
        GoodCommand{"quit", Command::Kind::Quit, 0}));

// The error is compared as a whole, so changing a message in the parser means changing its row
// here.
struct WrongCommand {
    const char* line;
    const char* error;  // empty: a blank line, neither command nor error
};

class WrongCommandTest : public ::testing::TestWithParam<WrongCommand> {};

// A blank line and a wrong one both return no command; only the error text tells them apart, and a
// caller has to look at it to know whether to complain.
TEST_P(WrongCommandTest, IsRefused) {
    std::string error;
    EXPECT_FALSE(ParseCommand(GetParam().line, &error));
    EXPECT_EQ(error, GetParam().error);
}

// Several rows sit one step past a limit: 10001 ms, 101 ms, and 4294967296, which no longer fits
// in 32 bits. Numbers are also refused for their form, as `01` and `7ms` are. An option is not an
// argument: `press bounce=5` is reported as lacking switch numbers.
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
                      WrongCommand{"plug in", "plug takes no arguments"},
                      WrongCommand{"sync", "sync needs a number of 0 to 4294967295"},
                      WrongCommand{"sync 4294967296", "sync needs a number of 0 to 4294967295"},
                      WrongCommand{"sync -1", "sync needs a number of 0 to 4294967295"},
                      WrongCommand{"sync 1 2", "sync needs a number of 0 to 4294967295"},
                      WrongCommand{"press 3 bounce=0", "press: bounce= needs 1 to 100 ms"},
                      WrongCommand{"press 3 bounce=101", "press: bounce= needs 1 to 100 ms"},
                      WrongCommand{"press 3 bounce=x", "press: bounce= needs 1 to 100 ms"},
                      WrongCommand{"press bounce=5", "press needs switch numbers 0..7"},
                      WrongCommand{"hang bounce=5", "hang takes no bounce="},
                      WrongCommand{"press 3 tolerance=5", "press takes no tolerance="},
                      WrongCommand{"play", "play needs a test file"},
                      WrongCommand{"play a b", "play needs a test file"},
                      WrongCommand{"play a tolerance=0", "play: tolerance= needs 1 to 10000 ms"}));

// Sets the kind and text only; the caller fills in whichever of led, switches, number or time its
// kind needs.
ModuleEvent Event(ModuleEvent::Kind kind, std::string text = {}) {
    ModuleEvent event;
    event.kind = kind;
    event.text = std::move(text);
    return event;
}

// Builds a Led event as one batch of bytes sharing one time. `leds` must hold at least one byte,
// since back() of an empty vector is undefined. The time is in microseconds but shows as
// milliseconds with three decimals: 1234567 becomes 1234.567.
ModuleEvent Leds(std::vector<uint8_t> leds, long long us) {
    ModuleEvent event = Event(ModuleEvent::Kind::Led);
    // Taken before the move on the next line, which leaves `leds` without contents to rely on.
    event.led = leds.back();
    event.leds = std::move(leds);
    event.at = std::chrono::microseconds(us);
    return event;
}

// Two sessions with everything the module reports in them, as each choice shows them.
struct EventCase {
    const char* name;
    EventChoice choice;
    // The whole expected output, each line with its newline, so a missing, extra or misplaced line
    // fails the case.
    const char* lines;
};

class EventLinesTest : public ::testing::TestWithParam<EventCase> {};

// Each choice gets the same events, so the expected texts differ only by what the choice lets
// through. The Answer event is there to show that it makes no line, even under All.
TEST_P(EventLinesTest, ShowWhatTheChoiceAsksFor) {
    using Kind = ModuleEvent::Kind;
    ModuleEvent late = Event(Kind::Late);
    late.led = 0xA5;
    ModuleEvent answer = Event(Kind::Answer);
    answer.switches = 0x3C;
    ModuleEvent synced = Event(Kind::Synced);
    // The largest 32-bit value, which would show as -1 if it were printed as a signed 32-bit
    // number.
    synced.number = 4294967295;
    const ModuleEvent events[] = {
        Event(Kind::Attached, "SER 1"),
        Event(Kind::Open),
        Leds({0x0A, 0x0A, 0x0B}, 1234567),
        answer,
        Leds({0x0B}, 1240005),
        Event(Kind::Reset),
        Event(Kind::Purge),
        late,
        Event(Kind::Error, "plug: gone"),
        Event(Kind::Close),
        Event(Kind::Open),
        Leds({0x0B, 0x00}, 5),
        Event(Kind::Close),
        Event(Kind::Detached),
        synced,
    };
    // One object sees both sessions, because Changes depends on the byte shown before: the 0B at
    // 1240.005 is dropped as a repeat, while the 0B that opens the second session is shown.
    lumbus_module::EventLines lines(GetParam().choice);
    std::string out;
    for (const ModuleEvent& event : events) {
        // Append adds to the end of `out`, so the text of all events builds up in it.
        lines.Append(event, &out);
    }
    EXPECT_EQ(out, GetParam().lines);
}

// Every byte of a batch gets its own line with the batch's time, so All shows 0A twice at
// 1234.567. Changes also drops repeats inside a batch: 0A 0A 0B gives two lines. None still lets
// errors and sync replies through.
INSTANTIATE_TEST_SUITE_P(
    Choices, EventLinesTest,
    ::testing::Values(
        EventCase{"All", EventChoice::All,
                  "attached SER 1\nopen\nled 0A 1234.567\nled 0A 1234.567\nled 0B 1234.567\n"
                  "led 0B 1240.005\nreset\npurge\nlate A5\nerror plug: gone\nclose\nopen\n"
                  "led 0B 0.005\nled 00 0.005\nclose\ndetached\nsynced 4294967295\n"},
        // A new session shows its first byte, though the last session ended with it.
        EventCase{"Changes", EventChoice::Changes,
                  "attached SER 1\nopen\nled 0A 1234.567\nled 0B 1234.567\nreset\npurge\n"
                  "late A5\nerror plug: gone\nclose\nopen\nled 0B 0.005\nled 00 0.005\n"
                  "close\ndetached\nsynced 4294967295\n"},
        EventCase{"None", EventChoice::None, "error plug: gone\nsynced 4294967295\n"}),
    [](const auto& row) { return std::string(row.param.name); });

// The second 11 is a repeat and makes no line. After Lost() the byte last shown no longer counts,
// so the 11 at 3000 us is shown again, but once only, though the batch holds it twice.
TEST(EventLinesTest, LostLinesShowTheNextByteAgain) {
    lumbus_module::EventLines lines(EventChoice::Changes);
    std::string out;
    lines.Append(Leds({0x11}, 1000), &out);
    lines.Append(Leds({0x11}, 2000), &out);
    lines.Lost();
    lines.Append(Leds({0x11, 0x11}, 3000), &out);
    EXPECT_EQ(out, "led 11 1.000\nled 11 3.000\n");
}

// Names match exactly, in case and length. An unknown name gives an empty result, which is
// distinct from EventChoice::None.
TEST(EventLinesTest, ChoicesAreNamed) {
    EXPECT_EQ(lumbus_module::EventChoiceNamed("none"), EventChoice::None);
    EXPECT_EQ(lumbus_module::EventChoiceNamed("changes"), EventChoice::Changes);
    EXPECT_EQ(lumbus_module::EventChoiceNamed("all"), EventChoice::All);
    for (const char* other : {"", "All", "every", "changes "}) {
        EXPECT_FALSE(lumbus_module::EventChoiceNamed(other)) << other;
    }
}

// Command lines that lumbus-module takes, and what they set.
struct GoodArguments {
    // Only a label for failure messages; the arguments parsed are `words`, without the program's
    // name.
    const char* line;
    std::vector<std::string> words;
    bool headless;
    const char* serial;
    const char* description;
    long long latencyUs;
    EventChoice events;
    const char* trace;
};

class GoodArgumentsTest : public ::testing::TestWithParam<GoodArguments> {};

// ParseArguments takes what main() gets, so the test builds an argv of writable strings with the
// program's name first.
TEST_P(GoodArgumentsTest, SetTheOptions) {
    std::vector<std::string> words{"lumbus-module"};
    words.insert(words.end(), GetParam().words.begin(), GetParam().words.end());
    std::vector<char*> argv;
    for (std::string& word : words) {
        // These pointers lead into the strings of `words`, so `words` must be complete before this
        // loop: growing it later could move the strings and leave argv dangling.
        argv.push_back(word.data());
    }
    // The closing null pointer that main() is promised at argv[argc]; it is not counted in the
    // size passed below.
    argv.push_back(nullptr);
    const lumbus_module::Arguments arguments =
        lumbus_module::ParseArguments(static_cast<int>(words.size()), argv.data());
    EXPECT_EQ(arguments.error, "");
    EXPECT_FALSE(arguments.help);
    EXPECT_EQ(arguments.headless, GetParam().headless);
    EXPECT_EQ(arguments.options.serial, GetParam().serial);
    EXPECT_EQ(arguments.options.description, GetParam().description);
    EXPECT_EQ(arguments.options.latency.count(), GetParam().latencyUs);
    EXPECT_EQ(arguments.events, GetParam().events);
    EXPECT_EQ(arguments.trace, GetParam().trace);
}

// With an equals sign the value starts after the first one, so `--serial=S=2` gives `S=2`, and
// nothing after it is a valid empty value. Without one the next word is the value whatever it
// looks like: `--serial --headless` names the module and leaves headless false.
INSTANTIATE_TEST_SUITE_P(
    Lines, GoodArgumentsTest,
    ::testing::Values(
        GoodArguments{
            "none", {}, false, "LUMBUS01", "Lumbus Virtual Module", 1000, EventChoice::Changes, ""},
        GoodArguments{"every option",
                      {"--headless", "--serial", "S-1", "--description", "A board", "--latency-us",
                       "0", "--events", "all", "--trace", "t.vcd"},
                      true,
                      "S-1",
                      "A board",
                      0,
                      EventChoice::All,
                      "t.vcd"},
        GoodArguments{"with equals signs",
                      {"--serial=S=2", "--description=", "--latency-us=10000000", "--events=none",
                       "--trace=a=b.vcd"},
                      false,
                      "S=2",
                      "",
                      10000000,
                      EventChoice::None,
                      "a=b.vcd"},
        GoodArguments{"values that look like options",
                      {"--serial", "--headless", "--description", "-h", "--trace", "--events"},
                      false,
                      "--headless",
                      "-h",
                      1000,
                      EventChoice::Changes,
                      "--events"},
        GoodArguments{
            "the last one counts",
            {"--events", "all", "--latency-us", "5", "--events", "changes", "--latency-us", "7"},
            false,
            "LUMBUS01",
            "Lumbus Virtual Module",
            7,
            EventChoice::Changes,
            ""}));

// Lengths are tried on both sides of their limits: 15 and 16 characters for the serial, 63 and 64
// for the description. Each refused value is put right before the next is tried, so that every
// refusal has a single cause.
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
