// The lumbus command as a program, run as a child process against real headless
// lumbus-module programs in a module folder of the test's own: each command, each exit
// status, the usage and version texts, and the ends of watch and run.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "Arguments.h"
#include "ModuleChoice.h"
#include "backend.h"
#include "folder.h"
#include "led_line.h"
#include "lumbus_program.h"
#include "module_test_support.h"
#include "speed_cases.h"
#include "stopped_module.h"
#include "vcd_reader.h"

namespace module_test {
namespace {

using ModuleProcess = TestModule;

using module_test::PrintTo;

class CommandTest : public ModuleTest {
protected:
    void SetUp() override {
        ModuleTest::SetUp();
        // lumbus lists real chips before virtual modules: one attached here would be the
        // first module listed, and would be opened.
        std::vector<d2xx::Listing> chips;
        if (d2xx::MakeFtdiBackend()->List(&chips) == FT_OK && !chips.empty()) {
            GTEST_SKIP() << "a real chip is attached; lumbus would list it first";
        }
    }

    // Runs lumbus to its end; its exit status.
    std::optional<int> RunToEnd(Lumbus& lumbus, const std::vector<std::string>& arguments) {
        if (!lumbus.Start(arguments, folder_.Path())) {
            return std::nullopt;
        }
        return lumbus.WaitExit();
    }

    // A module with this serial (and further arguments), attached.
    void Attach(ModuleProcess& module, const std::string& serial,
                std::vector<std::string> arguments = {}) {
        arguments.insert(arguments.begin(), {"--serial", serial});
        ASSERT_TRUE(module.StartAttached(arguments, folder_.Path()));
    }

    // Switches pressed on `module` take effect when its input thread gets to them: waits
    // until an exchange of this process is answered with `switches`, then lets go of it.
    static void PressAndConfirm(ModuleProcess& module, const std::string& serial,
                                const std::string& press, uint8_t switches) {
        ASSERT_TRUE(module.Send(press));
        const FT_HANDLE handle = OpenBySerial(serial);
        ASSERT_NE(handle, nullptr);
        EXPECT_EQ(ExchangeUntil(handle, switches), switches);
        ASSERT_EQ(FT_Close(handle), FT_OK);
        ASSERT_TRUE(module.Next("close"));
    }
};

TEST_F(CommandTest, HelpPrintsTheUsageOnStandardOutput) {
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"--help"}, {"-h"}, {"run", "--speed", "abc", "--help"}}) {
        Lumbus lumbus;
        ASSERT_EQ(RunToEnd(lumbus, arguments), 0) << arguments[0];
        const std::string usage = lumbus.Output();
        EXPECT_TRUE(usage.starts_with("Usage: lumbus list\n")) << usage;
        for (const char* part : {"lumbus set HH [--serial S]", "lumbus watch [--serial S]",
                                 "lumbus run [--speed MS] [--serial S]", "Exit status"}) {
            EXPECT_NE(usage.find(part), std::string::npos) << part;
        }
        EXPECT_EQ(lumbus.ErrorOutput(), "");
    }
}

// The project's version, and the version of the driver library the command runs with.
TEST_F(CommandTest, VersionIsTheProjectsAndTheLibrarys) {
    Lumbus lumbus;
    ASSERT_EQ(RunToEnd(lumbus, {"--version"}), 0);
    EXPECT_EQ(lumbus.Output(), std::string("lumbus ") + LUMBUS_PROJECT_VERSION +
                                   "\nliblumbus-d2xx " + LUMBUS_D2XX_VERSION + "\n");
    EXPECT_EQ(lumbus.ErrorOutput(), "");
}

struct BadLine {
    const char* name;
    std::vector<std::string> arguments;
    const char* says;  // the first line on standard error
};

class BadUsageTest : public CommandTest, public ::testing::WithParamInterface<BadLine> {};

#define NOT_AN_LED_BYTE "not an LED byte of one or two hexadecimal digits (0F, 0x0F, $0F): "

