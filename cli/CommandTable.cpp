/*
 * Holds the tables of commands and options that the parser, the help and the running of a command
 * all work from. ParseArguments finds a command's row by name, passes its words to takeArguments
 * and each option's value to take; these functions store what they accept in the Invocation and
 * return nothing, or return the error text and leave it unchanged. The finished Invocation then
 * goes to the row's run function. Both tables are built on first use and stay unchanged until the
 * program ends, so pointers to their rows can be kept.
 */
#include "CommandTable.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <system_error>

#include "Arguments.h"
#include "Commands.h"
#include "LightModes.h"
#include "TestCommand.h"
#include "Verdict.h"

namespace lumbus_cli {

namespace {

// One or two hexadecimal digits, either case, after an optional prefix of --speed's
// hexadecimal forms ("$", "x", "X", "0x", "0X"); nothing else (from_chars takes no sign,
// prefix or space).
std::optional<uint8_t> LedByte(std::string_view text) {
    // At most one prefix is removed, so "$x1" is left as "x1" and refused below. "0F" begins with
    // none of them and keeps its zero.
    for (const std::string_view prefix : {"0x", "0X", "$", "x", "X"}) {
        if (text.starts_with(prefix)) {
            text.remove_prefix(prefix.size());
            break;
        }
    }
    uint8_t value = 0;
    const char* end = text.data() + text.size();
    // Two digits cannot exceed 0xFF, so the value never overflows. Comparing the whole result asks
    // for both no error and a stop at the very end: "1G" reads the 1, stops at G and is refused. A
    // bare "0x" is empty by now and is refused as well.
    if (text.empty() || text.size() > 2 ||
        std::from_chars(text.data(), end, value, 16) != std::from_chars_result{end, std::errc{}}) {
        return std::nullopt;
    }
    return value;
}

// The words are the positional ones after "set", with any after -- added to them. The number of
// words is checked first, so "set 0F 10" complains about 10 and not about the byte.
std::optional<std::string> TakeLedByte(std::span<const std::string> words, Invocation* invocation) {
    if (words.empty()) {
        return "set needs the LED byte HH";
    }
    if (words.size() > 1) {
        return "unexpected argument: " + words[1];
    }
    const std::optional<uint8_t> led = LedByte(words[0]);
    if (!led) {
        return "not an LED byte of one or two hexadecimal digits (0F, 0x0F, $0F): " + words[0];
    }
    invocation->led = *led;
    return std::nullopt;
}

std::optional<std::string> TakeSerial(std::string_view value, Invocation* invocation) {
    // An empty serial number is an error and not a request for the default: only an option that
    // was not given leaves the serial unset.
    if (value.empty()) {
        return "--serial needs a serial number";
    }
    invocation->serial = std::string(value);
    return std::nullopt;
}

// The window's speed entry's forms of a number; unlike the entry, which a person types
// into, a text that is no number is refused, and the number is the one the text spells
// however large (the entry takes a 32-bit value, so that 0xFFFFFFFF is -1 there). A number
// beyond the range is taken as its nearest end, and the run says so.
std::optional<std::string> TakeSpeed(std::string_view value, Invocation* invocation) {
    const std::optional<SpeedNumber> given = ParseSpeedNumber(value);
    if (!given) {
        return "not a number of milliseconds for --speed: " + std::string(value);
    }
    // The number and the side on which it missed the range are kept apart, because the number
    // alone no longer shows that it was moved to the range's end.
    invocation->speed = given->speed;
    invocation->speedBeyond = given->beyond;
    // A text without anything but spaces makes find_first_not_of return npos, and substr would
    // throw for it; the min turns that into the text's size and so into an empty string. "  300"
    // is kept as "300".
    invocation->speedText =
        std::string(value.substr(std::min(value.find_first_not_of(' '), value.size())));
    return std::nullopt;
}

// The row names no value, so ParseArguments passes an empty text here; being called at all is what
// sets the flag.
std::optional<std::string> TakeFollow(std::string_view /*flag*/, Invocation* invocation) {
    invocation->follow = true;
    return std::nullopt;
}

// Only notes the name: the file is not opened here, so a wrong path does not show as a usage error
// from this function.
std::optional<std::string> TakeTestFile(std::span<const std::string> words,
                                        Invocation* invocation) {
    if (words.empty()) {
        return "test needs a test file: a trace (.vcd) or a test-vector file";
    }
    if (words.size() > 1) {
        // Reached by "test a.vcd ls", where the -- was left out: this check comes before the one
        // for a missing CMD, so the hint has to be given here.
        return "unexpected argument: " + words[1] + " (the command to test comes after --)";
    }
    invocation->file = words[0];
    return std::nullopt;
}

std::optional<std::string> TakeJUnit(std::string_view value, Invocation* invocation) {
    if (value.empty()) {
        return "--junit needs a file";
    }
    invocation->junit = std::string(value);
    return std::nullopt;
}

std::optional<std::string> TakeTolerance(std::string_view value, Invocation* invocation) {
    int32_t ms = 0;
    const char* end = value.data() + value.size();
    // The whole text has to be a number: "5ms" stops at the m, and a leading space or plus sign is
    // not accepted. "-5" does parse and fails the lower bound, as 0 does; a number too large for
    // 32 bits is an error of from_chars. The upper bound is the constant that the message and the
    // option's help print, so the three agree.
    if (std::from_chars(value.data(), end, ms) != std::from_chars_result{end, std::errc{}} ||
        ms < 1 || ms > lumbus_replay::kMostTolerance.count()) {
        return "--tolerance needs 1 to " + std::to_string(lumbus_replay::kMostTolerance.count()) +
               " milliseconds: " + std::string(value);
    }
    invocation->tolerance = std::chrono::milliseconds(ms);
    return std::nullopt;
}

std::optional<std::string> TakeJson(std::string_view /*flag*/, Invocation* invocation) {
    invocation->json = true;
    return std::nullopt;
}

std::optional<std::string> TakeTrace(std::string_view value, Invocation* invocation) {
    // Refused here, since ApplyToLibrary would otherwise set LUMBUS_TRACE to an empty text.
    if (value.empty()) {
        return "--trace needs a file";
    }
    invocation->trace = std::string(value);
    return std::nullopt;
}

// A name inside a sentence: "Rotate left" as "rotate left".
std::string LowerFirst(std::string_view name) {
    std::string text(name);
    // Only the ASCII capitals A to Z are changed, whatever the locale; any other first byte, such
    // as one of a longer UTF-8 character, stays as it is.
    if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') {
        text[0] = static_cast<char>(text[0] - 'A' + 'a');
    }
    return text;
}

// Which switch chooses which mode: "SW0 rotate left, SW1 rotate right, ...", each kept
// on one line of the help.
std::string ModesChosen() {
    std::string text;
    for (const LightMode& mode : kLightModes) {
        std::string words = std::string(mode.switchName) + " " + LowerFirst(mode.english);
        // Only the spaces inside one mode's words are replaced. The ", " added below keeps its
        // plain space, so that Hanging can break a line between two modes but not within one, and
        // it turns the replaced ones back into spaces. Synopsis does not, so kUnbroken belongs in
        // help texts only.
        std::ranges::replace(words, ' ', kUnbroken);
        text += (text.empty() ? "" : ", ") + words;
    }
    return text;
}

}  // namespace

