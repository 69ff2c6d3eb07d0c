#include "Arguments.h"

#include "lumbus/d2xx.h"

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QStringList>
#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <string_view>
#include <system_error>

namespace lumbus_cli {

namespace {

struct CommandName {
    std::string_view name;
    Command command;
};

constexpr std::array kCommands{
    CommandName{"list", Command::List},       CommandName{"set", Command::Set},
    CommandName{"watch", Command::Watch},     CommandName{"run", Command::Run},
    CommandName{"monitor", Command::Monitor},
};

// One or two hexadecimal digits, either case, after an optional prefix of --speed's
// hexadecimal forms ("$", "x", "X", "0x", "0X"); nothing else (from_chars takes no sign,
// prefix or space).
std::optional<uint8_t> LedByte(std::string_view text) {
    for (const std::string_view prefix : {"0x", "0X", "$", "x", "X"}) {
        if (text.starts_with(prefix)) {
            text.remove_prefix(prefix.size());
            break;
        }
    }
    uint8_t value = 0;
    const char* end = text.data() + text.size();
    if (text.empty() || text.size() > 2 ||
        std::from_chars(text.data(), end, value, 16) != std::from_chars_result{end, std::errc{}}) {
        return std::nullopt;
    }
    return value;
}

Parsed Usage(std::string error) {
    Parsed parsed;
    parsed.kind = Parsed::Kind::Usage;
    parsed.error = std::move(error);
    return parsed;
}

}  // namespace

Parsed ParseArguments(const std::vector<std::string>& words) {
    QStringList arguments{QStringLiteral("lumbus")};
    for (const std::string& word : words) {
        arguments << QString::fromLocal8Bit(word.data(), static_cast<qsizetype>(word.size()));
    }
    QCommandLineParser parser;
    const QCommandLineOption help({QStringLiteral("h"), QStringLiteral("help")}, QString());
    const QCommandLineOption version(QStringLiteral("version"), QString());
    const QCommandLineOption serial(QStringLiteral("serial"), QString(), QStringLiteral("S"));
    const QCommandLineOption speed(QStringLiteral("speed"), QString(), QStringLiteral("MS"));
    const QCommandLineOption follow(QStringLiteral("follow"), QString());
    const QCommandLineOption trace(QStringLiteral("trace"), QString(), QStringLiteral("FILE"));
    parser.addOptions({help, version, serial, speed, follow, trace});
    if (!parser.parse(arguments)) {
        return Usage(parser.errorText().toStdString());
    }
    Parsed parsed;
    if (parser.isSet(help)) {
        parsed.kind = Parsed::Kind::Help;
        return parsed;
    }
    if (parser.isSet(version)) {
        parsed.kind = Parsed::Kind::Version;
        return parsed;
    }

    const QStringList positional = parser.positionalArguments();
    if (positional.isEmpty()) {
        return Usage("no command given");
    }
    const std::string name = positional[0].toStdString();
    const CommandName* found = nullptr;
    for (const CommandName& command : kCommands) {
        if (command.name == name) {
            found = &command;
        }
    }
    if (found == nullptr) {
        return Usage("unknown command: " + name);
    }
    Invocation& invocation = parsed.invocation;
    invocation.command = found->command;

    const qsizetype wanted = invocation.command == Command::Set ? 2 : 1;
    if (invocation.command == Command::Set && positional.size() < 2) {
        return Usage("set needs the LED byte HH");
    }
    if (positional.size() > wanted) {
        return Usage("unexpected argument: " + positional[wanted].toStdString());
    }
    if (invocation.command == Command::Set) {
        const std::optional<uint8_t> led = LedByte(positional[1].toStdString());
        if (!led) {
            return Usage("not an LED byte of one or two hexadecimal digits (0F, 0x0F, $0F): " +
                         positional[1].toStdString());
        }
        invocation.led = *led;
    }

    if (parser.isSet(serial)) {
        const QStringList values = parser.values(serial);
        if (invocation.command == Command::List || invocation.command == Command::Monitor) {
            return Usage(name + " takes no --serial");
        }
        if (values.size() > 1) {
            return Usage("--serial given more than once");
        }
        if (values[0].isEmpty()) {
            return Usage("--serial needs a serial number");
        }
        invocation.serial = values[0].toStdString();
    }
    if (parser.isSet(speed)) {
        const QStringList values = parser.values(speed);
        if (invocation.command != Command::Run) {
            return Usage(name + " takes no --speed");
        }
        if (values.size() > 1) {
            return Usage("--speed given more than once");
        }
        // The window's speed entry's forms of a number; unlike the entry, which a person
        // types into, a text that is no number is refused. A number beyond the range is
        // clamped as the entry clamps it, and the run says so.
        const std::optional<int32_t> given = ParseSpeedText(values[0].toStdString());
        if (!given) {
            return Usage("not a number of milliseconds for --speed: " + values[0].toStdString());
        }
        invocation.speedGiven = given;
        invocation.speed = std::clamp(*given, kSpeedMin, kSpeedMax);
    }
    if (parser.isSet(follow)) {
        if (invocation.command != Command::Run && invocation.command != Command::Watch) {
            return Usage(name + " takes no --follow");
        }
        invocation.follow = true;
    }
    if (parser.isSet(trace)) {
        const QStringList values = parser.values(trace);
        if (invocation.command != Command::Run && invocation.command != Command::Watch) {
            return Usage(name + " takes no --trace");
        }
        if (values.size() > 1) {
            return Usage("--trace given more than once");
        }
        if (values[0].isEmpty()) {
            return Usage("--trace needs a file");
        }
        invocation.trace = values[0].toLocal8Bit().toStdString();
    }
    parsed.kind = Parsed::Kind::Command;
    return parsed;
}

void ApplyToLibrary(const Invocation& invocation) {
    if (invocation.trace) {
        // Read by the library at each open.
        ::setenv("LUMBUS_TRACE", invocation.trace->c_str(), 1);
    }
}

std::string UsageText() {
    return "Usage: lumbus list\n"
           "       lumbus set HH [--serial S]\n"
           "       lumbus watch [--serial S] [--follow] [--trace FILE]\n"
           "       lumbus run [--speed MS] [--serial S] [--follow] [--trace FILE]\n"
           "       lumbus monitor\n"
           "       lumbus --help | --version\n"
           "\n"
           "Drives a Lumbus module (eight LEDs, eight push switches) from the shell.\n"
           "\n"
           "Commands:\n"
           "  list     one module a line: index, serial number, description (tab-separated)\n"
           "  set HH   sends the LED byte HH (hexadecimal, one or two digits, also as 0xHH or\n"
           "           $HH) once and prints the switch byte that came back (a clear bit is a\n"
           "           pressed switch)\n"
           "  watch    shows the held switches on the LEDs; prints a line each time the\n"
           "           switch byte changes: ms since the start, tab, the byte\n"
           "  run      the light patterns without a window: all lit, then rotating left; SW0\n"
           "           rotate left, SW1 rotate right, SW2 and SW3 level meters from either\n"
           "           end, SW4 flashing, SW5 a sweeping bar, SW6 warp, SW7 stop; prints each\n"
           "           new LED byte, tab, a picture of the LEDs with LED 7 at the left\n"
           "           (\u25CF lit, \u25CB dark)\n"
           "  monitor  prints a line as each module comes or goes, first the modules\n"
           "           already there: attached, tab, serial number, tab, description; or\n"
           "           detached, tab, serial number\n"
           "watch, run and monitor go on until Ctrl+C (SIGINT) or SIGTERM; watch and run\n"
           "also end when the module goes.\n"
           "\n"
           "Options:\n"
           "  --serial S   the module with the serial number S (default: the first listed)\n"
           "  --speed MS   milliseconds between pattern steps, 20 to 500 (default 100), in\n"
           "               decimal or hexadecimal: 300, $12C and 0x12C are 300; a number\n"
           "               beyond the range is taken as its nearest end\n"
           "  --follow     watch, run: when the module goes, wait for a module with its serial\n"
           "               number to come back, open it and go on from the all-lit frame\n"
           "  --trace FILE watch, run: write the LED and switch bytes with their times into\n"
           "               FILE, a VCD file for PulseView or GTKWave (as LUMBUS_TRACE=FILE)\n"
           "  -h, --help   shows this text\n"
           "  --version    shows the version, and the driver library's\n"
           "\n"
           "Exit status: 0 done, 1 failed (no module, serial number not found, module busy\n"
           "in another program, no permission, no answer, module gone, module folder\n"
           "refused), 2 bad usage.\n";
}

std::string ShortUsageText() {
    return "Usage: lumbus list | monitor | set HH [--serial S] | --help | --version\n"
           "       lumbus watch [--serial S] [--follow] [--trace FILE]\n"
           "       lumbus run [--speed MS] [--serial S] [--follow] [--trace FILE]\n"
           "Try 'lumbus --help' for more information.\n";
}

std::string VersionText() {
    uint32_t library = 0;
    FT_GetLibraryVersion(&library);
    return std::string("lumbus ") + LUMBUS_VERSION + "\nliblumbus-d2xx " +
           std::to_string((library >> 16) & 0xFF) + "." + std::to_string((library >> 8) & 0xFF) +
           "." + std::to_string(library & 0xFF) + "\n";
}

}  // namespace lumbus_cli