// The message, the short usage and where the whole text is; not the whole text (the short
// text's form: CommandTableTest).
TEST_P(BadUsageTest, ExitsWithStatus2AndOneUsageLine) {
    ModuleProcess module;
    Attach(module, "LUMBUS01");
    Lumbus lumbus;
    ASSERT_EQ(RunToEnd(lumbus, GetParam().arguments), 2);
    EXPECT_EQ(lumbus.ErrorOutput(),
              std::string("lumbus: ") + GetParam().says + "\n" + lumbus_cli::ShortUsageText());
    EXPECT_EQ(lumbus.Output(), "");
    // The module was left alone.
    const std::vector<std::string> events = module.Lines();
    EXPECT_EQ(std::count(events.begin(), events.end(), "open"), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, BadUsageTest,
    ::testing::Values(
        BadLine{"NoCommand", {}, "no command given"},
        BadLine{"UnknownCommand", {"blink"}, "unknown command: blink"},
        BadLine{"CommandInCapitals", {"LIST"}, "unknown command: LIST"},
        BadLine{"SetWithoutByte", {"set"}, "set needs the LED byte HH"},
        BadLine{"SetThreeDigits", {"set", "123"}, NOT_AN_LED_BYTE "123"},
        BadLine{"SetNotHexadecimal", {"set", "G1"}, NOT_AN_LED_BYTE "G1"},
        BadLine{"SetPrefixThreeDigits", {"set", "0x123"}, NOT_AN_LED_BYTE "0x123"},
        BadLine{"SetPrefixAlone", {"set", "$"}, NOT_AN_LED_BYTE "$"},
        BadLine{"SetTwoPrefixes", {"set", "0x$1"}, NOT_AN_LED_BYTE "0x$1"},
        BadLine{"SetOctalPrefix", {"set", "0o1"}, NOT_AN_LED_BYTE "0o1"},
        BadLine{"SetWithSpace", {"set", " 1"}, NOT_AN_LED_BYTE " 1"},
        BadLine{"SetEmpty", {"set", ""}, NOT_AN_LED_BYTE ""},
        BadLine{"SetNegative", {"set", "-1"}, "Unknown option '1'."},
        BadLine{"SetTwoBytes", {"set", "12", "34"}, "unexpected argument: 34"},
        BadLine{"ListWithArgument", {"list", "all"}, "unexpected argument: all"},
        BadLine{"ListWithSerial", {"list", "--serial", "LUMBUS01"}, "list takes no --serial"},
        BadLine{"WatchWithSpeed", {"watch", "--speed", "100"}, "watch takes no --speed"},
        BadLine{"SetWithSpeed", {"set", "01", "--speed=100"}, "set takes no --speed"},
        BadLine{"SerialWithoutValue", {"watch", "--serial"}, "Missing value after '--serial'."},
        BadLine{"EmptySerial", {"run", "--serial="}, "--serial needs a serial number"},
        BadLine{"SerialTwice",
                {"set", "1", "--serial", "A", "--serial", "B"},
                "--serial given more than once"},
        BadLine{
            "SpeedTwice", {"run", "--speed", "20", "--speed=30"}, "--speed given more than once"},
        BadLine{"SpeedNotANumber",
                {"run", "--speed", "abc"},
                "not a number of milliseconds for --speed: abc"},
        BadLine{"SpeedEmpty", {"run", "--speed="}, "not a number of milliseconds for --speed: "},
        BadLine{"MonitorWithSerial", {"monitor", "--serial", "A"}, "monitor takes no --serial"},
        BadLine{"MonitorWithArgument", {"monitor", "all"}, "unexpected argument: all"},
        BadLine{"ListWithFollow", {"list", "--follow"}, "list takes no --follow"},
        BadLine{"SetWithFollow", {"set", "01", "--follow"}, "set takes no --follow"},
        BadLine{"ListWithTrace", {"list", "--trace", "t.vcd"}, "list takes no --trace"},
        BadLine{"SetWithTrace", {"set", "01", "--trace=t.vcd"}, "set takes no --trace"},
        BadLine{"EmptyTrace", {"watch", "--trace="}, "--trace needs a file"},
        BadLine{"TraceTwice",
                {"run", "--trace", "a.vcd", "--trace", "b.vcd"},
                "--trace given more than once"},
        BadLine{"UnknownOption", {"list", "--colour"}, "Unknown option 'colour'."}),
    [](const auto& row) { return std::string(row.param.name); });

// Nothing listed: standard output stays empty, and standard error says where the virtual
// modules were looked for, and when that folder does not exist.
TEST_F(CommandTest, ListWithNoModuleSaysWhereItLooked) {
    for (const bool exists : {true, false}) {
        const std::string folder = exists ? folder_.Path() : folder_.Path() + "/none";
        Lumbus lumbus;
        ASSERT_TRUE(lumbus.Start({"list"}, folder));
        ASSERT_EQ(lumbus.WaitExit(), 0);
        EXPECT_EQ(lumbus.Output(), "");
        EXPECT_EQ(lumbus.ErrorOutput(),
                  "lumbus: no module attached; virtual modules are looked for in " + folder +
                      (exists ? "" : ", which does not exist") + "\n");
    }
}

TEST_F(CommandTest, ListPrintsIndexSerialAndDescriptionTabSeparated) {
    ModuleProcess second;
    Attach(second, "B2", {"--description", "Second  module, two spaces"});
    ModuleProcess first;
    Attach(first, "A1");
    Lumbus lumbus;
    ASSERT_EQ(RunToEnd(lumbus, {"list"}), 0);
    EXPECT_EQ(lumbus.Output(),
              "0\tA1\tLumbus Virtual Module\n"
              "1\tB2\tSecond  module, two spaces\n");
    EXPECT_EQ(lumbus.ErrorOutput(), "");
    for (ModuleProcess* module : {&first, &second}) {
        const std::vector<std::string> events = module->Lines();
        EXPECT_EQ(std::count(events.begin(), events.end(), "open"), 0);
    }
}

// With LUMBUS_DEBUG=1 the library says what the listing tried and why it left each module
// out: a socket left behind by a killed module, a stopped module that does not answer.
TEST_F(CommandTest, DebugSaysWhatTheListingLeftOutAndWhy) {
    ModuleProcess answering;
    Attach(answering, "LUMBUS01");
    ModuleProcess killed;
    Attach(killed, "LUMBUS02");
    killed.Signal(SIGKILL);
    ASSERT_EQ(killed.WaitExit(), -SIGKILL);
    ModuleProcess stopped;
    Attach(stopped, "LUMBUS03");
    test_support::StoppedModule stop(stopped);
    ASSERT_TRUE(stop.Stopped());

    Lumbus lumbus;
    ASSERT_EQ(::setenv("LUMBUS_DEBUG", "1", 1), 0);  // for the child; this process read it
    const std::optional<int> status = RunToEnd(lumbus, {"list"});
    ::unsetenv("LUMBUS_DEBUG");
    ASSERT_EQ(status, 0);
    EXPECT_EQ(lumbus.Output(), "0\tLUMBUS01\tLumbus Virtual Module\n");
    const std::string socket = folder_.Path() + "/" + lumbus_wire::SocketName("LUMBUS02");
    for (const std::string& line :
         {"lumbus-d2xx: looking for virtual modules in " + folder_.Path() + ": 3 module sockets",
          "lumbus-d2xx: left out: the module LUMBUS02 has gone: nothing listens on its socket " +
              socket + " (left behind by a module that was killed)",
          std::string("lumbus-d2xx: left out: the module LUMBUS03 did not answer within 350 ms "
                      "(a stopped lumbus-module)"),
          "lumbus-d2xx: listed the module LUMBUS01 (" + folder_.Path() + "/" +
              lumbus_wire::SocketName("LUMBUS01") + ")"}) {
        EXPECT_NE(lumbus.ErrorOutput().find(line + "\n"), std::string::npos)
            << line << "\nnot in:\n"
            << lumbus.ErrorOutput();
    }
}

struct SetCase {
    const char* name;
    const char* byte;     // the argument
    const char* led;      // the module's event for the byte it received
    const char* press;    // switches held on the module, or null
    uint8_t switches;     // the switch byte they make
    const char* printed;  // the output
};

class SetTest : public CommandTest, public ::testing::WithParamInterface<SetCase> {};

TEST_P(SetTest, SendsTheByteOnceAndPrintsTheSwitchByte) {
    ModuleProcess module;
    Attach(module, "LUMBUS01");
    if (GetParam().press != nullptr) {
        PressAndConfirm(module, "LUMBUS01", GetParam().press, GetParam().switches);
    }
    Lumbus lumbus;
    ASSERT_EQ(RunToEnd(lumbus, {"set", GetParam().byte}), 0) << lumbus.ErrorOutput();
    EXPECT_EQ(lumbus.Output(), std::string(GetParam().printed) + "\n");
    EXPECT_EQ(lumbus.ErrorOutput(), "");
    // One open, one LED byte, and closed again.
    ASSERT_TRUE(module.Next("close"));
    std::vector<std::string> leds;
    const std::vector<std::string> events = module.Lines();
    const auto opened = std::find(events.rbegin(), events.rend(), "open");
    ASSERT_NE(opened, events.rend());
    for (auto it = opened.base(); it != events.end(); ++it) {
        if (it->starts_with("led ")) {
            leds.push_back(it->substr(0, 6));
        }
    }
    EXPECT_EQ(leds, std::vector<std::string>{GetParam().led});
}

INSTANTIATE_TEST_SUITE_P(
    Bytes, SetTest,
    ::testing::Values(SetCase{"LowerCase", "5a", "led 5A", nullptr, 0xFF, "FF"},
                      SetCase{"OneDigit", "7", "led 07", nullptr, 0xFF, "FF"},
                      SetCase{"ZeroXPrefix", "0x0f", "led 0F", nullptr, 0xFF, "FF"},
                      SetCase{"DollarPrefix", "$0F", "led 0F", nullptr, 0xFF, "FF"},
                      SetCase{"XPrefixOneDigit", "X7", "led 07", nullptr, 0xFF, "FF"},
                      SetCase{"Zero", "00", "led 00", nullptr, 0xFF, "FF"},
                      SetCase{"SwitchHeld", "Ff", "led FF", "press 3", 0xF7, "F7"},
                      SetCase{"TwoSwitchesHeld", "80", "led 80", "press 0 7", 0x7E, "7E"}),
    [](const auto& row) { return std::string(row.param.name); });

TEST_F(CommandTest, SetUsesTheFirstModuleListedOrTheOneWithTheSerial) {
    ModuleProcess second;
    Attach(second, "B2");
    ModuleProcess first;
    Attach(first, "A1");

    Lumbus byDefault;
    ASSERT_EQ(RunToEnd(byDefault, {"set", "11"}), 0) << byDefault.ErrorOutput();
    EXPECT_TRUE(first.Next("led 11 "));
    EXPECT_TRUE(first.Next("close"));

    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"set", "22", "--serial", "B2"}, {"--serial=B2", "set", "22"}}) {
        Lumbus bySerial;
        ASSERT_EQ(RunToEnd(bySerial, arguments), 0) << bySerial.ErrorOutput();
        EXPECT_EQ(bySerial.Output(), "FF\n");
        EXPECT_TRUE(second.Next("led 22 "));
        EXPECT_TRUE(second.Next("close"));
    }
    const std::vector<std::string> events = first.Lines();
    EXPECT_EQ(std::count(events.begin(), events.end(), "open"), 1);
}

