/*
 * Turns the command line into an Arguments value, then either finishes the program's work here or
 * lets the caller go on. StartModuleProgram drives it: ParseArguments looks up each word in
 * kOptions and hands values to TakeValue, and CheckOptions judges the collected module options at
 * the end. A failure travels as text in the error field, where empty means good, and parsing stops
 * at the first one. The help text takes its command lines from the command table and its defaults
 * from the constants, so these follow the code.
 */
#include "ModuleArguments.h"

#include <sys/prctl.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <string_view>
#include <system_error>

#include "Commands.h"
#include "Headless.h"

namespace lumbus_module {

namespace {

// Latencies above this are refused: a module that slow is a hung one (see `hang`).
constexpr std::chrono::microseconds kMaxLatency = std::chrono::seconds(10);

// Two spellings may share one value, as --help and -h do. A new value needs a row in kOptions and
// a case in TakeValue, whose switch has no default.
enum class Option {
    Help,
    Headless,
    Serial,
    Description,
    Latency,
    Events,
    Trace,
    Parent,
    Usbredir,
    Usbip
};

// The name is kept with its dashes, just as it is typed; takesValue decides whether the parser
// consumes a value or refuses one.
struct OptionName {
    std::string_view name;
    Option option;
    bool takesValue;
};

// Names are compared whole, so a shortened "--head" is unknown.
constexpr OptionName kOptions[] = {
    {"--help", Option::Help, false},
    {"-h", Option::Help, false},
    {"--headless", Option::Headless, false},
    {"--serial", Option::Serial, true},
    {"--description", Option::Description, true},
    {"--latency-us", Option::Latency, true},
    {"--events", Option::Events, true},
    {"--trace", Option::Trace, true},
    {"--end-with-parent", Option::Parent, true},
    {"--usbredir", Option::Usbredir, true},
    {"--usbip", Option::Usbip, true},
};

// Takes the value of an option into *arguments; false, with the reason in its error, when
// the value is bad.
bool TakeValue(Option option, std::string_view value, Arguments* arguments) {
    switch (option) {
        // Serial and description are stored as they come, even when empty; CheckOptions gets them
        // once the whole command line has been read.
        case Option::Serial:
            arguments->options.serial = value;
            return true;
        case Option::Description:
            arguments->options.description = value;
            return true;
        case Option::Latency: {
            long long us = -1;
            const auto [end, status] =
                std::from_chars(value.data(), value.data() + value.size(), us);
            // from_chars stops at the first character that is no digit, so the end is compared
            // too: "5ms" yields 5 but stops at the m and is refused. "-1" parses and falls to the
            // range test, a number too big for the type shows in status, and 10000000 is the
            // largest value that passes.
            if (value.empty() || status != std::errc{} || end != value.data() + value.size() ||
                us < 0 || us > kMaxLatency.count()) {
                arguments->error = "--latency-us takes a number of microseconds from 0 to " +
                                   std::to_string(kMaxLatency.count());
                return false;
            }
            arguments->options.latency = std::chrono::microseconds(us);
            return true;
        }
        case Option::Events:
            if (const std::optional<EventChoice> choice = EventChoiceNamed(value)) {
                arguments->events = *choice;
                return true;
            }
            arguments->error =
                "--events takes none, changes or all, not \"" + std::string(value) + "\"";
            return false;
        case Option::Trace:
            // An empty path means no trace to RunHeadless, so an explicitly empty one is refused
            // here rather than silently turning tracing off.
            if (value.empty()) {
                arguments->error = "--trace takes the name of a file";
                return false;
            }
            arguments->trace = value;
            return true;
        case Option::Parent: {
            long pid = 0;
            const auto [end, status] =
                std::from_chars(value.data(), value.data() + value.size(), pid);
            // 0 stands for "no parent given" in StartModuleProgram, so it cannot be a valid value.
            // Process 1 commonly adopts orphans: if it were accepted, the check in EndWithParent
            // could pass although the real parent had gone.
            if (value.empty() || status != std::errc{} || end != value.data() + value.size() ||
                pid < 2) {
                arguments->error = "--end-with-parent takes the process id of the module's parent";
                return false;
            }
            arguments->parentPid = pid;
            return true;
        }
        case Option::Usbredir:
        case Option::Usbip: {
            // The address is stored before it is checked, so that whichever wire option comes
            // second finds both fields filled and is refused, in either order. The clash is looked
            // for only when the address itself is good, which keeps the address error from being
            // overwritten.
            const bool usbip = option == Option::Usbip;
            (usbip ? arguments->wires.usbip : arguments->wires.usbredir) = value;
            arguments->error = lumbus_usbwire::CheckWireAddress(
                usbip ? lumbus_usbwire::WireKind::Usbip : lumbus_usbwire::WireKind::Usbredir,
                std::string(value));
            if (arguments->error.empty() && !arguments->wires.usbip.empty() &&
                !arguments->wires.usbredir.empty()) {
                arguments->error = "--usbredir and --usbip: one USB wire at a time";
            }
            return arguments->error.empty();
        }
        // ParseArguments handles these itself because they take no value; they are named here so
        // that the switch covers the whole enum.
        case Option::Help:
        case Option::Headless:
            break;
    }
    return true;
}

// The commands' lines of the help, from their table: the usage, what the command does and
// the range of its values.
std::string CommandsHelp() {
    std::string text;
    for (const CommandRow& row : CommandRows()) {
        std::string line = "  " + CommandUsage(row);
        // Pads the usage so that the help starts at column 20, or one space after a longer usage:
        // a line of 12 characters grows to 20, one of 27 to 28.
        line.resize(std::max<std::size_t>(line.size() + 1, 20), ' ');
        line += row.help;
        std::string ranges;
        if (const std::string range = CommandRange(row); !range.empty()) {
            ranges = std::string(row.value) + ": " + range;
        }
        if (const std::string range = CommandOptionRange(row); !range.empty()) {
            ranges += (ranges.empty() ? "" : "; ") + std::string(row.option) + "=MS: " + range;
        }
        // A command with both ranges gets them in one pair of brackets, parted by a semicolon; one
        // with neither gets no brackets.
        if (!ranges.empty()) {
            line += " (" + ranges + ")";
        }
        text += line + "\n";
    }
    return text;
}

// Has the kernel send this process SIGTERM, one of its ending signals, when its parent
// ends. The parent may have ended already, before the request (this process then has
// another parent): so the parent is checked after it. False, said on standard error, when
// `parent` is not this process's parent.
bool EndWithParent(long parent) {
    // In headless mode this SIGTERM arrives through signalFd, so RunHeadless wakes and shuts down
    // in its usual order.
    if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) {
        std::perror("lumbus-module: --end-with-parent: prctl");
        return false;
    }
    // If parent 4000 ended before the request, getppid already gives the adopting process, the
    // numbers differ and the start is refused; without this the module would wait for a signal
    // that never comes.
    if (static_cast<long>(::getppid()) != parent) {
        std::fprintf(stderr,
                     "lumbus-module: --end-with-parent %ld: that process is not the module's "
                     "parent (it may have ended)\n",
                     parent);
        return false;
    }
    return true;
}

}  // namespace

