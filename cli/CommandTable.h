// The subcommands of lumbus and the options they take, a row each. The command line's
// parser, the usage, the help and the exit of each command read these rows; a test holds
// lumbus(1)'s synopsis against them. A new subcommand is a new row (and its function).
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ending_signals.h"

namespace lumbus_cli {

struct Invocation;

// A space of the help's texts at which no line may break; it is shown as a space.
inline constexpr char kUnbroken = '\x1F';

// An option that some of the commands take, as --name VALUE, --name=VALUE or, for a flag,
// --name.
struct OptionRow {
    std::string_view name{};   // without the leading "--"
    std::string_view value{};  // the value's name in the usage ("S"); empty for a flag
    std::string help{};        // for --help: one paragraph, wrapped there
    // Takes the option's value (a flag's: empty) into *invocation; the usage error when the
    // value is bad. A valued option may be given once; a flag again and again.
    std::optional<std::string> (*take)(std::string_view value, Invocation* invocation) = nullptr;
};

// One subcommand.
struct CommandRow {
    std::string_view name{};
    std::string_view arguments{};  // its arguments after the name, for the usage ("HH")
    // The names of the options that it takes, in the order of its usage line.
    std::vector<std::string_view> options{};
    // The arguments that follow the options in its usage line ("-- COMMAND [ARGS...]").
    std::string_view trailing{};
    // It runs a Qt event loop: a QCoreApplication is made for it, with SIGINT and SIGTERM
    // blocked before any thread starts and handed to it to watch.
    bool eventLoop = false;
    std::string help{};  // for --help: one paragraph, wrapped there
    // Takes the words after its name that are no option into *invocation; the usage error
    // when they are bad. None: it takes no such word.
    std::optional<std::string> (*takeArguments)(std::span<const std::string> words,
                                                Invocation* invocation) = nullptr;
    // Carries it out: the program's exit status. `ending` is the signals it watches when it
    // has an event loop, and null otherwise.
    int (*run)(const Invocation& invocation, lumbus_posix::EndingSignals* ending) = nullptr;
};

// In the order of the usage and the help.
const std::vector<CommandRow>& CommandRows();
// In the order in which the parser checks them and the help lists them.
const std::vector<OptionRow>& OptionRows();

// The row of the command or option with this name, or null.
const CommandRow* FindCommand(std::string_view name);
const OptionRow* FindOption(std::string_view name);

}  // namespace lumbus_cli