// --serial takes the bytes given, also where they are not UTF-8: "AB\xFF" is not the module
// whose serial is what a UTF-8 reading would make of it (the replacement character).
TEST_F(CommandTest, SerialThatIsNotUtf8IsTakenByteForByte) {
    ModuleProcess replaced;
    Attach(replaced, "AB\xEF\xBF\xBD");
    ModuleProcess raw;
    Attach(raw, "AB\xFF");
    Lumbus lumbus;
    ASSERT_EQ(RunToEnd(lumbus, {"set", "33", "--serial", "AB\xFF"}), 0) << lumbus.ErrorOutput();
    EXPECT_TRUE(raw.Next("led 33 "));
    Lumbus none;
    EXPECT_EQ(RunToEnd(none, {"set", "33", "--serial", "AB\xFE"}), 1);
    EXPECT_EQ(none.ErrorOutput(), "lumbus: no module with the serial number \"AB\xFE\"\n");
    const std::vector<std::string> events = replaced.Lines();
    EXPECT_EQ(std::count(events.begin(), events.end(), "open"), 0);
}

// A failure to reach the module, for each command that opens one.
struct FailureCase {
    std::string name;
    std::vector<std::string> command;
    const char* serial;      // the module attached, or null for none
    bool heldByThisProcess;  // this test holds it open: busy in another program
    std::vector<std::string> options;
    const char* says;  // the whole of standard error
};

class FailureTest : public CommandTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(FailureTest, ExitsWithStatus1AndNamesTheCause) {
    const FailureCase& row = GetParam();
    ModuleProcess module;
    FT_HANDLE held = nullptr;
    if (row.serial != nullptr) {
        // A module without a serial number has no description either, as a real chip
        // that the user may not open is listed.
        Attach(module, row.serial,
               *row.serial == '\0' ? std::vector<std::string>{"--description", ""}
                                   : std::vector<std::string>{});
        if (row.heldByThisProcess) {
            held = OpenBySerial(row.serial);
            ASSERT_NE(held, nullptr);
            ASSERT_TRUE(module.Next("open"));
        }
    }
    std::vector<std::string> arguments = row.command;
    arguments.insert(arguments.end(), row.options.begin(), row.options.end());
    Lumbus lumbus;
    ASSERT_EQ(RunToEnd(lumbus, arguments), 1);
    // The module names the program that holds it: this test.
    std::string says = row.says;
    if (const size_t at = says.find("HOLDER"); at != std::string::npos) {
        says.replace(at, 6,
                     "process " + std::to_string(::getpid()) + " (" + ThisCommandName() + ")");
    }
    EXPECT_EQ(lumbus.ErrorOutput(), "lumbus: " + says + "\n");
    EXPECT_EQ(lumbus.Output(), "");
    if (held != nullptr) {
        // Still this process's, and answering.
        EXPECT_EQ(Exchange(held, 0x01), 0xFF);
        EXPECT_EQ(FT_Close(held), FT_OK);
    }
    const std::vector<std::string> events = module.Lines();
    EXPECT_EQ(std::count(events.begin(), events.end(), "open"), held != nullptr ? 1 : 0);
}