// The defaults are spliced in from their constants, but the limits (15 and 63 bytes, 10000000
// microseconds) and the event lines are written out by hand: a change to kMaxLatency or to the
// events has to be repeated here.
std::string HelpText() {
    return "Usage: lumbus-module [--headless] [--serial TEXT] [--description TEXT] "
           "[--latency-us N]\n"
           "                     [--events none|changes|all] [--trace FILE] "
           "[--end-with-parent PID]\n"
           "                     [--usbredir PATH|HOST:PORT | --usbip [ADDRESS:]PORT]\n"
           "A virtual Lumbus module: eight LEDs and eight push switches that the driver layer "
           "lists and\n"
           "opens like the USB module. It answers every LED byte with one switch byte.\n"
           "\n"
           "Headless commands (standard input, one a line):\n" +
           CommandsHelp() +
           "Events (standard output, one a line): attached SERIAL, open, close, reset, purge,\n"
           "led HH T (T in ms since start), late HH (the late answer to LED byte HH has gone\n"
           "out), detached, synced N, error WHAT; dropped N when N lines could not be written\n"
           "(nothing read them in time); listening usbredir|usbip WHERE with a USB wire. The\n"
           "module never waits for its output.\n"
           "The module folder is $LUMBUS_MODULE_DIR, else $XDG_RUNTIME_DIR/lumbus-modules, else\n"
           "/tmp/lumbus-modules-<uid>.\n"
           "\n"
           "Options:\n"
           "  -h, --help            Show this help.\n"
           "  --headless            No window: commands on standard input, events on standard\n"
           "                        output. Without it the module shows its window, which the\n"
           "                        program lumbus-module-window of the Lumbus Demo desktop\n"
           "                        package draws.\n"
           "  --serial TEXT         The serial number the driver reports, at most 15 bytes "
           "of UTF-8\n"
           "                        (default " +
           std::string(kDefaultSerial) +
           ").\n"
           "  --description TEXT    The description the driver reports, at most 63 bytes "
           "of UTF-8\n"
           "                        (default \"" +
           std::string(kDefaultDescription) +
           "\").\n"
           "  --latency-us N        Microseconds from an LED byte to its switch byte, 0 to\n"
           "                        10000000 (default " +
           std::to_string(kDefaultLatency.count()) +
           "; 0 answers at once).\n"
           "  --events WHICH        The events written: none (only errors), changes (a led "
           "line\n"
           "                        only when the LED byte changes; the default) or all (a "
           "led\n"
           "                        line for every LED byte).\n"
           "  --trace FILE          Write the module's side of the exchanges into FILE as a "
           "value\n"
           "                        change dump (VCD) that PulseView and GTKWave open: one scope\n"
           "                        named by the serial, LED0..LED7 from the LED bytes received\n"
           "                        (1 = lit), SW0..SW7 from the switch bytes sent (1 = "
           "pressed),\n"
           "                        in microseconds since the module started. A file that "
           "cannot\n"
           "                        be written, or that another program traces into, is said on\n"
           "                        standard error and the module runs on untraced.\n"
           "  --end-with-parent PID End when the process PID, the module's parent, ends (as\n"
           "                        SIGTERM ends it); refused when PID is not its parent.\n"
           "                        For a test harness: a module never outlives it.\n"
           "  --usbredir PATH|HOST:PORT\n"
           "                        Also be the module's USB chip (an FT232R) for one usbredir\n"
           "                        peer at a time, such as QEMU's -device usb-redir: listen on\n"
           "                        the Unix socket PATH or on HOST:PORT (line \"listening\n"
           "                        usbredir WHERE\"). While a USB host holds the module, it is\n"
           "                        listed busy in the module folder. See lumbus-module(1).\n"
           "  --usbip [ADDRESS:]PORT\n"
           "                        Also be the module's USB chip for one USB/IP host at a time\n"
           "                        (usbip attach -r ADDRESS -b 1-1): listen on ADDRESS:PORT,\n"
           "                        127.0.0.1 unless given; port 0: any free one (line\n"
           "                        \"listening usbip ADDRESS:PORT\"). USB/IP has no\n"
           "                        authentication: another address is your choice; an SSH\n"
           "                        tunnel is the safe way (see lumbus-module(1)).\n";
}