// The order of the rows is the order in the help and the order in which ParseArguments checks the
// options. A row without a value is a flag. A new option needs a row here and its name in the
// options of each command that takes it; without the latter it parses but is refused for every
// command.
const std::vector<OptionRow>& OptionRows() {
    static const std::vector<OptionRow> rows{
        {.name = "serial",
         .value = "S",
         .help = "the module with the serial number S (default: the first listed); test: the "
                 "serial number of its virtual module, and the module of the trace to play",
         .take = TakeSerial},
        {.name = "speed",
         .value = "MS",
         .help = "milliseconds between pattern steps, " + std::to_string(kSpeedMin) + " to " +
                 std::to_string(kSpeedMax) + " (default " + std::to_string(kSpeedDefault) +
                 "), in decimal or hexadecimal: 300, $12C and 0x12C are 300; a number beyond "
                 "the range is taken as its nearest end",
         .take = TakeSpeed},
        {.name = "follow",
         .help = "watch, run: when the module goes, wait for a module with its serial number to "
                 "come back, open it and go on from the all-lit frame",
         .take = TakeFollow},
        {.name = "trace",
         .value = "FILE",
         .help = "watch, run: write the LED and switch bytes with their times into FILE, a VCD "
                 "file for PulseView or GTKWave (as LUMBUS_TRACE=FILE)",
         .take = TakeTrace},
        {.name = "json",
         .help = "doctor: the checks as one JSON object, for scripts",
         .take = TakeJson},
        {.name = "junit",
         .value = "OUT",
         .help = "test: write the outcome as JUnit XML into the file OUT, a test case for each "
                 "expectation",
         .take = TakeJUnit},
        {.name = "tolerance",
         .value = "MS",
         .help = "test: how far each LED change of a trace may come from its recorded time, "
                 "1 to " +
                 std::to_string(lumbus_replay::kMostTolerance.count()) + " ms (default " +
                 std::to_string(lumbus_replay::kDefaultTolerance.count()) + ")",
         .take = TakeTolerance},
    };
    return rows;
}