// Each cause for each command. HOLDER stands for this test's process, which the module names.
std::vector<FailureCase> FailureCases() {
    std::vector<FailureCase> rows;
    for (const auto& [name, command] :
         {std::pair<std::string, std::vector<std::string>>{"Set", {"set", "01"}},
          {"Watch", {"watch"}},
          {"Run", {"run"}}}) {
        rows.push_back({name + "NoModule", command, nullptr, false, {}, "no module attached"});
        rows.push_back({name + "SerialNotFound",
                        command,
                        "LUMBUS01",
                        false,
                        {"--serial", "LUMBUS02"},
                        "no module with the serial number \"LUMBUS02\""});
        rows.push_back(
            {name + "Busy",
             command,
             "LUMBUS01",
             true,
             {},
             "the module LUMBUS01 is busy in another program, HOLDER; lumbus doctor says more"});
        rows.push_back({name + "BusyWithoutSerialNumber",
                        command,
                        "",
                        true,
                        {},
                        "the module without a serial number is busy in another program, HOLDER; "
                        "lumbus doctor says more"});
    }
    return rows;
}

INSTANTIATE_TEST_SUITE_P(Causes, FailureTest, ::testing::ValuesIn(FailureCases()),
                         [](const auto& row) { return row.param.name; });

// A module that takes the LED byte and does not answer: the driver's read returns FT_OK
// with no byte at its time-out, which set reports as such, not as a driver failure.
TEST_F(CommandTest, SetSaysTheModuleDidNotAnswerWithinTheReadTimeout) {
    ModuleProcess module;
    Attach(module, "LUMBUS01");
    ASSERT_TRUE(module.Send("hang"));
    FT_HANDLE handle = OpenBySerial("LUMBUS01");
    ASSERT_NE(handle, nullptr);
    ASSERT_TRUE(ExchangeUntilUnanswered(handle, 0x00));
    ASSERT_EQ(FT_Close(handle), FT_OK);
    ASSERT_TRUE(module.Next("close"));

    Lumbus lumbus;
    ASSERT_EQ(RunToEnd(lumbus, {"set", "3C"}), 1);
    EXPECT_EQ(lumbus.ErrorOutput(), "lumbus: the module LUMBUS01 did not answer within 300 ms\n");
    EXPECT_EQ(lumbus.Output(), "");
    EXPECT_TRUE(module.Next("led 3C "));
}