// On an error the result keeps what was read before it. So "--help --bogus" still has help set and
// shows the help, while "--bogus --help" stops at the first word and reports it.
Arguments ParseArguments(int argc, char** argv) {
    Arguments result;
    bool positional = false;  // after "--" every word is an argument
    for (int i = 1; i < argc; ++i) {
        const std::string_view word = argv[i];
        // The program takes no plain arguments, so an empty word, a lone "-" and anything after
        // "--" are errors. The test for empty comes before word[0] is read.
        if (positional || word.empty() || word[0] != '-' || word == "-") {
            result.error = "unexpected argument: " + std::string(word);
            return result;
        }
        if (word == "--") {
            positional = true;
            continue;
        }
        const std::size_t equals = word.find('=');
        // "--latency-us=500" splits at index 12 into the name and "500". Without an equals sign
        // find gives npos and substr keeps the whole word. Words with a single dash are never
        // split, so "-h=1" is looked up whole and is unknown.
        const std::string_view name = word.starts_with("--") ? word.substr(0, equals) : word;
        const OptionName* found = std::ranges::find(kOptions, name, &OptionName::name);
        if (found == std::ranges::end(kOptions)) {
            result.error = "unknown option: " + std::string(name);
            return result;
        }
        // A name shorter than its word means that an equals sign was there, even with nothing
        // after it: "--serial=" gives an empty value and leaves the next word alone.
        const bool inlineValue = name.size() < word.size();
        // Of the options without a value, whatever is not Help sets headless below; a third such
        // option needs a branch of its own.
        if (!found->takesValue) {
            if (inlineValue) {
                result.error = std::string(name) + " takes no value";
                return result;
            }
            (found->option == Option::Help ? result.help : result.headless) = true;
            continue;
        }
        std::string_view value;
        if (inlineValue) {
            value = word.substr(equals + 1);
        } else if (i + 1 < argc) {
            // The next word is the value whatever it looks like, so "--serial --headless" sets the
            // serial to "--headless". Advancing i keeps the loop from reading it again as an
            // option.
            value = argv[++i];
        } else {
            result.error = std::string(name) + " needs a value";
            return result;
        }
        if (!TakeValue(found->option, value, &result)) {
            return result;
        }
    }
    // Checked after the loop, so that of a repeated option only the last value counts.
    result.error = CheckOptions(result.options);
    return result;
}

// Returns the exit code when the program is done: 0 after help, 2 for a bad command line, 1 when
// the parent is refused, or what RunHeadless returns. Nothing means that the caller goes on with
// the filled *arguments.
std::optional<int> StartModuleProgram(int argc, char** argv, Arguments* arguments, int signalFd) {
    *arguments = ParseArguments(argc, argv);
    // Help is tested before the error, so that it wins over a mistake later on the command line.
    if (arguments->help) {
        std::fputs(HelpText().c_str(), stdout);
        return 0;
    }
    if (!arguments->error.empty()) {
        std::fprintf(stderr, "lumbus-module: %s\nTry lumbus-module --help.\n",
                     arguments->error.c_str());
        return 2;
    }
    // Done before the modes part, so that the tie to the parent holds for the headless run and for
    // a caller that goes on alike.
    if (arguments->parentPid != 0 && !EndWithParent(arguments->parentPid)) {
        return 1;
    }
    if (arguments->headless) {
        return RunHeadless(arguments->options, arguments->events, arguments->trace,
                           arguments->wires, signalFd);
    }
    return std::nullopt;
}

}  // namespace lumbus_module
