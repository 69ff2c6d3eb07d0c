// lumbus-module as a program: its command line, headless commands and events, its ends.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "folder.h"
#include "line_reader.h"
#include "module_test_support.h"
#include "vcd_reader.h"

namespace module_test {
namespace {

using ModuleProcess = TestModule;

using module_test::PrintTo;

class ProgramTest : public ModuleTest {
protected:
    // Starts `module`, which answers at once and writes every LED byte's line, with its
    // output to a pipe that nobody reads, and opens it; null when that fails.
    FT_HANDLE OpenUnread(ModuleProcess& module) {
        module.SetOutput(ModuleProcess::Output::Unread);
        if (!module.Start({"--headless", "--latency-us", "0", "--events", "all"}, folder_.Path()) ||
            !ModuleProcess::WaitListening(folder_.Path(), "LUMBUS01")) {
            return nullptr;
        }
        return OpenBySerial("LUMBUS01");
    }
};

// One command line to refuse. The arguments are added after --headless, so a row holds only what
// is wrong with it.
struct BadLine {
    const char* name;
    std::vector<std::string> arguments;
    const char* says;  // part of the message on standard error
};

class BadArgumentsTest : public ModuleTest, public ::testing::WithParamInterface<BadLine> {};

TEST_P(BadArgumentsTest, RefusesToStart) {
    ModuleProcess module;
    std::vector<std::string> arguments{"--headless"};
    arguments.insert(arguments.end(), GetParam().arguments.begin(), GetParam().arguments.end());
    ASSERT_TRUE(module.Start(arguments, folder_.Path()));
    // Status 2 keeps usage errors apart from the status 1 that a taken serial or a bad folder
    // gives.
    EXPECT_EQ(module.WaitExit(), 2);
    EXPECT_NE(module.ErrorOutput().find(GetParam().says), std::string::npos)
        << module.ErrorOutput();
    // The reason goes to standard error only. An event line here would mean the module had begun
    // work before its arguments were checked.
    EXPECT_TRUE(module.Lines().empty());
    EXPECT_EQ(Count(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, BadArgumentsTest,
    ::testing::Values(
        BadLine{"SerialTooLong", {"--serial", "0123456789ABCDEF"}, "at most 15"},
        BadLine{"DescriptionTooLong", {"--description", std::string(64, 'd')}, "at most 63"},
        BadLine{"SerialWithControlCharacter", {"--serial", "A\nB"}, "control characters"},
        BadLine{"NegativeLatency", {"--latency-us", "-1"}, "--latency-us"},
        BadLine{"LatencyNotANumber", {"--latency-us", "1ms"}, "--latency-us"},
        BadLine{"LatencyTooLong", {"--latency-us", "10000001"}, "--latency-us"},
        BadLine{"UnknownOption", {"--colour"}, "colour"},
        BadLine{"StrayArgument", {"extra"}, "extra"},
        BadLine{"UnknownEvents", {"--events", "loud"}, "--events takes none, changes or all"},
        BadLine{"ValueMissing", {"--serial"}, "--serial needs a value"},
        BadLine{"TraceWithoutAFile", {"--trace="}, "--trace takes the name of a file"},
        BadLine{"ValueForAFlag", {"--headless=yes"}, "--headless takes no value"},
        BadLine{"UsbredirPortOutOfRange", {"--usbredir", "localhost:70000"}, "--usbredir: "},
        BadLine{"UsbredirWithoutAPath", {"--usbredir="}, "--usbredir: the socket's path"},
        BadLine{"UsbipWithAPath", {"--usbip", "/tmp/a"}, "--usbip: \"/tmp/a\" is not a port"},
        BadLine{"TwoUsbWires", {"--usbip", "0", "--usbredir", "/tmp/a"}, "one USB wire at a time"},
        BadLine{"ArgumentAfterTheEnd", {"--", "--serial"}, "unexpected argument: --serial"}),
    [](const auto& row) { return std::string(row.param.name); });

TEST_F(ProgramTest, HelpNamesTheDefaults) {
    ModuleProcess module;
    ASSERT_TRUE(module.Start({"--help"}, folder_.Path()));
    ASSERT_EQ(module.WaitExit(), 0);
    std::string help;
    for (const std::string& line : module.Lines()) {
        help += line + "\n";
    }
    for (const char* part :
         {"Usage: lumbus-module [--headless]", "default LUMBUS01",
          "default \"Lumbus Virtual Module\"", "default 1000", "late MS", "late HH",
          "--events WHICH", "changes (a led line", "dropped N", "--trace FILE"}) {
        EXPECT_NE(help.find(part), std::string::npos) << part << " in\n" << help;
    }
}

// A bad command sent before the module has even started: its error comes after
// "attached", which is always the first line.
TEST_F(ProgramTest, AttachedComesBeforeAnyOtherLine) {
    ModuleProcess module;
    ASSERT_TRUE(module.Start({"--headless"}, folder_.Path()));
    ASSERT_TRUE(module.Send("jump"));
    EXPECT_EQ(module.Next("error "), "error unknown command: jump");
    const std::vector<std::string> lines = module.Lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "attached LUMBUS01");
}

// sync N is answered after the events of the commands before it, refusals among them, and
// the exchanges after it meet the switches set before it.
TEST_F(ProgramTest, SyncIsAnsweredAfterTheEventsOfTheCommandsBeforeIt) {
    ModuleProcess module;
    ASSERT_TRUE(module.Start({"--headless", "--latency-us", "0"}, folder_.Path()));
    ASSERT_TRUE(module.Next("attached LUMBUS01"));
    for (const char* command : {"press 3", "unplug", "jump", "plug", "late 0", "sync 7"}) {
        ASSERT_TRUE(module.Send(command));
    }
    ASSERT_TRUE(module.Next("synced 7"));
    EXPECT_EQ(module.Lines(),
              (std::vector<std::string>{"attached LUMBUS01", "detached",
                                        "error unknown command: jump", "attached LUMBUS01",
                                        "error late needs a delay of 1 to 10000 ms", "synced 7"}));
    const FT_HANDLE handle = OpenBySerial("LUMBUS01");
    ASSERT_NE(handle, nullptr);
    // The first exchange already.
    const uint8_t led = 0x01;
    uint8_t in = 0;
    uint32_t done = 0;
    ASSERT_EQ(FT_Write(handle, &led, 1, &done), FT_OK);
    ASSERT_EQ(FT_Read(handle, &in, 1, &done), FT_OK);
    EXPECT_EQ(done, 1u);
    EXPECT_EQ(in, 0xF7);
    ASSERT_EQ(FT_Close(handle), FT_OK);
}

// --end-with-parent names the module's parent (this test), or the module does not start. Its
// end with the parent's is the Python fixture's test (tests/python), which kills a pytest.
TEST_F(ProgramTest, EndWithParentTakesOnlyItsParent) {
    ModuleProcess child;
    ASSERT_TRUE(child.Start({"--headless", "--end-with-parent", std::to_string(::getpid())},
                            folder_.Path()));
    EXPECT_TRUE(child.Next("attached LUMBUS01"));
    ModuleProcess other;
    ASSERT_TRUE(other.Start(
        {"--headless", "--serial", "OTHER", "--end-with-parent", std::to_string(::getppid())},
        folder_.Path()));
    EXPECT_EQ(other.WaitExit(), 1);
    EXPECT_EQ(other.ErrorOutput(), "lumbus-module: --end-with-parent " +
                                       std::to_string(::getppid()) +
                                       ": that process is not the module's parent (it may have "
                                       "ended)\n");
}

// What each choice of --events writes for one session: three exchanges (01, 01, 02), a
// bad command and the close.
struct EventsCase {
    const char* name;
    std::vector<std::string> arguments;
    std::vector<std::string> lines;  // "led HH": a led line of that byte, its time aside
};

class EventsTest : public ModuleTest, public ::testing::WithParamInterface<EventsCase> {};

TEST_P(EventsTest, WritesTheLinesChosen) {
    ModuleProcess module;
    std::vector<std::string> arguments{"--headless", "--latency-us", "0"};
    arguments.insert(arguments.end(), GetParam().arguments.begin(), GetParam().arguments.end());
    // Started as it is, without the choice of every event that Start makes for a test.
    ASSERT_TRUE(module.StartProgram(LUMBUS_MODULE_PROGRAM, arguments, folder_.Path()));
    ASSERT_TRUE(ModuleProcess::WaitListening(folder_.Path(), "LUMBUS01"));
    const FT_HANDLE handle = OpenBySerial("LUMBUS01");
    ASSERT_NE(handle, nullptr);
    for (const uint8_t led : {uint8_t{0x01}, uint8_t{0x01}, uint8_t{0x02}}) {
        ASSERT_EQ(Exchange(handle, led), 0xFF);
    }
    ASSERT_EQ(FT_Close(handle), FT_OK);
    // The module sees the close on its own time, and writes an exchange's line after its
    // answer; its commands' errors come from another thread. So the bad command goes once
    // the close is written, where it is written at all.
    const std::vector<std::string>& wanted = GetParam().lines;
    if (std::find(wanted.begin(), wanted.end(), "close") != wanted.end()) {
        ASSERT_TRUE(module.Next("close"));
    }
    ASSERT_TRUE(module.Send("jump"));
    ASSERT_TRUE(module.Next("error unknown command: jump"));
    ASSERT_EQ(module.Stop(), 0);
    std::vector<std::string> lines = module.Lines();
    for (std::string& line : lines) {
        if (line.starts_with("led ")) {
            line.resize(6);
        }
    }
    EXPECT_EQ(lines, GetParam().lines);
}

INSTANTIATE_TEST_SUITE_P(
    Choices, EventsTest,
    ::testing::Values(EventsCase{"All",
                                 {"--events", "all"},
                                 {"attached LUMBUS01", "open", "led 01", "led 01", "led 02",
                                  "close", "error unknown command: jump", "detached"}},
                      EventsCase{"ChangesByDefault",
                                 {},
                                 {"attached LUMBUS01", "open", "led 01", "led 02", "close",
                                  "error unknown command: jump", "detached"}},
                      EventsCase{"None", {"--events=none"}, {"error unknown command: jump"}}),
    [](const auto& row) { return std::string(row.param.name); });

// As a test suite starts a helper whose output it never reads: the module answers every
// exchange although its output stopped being taken after a few thousand lines, it is
// listed all along, and it ends on SIGTERM. The time from SIGTERM to its end is recorded
// (a figure, not a check).
TEST_F(ProgramTest, NobodyReadingTheOutputStallsNothing) {
    constexpr int kExchanges = 200000;
    ModuleProcess module;
    const FT_HANDLE handle = OpenUnread(module);
    ASSERT_NE(handle, nullptr);
    int answered = 0;
    for (int i = 0; i < kExchanges; ++i) {
        if (Exchange(handle, static_cast<uint8_t>(i)) != 0xFF) {
            break;
        }
        ++answered;
    }
    EXPECT_EQ(answered, kExchanges);
    ASSERT_EQ(FT_Close(handle), FT_OK);
    EXPECT_EQ(Count(), 1);

    const auto signalled = std::chrono::steady_clock::now();
    module.Signal(SIGTERM);
    EXPECT_EQ(module.WaitExit(), 0) << module.ErrorOutput();
    const std::chrono::duration<double, std::milli> took =
        std::chrono::steady_clock::now() - signalled;
    RecordProperty("sigterm_to_exit_ms", std::to_string(took.count()));
    EXPECT_EQ(Count(), 0);
}

// A reader that comes back after the output overflowed: it gets the lines in order up to
// where they were dropped, then how many were dropped, then the lines of what came after.
TEST_F(ProgramTest, ReaderThatComesBackIsToldHowManyLinesWereDropped) {
    // Far more LED bytes, a line each, than the output holds for a reader (32 MiB).
    constexpr uint32_t kCount = 2500000;
    ModuleProcess module;
    const FT_HANDLE handle = OpenUnread(module);
    ASSERT_NE(handle, nullptr);
    ASSERT_EQ(FT_SetTimeouts(handle, kPatientReadMs, kPatientReadMs), FT_OK);
    const std::vector<uint8_t> out(kCount, 0x5A);
    std::vector<uint8_t> in(kCount);
    uint32_t count = 0;
    ASSERT_EQ(FT_Write(handle, out.data(), kCount, &count), FT_OK);
    ASSERT_EQ(count, kCount);
    ASSERT_EQ(FT_Read(handle, in.data(), kCount, &count), FT_OK);
    ASSERT_EQ(count, kCount);

    // Now read, until every LED byte is accounted for by its line or a note; then the line
    // of one more exchange comes.
    LineReader output(module.UnreadOutput());
    std::vector<std::string> others;
    long leds = 0;
    long dropped = 0;
    int notes = 0;
    while (leds + dropped < long{kCount}) {
        const std::optional<std::string> line = output.Next();
        if (!line) {
            break;
        }
        if (line->starts_with("led 5A ")) {
            ++leds;
        } else if (line->starts_with("dropped ")) {
            dropped += std::stol(line->substr(8));
            ++notes;
        } else {
            others.push_back(*line);
        }
    }
    EXPECT_EQ(others, (std::vector<std::string>{"attached LUMBUS01", "open"}));
    EXPECT_GT(notes, 0);
    EXPECT_EQ(leds + dropped, long{kCount});
    EXPECT_EQ(Exchange(handle, 0xC3), 0xFF);
    const std::optional<std::string> next = output.Next();
    ASSERT_TRUE(next);
    EXPECT_TRUE(next->starts_with("led C3 ")) << *next;
}

TEST_F(ProgramTest, SecondModuleWithTheSameSerialRefusesToStart) {
    ModuleProcess first;
    // The first module must be attached before the second starts, or the two would race for the
    // serial and either could be the one refused.
    ASSERT_TRUE(first.StartAttached({"--serial", "TWIN"}, folder_.Path()));
    ModuleProcess second;
    ASSERT_TRUE(second.Start({"--headless", "--serial", "TWIN"}, folder_.Path()));
    EXPECT_EQ(second.WaitExit(), 1);
    EXPECT_NE(second.ErrorOutput().find("another module with the serial \"TWIN\" is running"),
              std::string::npos)
        << second.ErrorOutput();
    EXPECT_EQ(Count(), 1);
    const FT_HANDLE handle = OpenBySerial("TWIN");
    ASSERT_NE(handle, nullptr);
    // The loser must leave the winner's socket alone: a fresh open and one byte exchanged show
    // that the first module still serves.
    EXPECT_EQ(Exchange(handle, 0x01), 0xFF);
}

// One way to end a running module. The rows use lambdas without captures, which convert to this
// plain function pointer.
struct Ending {
    const char* name;
    void (*end)(ModuleProcess& module);
};

class EndingTest : public ModuleTest, public ::testing::WithParamInterface<Ending> {};

// Ends the module while a handle is open, the harder case, since a connected program must then
// learn that its device is gone.
TEST_P(EndingTest, DetachesAndExits) {
    ModuleProcess module;
    ASSERT_TRUE(module.StartAttached({}, folder_.Path()));
    const FT_HANDLE handle = OpenBySerial("LUMBUS01");
    ASSERT_NE(handle, nullptr);
    // Until this event arrives the module may not have handled the open yet, and the ending would
    // then test an unopened device.
    ASSERT_TRUE(module.Next("open"));

    GetParam().end(module);
    EXPECT_TRUE(module.Next("detached"));
    EXPECT_EQ(module.WaitExit(), 0) << module.ErrorOutput();
    EXPECT_EQ(Count(), 0);
    uint8_t byte = 0;
    uint32_t count = 0;
    // The handle outlives the module. A write on it has to fail with an error rather than report
    // success.
    EXPECT_EQ(FT_Write(handle, &byte, 1, &count), FT_IO_ERROR);
    // Nothing left behind: neither its socket nor its lock.
    EXPECT_TRUE(std::filesystem::is_empty(folder_.Path()));
}

const Ending kEndings[] = {
    Ending{"Quit", [](ModuleProcess& m) { ASSERT_TRUE(m.Send("quit")); }},
    Ending{"Sigint", [](ModuleProcess& m) { m.Signal(SIGINT); }},
    Ending{"Sigterm", [](ModuleProcess& m) { m.Signal(SIGTERM); }},
};

INSTANTIATE_TEST_SUITE_P(Ways, EndingTest, ::testing::ValuesIn(kEndings),
                         [](const auto& row) { return std::string(row.param.name); });

// The module's own trace (--trace): one scope named by its serial, the LED bytes it
// received and the switch bytes it answered, on its own clock, whole however it ends.
class TraceTest : public ModuleTest, public ::testing::WithParamInterface<Ending> {
protected:
    TempFolder traces_;  // apart from the module folder, which holds only modules
    const std::string path_ = traces_.Path() + "/module.vcd";
};

TEST_P(TraceTest, HoldsTheExchangesOnTheModulesClock) {
    struct Step {
        const char* command;  // on the module's input before the exchange
        uint8_t led;
        uint8_t answer;
    };
    const Step steps[] = {{"switches FF", 0x01, 0xFF},
                          {"press 3", 0x03, 0xF7},
                          {"press 0", 0x07, 0xF6},
                          {"release 0 3", 0x0F, 0xFF}};
    ModuleProcess module;
    ASSERT_TRUE(module.StartAttached({"--serial", "TRACED", "--latency-us", "0", "--trace", path_},
                                     folder_.Path()));
    const FT_HANDLE handle = OpenBySerial("TRACED");
    ASSERT_NE(handle, nullptr);
    for (const Step& step : steps) {
        ASSERT_TRUE(Command(module, step.command)) << step.command;
        EXPECT_EQ(Exchange(handle, step.led), step.answer) << step.command;
    }
    ASSERT_EQ(FT_Close(handle), FT_OK);
    GetParam().end(module);
    ASSERT_EQ(module.WaitExit(), 0) << module.ErrorOutput();
    EXPECT_EQ(module.ErrorOutput(), "");

    VcdReader trace;
    ASSERT_TRUE(trace.ReadFile(path_)) << trace.Error();
    EXPECT_EQ(trace.Scopes(), (std::vector<std::string>{"TRACED"}));
    EXPECT_EQ(trace.Bytes("TRACED", "LED"), (std::vector<uint8_t>{0x01, 0x03, 0x07, 0x0F}));
    // 1 = pressed: nothing, SW3, SW3 and SW0, nothing.
    EXPECT_EQ(trace.Bytes("TRACED", "SW"), (std::vector<uint8_t>{0x00, 0x08, 0x09, 0x00}));

    // Each LED byte at the time of its led line (in us, which the line gives to the
    // microsecond), or at most 1 us later: the writer gives the time after each batch of
    // changes a microsecond of its own.
    const std::regex led("led ([0-9A-F]{2}) ([0-9]+)\\.([0-9]{3})");
    std::optional<uint8_t> before = 0x00;  // every wire is 0 from time 0 on
    uint64_t last = 0;
    for (const std::string& line : module.Lines()) {
        std::smatch match;
        if (!std::regex_match(line, match, led)) {
            continue;
        }
        const auto byte = static_cast<uint8_t>(std::stoul(match[1].str(), nullptr, 16));
        const uint64_t at = std::stoull(match[2].str()) * 1000 + std::stoull(match[3].str());
        EXPECT_EQ(trace.ByteAt("TRACED", "LED", at + 1), byte) << line;
        if (at > 0) {
            EXPECT_EQ(trace.ByteAt("TRACED", "LED", at - 1), before) << line;
        }
        before = byte;
        last = at;
    }
    EXPECT_EQ(before, 0x0F);
    // The end time, written as the module ended, comes well after the last change and the
    // microsecond after it.
    EXPECT_GT(trace.End(), last + 2);
}

INSTANTIATE_TEST_SUITE_P(Ways, TraceTest, ::testing::ValuesIn(kEndings),
                         [](const auto& row) { return std::string(row.param.name); });

// A trace that cannot be written: one line on standard error naming the file and the
// reason, and the module answers as without a trace.
struct TraceFailure {
    const char* name;
    // The path to trace into, out of a fresh private folder; `holder` may be started to
    // hold it.
    std::string (*path)(const std::string& fresh, const std::string& modules,
                        ModuleProcess& holder);
    const char* reason;
};

class TraceFailureTest : public ModuleTest, public ::testing::WithParamInterface<TraceFailure> {
protected:
    TempFolder traces_;
};

TEST_P(TraceFailureTest, IsSaidOnceAndTheModuleAnswers) {
    ModuleProcess holder;
    const std::string path = GetParam().path(traces_.Path(), folder_.Path(), holder);
    ModuleProcess module;
    ASSERT_TRUE(module.StartAttached({"--latency-us", "0", "--trace", path}, folder_.Path()));
    const FT_HANDLE handle = OpenBySerial("LUMBUS01");
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(Exchange(handle, 0x01), 0xFF);
    ASSERT_TRUE(Command(module, "press 5"));
    EXPECT_EQ(Exchange(handle, 0x20), 0xDF);
    ASSERT_EQ(FT_Close(handle), FT_OK);
    ASSERT_EQ(module.Stop(), 0);
    EXPECT_EQ(module.ErrorOutput(), "lumbus-module: cannot write the trace " + path + ": " +
                                        GetParam().reason + "; the exchanges go on untraced\n");
    if (holder.Running()) {
        // The trace of the program that holds the file is its own, and whole.
        ASSERT_EQ(holder.Stop(), 0) << holder.ErrorOutput();
        VcdReader trace;
        ASSERT_TRUE(trace.ReadFile(path)) << trace.Error();
        EXPECT_EQ(trace.Scopes(), (std::vector<std::string>{"HOLDER"}));
        EXPECT_EQ(trace.ChangeCount(), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Files, TraceFailureTest,
    ::testing::Values(
        TraceFailure{"NotARegularFile",
                     [](const std::string&, const std::string&, ModuleProcess&) {
                         return std::string("/dev/full");
                     },
                     "it is not a regular file; a trace is written into a regular file only"},
        TraceFailure{"ALink",
                     [](const std::string& fresh, const std::string&, ModuleProcess&) {
                         const std::string path = fresh + "/t.vcd";
                         EXPECT_EQ(::symlink((fresh + "/victim").c_str(), path.c_str()), 0);
                         return path;
                     },
                     "it is a symbolic link, which a trace does not follow"},
        TraceFailure{"NoFolder",
                     [](const std::string& fresh, const std::string&, ModuleProcess&) {
                         return fresh + "/none/t.vcd";
                     },
                     "No such file or directory"},
        TraceFailure{
            "TracedByAnotherModule",
            [](const std::string& fresh, const std::string& modules, ModuleProcess& holder) {
                const std::string path = fresh + "/t.vcd";
                EXPECT_TRUE(holder.StartAttached({"--serial", "HOLDER", "--trace", path}, modules));
                return path;
            },
            "another program is writing a trace into it"}),
    [](const auto& row) { return std::string(row.param.name); });

// A closed standard input is not an order to quit: the module stays attached and serves the driver
// until a signal ends it.
TEST_F(ProgramTest, EndOfInputChangesNothing) {
    ModuleProcess module;
    ASSERT_TRUE(module.StartAttached({}, folder_.Path()));
    module.CloseInput();
    ASSERT_EQ(Count(), 1);
    const FT_HANDLE handle = OpenBySerial("LUMBUS01");
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(Exchange(handle, 0x01), 0xFF);
    // The LED event comes after the end of input, so the lines collected next would include a
    // detach that came before it. The trailing space is there because a time follows the byte.
    ASSERT_TRUE(module.Next("led 01 "));
    const std::vector<std::string> lines = module.Lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "detached"), 0);
    module.Signal(SIGTERM);
    EXPECT_TRUE(module.Next("detached"));
    EXPECT_EQ(module.WaitExit(), 0);
}

struct BadCommand {
    const char* name;
    std::string line;
    const char* error;  // the whole event line
};

class BadCommandTest : public ModuleTest, public ::testing::WithParamInterface<BadCommand> {};

// Sends one bad line, compares the whole error event, then takes the device through unplug and
// plug to show that later commands are still read and carried out.
TEST_P(BadCommandTest, PrintsAnErrorAndChangesNothing) {
    ModuleProcess module;
    ASSERT_TRUE(module.StartAttached({}, folder_.Path()));
    ASSERT_TRUE(module.Send(GetParam().line));
    EXPECT_EQ(module.Next("error "), GetParam().error);
    // Still answering, with no switch pressed.
    ASSERT_TRUE(module.Send("unplug"));  // a good command after it is still obeyed
    EXPECT_TRUE(module.Next("detached"));
    ASSERT_TRUE(module.Send("plug"));
    EXPECT_TRUE(module.Next("attached"));
    const FT_HANDLE handle = OpenBySerial("LUMBUS01");
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(Exchange(handle, 0x01), 0xFF);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, BadCommandTest,
    ::testing::Values(
        BadCommand{"Unknown", "jump", "error unknown command: jump"},
        BadCommand{"PressWithoutSwitch", "press", "error press needs switch numbers 0..7"},
        BadCommand{"PressEight", "press 1 8", "error press: not a switch number 0..7: 8"},
        BadCommand{"ReleaseWord", "release one", "error release: not a switch number 0..7: one"},
        BadCommand{"SwitchesOneDigit", "switches F",
                   "error switches needs one byte of two hex digits"},
        BadCommand{"SwitchesNotHex", "switches 0G",
                   "error switches needs one byte of two hex digits"},
        BadCommand{"SwitchesTwoBytes", "switches 00 11",
                   "error switches needs one byte of two hex digits"},
        BadCommand{"HangWithArgument", "hang 5", "error hang takes no arguments"},
        BadCommand{"QuitWithArgument", "quit now", "error quit takes no arguments"},
        BadCommand{"LineTooLong", std::string(5000, 'x'), "error line too long"},
        // What a line echoes, a terminal does not act on, and it reads back unambiguously.
        BadCommand{"ControlBytes", std::string("\0\1\2", 3),
                   "error unknown command: \\x00\\x01\\x02"},
        BadCommand{"BellInAWord", "ju\amp", "error unknown command: ju\\x07mp"},
        BadCommand{"Escape", "\x1b[2J\x7f", "error unknown command: \\x1B[2J\\x7F"},
        BadCommand{"Backslash", "a\\x41", "error unknown command: a\\\\x41"}),
    [](const auto& row) { return std::string(row.param.name); });

// Checks the full event log of one driver session, in order. Three bytes out give three LED
// events, so the log has 1 attached, 1 open, 1 reset, 1 purge, 3 led and 1 close: 8 lines.
TEST_F(ProgramTest, ReportsTheDriverCallsAndEveryLedByte) {
    ModuleProcess module;
    ASSERT_TRUE(module.StartAttached({"--latency-us", "0"}, folder_.Path()));
    const FT_HANDLE handle = OpenBySerial("LUMBUS01");
    ASSERT_NE(handle, nullptr);
    ASSERT_EQ(FT_ResetDevice(handle), FT_OK);
    ASSERT_EQ(FT_Purge(handle, FT_PURGE_RX | FT_PURGE_TX), FT_OK);
    uint8_t out[3] = {0x00, 0x5A, 0xFF};
    uint8_t in[3] = {};
    uint32_t count = 0;
    ASSERT_EQ(FT_Write(handle, out, 3, &count), FT_OK);
    ASSERT_EQ(FT_Read(handle, in, 3, &count), FT_OK);
    ASSERT_EQ(count, 3u);
    ASSERT_EQ(FT_Close(handle), FT_OK);
    // The close is the last event of the session, so once it is here the list below is complete.
    ASSERT_TRUE(module.Next("close"));

    const std::vector<std::string> lines = module.Lines();
    // This has to be fatal, because the fixed indexes up to 7 below would otherwise read past the
    // end of a short list.
    ASSERT_EQ(lines.size(), 8u);
    EXPECT_EQ(lines[0], "attached LUMBUS01");
    EXPECT_EQ(lines[1], "open");
    EXPECT_EQ(lines[2], "reset");
    EXPECT_EQ(lines[3], "purge");
    // regex_match must cover the whole line: two upper case hex digits, then a time with exactly
    // three decimals.
    const std::regex led("led ([0-9A-F]{2}) ([0-9]+\\.[0-9]{3})");
    const char* const bytes[] = {"00", "5A", "FF"};
    double last = 0;
    for (std::size_t i = 0; i < 3; ++i) {
        std::smatch match;
        ASSERT_TRUE(std::regex_match(lines[4 + i], match, led)) << lines[4 + i];
        EXPECT_EQ(match[1].str(), bytes[i]);
        const double at = std::stod(match[2].str());
        // Equal times are allowed, since bytes written together can share the same printed value.
        EXPECT_GE(at, last);
        last = at;
    }
    EXPECT_EQ(lines[7], "close");
}

// One folder the module must refuse. A row either spoils the fresh folder in place, leaving
// *folder as it is, or points *folder at another path.
struct BadFolder {
    const char* name;
    // Makes the folder the module is to use, *folder, out of a fresh private one.
    void (*make)(const std::string& fresh, std::string* folder);
    const char* says;
};

class BadFolderTest : public ModuleTest, public ::testing::WithParamInterface<BadFolder> {};

TEST_P(BadFolderTest, ModuleRefusesToStart) {
    std::string folder = folder_.Path();
    GetParam().make(folder_.Path(), &folder);
    // A skip or failed assertion inside make returns only from make. Without this check the module
    // would be started on a folder that was never prepared.
    if (IsSkipped() || HasFatalFailure()) {
        return;
    }
    ModuleProcess module;
    ASSERT_TRUE(module.Start({"--headless"}, folder));
    EXPECT_EQ(module.WaitExit(), 1);
    EXPECT_NE(module.ErrorOutput().find(GetParam().says), std::string::npos)
        << module.ErrorOutput();
}

INSTANTIATE_TEST_SUITE_P(
    Folders, BadFolderTest,
    ::testing::Values(
        BadFolder{"OthersWritable",
                  [](const std::string& fresh, std::string*) { ::chmod(fresh.c_str(), 0777); },
                  "writable by other users"},
        BadFolder{"GroupWritable",
                  [](const std::string& fresh, std::string*) { ::chmod(fresh.c_str(), 0770); },
                  "writable by other users"},
        BadFolder{"Link",
                  [](const std::string& fresh, std::string* folder) {
                      *folder = fresh + "/link";
                      ASSERT_EQ(::symlink(fresh.c_str(), folder->c_str()), 0);
                  },
                  "a link is refused"},
        BadFolder{"OwnedByAnotherUser",
                  [](const std::string& fresh, std::string*) {
                      if (::geteuid() != 0) {
                          GTEST_SKIP() << "giving a folder away takes root";
                      }
                      ASSERT_EQ(::chown(fresh.c_str(), 65534, 65534), 0);
                  },
                  "belongs to another user"},
        BadFolder{
            "ParentMissing",
            [](const std::string& fresh, std::string* folder) { *folder = fresh + "/no/such"; },
            "cannot create the module folder"},
        BadFolder{"LinkWithDot",
                  [](const std::string& fresh, std::string* folder) {
                      *folder = fresh + "/link";
                      ASSERT_EQ(::symlink(fresh.c_str(), folder->c_str()), 0);
                      *folder += "/.";
                  },
                  "a link is refused"},
        BadFolder{"EndsInDotDot",
                  [](const std::string& fresh, std::string* folder) {
                      *folder = fresh + "/inner";
                      ASSERT_EQ(::mkdir(folder->c_str(), 0700), 0);
                      *folder += "/..";
                  },
                  "a path may not end in \".\" or \"..\""},
        BadFolder{"SocketNameTaken",
                  [](const std::string& fresh, std::string*) {
                      const std::string taken = fresh + "/" + lumbus_wire::SocketName("LUMBUS01");
                      ASSERT_EQ(::mkdir(taken.c_str(), 0700), 0);
                  },
                  "exists and is not a socket"}),
    [](const auto& row) { return std::string(row.param.name); });

// The folder's path may be far longer than a socket's address holds: the module binds, and
// the driver connects, through the folder's descriptor.
TEST_F(ProgramTest, AFolderOfALongPathServes) {
    std::string folder = folder_.Path();
    while (folder.size() < 220) {
        folder += "/" + std::string(50, 'd');
        ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    }
    const std::string serial = "123456789012345";  // the longest: the longest socket name
    ModuleProcess module;
    ASSERT_TRUE(module.StartAttached({"--serial", serial}, folder)) << module.ErrorOutput();
    UseFolder(folder);
    ASSERT_EQ(CountUntil(1), 1);
    const FT_HANDLE handle = OpenBySerial(serial);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(Exchange(handle, 0x5A), 0xFF);
    EXPECT_EQ(FT_Close(handle), FT_OK);
}

// GCC names a sanitizer's build by a macro, clang by a feature.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define LUMBUS_UNDER_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define LUMBUS_UNDER_SANITIZER 1
#endif
#endif
#ifndef LUMBUS_UNDER_SANITIZER
#define LUMBUS_UNDER_SANITIZER 0
#endif

// Without /proc the module cannot bind through its folder's descriptor, and says so. It runs
// in a mount namespace of its own without /proc, which takes root. A sanitizer's runtime reads
// /proc itself: without it, it warns around the module's line and ends the program with a
// failure of its own, which the line must still be among.
TEST_F(ProgramTest, WithoutProcTheModuleSaysWhy) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "leaving /proc in a mount namespace of its own takes root";
    }
    ModuleProcess module;
    ASSERT_TRUE(
        module.StartProgram("/usr/bin/unshare",
                            {"--mount", "--propagation", "private", "/bin/sh", "-c",
                             "umount -l /proc && exec \"$0\" --headless", LUMBUS_MODULE_PROGRAM},
                            folder_.Path()));
    const std::optional<int> code = module.WaitExit();
    const std::string said = "lumbus-module: the module folder " + folder_.Path() +
                             " cannot be reached through /proc/self/fd (is /proc mounted?)\n";
#if LUMBUS_UNDER_SANITIZER
    EXPECT_NE(code, 0);
    EXPECT_NE(module.ErrorOutput().find(said), std::string::npos) << module.ErrorOutput();
#else
    EXPECT_EQ(code, 1);
    EXPECT_EQ(module.ErrorOutput(), said);
#endif
}

// The folder does not exist beforehand, so its mode is the module's own choice. lstat is used so
// that a link would show as a link and not as what it leads to.
TEST_F(ProgramTest, CreatesAPrivateFolderAndSocket) {
    const std::string folder = folder_.Path() + "/modules";
    ModuleProcess module;
    ASSERT_TRUE(module.StartAttached({}, folder));
    struct stat info {};
    ASSERT_EQ(::lstat(folder.c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    // The mask 07777 keeps the set-id and sticky bits in the comparison, so the mode must be
    // exactly 0700.
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    ASSERT_EQ(::lstat((folder + "/" + lumbus_wire::SocketName("LUMBUS01")).c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    // The driver calls have to look in the new folder, one level below the one the fixture made.
    UseFolder(folder);
    EXPECT_EQ(Count(), 1);
}

// The module's window is another program, which lumbus-module becomes without --headless
// (here on the offscreen platform): the same module, with the events headless mode writes.
TEST_F(ProgramTest, WithoutHeadlessTheWindowProgramTakesOver) {
    ModuleProcess module;
    ASSERT_TRUE(module.Start({"--serial", "WINDOWED"}, folder_.Path()));
    ASSERT_TRUE(module.Next("attached WINDOWED")) << module.ErrorOutput();
    // The link names the program now running under the process id that was started. It shows that
    // the process itself became the window program and did not launch it as a child, and it can
    // only be read before the module ends.
    const std::filesystem::path running =
        std::filesystem::read_symlink("/proc/" + std::to_string(module.Pid()) + "/exe");
    EXPECT_EQ(running.filename(), "lumbus-module-window");
    EXPECT_EQ(Count(), 1);
    EXPECT_EQ(module.Stop(), 0) << module.ErrorOutput();
    EXPECT_TRUE(module.Next("detached"));
    EXPECT_EQ(Count(), 0);
}

// The window program writes the module's trace as headless mode does.
TEST_F(ProgramTest, TheWindowProgramTracesToo) {
    TempFolder traces;
    const std::string path = traces.Path() + "/window.vcd";
    ModuleProcess module;
    ASSERT_TRUE(module.Start({"--serial", "WINDOWED", "--trace", path}, folder_.Path()));
    ASSERT_TRUE(module.Next("attached WINDOWED")) << module.ErrorOutput();
    const FT_HANDLE handle = OpenBySerial("WINDOWED");
    ASSERT_NE(handle, nullptr);
    for (const uint8_t led : {uint8_t{0x5A}, uint8_t{0xA5}}) {
        EXPECT_EQ(Exchange(handle, led), 0xFF);
    }
    ASSERT_EQ(FT_Close(handle), FT_OK);
    ASSERT_EQ(module.Stop(), 0) << module.ErrorOutput();
    VcdReader trace;
    ASSERT_TRUE(trace.ReadFile(path)) << trace.Error();
    EXPECT_EQ(trace.Scopes(), (std::vector<std::string>{"WINDOWED"}));
    EXPECT_EQ(trace.Bytes("WINDOWED", "LED"), (std::vector<uint8_t>{0x5A, 0xA5}));
    EXPECT_EQ(trace.Bytes("WINDOWED", "SW"), (std::vector<uint8_t>{0x00}));
}

// As installed without the desktop package: lumbus-module alone, with no window program
// beside it or where that package puts it. The window is refused with the reason; headless
// mode runs as ever.
TEST_F(ProgramTest, WithoutTheWindowProgramOnlyHeadlessRuns) {
    // This folder holds only the copied program, while the sockets stay in folder_. It is declared
    // before both processes and so is destroyed after them.
    TempFolder alone;
    const std::string program = alone.Path() + "/lumbus-module";
    std::filesystem::copy_file(LUMBUS_MODULE_PROGRAM, program);

    ModuleProcess windowed;
    ASSERT_TRUE(windowed.StartProgram(program, {"--serial", "ALONE"}, folder_.Path()));
    // The command line is valid, so the status is 1 and not 2.
    EXPECT_EQ(windowed.WaitExit(), 1);
    EXPECT_NE(windowed.ErrorOutput().find("needs lumbus-module-window, which the package "
                                          "lumbus-demo installs; --headless runs the module"),
              std::string::npos)
        << windowed.ErrorOutput();
    EXPECT_TRUE(windowed.Lines().empty());
    EXPECT_EQ(Count(), 0);

    // The same copy and the same serial now work, so the refused start left nothing behind that
    // blocks a later one.
    ModuleProcess headless;
    ASSERT_TRUE(
        headless.StartProgram(program, {"--headless", "--serial", "ALONE"}, folder_.Path()));
    ASSERT_TRUE(headless.Next("attached ALONE")) << headless.ErrorOutput();
    EXPECT_EQ(Count(), 1);
}

}  // namespace
}  // namespace module_test