// The words for each way an exchange fails: the driver's cause (a time-out names the
// driver's time-out), else the driver's status.
TEST(ExchangeFailureWordsTest, AreTheDriversCauseElseItsStatus) {
    using Shortfall = TLumitf::Shortfall;
    const struct {
        TLumitf::ErrRecord err;
        const char* words;
    } rows[] = {
        {{FT_IO_ERROR, "TLumitf::SndRcv()", Shortfall::Read,
          "the module M did not answer within 300 ms"},
         "the module M did not answer within 300 ms"},
        {{FT_IO_ERROR, "TLumitf::SndRcv()", Shortfall::None,
          "the module M has gone (its lumbus-module ended or closed the session)"},
         "the module M has gone (its lumbus-module ended or closed the session)"},
        {{FT_IO_ERROR, "TLumitf::SndRcv()", Shortfall::None},
         "the module M did not answer: IO Error (status 4)"},
        {{FT_INVALID_HANDLE, "TLumitf::SndRcv()", Shortfall::None},
         "the module M did not answer: Invalid Handle (status 1)"},
        {{42, "TLumitf::SndRcv()", Shortfall::None}, "the module M did not answer:  (status 42)"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(lumbus_cli::ExchangeFailureWords("M", row.err), row.words);
    }
}

// A module folder that the driver refuses: the module in it runs, yet is not listed, and
// the command says why.
struct RefusedFolder {
    const char* name;
    std::vector<std::string> command;
    const char* says;  // standard error after "lumbus: ", before the folder's reason
};

class RefusedFolderTest : public CommandTest,
                          public ::testing::WithParamInterface<RefusedFolder> {};

TEST_P(RefusedFolderTest, SaysWhyNoVirtualModuleIsListed) {
    ModuleProcess module;
    Attach(module, "LUMBUS01");
    ASSERT_EQ(::chmod(folder_.Path().c_str(), 0777), 0);
    Lumbus lumbus;
    ASSERT_EQ(RunToEnd(lumbus, GetParam().command), 1);
    EXPECT_EQ(lumbus.ErrorOutput(), std::string("lumbus: ") + GetParam().says +
                                        "no virtual module can be listed: the module folder " +
                                        folder_.Path() + " is writable by other users\n");
    EXPECT_EQ(lumbus.Output(), "");
    ASSERT_EQ(::chmod(folder_.Path().c_str(), 0700), 0);
    const std::vector<std::string> events = module.Lines();
    EXPECT_EQ(std::count(events.begin(), events.end(), "open"), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Commands, RefusedFolderTest,
    ::testing::Values(RefusedFolder{"List", {"list"}, ""},
                      RefusedFolder{"Set", {"set", "01"}, "no module attached; "},
                      RefusedFolder{"SetBySerial",
                                    {"set", "01", "--serial", "LUMBUS01"},
                                    "no module with the serial number \"LUMBUS01\"; "},
                      RefusedFolder{"Watch", {"watch"}, "no module attached; "}),
    [](const auto& row) { return std::string(row.param.name); });

using test_support::LedLine;

// The LED lines that come from `lumbus run` after those already taken: waits until there
// are `count` more; whether they are `leds`, in order, right after each other.
::testing::AssertionResult NextLeds(Lumbus& lumbus, const std::vector<uint8_t>& leds) {
    for (const uint8_t led : leds) {
        const std::optional<std::string> line = lumbus.Next("");
        if (line != LedLine(led)) {
            return ::testing::AssertionFailure() << "expected " << LedLine(led) << ", got "
                                                 << line.value_or("nothing") << "; all output:\n"
                                                 << lumbus.Output();
        }
    }
    return ::testing::AssertionSuccess();
}

// Waits for the LED line of `led`, past any others.
::testing::AssertionResult ShowsLed(Lumbus& lumbus, uint8_t led) {
    if (lumbus.Next(LedLine(led))) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "no line " << LedLine(led) << " in:\n"
                                         << lumbus.Output();
}

// The next line from `lumbus watch`: whether it shows the switch byte `switches` (two
// hexadecimal digits, after the time and a tab).
::testing::AssertionResult NextSwitches(Lumbus& lumbus, const std::string& switches) {
    const std::optional<std::string> line = lumbus.Next("");
    if (line && line->ends_with("\t" + switches)) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "expected the switch byte " << switches << ", got "
                                         << line.value_or("nothing") << "; all output:\n"
                                         << lumbus.Output();
}

// The LED bytes `module` received since it was last opened, each run of one value once.
std::vector<uint8_t> LedRuns(const ModuleProcess& module) {
    const std::vector<std::string> events = module.Lines();
    const auto opened = std::find(events.rbegin(), events.rend(), "open");
    std::vector<uint8_t> runs;
    for (auto it = opened.base(); opened != events.rend() && it != events.end(); ++it) {
        if (it->starts_with("led ")) {
            const auto led = static_cast<uint8_t>(std::stoul(it->substr(4, 2), nullptr, 16));
            if (runs.empty() || runs.back() != led) {
                runs.push_back(led);
            }
        }
    }
    return runs;
}

TEST_F(CommandTest, RunShowsTheAllLitFrameThenRotatesLeft) {
    ModuleProcess module;
    Attach(module, "LUMBUS01");
    Lumbus lumbus;
    ASSERT_TRUE(lumbus.Start({"run", "--speed", "20"}, folder_.Path()));
    const std::vector<uint8_t> expected{0xFF, 0xFE, 0xFC, 0xF8, 0xF0, 0xE0, 0xC0, 0x80, 0x01, 0x02};
    EXPECT_TRUE(NextLeds(lumbus, expected));
    lumbus.Signal(SIGINT);
    EXPECT_EQ(lumbus.WaitExit(), 0) << lumbus.ErrorOutput();
    ASSERT_TRUE(module.Next("close"));
    // The module lit what was shown, in the same order.
    const std::vector<uint8_t> runs = LedRuns(module);
    ASSERT_GE(runs.size(), expected.size());
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), runs.begin()));
}

struct ModeCase {
    const char* name;
    const char* switches;        // pressed together; the lowest number chooses the mode
    uint8_t held;                // shown while they are held
    std::vector<uint8_t> steps;  // the mode's steps after they are released
};

class RunModeTest : public CommandTest, public ::testing::WithParamInterface<ModeCase> {};

// Two switches each, so that the held byte is none that rotating left shows meanwhile.
TEST_P(RunModeTest, HeldSwitchesLightAndTheLowestChoosesTheMode) {
    ModuleProcess module;
    Attach(module, "LUMBUS01");
    Lumbus lumbus;
    ASSERT_TRUE(lumbus.Start({"run", "--speed", "20"}, folder_.Path()));
    ASSERT_TRUE(NextLeds(lumbus, {0xFF, 0xFE}));
    ASSERT_TRUE(module.Send(std::string("press ") + GetParam().switches));
    ASSERT_TRUE(ShowsLed(lumbus, GetParam().held));
    ASSERT_TRUE(module.Send(std::string("release ") + GetParam().switches));
    EXPECT_TRUE(NextLeds(lumbus, GetParam().steps));
    lumbus.Signal(SIGINT);
    EXPECT_EQ(lumbus.WaitExit(), 0) << lumbus.ErrorOutput();
}

INSTANTIATE_TEST_SUITE_P(
    Switches, RunModeTest,
    ::testing::Values(ModeCase{"RotateRight", "1 4", 0x12, {0x09, 0x04, 0x02, 0x01, 0x80}},
                      ModeCase{"LevelMeterLeft", "2 6", 0x44, {0x01, 0x03, 0x07, 0x0F}},
                      ModeCase{"LevelMeterRight", "3 5", 0x28, {0x80, 0xC0, 0xE0, 0xF0}},
                      ModeCase{"Flashing", "4 7", 0x90, {0x0F, 0x00, 0x0F, 0x00, 0xF0}},
                      ModeCase{"SweepingBar", "5 6", 0x60, {0x03, 0x07, 0x0E, 0x1C}}),
    [](const auto& row) { return std::string(row.param.name); });

class RunSpeedTest : public CommandTest,
                     public ::testing::WithParamInterface<test_support::SpeedTextCase> {};

