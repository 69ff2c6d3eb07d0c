/*
 * Turns one line of text into a Command and carries a Command out on a ModuleCore. ParseCommand
 * splits the line into words, picks the command by the first and checks the rest, so a Command
 * comes back only when the whole line is well formed. Apply then needs no checks of its own and
 * makes one call on the core, or none for Quit. The two share no state, so a caller may look at
 * the Command between them, as the input reader does for Quit.
 */
#include "Commands.h"

#include <charconv>
#include <system_error>
#include <vector>

#include "ModuleCore.h"

namespace lumbus_module {

namespace {

// A late answer later than this is a hung module's (see `hang`).
constexpr std::chrono::milliseconds kMaxLate{10000};

// The words are views into the caller's buffer and hold only while it lives. A run of blanks
// separates like a single one, and the carriage return counts as a blank, so " press 1  3\r" gives
// "press", "1", "3". A blank line gives an empty list.
std::vector<std::string_view> Words(std::string_view line) {
    std::vector<std::string_view> words;
    constexpr std::string_view kBlanks = " \t\r";
    std::size_t pos = line.find_first_not_of(kBlanks);
    while (pos != std::string_view::npos) {
        const std::size_t end = line.find_first_of(kBlanks, pos);
        words.push_back(line.substr(pos, end == std::string_view::npos ? end : end - pos));
        // After the last word the search starts at the line's end, finds nothing and so ends the
        // loop.
        pos = line.find_first_not_of(kBlanks, end == std::string_view::npos ? line.size() : end);
    }
    return words;
}

}  // namespace

std::optional<Command> ParseCommand(std::string_view line, std::string* error) {
    // Cleared first, so that text left from an earlier call cannot turn a blank line into an
    // error.
    error->clear();
    const std::vector<std::string_view> words = Words(line);
    if (words.empty()) {
        return std::nullopt;
    }
    const std::string_view name = words[0];
    const std::size_t arguments = words.size() - 1;
    Command command;

    if (name == "press" || name == "release") {
        command.kind = name == "press" ? Command::Kind::Press : Command::Kind::Release;
        if (arguments == 0) {
            *error = std::string(name) + " needs switch numbers 0..7";
            return std::nullopt;
        }
        for (std::size_t i = 1; i < words.size(); ++i) {
            const std::string_view word = words[i];
            if (word.size() != 1 || word[0] < '0' || word[0] > '7') {
                *error = std::string(name) + ": not a switch number 0..7: " + std::string(word);
                return std::nullopt;
            }
            // The mask has a set bit for a named switch, in a release as in a press: "press 0 3"
            // gives 0x01 | 0x08 = 0x09. Naming a switch twice changes nothing.
            command.value = static_cast<uint8_t>(command.value | 1u << (word[0] - '0'));
        }
        return command;
    }
    if (name == "switches") {
        command.kind = Command::Kind::Switches;
        // Any count of arguments but one leaves this empty, so the length test below also refuses
        // missing and extra words.
        const std::string_view hex = arguments == 1 ? words[1] : std::string_view{};
        unsigned value = 0;
        const auto [end, status] = std::from_chars(hex.data(), hex.data() + hex.size(), value, 16);
        // The number must end where the word ends: "7g" is read as 7 and stops at the g, so it is
        // refused. Two digits reach at most 0xFF, so the cast below loses nothing.
        if (hex.size() != 2 || status != std::errc{} || end != hex.data() + hex.size()) {
            *error = "switches needs one byte of two hex digits";
            return std::nullopt;
        }
        command.value = static_cast<uint8_t>(value);
        return command;
    }
    if (name == "late") {
        command.kind = Command::Kind::Late;
        const std::string_view digits = arguments == 1 ? words[1] : std::string_view{};
        unsigned ms = 0;
        const auto [end, status] =
            std::from_chars(digits.data(), digits.data() + digits.size(), ms, 10);
        // A number too large for `ms` shows in `status`, not in the value; "5ms" fails because
        // reading stops before the m.
        if (digits.empty() || status != std::errc{} || end != digits.data() + digits.size() ||
            ms < 1 || ms > kMaxLate.count()) {
            *error = "late needs a delay of 1 to " + std::to_string(kMaxLate.count()) + " ms";
            return std::nullopt;
        }
        command.delay = std::chrono::milliseconds(ms);
        return command;
    }

    struct Plain {
        std::string_view name;
        Command::Kind kind;
    };
    static constexpr Plain kPlain[] = {
        {"hang", Command::Kind::Hang},     {"answer", Command::Kind::Answer},
        {"unplug", Command::Kind::Unplug}, {"plug", Command::Kind::Plug},
        {"quit", Command::Kind::Quit},
    };
    for (const Plain& plain : kPlain) {
        if (name == plain.name) {
            // Extra words are refused rather than ignored: "quit now" does not end the program.
            if (arguments != 0) {
                *error = std::string(name) + " takes no arguments";
                return std::nullopt;
            }
            command.kind = plain.kind;
            return command;
        }
    }
    *error = "unknown command: " + std::string(name);
    return std::nullopt;
}

void Apply(const Command& command, ModuleCore& core) {
    switch (command.kind) {
        case Command::Kind::Press:
            // The core clears the mask's bits: 0x09 turns 0xFF into 0xF6. Release with the same
            // mask sets them again.
            core.Press(command.value);
            break;
        case Command::Kind::Release:
            core.Release(command.value);
            break;
        case Command::Kind::Switches:
            // Replaces the whole byte, so the effect of earlier presses and releases is gone.
            core.SetSwitches(command.value);
            break;
        case Command::Kind::Late:
            core.Late(command.delay);
            break;
        case Command::Kind::Hang:
            core.Hang();
            break;
        case Command::Kind::Answer:
            core.Answer();
            break;
        case Command::Kind::Unplug:
            core.Unplug();
            break;
        case Command::Kind::Plug:
            core.Plug();
            break;
        case Command::Kind::Quit:
            break;
    }
}

}  // namespace lumbus_module
