// The table of lumbus's commands and options against what reads it and what describes it:
// the parser takes each option for exactly the commands whose rows name it, the usage texts
// hold every row, and lumbus(1)'s synopsis, commands and options are the table's.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "Arguments.h"
#include "CommandTable.h"
#include "man_page.h"

namespace lumbus_cli {
namespace {

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) {
        lines.push_back(line);
    }
    return lines;
}

std::size_t Columns(const std::string& text) {
    std::size_t columns = 0;
    for (const char c : text) {
        columns += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
    }
    return columns;
}

// Words after the command's name that it takes, for a command line that is otherwise good.
std::vector<std::string> GoodArguments(const CommandRow& command) {
    static const std::map<std::string, std::vector<std::string>, std::less<>> kArguments{
        {"set", {"0F"}}, {"test", {"t.vec", "--", "true"}}};
    const auto found = kArguments.find(command.name);
    return found == kArguments.end() ? std::vector<std::string>{} : found->second;
}

// A value that the option takes.
std::string GoodValue(const OptionRow& option) {
    static const std::map<std::string, std::string, std::less<>> kValues{
        {"serial", "LUMBUS01"}, {"speed", "300"}, {"trace", "t.vcd"}, {"junit", "t.xml"}};
    const auto found = kValues.find(option.name);
    return found == kValues.end() ? "1" : found->second;
}

TEST(CommandTableTest, NamesAreUniqueAndEveryOptionNamedIsARow) {
    std::set<std::string_view> commands;
    for (const CommandRow& command : CommandRows()) {
        EXPECT_TRUE(commands.insert(command.name).second) << command.name;
        EXPECT_NE(command.run, nullptr) << command.name;
        EXPECT_FALSE(command.help.empty()) << command.name;
        for (const std::string_view option : command.options) {
            EXPECT_NE(FindOption(option), nullptr) << command.name << " --" << option;
        }
    }
    std::set<std::string_view> options;
    for (const OptionRow& option : OptionRows()) {
        EXPECT_TRUE(options.insert(option.name).second) << option.name;
        EXPECT_NE(option.take, nullptr) << option.name;
    }
}

// Every option with every command: taken where the row names it, refused by name elsewhere.
TEST(CommandTableTest, EachCommandTakesTheOptionsOfItsRowAndNoOther) {
    for (const CommandRow& command : CommandRows()) {
        std::vector<std::string> words{std::string(command.name)};
        for (const std::string& word : GoodArguments(command)) {
            words.push_back(word);
        }
        const Parsed bare = ParseArguments(words);
        ASSERT_EQ(bare.kind, Parsed::Kind::Command) << command.name << ": " << bare.error;
        EXPECT_EQ(bare.invocation.command, &command);
        for (const OptionRow& option : OptionRows()) {
            // Before the arguments: after a -- they would be the tested command's.
            std::vector<std::string> line = words;
            line.insert(line.begin() + 1, "--" + std::string(option.name));
            if (!option.value.empty()) {
                line.insert(line.begin() + 2, GoodValue(option));
            }
            const Parsed parsed = ParseArguments(line);
            const bool takes =
                std::ranges::find(command.options, option.name) != command.options.end();
            if (takes) {
                EXPECT_EQ(parsed.kind, Parsed::Kind::Command)
                    << command.name << " --" << option.name << ": " << parsed.error;
            } else {
                EXPECT_EQ(parsed.kind, Parsed::Kind::Usage) << command.name << " --" << option.name;
                EXPECT_EQ(parsed.error,
                          std::string(command.name) + " takes no --" + std::string(option.name));
            }
        }
    }
}

TEST(CommandTableTest, TheHelpShowsEveryCommandAndOption) {
    const std::string usage = UsageText();
    const std::vector<std::string> lines = Lines(usage);
    const std::vector<std::string> synopsis = SynopsisLines();
    ASSERT_GE(lines.size(), synopsis.size());
    for (std::size_t i = 0; i < synopsis.size(); ++i) {
        EXPECT_EQ(lines[i], (i == 0 ? "Usage: " : "       ") + synopsis[i]);
    }
    for (const CommandRow& command : CommandRows()) {
        std::string head = "\n  " + std::string(command.name) + " ";
        EXPECT_NE(usage.find(head), std::string::npos) << command.name;
    }
    for (const OptionRow& option : OptionRows()) {
        EXPECT_NE(usage.find("\n  --" + std::string(option.name) + " "), std::string::npos)
            << option.name;
    }
    for (const std::string& line : lines) {
        EXPECT_LE(Columns(line), 79u) << line;
    }
}

// Each command's usage whole on one line of the short text, which fits the terminal: the
// lines, past their "lumbus ", joined by " | " give the commands' usages joined so.
TEST(CommandTableTest, TheShortUsageHoldsEachCommandsLineWhole) {
    std::vector<std::string> lines = Lines(ShortUsageText());
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines.back(), "Try 'lumbus --help' for more information.");
    lines.pop_back();
    std::string joined;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        EXPECT_LE(Columns(lines[i]), 79u) << lines[i];
        const std::string start = i == 0 ? "Usage: lumbus " : "       lumbus ";
        ASSERT_TRUE(lines[i].starts_with(start)) << lines[i];
        joined += (i == 0 ? "" : " | ") + lines[i].substr(start.size());
    }
    std::string expected;
    for (const std::string& synopsis : SynopsisLines()) {
        expected +=
            (expected.empty() ? "" : " | ") + synopsis.substr(std::string("lumbus ").size());
    }
    EXPECT_EQ(joined, expected);
    EXPECT_LT(lines.size(), SynopsisLines().size());  // short ones share a line
}

TEST(CommandTableTest, TheManualPagesSynopsisIsTheTables) {
    EXPECT_EQ(test_support::ManSection(LUMBUS_CLI_MAN_PAGE, "SYNOPSIS"), SynopsisLines());
}

// The tags of the page's lists: a command's name with its arguments, in COMMANDS (the tags
// of the light modes' switches, SWn, are run's), and an option with its value, in OPTIONS.
std::vector<std::string> ManTags(const char* section) {
    std::vector<std::string> tags;
    for (const test_support::ManLine& line :
         test_support::ManSectionLines(LUMBUS_CLI_MAN_PAGE, section)) {
        if (line.tag && !(line.text.size() == 3 && line.text.starts_with("SW"))) {
            tags.push_back(line.text);
        }
    }
    return tags;
}

TEST(CommandTableTest, TheManualPagesCommandsAndOptionsAreTheTables) {
    std::vector<std::string> commands;
    for (const CommandRow& command : CommandRows()) {
        commands.push_back(std::string(command.name) +
                           (command.arguments.empty() ? "" : " " + std::string(command.arguments)));
    }
    EXPECT_EQ(ManTags("COMMANDS"), commands);
    std::vector<std::string> options;
    for (const OptionRow& option : OptionRows()) {
        options.push_back("--" + std::string(option.name) +
                          (option.value.empty() ? "" : " " + std::string(option.value)));
    }
    options.insert(options.end(), {"-h, --help", "--version"});
    EXPECT_EQ(ManTags("OPTIONS"), options);
}

}  // namespace
}  // namespace lumbus_cli