// The entry's forms of a number, clamped as the entry clamps, which the run then says; a
// text that is no number is a usage error (the entry would take the shortest time).
TEST_P(RunSpeedTest, ReadsTheEntrysFormsAsWholeNumbersAndRefusesWhatIsNoNumber) {
    const test_support::SpeedTextCase& row = GetParam();
    ModuleProcess module;
    Attach(module, "LUMBUS01");
    Lumbus lumbus;
    ASSERT_TRUE(lumbus.Start({"run", "--speed=" + std::string(row.text)}, folder_.Path()));
    const std::optional<test_support::CommandReading> reading = test_support::CommandReads(row);
    if (!reading) {
        EXPECT_EQ(lumbus.WaitExit(), 2);
        EXPECT_TRUE(lumbus.ErrorOutput().starts_with(
            "lumbus: not a number of milliseconds for --speed: " + std::string(row.text) + "\n"))
            << lumbus.ErrorOutput();
        const std::vector<std::string> events = module.Lines();
        EXPECT_EQ(std::count(events.begin(), events.end(), "open"), 0);
        return;
    }
    ASSERT_TRUE(NextLeds(lumbus, {0xFF}));
    lumbus.Signal(SIGINT);
    EXPECT_EQ(lumbus.WaitExit(), 0);
    // The text as given, without its leading spaces.
    const std::string given(
        row.text.substr(std::min(row.text.find_first_not_of(' '), row.text.size())));
    std::string clamped;
    if (reading->beyond < 0) {
        clamped = " (--speed " + given + " is below 20, the shortest)";
    } else if (reading->beyond > 0) {
        clamped = " (--speed " + given + " is above 500, the longest)";
    }
    EXPECT_EQ(lumbus.ErrorOutput(), "lumbus: LUMBUS01: a step every " +
                                        std::to_string(reading->speed) + " ms" + clamped +
                                        "; Ctrl+C ends\n");
}

INSTANTIATE_TEST_SUITE_P(Texts, RunSpeedTest, ::testing::ValuesIn(test_support::kSpeedTextCases),
                         [](const auto& row) { return std::string(row.param.name); });

TEST_F(CommandTest, RunTakesTheDefaultSpeedWithoutTheOption) {
    ModuleProcess module;
    Attach(module, "LUMBUS01");
    Lumbus lumbus;
    ASSERT_TRUE(lumbus.Start({"run"}, folder_.Path()));
    ASSERT_TRUE(NextLeds(lumbus, {0xFF}));
    lumbus.Signal(SIGINT);
    EXPECT_EQ(lumbus.WaitExit(), 0);
    EXPECT_EQ(lumbus.ErrorOutput(), "lumbus: LUMBUS01: a step every 100 ms; Ctrl+C ends\n");
}

TEST_F(CommandTest, RunStartsAgainAfterAFailedExchangeWhileTheModuleStays) {
    ModuleProcess module;
    Attach(module, "LUMBUS01");
    Lumbus lumbus;
    ASSERT_TRUE(lumbus.Start({"run", "--speed", "20"}, folder_.Path()));
    ASSERT_TRUE(NextLeds(lumbus, {0xFF, 0xFE, 0xFC}));
    // The module answers nothing: the exchange fails at the read time-out, and the cycle
    // starts again from the all-lit frame, again and again, until it answers.
    ASSERT_TRUE(module.Send("hang"));
    ASSERT_TRUE(ShowsLed(lumbus, 0xFF));
    ASSERT_TRUE(module.Send("answer"));
    ASSERT_TRUE(ShowsLed(lumbus, 0xFE));
    EXPECT_TRUE(NextLeds(lumbus, {0xFC, 0xF8}));
    EXPECT_TRUE(lumbus.Running());
    lumbus.Signal(SIGTERM);
    EXPECT_EQ(lumbus.WaitExit(), 0) << lumbus.ErrorOutput();
    EXPECT_TRUE(module.Next("close"));
}

TEST_F(CommandTest, WatchShowsTheHeldSwitchesAndPrintsEachChange) {
    ModuleProcess module;
    Attach(module, "LUMBUS01");
    Lumbus lumbus;
    ASSERT_TRUE(lumbus.Start({"watch"}, folder_.Path()));
    const std::regex record("([0-9]+)\t([0-9A-F]{2})");
    std::vector<long> times;
    for (const auto& [press, byte] : {std::pair<const char*, const char*>{nullptr, "FF"},
                                      {"press 3", "F7"},
                                      {"press 0", "F6"},
                                      {"release 0 3", "FF"}}) {
        if (press != nullptr) {
            ASSERT_TRUE(module.Send(press));
        }
        const std::optional<std::string> line = lumbus.Next("");
        ASSERT_TRUE(line) << lumbus.Output();
        std::smatch match;
        ASSERT_TRUE(std::regex_match(*line, match, record)) << *line;
        EXPECT_EQ(match[2], byte) << lumbus.Output();
        times.push_back(std::stol(match[1]));
    }
    EXPECT_TRUE(std::is_sorted(times.begin(), times.end()));
    // The held switches lit: SW3, then SW3 and SW0.
    EXPECT_TRUE(module.Next("led 08 "));
    EXPECT_TRUE(module.Next("led 09 "));
    lumbus.Signal(SIGINT);
    EXPECT_EQ(lumbus.WaitExit(), 0) << lumbus.ErrorOutput();
    EXPECT_TRUE(module.Next("close"));
    EXPECT_EQ(lumbus.ErrorOutput(), "");
}

// watch --trace: the switch bytes read and the LED bytes sent, in a VCD file that is whole
// after the signal that ends the command.
TEST_F(CommandTest, WatchTraceHoldsTheBytesOfTheExchanges) {
    ModuleProcess module;
    Attach(module, "LUMBUS01");
    TempFolder traces;
    const std::string path = traces.Path() + "/watch.vcd";
    Lumbus lumbus;
    ASSERT_TRUE(lumbus.Start({"watch", "--trace", path}, folder_.Path()));
    for (const auto& [press, switches] : {std::pair<const char*, const char*>{nullptr, "FF"},
                                          {"press 3", "F7"},
                                          {"release 3", "FF"}}) {
        if (press != nullptr) {
            ASSERT_TRUE(module.Send(press));
        }
        ASSERT_TRUE(NextSwitches(lumbus, switches));
    }
    EXPECT_TRUE(module.Next("led 08 "));
    lumbus.Signal(SIGTERM);
    EXPECT_EQ(lumbus.WaitExit(), 0) << lumbus.ErrorOutput();
    VcdReader reader;
    ASSERT_TRUE(reader.ReadFile(path)) << reader.Error();
    EXPECT_EQ(reader.Scopes(), std::vector<std::string>{"LUMBUS01"});
    EXPECT_EQ(reader.Bytes("LUMBUS01", "SW"), (std::vector<uint8_t>{0x00, 0x08, 0x00}));
    const std::vector<uint8_t> leds = reader.Bytes("LUMBUS01", "LED");
    EXPECT_NE(std::find(leds.begin(), leds.end(), 0x08), leds.end());
    EXPECT_EQ(reader.ByteAt("LUMBUS01", "LED", reader.End()), 0x00);
    EXPECT_EQ(lumbus.ErrorOutput(), "");
}

