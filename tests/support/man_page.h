// Reads a section of one of the project's manual pages as the reader sees its words: the
// font macros (.B, .I, .BR, .RB, .IR, .RI, .BI, .IB) give their arguments' text, the
// escapes that the pages use give their characters, and the paragraphs and breaks (.br,
// .TP, .PP, .IP, .RS ...) end a line, and a .TP's tag is a line of its own. So a test can hold a
// page's synopsis or its list of commands against the table that the program reads.
#pragma once

#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace test_support {

namespace man_page_detail {

// The text of `text` with the pages' escapes resolved and font changes dropped.
inline std::string Unescape(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\' || i + 1 == text.size()) {
            out += text[i];
            continue;
        }
        const char next = text[++i];
        if (next == '-' || next == '\\' || next == 'e') {
            out += next == '-' ? '-' : '\\';
        } else if (next == 'f') {  // \fB, \fI, \fR, \fP: the font, no text
            ++i;
        } else if (next == '&' || next == '%') {          // zero-width marks
        } else if (next == '(' && i + 2 < text.size()) {  // \(xx
            const std::string_view name = text.substr(i + 1, 2);
            out += name == "aq"                   ? "'"
                   : name == "dq"                 ? "\""
                   : name == "lq" || name == "rq" ? "\""
                                                  : "?";
            i += 2;
        } else {
            out += next;
        }
    }
    return out;
}

// A request's arguments: words split at blanks, a double-quoted one kept whole.
inline std::vector<std::string> Arguments(std::string_view text) {
    std::vector<std::string> words;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && text[i] == ' ') {
            ++i;
        }
        if (i == text.size()) {
            break;
        }
        std::string word;
        if (text[i] == '"') {
            for (++i; i < text.size() && text[i] != '"'; ++i) {
                word += text[i];
            }
            ++i;
        } else {
            for (; i < text.size() && text[i] != ' '; ++i) {
                word += text[i];
            }
        }
        words.push_back(Unescape(word));
    }
    return words;
}

}  // namespace man_page_detail

// One line as the reader sees it.
struct ManLine {
    std::string text;  // the words of the filled line, joined by single spaces
    bool tag = false;  // a .TP's (or .TQ's) tag
};

// The lines of the section `name` (its .SH heading) of the page at `path`. Empty when the
// page or the section is missing.
inline std::vector<ManLine> ManSectionLines(const std::string& path, std::string_view name) {
    using namespace man_page_detail;
    std::ifstream page(path);
    std::vector<ManLine> lines;
    std::string current;
    bool tag = false;  // the next line is a .TP's tag, a line of its own
    const auto endLine = [&] {
        if (!current.empty()) {
            lines.push_back({current, tag});
        }
        current.clear();
    };
    const auto add = [&current](const std::string& words) {
        if (words.empty()) {
            return;
        }
        if (!current.empty()) {
            current += ' ';
        }
        current += words;
    };
    bool inside = false;
    std::string line;
    while (std::getline(page, line)) {
        if (line.starts_with(".\\\"")) {
            continue;
        }
        if (line.starts_with(".SH")) {
            if (inside) {
                break;
            }
            const std::vector<std::string> heading = Arguments(std::string_view(line).substr(3));
            inside = !heading.empty() && heading[0] == name;
            continue;
        }
        if (!inside) {
            continue;
        }
        if (!line.starts_with('.')) {
            add(Unescape(line));
            if (tag) {
                endLine();
                tag = false;
            }
            continue;
        }
        const std::size_t blank = line.find(' ');
        const std::string request = line.substr(1, blank == std::string::npos ? blank : blank - 1);
        const std::vector<std::string> words =
            blank == std::string::npos ? std::vector<std::string>{}
                                       : Arguments(std::string_view(line).substr(blank + 1));
        if (request == "B" || request == "I") {  // the words, spaced
            std::string joined;
            for (const std::string& word : words) {
                joined += (joined.empty() ? "" : " ") + word;
            }
            add(joined);
        } else if (request.size() == 2 &&
                   std::string_view("BIR").find(request[0]) != std::string_view::npos &&
                   std::string_view("BIR").find(request[1]) != std::string_view::npos) {
            std::string joined;  // alternating fonts: the words abut
            for (const std::string& word : words) {
                joined += word;
            }
            add(joined);
        } else {  // a break, a paragraph, an indent: the line ends
            endLine();
            tag = request == "TP" || request == "TQ";
            continue;
        }
        if (tag) {
            endLine();
            tag = false;
        }
    }
    endLine();
    return lines;
}

// The words of the section's lines (see ManSectionLines).
inline std::vector<std::string> ManSection(const std::string& path, std::string_view name) {
    std::vector<std::string> texts;
    for (ManLine& line : ManSectionLines(path, name)) {
        texts.push_back(std::move(line.text));
    }
    return texts;
}

}  // namespace test_support
