// The command line of lumbus: which command, with which module, LED byte and speed. The
// commands and their options are the rows of CommandTable.h.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "CommandTable.h"
#include "SpeedText.h"

namespace lumbus_cli {

// What to do, once the command line has been read whole.
struct Invocation {
    const CommandRow* command = nullptr;
    uint8_t led = 0;                    // set: the LED byte to send
    std::optional<std::string> serial;  // set, watch, run: none means the first module listed
    int32_t speed = kSpeedDefault;      // run: milliseconds between pattern steps
    int speedBeyond = 0;                // run: -1, 1: --speed's number was below, above the range
    std::string speedText;              // run: --speed's text, without its leading spaces
    bool follow = false;                // watch, run: wait for the module when it goes
    std::optional<std::string> trace;   // watch, run: the VCD file of the module's exchanges
    bool json = false;                  // doctor: the checks as JSON
    std::string file;                   // test: the test file
    std::optional<std::string> junit;   // test: where the JUnit XML goes
    std::optional<std::chrono::milliseconds> tolerance;  // test: of a trace's LED changes
    std::vector<std::string> program;  // test: the words after --, the command to test
};

struct Parsed {
    enum class Kind { Command, Help, Version, Usage };
    Kind kind = Kind::Usage;
    Invocation invocation;  // Kind::Command
    std::string error;      // Kind::Usage: what is wrong with the command line
};

// Reads the words after the program's name. Options may come before or after the command
// and its argument, also as --name=value; --help and --version win over everything else.
Parsed ParseArguments(const std::vector<std::string>& words);

// Sets up what the invocation asks of the driver library before any module is opened: its
// trace (--trace FILE), as LUMBUS_TRACE=FILE would.
void ApplyToLibrary(const Invocation& invocation);

// Each command's usage line ("lumbus set HH [--serial S]"), then the one of --help and
// --version, in the order of the commands' rows.
std::vector<std::string> SynopsisLines();

// The usage text (--help), ending with a line end.
std::string UsageText();
// What a bad command line gets instead: the usage lines, packed into as few lines as fit
// the terminal's 80 columns, and where the whole text is.
std::string ShortUsageText();

// The project's version and the version of the driver library in use, a line each.
std::string VersionText();

}  // namespace lumbus_cli