// The module stops answering while held: each exchange fails at the read time-out and the
// next tick starts the exchanges again, until it answers; watch goes on all along.
TEST_F(CommandTest, WatchStartsAgainAfterAFailedExchangeWhileTheModuleStays) {
    ModuleProcess module;
    Attach(module, "LUMBUS01");
    Lumbus lumbus;
    ASSERT_TRUE(lumbus.Start({"watch"}, folder_.Path()));
    ASSERT_TRUE(lumbus.Next("")) << lumbus.Output();  // FF
    ASSERT_TRUE(module.Send("press 3"));
    ASSERT_TRUE(NextSwitches(lumbus, "F7"));
    ASSERT_TRUE(module.Next("led 08 "));
    ASSERT_TRUE(module.Send("hang"));
    // Two LED bytes unanswered: the first exchange failed, and another began after it.
    ASSERT_TRUE(module.Next("led 08 "));
    ASSERT_TRUE(module.Next("led 08 "));
    ASSERT_TRUE(module.Send("release 3"));
    ASSERT_TRUE(module.Send("answer"));
    EXPECT_TRUE(NextSwitches(lumbus, "FF"));
    EXPECT_TRUE(lumbus.Running());
    lumbus.Signal(SIGTERM);
    EXPECT_EQ(lumbus.WaitExit(), 0) << lumbus.ErrorOutput();
    EXPECT_TRUE(module.Next("close"));
    EXPECT_EQ(lumbus.ErrorOutput(), "");
}

// watch and run, ended by a signal or by the module going.
struct EndCase {
    const char* name;
    const char* command;
    const char* end;  // a signal's name, or the module's command
    int status;
};

class EndTest : public CommandTest, public ::testing::WithParamInterface<EndCase> {};

TEST_P(EndTest, EndsAsItShould) {
    const EndCase& row = GetParam();
    ModuleProcess module;
    Attach(module, "LUMBUS01");
    Lumbus lumbus;
    ASSERT_TRUE(lumbus.Start({row.command}, folder_.Path()));
    ASSERT_TRUE(lumbus.Next(""));  // exchanging
    const std::string end = row.end;
    if (end == "SIGINT" || end == "SIGTERM") {
        lumbus.Signal(end == "SIGINT" ? SIGINT : SIGTERM);
    } else {
        ASSERT_TRUE(module.Send(end));
    }
    EXPECT_EQ(lumbus.WaitExit(), row.status) << lumbus.ErrorOutput();
    const bool gone = lumbus.ErrorOutput().ends_with("lumbus: the module LUMBUS01 has gone\n");
    EXPECT_EQ(gone, row.status != 0) << lumbus.ErrorOutput();
    if (row.status == 0) {
        EXPECT_TRUE(module.Next("close"));  // closed before the end
    }
}

INSTANTIATE_TEST_SUITE_P(Ways, EndTest,
                         ::testing::Values(EndCase{"WatchSigint", "watch", "SIGINT", 0},
                                           EndCase{"WatchSigterm", "watch", "SIGTERM", 0},
                                           EndCase{"WatchUnplug", "watch", "unplug", 1},
                                           EndCase{"WatchQuit", "watch", "quit", 1},
                                           EndCase{"RunSigint", "run", "SIGINT", 0},
                                           EndCase{"RunSigterm", "run", "SIGTERM", 0},
                                           EndCase{"RunUnplug", "run", "unplug", 1},
                                           EndCase{"RunQuit", "run", "quit", 1}),
                         [](const auto& row) { return std::string(row.param.name); });

// monitor: first the modules already there, then one line as each comes or goes, whether
// it quits, is unplugged, plugged in again or killed (leaving its socket behind); ends on
// either signal with status 0.
TEST_F(CommandTest, MonitorPrintsModulesAsTheyComeAndGo) {
    for (const int signal : {SIGINT, SIGTERM}) {
        ModuleProcess first;
        ModuleProcess second;
        Attach(first, "MON-A", {"--description", "First"});
        Attach(second, "MON-B");
        Lumbus lumbus;
        ASSERT_TRUE(lumbus.Start({"monitor"}, folder_.Path()));
        ASSERT_EQ(lumbus.Next(""), "attached\tMON-A\tFirst");
        ASSERT_EQ(lumbus.Next(""), "attached\tMON-B\tLumbus Virtual Module");

        ModuleProcess third;
        Attach(third, "MON-C");
        EXPECT_EQ(lumbus.Next(""), "attached\tMON-C\tLumbus Virtual Module");
        ASSERT_TRUE(second.Send("quit"));
        EXPECT_EQ(lumbus.Next(""), "detached\tMON-B");
        ASSERT_TRUE(first.Send("unplug"));
        EXPECT_EQ(lumbus.Next(""), "detached\tMON-A");
        ASSERT_TRUE(first.Send("plug"));
        EXPECT_EQ(lumbus.Next(""), "attached\tMON-A\tFirst");
        third.Signal(SIGKILL);
        EXPECT_EQ(third.WaitExit(), -SIGKILL);
        EXPECT_EQ(lumbus.Next(""), "detached\tMON-C");

        lumbus.Signal(signal);
        EXPECT_EQ(lumbus.WaitExit(), 0) << lumbus.ErrorOutput();
        EXPECT_EQ(lumbus.ErrorOutput(), "");
        EXPECT_EQ(lumbus.Lines().size(), 7u) << lumbus.Output();
    }
}

