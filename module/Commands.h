// The commands of headless mode, one per line of standard input:
//   press N [N...]   release N [N...]   (N = 0..7)
//   switches HH      (the raw switch byte, two hex digits; a clear bit means pressed)
//   late MS          (the answer to the next LED byte goes out MS ms later, 1..10000)
//   hang   answer   unplug   plug   quit
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lumbus_module {

class ModuleCore;

struct Command {
    enum class Kind { Press, Release, Switches, Late, Hang, Answer, Unplug, Plug, Quit };
    Kind kind = Kind::Quit;
    uint8_t value = 0;                   // Press, Release: the switches' bits; Switches: the byte
    std::chrono::milliseconds delay{0};  // Late
};

// The command on `line` (its line end removed). Nothing, with the reason in *error, for
// an unknown or malformed command; nothing with an empty *error for a blank line.
std::optional<Command> ParseCommand(std::string_view line, std::string* error);

// Carries out every command but Quit, which is the program's to handle.
void Apply(const Command& command, ModuleCore& core);

}  // namespace lumbus_module
