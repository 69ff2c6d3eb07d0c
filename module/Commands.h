// The commands of headless mode, one per line of standard input, as one table: its rows
// give the parser, --help and a test of lumbus-module(1) the commands, their arguments and
// their ranges.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumbus_module {

class ModuleCore;

struct Command {
    enum class Kind {
        Press,
        Release,
        Switches,
        Late,
        Hang,
        Answer,
        Unplug,
        Plug,
        Sync,
        Play,
        Quit
    };
    Kind kind = Kind::Quit;
    uint8_t value = 0;                    // Press, Release: the switches' bits; Switches: the byte
    std::chrono::milliseconds delay{0};   // Late
    uint64_t number = 0;                  // Sync: the number that its answer gives back
    std::chrono::milliseconds bounce{0};  // Press, Release, Switches: bounce=; 0 for none
    std::optional<std::chrono::milliseconds> tolerance;  // Play: tolerance=
    std::string text;                                    // Play: the file
};

// What a command takes after its name.
enum class CommandArgument {
    None,
    Switches,  // one or more switch numbers, each a digit from min to max
    Byte,      // one byte of two hexadecimal digits, either case
    Number,    // one decimal number from min to max
    Text,      // one word without blanks (a file's path)
};

// One command.
struct CommandRow {
    std::string_view name{};
    Command::Kind kind = Command::Kind::Quit;
    CommandArgument argument = CommandArgument::None;
    std::string_view value{};  // the argument's name in the usage ("N"); empty: none
    uint64_t min = 0;          // Switches, Number: the range of a value, both ends taken
    uint64_t max = 0;
    std::string_view what = "a number";  // Number: what the value is, in messages
    std::string_view unit{};             // Number: the unit after the range ("ms"), if any
    std::string_view help{};             // for --help: what it does, one line
    // A NAME=MS that may follow the argument ("bounce"), in milliseconds from optionMin to
    // optionMax; empty: none.
    std::string_view option{};
    uint64_t optionMin = 0;
    uint64_t optionMax = 0;
};

// In the order of --help and of lumbus-module(1).
const std::vector<CommandRow>& CommandRows();

// The row's usage: its name and argument ("press N [N...]", "late MS").
std::string CommandUsage(const CommandRow& row);
// The row's range as the help and the man page give it ("0 to 7"); empty when it has none.
std::string CommandRange(const CommandRow& row);
// The range of the row's NAME=MS ("1 to 100 ms"); empty when it has none.
std::string CommandOptionRange(const CommandRow& row);

// The command on `line` (its line end removed). Nothing, with the reason in *error, for
// an unknown or malformed command; nothing with an empty *error for a blank line.
std::optional<Command> ParseCommand(std::string_view line, std::string* error);

// Carries out every command but Quit and Play, which are the program's to handle.
void Apply(const Command& command, ModuleCore& core);

}  // namespace lumbus_module