// monitor with many modules started at once: one attached line each.
TEST_F(CommandTest, MonitorPrintsEachOfABurst) {
    Lumbus lumbus;
    ASSERT_TRUE(lumbus.Start({"monitor"}, folder_.Path()));
    std::vector<std::unique_ptr<ModuleProcess>> modules;
    for (int i = 0; i < 10; ++i) {
        modules.push_back(std::make_unique<ModuleProcess>());
        ASSERT_TRUE(modules.back()->Start({"--headless", "--serial", "MON-" + std::to_string(i)},
                                          folder_.Path()));
    }
    std::set<std::string> seen;
    for (int i = 0; i < 10; ++i) {
        const std::optional<std::string> line = lumbus.Next("attached\t");
        ASSERT_TRUE(line) << lumbus.Output();
        seen.insert(*line);
    }
    EXPECT_EQ(seen.size(), 10u);
    lumbus.Signal(SIGINT);
    EXPECT_EQ(lumbus.WaitExit(), 0) << lumbus.ErrorOutput();
}

// run --follow: the module that goes (unplugged, or killed and replaced by another of its
// serial) is waited for and opened again when it comes back, and the cycle begins again
// from the all-lit frame at the speed given.
TEST_F(CommandTest, RunFollowGoesOnWhenTheModuleComesBack) {
    auto module = std::make_unique<ModuleProcess>();
    Attach(*module, "LUMBUS01");
    Lumbus lumbus;
    ASSERT_TRUE(lumbus.Start({"run", "--follow", "--speed", "20"}, folder_.Path()));
    ASSERT_TRUE(NextLeds(lumbus, {0xFF, 0xFE, 0xFC}));

    ASSERT_TRUE(module->Send("unplug"));
    ASSERT_TRUE(module->Next("detached"));
    ASSERT_TRUE(module->Send("plug"));
    ASSERT_TRUE(module->Next("open"));  // the second time
    ASSERT_TRUE(ShowsLed(lumbus, 0xFF));
    EXPECT_TRUE(NextLeds(lumbus, {0xFE, 0xFC, 0xF8}));
    const std::vector<uint8_t> runs = LedRuns(*module);
    ASSERT_GE(runs.size(), 3u);
    EXPECT_EQ(runs[0], 0xFF);
    EXPECT_EQ(runs[1], 0xFE);

    module->Signal(SIGKILL);
    EXPECT_EQ(module->WaitExit(), -SIGKILL);
    module = std::make_unique<ModuleProcess>();
    Attach(*module, "LUMBUS01");
    ASSERT_TRUE(module->Next("open"));
    ASSERT_TRUE(ShowsLed(lumbus, 0xFF));
    EXPECT_TRUE(NextLeds(lumbus, {0xFE, 0xFC}));

    EXPECT_TRUE(lumbus.Running());
    lumbus.Signal(SIGINT);
    EXPECT_EQ(lumbus.WaitExit(), 0) << lumbus.ErrorOutput();
    EXPECT_TRUE(module->Next("close"));
    // Each return is said (a module back before its going was noticed is only back).
    const std::string said = lumbus.ErrorOutput();
    const std::regex back("lumbus: the module LUMBUS01 is back\n");
    EXPECT_EQ(
        std::distance(std::sregex_iterator(said.begin(), said.end(), back), std::sregex_iterator()),
        2)
        << said;
}

// watch --follow: the module that goes is waited for, and once it is back its switches
// are shown again.
TEST_F(CommandTest, WatchFollowGoesOnWhenTheModuleComesBack) {
    ModuleProcess module;
    Attach(module, "LUMBUS01");
    Lumbus lumbus;
    ASSERT_TRUE(lumbus.Start({"watch", "--follow"}, folder_.Path()));
    ASSERT_TRUE(NextSwitches(lumbus, "FF"));
    ASSERT_TRUE(module.Send("unplug"));
    ASSERT_TRUE(module.Next("detached"));
    ASSERT_TRUE(module.Send("plug"));
    ASSERT_TRUE(module.Next("open"));
    ASSERT_TRUE(module.Send("press 3"));
    EXPECT_TRUE(NextSwitches(lumbus, "F7"));
    EXPECT_TRUE(module.Next("led 08"));  // the held switch lit on the module
    lumbus.Signal(SIGINT);
    EXPECT_EQ(lumbus.WaitExit(), 0) << lumbus.ErrorOutput();
    EXPECT_TRUE(module.Next("close"));
    EXPECT_TRUE(lumbus.ErrorOutput().ends_with("lumbus: the module LUMBUS01 is back\n"))
        << lumbus.ErrorOutput();
}

// run --follow does not take another module in the place of the one that went.
TEST_F(CommandTest, RunFollowOpensNoOtherModule) {
    ModuleProcess module;
    Attach(module, "LUMBUS01");
    Lumbus lumbus;
    ASSERT_TRUE(lumbus.Start({"run", "--follow", "--serial", "LUMBUS01"}, folder_.Path()));
    ASSERT_TRUE(NextLeds(lumbus, {0xFF}));
    ASSERT_TRUE(module.Send("unplug"));
    ASSERT_TRUE(module.Next("detached"));
    ModuleProcess other;
    Attach(other, "LUMBUS02");
    // The module of its serial comes back after the other: only it is opened.
    ASSERT_TRUE(module.Send("plug"));
    ASSERT_TRUE(module.Next("open"));
    lumbus.Signal(SIGTERM);
    EXPECT_EQ(lumbus.WaitExit(), 0) << lumbus.ErrorOutput();
    const std::vector<std::string> events = other.Lines();
    EXPECT_EQ(std::count(events.begin(), events.end(), "open"), 0);
}

}  // namespace
}  // namespace module_test
