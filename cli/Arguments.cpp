/*
 * Turns the words of the command line into a Parsed, and writes the usage, help and version texts.
 * ParseArguments has Qt sort the words into options and positional ones, finds the command's row,
 * and lets the functions named in the rows check each value and store it in the Invocation; the
 * first failure ends the parse with a Usage result. The texts are built from the same rows, so
 * what is accepted and what is shown have one source. ApplyToLibrary hands the trace file on
 * through the environment, and so has to run before a module is opened.
 */
#include "Arguments.h"

#include "lumbus/d2xx.h"

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QStringList>
#include <algorithm>
#include <cstdlib>
#include <string_view>

namespace lumbus_cli {

namespace {

// Builds a fresh Parsed, so after an error the invocation holds its defaults, even where some
// values had already been taken.
Parsed Usage(std::string error) {
    Parsed parsed;
    parsed.kind = Parsed::Kind::Usage;
    parsed.error = std::move(error);
    return parsed;
}

// The terminal's width, less one column: a line of it never wraps.
constexpr std::size_t kColumns = 79;

// The columns a UTF-8 text takes: one a character (the help's texts have no wide one).
std::size_t Columns(std::string_view text) {
    // The bytes after the first of a UTF-8 character have the form 10xxxxxx and are left out: the
    // three bytes E2 97 8F of a filled circle count as 1.
    return static_cast<std::size_t>(std::ranges::count_if(
        text, [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// `head` padded to `indent` columns, then `paragraph` wrapped at its spaces (not at
// kUnbroken, which shows as a space) to kColumns,
// its further lines indented to `indent`; after a head wider than that the paragraph
// begins on the next line. Each line ends with a line end.
std::string Hanging(std::string_view head, std::size_t indent, std::string_view paragraph) {
    std::string text(head);
    std::size_t column = Columns(head);
    // A head made from a row ends with a space, which counts: "  --trace FILE " is exactly 15
    // columns and keeps its paragraph beside it, "  --tolerance MS " is 17 and does not. Without
    // the reset to 0, the unsigned indent - column below would wrap round to a huge number.
    if (column > indent) {
        text += "\n";
        column = 0;
    }
    text.append(indent - column, ' ');
    column = indent;
    bool first = true;
    std::size_t pos = 0;
    while (pos < paragraph.size()) {
        std::size_t end = paragraph.find(' ', pos);
        if (end == std::string_view::npos) {
            end = paragraph.size();
        }
        const std::string_view word = paragraph.substr(pos, end - pos);
        pos = end + 1;
        if (word.empty()) {
            continue;
        }
        // The 1 is the space before the word. The first word of a line is never moved, so one that
        // is too wide runs past kColumns instead of leaving an empty line.
        if (!first && column + 1 + Columns(word) > kColumns) {
            text += "\n" + std::string(indent, ' ');
            column = indent;
            first = true;
        }
        if (!first) {
            text += ' ';
            ++column;
        }
        // Replaced only now, after the split at spaces; any earlier, and a line could break here.
        for (const char c : word) {
            text += c == kUnbroken ? ' ' : c;
        }
        column += Columns(word);
        first = false;
    }
    return text + "\n";
}

// The command's usage line after "lumbus ": its name, arguments and options.
std::string Synopsis(const CommandRow& command) {
    std::string text(command.name);
    if (!command.arguments.empty()) {
        text += " " + std::string(command.arguments);
    }
    for (const std::string_view name : command.options) {
        const OptionRow* option = FindOption(name);
        text += " [--" + std::string(name);
        // A flag, or a name without a row, shows as the bare name: [--follow].
        if (option != nullptr && !option->value.empty()) {
            text += " " + std::string(option->value);
        }
        text += "]";
    }
    if (!command.trailing.empty()) {
        text += " " + std::string(command.trailing);
    }
    return text;
}

// These two belong to no command row, so both usage texts add them after the commands.
constexpr std::string_view kHelpAndVersion = "--help | --version";

// "a", "a and b", "a, b and c".
std::string Listed(const std::vector<std::string_view>& names) {
    std::string text;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) {
            text += i + 1 == names.size() ? " and " : ", ";
        }
        text += names[i];
    }
    return text;
}

// The words go through the parser as Latin-1, a character for each byte, and come back the
// same way: a value is the bytes that were given, also where they are not UTF-8 (a serial
// number that C and Python can name is named here too). The names of the commands and
// options are ASCII, which reads the same either way.
QString FromBytes(const std::string& word) {
    return QString::fromLatin1(word.data(), static_cast<qsizetype>(word.size()));
}

// Lossless for text that came from FromBytes, whose characters all lie in 0 to 255.
std::string ToBytes(const QString& text) {
    return text.toLatin1().toStdString();
}

}  // namespace

// The order of the checks decides which error is reported: the parser's own, a missing or unknown
// command, its arguments, the words after --, and last the options, in the order of their rows and
// not as typed.
Parsed ParseArguments(const std::vector<std::string>& words) {
    // The words after the first -- are a command's own (test's command to run), never ours.
    const auto dashes = std::ranges::find(words, std::string("--"));
    // Split off before Qt sees the words, as it would add those after -- to the positional ones,
    // and test could not tell FILE from CMD. Without a -- the range is empty.
    const std::vector<std::string> trailing(dashes == words.end() ? dashes : dashes + 1,
                                            words.end());
    // The parser takes the first entry for the program's name and skips it.
    QStringList arguments{QStringLiteral("lumbus")};
    for (auto word = words.begin(); word != dashes; ++word) {
        arguments << FromBytes(*word);
    }
    QCommandLineParser parser;
    const QCommandLineOption help({QStringLiteral("h"), QStringLiteral("help")}, QString());
    const QCommandLineOption version(QStringLiteral("version"), QString());
    parser.addOptions({help, version});
    std::vector<QCommandLineOption> options;
    // Every option is registered, whatever the command, so that one of another command gets its
    // own message below. options[i] has to stay the partner of OptionRows()[i].
    for (const OptionRow& row : OptionRows()) {
        options.emplace_back(
            QString::fromUtf8(row.name.data(), static_cast<qsizetype>(row.name.size())), QString(),
            QString::fromUtf8(row.value.data(), static_cast<qsizetype>(row.value.size())));
        parser.addOption(options.back());
    }
    // parse() only reports an error, where process() would print it and exit.
    if (!parser.parse(arguments)) {
        return Usage(ToBytes(parser.errorText()));
    }
    Parsed parsed;
    // Asked before the command is looked up, so "lumbus nonsense --help" still shows the help.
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
    const std::string name = ToBytes(positional[0]);
    const CommandRow* command = FindCommand(name);
    if (command == nullptr) {
        return Usage("unknown command: " + name);
    }
    Invocation& invocation = parsed.invocation;
    invocation.command = command;

    std::vector<std::string> rest;
    for (qsizetype i = 1; i < positional.size(); ++i) {
        rest.push_back(ToBytes(positional[i]));
    }
    // "set -- 0F" thus means the same as "set 0F", while test keeps these words for its program.
    if (command->trailing.empty()) {
        rest.insert(rest.end(), trailing.begin(), trailing.end());  // plain arguments then
    }
    if (command->takeArguments == nullptr && !rest.empty()) {
        return Usage("unexpected argument: " + rest[0]);
    }
    if (command->takeArguments != nullptr) {
        // Called with no words too, so that the function itself can report a missing argument.
        if (std::optional<std::string> error = command->takeArguments(rest, &invocation)) {
            return Usage(std::move(*error));
        }
    }

    if (!command->trailing.empty()) {
        if (trailing.empty()) {
            return Usage(name + " needs " + std::string(command->trailing));
        }
        invocation.program = trailing;
    }

    for (std::size_t i = 0; i < OptionRows().size(); ++i) {
        const OptionRow& row = OptionRows()[i];
        if (!parser.isSet(options[i])) {
            continue;
        }
        // "set 0F --json" parses, as the option exists, and is refused here with "set takes no
        // --json".
        if (std::ranges::find(command->options, row.name) == command->options.end()) {
            return Usage(name + " takes no --" + std::string(row.name));
        }
        const QStringList values = parser.values(options[i]);
        // A flag may be repeated, since that changes nothing; two values would leave open which
        // one counts.
        if (!row.value.empty() && values.size() > 1) {
            return Usage("--" + std::string(row.name) + " given more than once");
        }
        // values[0] exists: the parser has already refused an option whose value is missing.
        const std::string value = row.value.empty() ? std::string() : ToBytes(values[0]);
        if (std::optional<std::string> error = row.take(value, &invocation)) {
            return Usage(std::move(*error));
        }
    }
    parsed.kind = Parsed::Kind::Command;
    return parsed;
}

void ApplyToLibrary(const Invocation& invocation) {
    // The 1 lets --trace win over a LUMBUS_TRACE that is already set; without the option the
    // variable stays as it is.
    if (invocation.trace) {
        // Read by the library at each open.
        ::setenv("LUMBUS_TRACE", invocation.trace->c_str(), 1);
    }
}

std::vector<std::string> SynopsisLines() {
    std::vector<std::string> lines;
    for (const CommandRow& command : CommandRows()) {
        lines.push_back("lumbus " + Synopsis(command));
    }
    lines.push_back("lumbus " + std::string(kHelpAndVersion));
    return lines;
}

std::string UsageText() {
    std::string text;
    for (const std::string& line : SynopsisLines()) {
        // An empty text marks the first line; the others get seven spaces, the width of "Usage: ".
        text += (text.empty() ? "Usage: " : "       ") + line + "\n";
    }
    text +=
        "\n"
        "Drives a Lumbus module (eight LEDs, eight push switches) from the shell.\n"
        "\n"
        "Commands:\n";
    std::vector<std::string_view> looping;
    std::vector<std::string_view> following;
    for (const CommandRow& command : CommandRows()) {
        std::string head = "  " + std::string(command.name);
        if (!command.arguments.empty()) {
            head += " " + std::string(command.arguments);
        }
        text += Hanging(head + " ", 11, command.help);
        if (command.eventLoop) {
            looping.push_back(command.name);
        }
        // Found by the option's name, so the sentence below follows the rows; renaming the option
        // there means renaming it here.
        if (std::ranges::find(command.options, "follow") != command.options.end()) {
            following.push_back(command.name);
        }
    }
    text += Hanging("", 0,
                    Listed(looping) + " go on until Ctrl+C (SIGINT) or SIGTERM; " +
                        Listed(following) + " also end when the module goes.");
    text +=
        "\n"
        "Options:\n";
    for (const OptionRow& option : OptionRows()) {
        std::string head = "  --" + std::string(option.name);
        if (!option.value.empty()) {
            head += " " + std::string(option.value);
        }
        text += Hanging(head + " ", 15, option.help);
    }
    text += Hanging("  -h, --help", 15, "shows this text");
    text += Hanging("  --version", 15, "shows the version, and the driver library's");
    text += "\n";
    text += Hanging(
        "", 0,
        "Exit status: 0 done, 1 failed (no module, serial number not found, module busy "
        "in another program, no permission, no answer, module gone, module folder "
        "refused; test: an expectation failed, or the command ended early or did not start), "
        "2 bad usage (test: also a bad test file).");
    return text;
}

std::string ShortUsageText() {
    std::vector<std::string> pieces;
    for (const CommandRow& command : CommandRows()) {
        pieces.push_back(Synopsis(command));
    }
    pieces.emplace_back(kHelpAndVersion);
    std::string text;
    std::string line;
    for (const std::string& piece : pieces) {
        // The 3 is the width of " | ". With its prefix, list takes 18 columns, and set's 19 make
        // 18 + 3 + 19 = 40; watch's 44 would make 87, so watch begins a new line.
        if (!line.empty() && Columns(line) + 3 + Columns(piece) <= kColumns) {
            line += " | " + piece;
            continue;
        }
        if (!line.empty()) {
            text += line + "\n";
        }
        // The text is still empty only when the first line begins, as each later one is preceded
        // by a finished line.
        line = (text.empty() ? "Usage: lumbus " : "       lumbus ") + piece;
    }
    return text + line + "\n" + "Try 'lumbus --help' for more information.\n";
}

std::string VersionText() {
    // The three low bytes are printed in decimal, highest first: 0x010203 reads 1.2.3.
    uint32_t library = 0;
    FT_GetLibraryVersion(&library);
    return std::string("lumbus ") + LUMBUS_VERSION + "\nliblumbus-d2xx " +
           std::to_string((library >> 16) & 0xFF) + "." + std::to_string((library >> 8) & 0xFF) +
           "." + std::to_string(library & 0xFF) + "\n";
}

}  // namespace lumbus_cli
