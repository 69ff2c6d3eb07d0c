#include "Commands.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <system_error>

#include "ModuleCore.h"
#include "TestPlan.h"
#include "Verdict.h"

namespace lumbus_module {

namespace {

// The ranges of late's, bounce='s and tolerance='s milliseconds are those of the steps and
// the runs of a test file, which a play gives the module.
constexpr auto kMaxLate = static_cast<uint64_t>(lumbus_replay::kMaxLate.count());
constexpr auto kMaxBounce = static_cast<uint64_t>(lumbus_replay::kMaxBounce.count());
constexpr auto kMostTolerance = static_cast<uint64_t>(lumbus_replay::kMostTolerance.count());

// The whole of `text` as a number in `base`, or nothing.
std::optional<uint64_t> Whole(std::string_view text, int base) {
    uint64_t value = 0;
    const char* end = text.data() + text.size();
    if (text.empty() || std::from_chars(text.data(), end, value, base) !=
                            std::from_chars_result{end, std::errc{}}) {
        return std::nullopt;
    }
    return value;
}

// Reads the row's argument from `words` (those after the name) into *command; the reason
// when they are not what the row takes.
std::optional<std::string> TakeArgument(const CommandRow& row,
                                        const std::vector<std::string_view>& words,
                                        Command* command) {
    const std::string name(row.name);
    const std::string range = std::to_string(row.min) + ".." + std::to_string(row.max);
    switch (row.argument) {
        case CommandArgument::None:
            if (!words.empty()) {
                return name + " takes no arguments";
            }
            return std::nullopt;
        case CommandArgument::Switches:
            if (words.empty()) {
                return name + " needs switch numbers " + range;
            }
            for (const std::string_view word : words) {
                const std::optional<uint64_t> n = word.size() == 1 ? Whole(word, 10) : std::nullopt;
                if (!n || *n < row.min || *n > row.max) {
                    return name + ": not a switch number " + range + ": " + std::string(word);
                }
                command->value = static_cast<uint8_t>(command->value | 1u << *n);
            }
            return std::nullopt;
        case CommandArgument::Byte: {
            const std::optional<uint64_t> byte =
                words.size() == 1 && words[0].size() == 2 ? Whole(words[0], 16) : std::nullopt;
            if (!byte) {
                return name + " needs one byte of two hex digits";
            }
            command->value = static_cast<uint8_t>(*byte);
            return std::nullopt;
        }
        case CommandArgument::Text:
            if (words.size() != 1) {
                return name + " needs " + std::string(row.what);
            }
            command->text = std::string(words[0]);
            return std::nullopt;
        case CommandArgument::Number: {
            const std::optional<uint64_t> n =
                words.size() == 1 ? Whole(words[0], 10) : std::nullopt;
            if (!n || *n < row.min || *n > row.max) {
                return name + " needs " + std::string(row.what) + " of " + CommandRange(row);
            }
            command->number = *n;
            return std::nullopt;
        }
    }
    return std::nullopt;
}

}  // namespace

const std::vector<CommandRow>& CommandRows() {
    static const std::vector<CommandRow> rows{
        {.name = "press",
         .kind = Command::Kind::Press,
         .argument = CommandArgument::Switches,
         .value = "N",
         .min = 0,
         .max = 7,
         .help = "press the switches N and hold them; bounce=MS: they chatter MS ms first",
         .option = "bounce",
         .optionMin = 1,
         .optionMax = kMaxBounce},
        {.name = "release",
         .kind = Command::Kind::Release,
         .argument = CommandArgument::Switches,
         .value = "N",
         .min = 0,
         .max = 7,
         .help = "let go of the switches N; bounce=MS: they chatter MS ms first",
         .option = "bounce",
         .optionMin = 1,
         .optionMax = kMaxBounce},
        {.name = "switches",
         .kind = Command::Kind::Switches,
         .argument = CommandArgument::Byte,
         .value = "HH",
         .help = "the raw switch byte, two hex digits; a clear bit means pressed",
         .option = "bounce",
         .optionMin = 1,
         .optionMax = kMaxBounce},
        {.name = "late",
         .kind = Command::Kind::Late,
         .argument = CommandArgument::Number,
         .value = "MS",
         .min = 1,
         .max = kMaxLate,
         .what = "a delay",
         .unit = "ms",
         .help = "the answer to the next LED byte goes out MS ms late"},
        {.name = "hang", .kind = Command::Kind::Hang, .help = "stop answering"},
        {.name = "answer", .kind = Command::Kind::Answer, .help = "answer again"},
        {.name = "unplug", .kind = Command::Kind::Unplug, .help = "detach as a pulled cable would"},
        {.name = "plug", .kind = Command::Kind::Plug, .help = "attach again"},
        {.name = "sync",
         .kind = Command::Kind::Sync,
         .argument = CommandArgument::Number,
         .value = "N",
         .min = 0,
         .max = std::numeric_limits<uint32_t>::max(),
         .help = "answered by the event synced N after those of the commands before"},
        {.name = "play",
         .kind = Command::Kind::Play,
         .argument = CommandArgument::Text,
         .value = "FILE",
         .what = "a test file",
         .help = "play a test file into the module and judge the LED bytes; then report "
                 "lines, and played pass or played fail",
         .option = "tolerance",
         .optionMin = 1,
         .optionMax = kMostTolerance},
        {.name = "quit", .kind = Command::Kind::Quit, .help = "detach and end"},
    };
    return rows;
}

std::string CommandUsage(const CommandRow& row) {
    std::string usage(row.name);
    if (!row.value.empty()) {
        usage += " " + std::string(row.value);
    }
    if (row.argument == CommandArgument::Switches) {
        usage += " [" + std::string(row.value) + "...]";
    }
    if (!row.option.empty()) {
        usage += " [" + std::string(row.option) + "=MS]";
    }
    return usage;
}

std::string CommandRange(const CommandRow& row) {
    if (row.argument != CommandArgument::Switches && row.argument != CommandArgument::Number) {
        return {};
    }
    std::string range = std::to_string(row.min) + " to " + std::to_string(row.max);
    if (!row.unit.empty()) {
        range += " " + std::string(row.unit);
    }
    return range;
}

std::string CommandOptionRange(const CommandRow& row) {
    if (row.option.empty()) {
        return {};
    }
    return std::to_string(row.optionMin) + " to " + std::to_string(row.optionMax) + " ms";
}

std::optional<Command> ParseCommand(std::string_view line, std::string* error) {
    error->clear();
    std::vector<std::string_view> words = lumbus_replay::Words(line);
    if (words.empty()) {
        return std::nullopt;
    }
    const std::string_view name = words[0];
    words.erase(words.begin());
    const std::vector<CommandRow>& rows = CommandRows();
    const auto row = std::ranges::find(rows, name, &CommandRow::name);
    if (row == rows.end()) {
        *error = "unknown command: " + std::string(name);
        return std::nullopt;
    }
    Command command;
    command.kind = row->kind;
    // The row's NAME=MS, after its argument.
    if (!words.empty() && words.back().find('=') != std::string_view::npos) {
        const std::string_view word = words.back();
        const std::string_view key = word.substr(0, word.find('='));
        const std::optional<uint64_t> ms = Whole(word.substr(key.size() + 1), 10);
        if (row->option.empty() || key != row->option) {
            *error = std::string(name) + " takes no " + std::string(key) + "=";
            return std::nullopt;
        }
        if (!ms || *ms < row->optionMin || *ms > row->optionMax) {
            *error =
                std::string(name) + ": " + std::string(key) + "= needs " + CommandOptionRange(*row);
            return std::nullopt;
        }
        (key == "bounce" ? command.bounce : command.tolerance.emplace()) =
            std::chrono::milliseconds(*ms);
        words.pop_back();
    }
    if (std::optional<std::string> wrong = TakeArgument(*row, words, &command)) {
        *error = std::move(*wrong);
        return std::nullopt;
    }
    if (command.kind == Command::Kind::Late) {
        command.delay = std::chrono::milliseconds(command.number);
    }
    return command;
}

void Apply(const Command& command, ModuleCore& core) {
    switch (command.kind) {
        case Command::Kind::Press:
            core.Press(command.value, command.bounce);
            break;
        case Command::Kind::Release:
            core.Release(command.value, command.bounce);
            break;
        case Command::Kind::Switches:
            core.SetSwitches(command.value, command.bounce);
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
        case Command::Kind::Sync:
            core.Sync(command.number);
            break;
        case Command::Kind::Play:
        case Command::Kind::Quit:
            break;
    }
}

}  // namespace lumbus_module