// The order of the rows is the order of the usage lines and the help. The run functions of watch,
// run and monitor, the rows marked eventLoop, dereference their EndingSignals pointer, so a caller
// has to pass a real one for them; the other rows ignore it. A row without takeArguments accepts
// no words, and one with a trailing text needs at least one word after --.
const std::vector<CommandRow>& CommandRows() {
    static const std::vector<CommandRow> rows{
        {.name = "list",
         .help = "one module a line: index, serial number, description (tab-separated)",
         .run = [](const Invocation&, EndingSignals*) { return ListCommand(); }},
        {.name = "set",
         .arguments = "HH",
         .options = {"serial"},
         .help = "sends the LED byte HH (hexadecimal, one or two digits, also as 0xHH or $HH) "
                 "once and prints the switch byte that came back (a clear bit is a pressed "
                 "switch)",
         .takeArguments = TakeLedByte,
         .run = [](const Invocation& invocation,
                   EndingSignals*) { return SetCommand(invocation); }},
        {.name = "watch",
         .options = {"serial", "follow", "trace"},
         .eventLoop = true,
         .help = "shows the held switches on the LEDs; prints a line each time the switch byte "
                 "changes: ms since the start, tab, the byte",
         .run = [](const Invocation& invocation,
                   EndingSignals* ending) { return WatchCommand(invocation, *ending); }},
        {.name = "run",
         .options = {"speed", "serial", "follow", "trace"},
         .eventLoop = true,
         .help = "the light patterns without a window: all lit, then SW0's mode; " + ModesChosen() +
                 "; prints each new LED byte, tab, a picture of the LEDs with LED 7 at the left "
                 "(\u25CF\x1F"
                 "lit, \u25CB\x1F"
                 "dark)",
         .run = [](const Invocation& invocation,
                   EndingSignals* ending) { return RunCommand(invocation, *ending); }},
        {.name = "monitor",
         .eventLoop = true,
         .help = "prints a line as each module comes or goes, first the modules already there: "
                 "attached, tab, serial number, tab, description; or detached, tab, serial "
                 "number",
         .run = [](const Invocation&, EndingSignals* ending) { return MonitorCommand(*ending); }},
        {.name = "doctor",
         .options = {"json"},
         .help = "says why a module is or is not usable by this user on this machine, and what "
                 "to do: each real chip (its node and whether this user may open it, its kernel "
                 "driver, a program that claimed it, its latency timer), the udev rule, the "
                 "module folder and each virtual module in it, the versions; a check a line: "
                 "ok, warning or failure, tab, what was looked at, tab, what was found, tab, "
                 "the fix; exits 0 when a module is usable, 1 otherwise",
         .run = [](const Invocation& invocation,
                   EndingSignals*) { return DoctorCommand(invocation); }},
        {.name = "test",
         .arguments = "FILE",
         .options = {"junit", "serial", "tolerance"},
         .trailing = "-- CMD...",
         .help = "runs the command CMD (its words after --) against a virtual module of its own "
                 "(LUMBUS_MODULE_DIR), plays FILE's switches into it and checks the LED bytes "
                 "that CMD writes, from its first exchange on: FILE is "
                 "a trace of a session, or a test-vector file (lumbus-test(5)); prints each "
                 "expectation's outcome, and exits 1 when one fails",
         .takeArguments = TakeTestFile,
         .run =
             [](const Invocation& invocation, EndingSignals*) {
                 // Before any thread starts, so that every thread has both signals blocked.
                 EndingSignals ending("lumbus");
                 // This object and not the caller's serves the command, as the row has no
                 // eventLoop mark; it lives until TestCommand has returned.
                 return TestCommand(invocation, ending);
             }},
    };
    return rows;
}

const CommandRow* FindCommand(std::string_view name) {
    const std::vector<CommandRow>& rows = CommandRows();
    // The match is exact, in upper and lower case too, and no shortened names are taken: "Set" and
    // "mon" find nothing.
    const auto found = std::ranges::find(rows, name, &CommandRow::name);
    // The pointer leads into the static table, so it stays valid when the Invocation that stores
    // it is copied or moved.
    return found == rows.end() ? nullptr : &*found;
}

// The name comes without its dashes, "serial" and not "--serial". Null means that there is no such
// row, which Synopsis checks before it reads the value.
const OptionRow* FindOption(std::string_view name) {
    const std::vector<OptionRow>& rows = OptionRows();
    const auto found = std::ranges::find(rows, name, &OptionRow::name);
    return found == rows.end() ? nullptr : &*found;
}

}  // namespace lumbus_cli
