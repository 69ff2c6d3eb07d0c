/*
 * Reads the text of a hand-written test into steps and expectations, and turns steps, bytes and
 * times back into the words used by commands and reports. ReadVectors goes line by line: it cuts
 * the comment, splits the rest with Words, settles the line's time against the line before, then
 * reads the command by its name. Number, Duration and Byte return nothing for a malformed word,
 * and the caller words the message through LineReader, so one pass can gather errors from many
 * lines. A plan comes out only when no error was gathered, with its steps in the order of their
 * times.
 */
#include "TestPlan.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <system_error>

namespace lumbus_replay {

namespace {

// A time past this many milliseconds is taken for a slip of the keyboard.
constexpr int64_t kMostMillis = 24 * 3600 * 1000;

// from_chars stops quietly at the first character it can't use, so the end is compared too: `12x`
// would otherwise pass as 12. A number too large for 64 bits shows up in `status`.
std::optional<int64_t> Number(std::string_view digits) {
    int64_t value = 0;
    const auto [end, status] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (digits.empty() || status != std::errc{} || end != digits.data() + digits.size() ||
        value < 0) {
        return std::nullopt;
    }
    return value;
}

// "200", "200ms" or "2s", in milliseconds.
std::optional<int64_t> Duration(std::string_view word) {
    int64_t scale = 1;
    // The longer ending is tried first, since `200ms` ends with `s` as well and would leave
    // `200m`.
    if (word.ends_with("ms")) {
        word.remove_suffix(2);
    } else if (word.ends_with("s")) {
        word.remove_suffix(1);
        scale = 1000;
    }
    const std::optional<int64_t> value = Number(word);
    // Dividing the bound instead of multiplying the value keeps a huge number from overflowing.
    // For seconds the bound is 86400000 / 1000 = 86400, so `86400s` passes and `86401s` does not.
    if (!value || *value > kMostMillis / scale) {
        return std::nullopt;
    }
    return *value * scale;
}

// Two hex digits, with or without "0x".
std::optional<uint8_t> Byte(std::string_view word) {
    // from_chars takes no prefix in base 16, so it has to go first. The length test below then
    // counts digits alone and refuses both `7` and `0x123`.
    if (word.starts_with("0x") || word.starts_with("0X")) {
        word.remove_prefix(2);
    }
    unsigned value = 0;
    const auto [end, status] = std::from_chars(word.data(), word.data() + word.size(), value, 16);
    if (word.size() != 2 || status != std::errc{} || end != word.data() + word.size()) {
        return std::nullopt;
    }
    return static_cast<uint8_t>(value);
}

// Carries the number of the current line to wherever an error is found; the list belongs to the
// caller. Fail returns false so that an error can be told and the result set in one statement.
struct LineReader {
    std::vector<LineError>* errors;
    int line = 0;
    bool Fail(std::string message) {
        errors->push_back({line, std::move(message)});
        return false;
    }
};

// The switch numbers and the bounce of press and release; false once an error is told.
bool ReadSwitchWords(LineReader& reader, std::string_view name,
                     const std::vector<std::string_view>& words, Step* step) {
    for (std::size_t i = 1; i < words.size(); ++i) {
        const std::string_view word = words[i];
        if (word.starts_with("bounce=")) {
            if (i + 1 != words.size()) {
                return reader.Fail("bounce= comes after the switch numbers");
            }
            // The prefix is seven characters long. `bounce=5` and `bounce=5ms` mean the same,
            // while `bounce=1s` is 1000 ms and past the bound of 100.
            const std::optional<int64_t> ms = Duration(word.substr(7));
            if (!ms || *ms < 1 || *ms > kMaxBounce.count()) {
                return reader.Fail("bounce= needs 1 to " + std::to_string(kMaxBounce.count()) +
                                   " ms");
            }
            step->bounce = Millis(*ms);
        } else if (step->kind == Step::Kind::Switches) {  // a byte, never switch numbers
            const std::optional<uint8_t> byte = i == 1 ? Byte(word) : std::nullopt;
            if (!byte) {
                return reader.Fail(
                    "switches needs one byte of two hex digits, then bounce= if "
                    "any");
            }
            step->value = *byte;
        } else if (word.size() == 1 && word[0] >= '0' && word[0] <= '7') {
            // Each number sets its own bit: `press 3 5` gives 0x08 | 0x20 = 0x28. A number given
            // twice changes nothing.
            step->value = static_cast<uint8_t>(step->value | 1u << (word[0] - '0'));
        } else {
            return reader.Fail(std::string(name) +
                               ": not a switch number 0..7: " + std::string(word));
        }
    }
    if (step->kind == Step::Kind::Switches ? words.size() < 2 : step->value == 0) {
        return reader.Fail(step->kind == Step::Kind::Switches
                               ? "switches needs one byte of two hex digits"
                               : std::string(name) + " needs switch numbers 0..7");
    }
    return true;
}

}  // namespace

// The views point into the text behind `line`, which must outlive them. With the carriage return
// among the blanks, a file with CRLF line ends reads like one without.
std::vector<std::string_view> Words(std::string_view line) {
    std::vector<std::string_view> words;
    constexpr std::string_view kBlanks = " \t\r";
    std::size_t pos = line.find_first_not_of(kBlanks);
    while (pos != std::string_view::npos) {
        const std::size_t end = line.find_first_of(kBlanks, pos);
        words.push_back(line.substr(pos, end == std::string_view::npos ? end : end - pos));
        pos = end == std::string_view::npos ? end : line.find_first_not_of(kBlanks, end);
    }
    return words;
}

std::optional<VectorPlan> ReadVectors(std::string_view text, std::vector<LineError>* errors) {
    errors->clear();
    VectorPlan plan;
    LineReader reader{errors};
    int64_t now = 0;  // ms: the time of the line before
    std::size_t pos = 0;
    while (pos < text.size()) {
        // A last line without a newline ends where the text ends; `pos` then becomes size + 1,
        // which stops the loop.
        const std::size_t end = std::min(text.find('\n', pos), text.size());
        std::string_view line = text.substr(pos, end - pos);
        pos = end + 1;
        // Blank lines and comments are counted too, so the number matches what an editor shows.
        ++reader.line;
        const std::string_view written = line;
        line = line.substr(0, line.find('#'));
        std::vector<std::string_view> words = Words(line);
        if (words.empty()) {
            continue;
        }
        // The time, when the line begins with one.
        int64_t at = now;
        if (words[0][0] == '@' || words[0][0] == '+') {
            const std::optional<int64_t> ms = Duration(words[0].substr(1));
            if (!ms) {
                reader.Fail("not a time: " + std::string(words[0]) +
                            " (@MS after the first exchange, +MS after the line before; "
                            "MS may end in ms or s)");
                continue;
            }
            // After a line at 1000 ms, `+200ms` gives 1200 and `@1s` gives 1000, which may stand
            // because equal times are allowed. Both terms are at most 24 hours, so the sum can't
            // overflow.
            at = words[0][0] == '@' ? *ms : now + *ms;
            // Refusing earlier times keeps plan.steps sorted. VectorJudge::Due stops at the first
            // step that lies ahead, so an earlier one behind it would be played late.
            if (at < now) {
                reader.Fail("@" + std::to_string(*ms) + " lies before the line above (" +
                            std::to_string(now) + " ms)");
                continue;
            }
            if (at > kMostMillis) {
                reader.Fail("a time past 24 hours");
                continue;
            }
            // With the time removed, words[0] is the command whether or not the line began with a
            // time.
            words.erase(words.begin());
            if (words.empty()) {
                now = at;  // a time alone: a pause
                continue;
            }
        }
        const std::string_view name = words[0];
        const std::size_t arguments = words.size() - 1;
        Step step;
        step.at = std::chrono::duration_cast<Micros>(Millis(at));
        step.line = reader.line;
        bool good = true;
        if (name == "press" || name == "release" || name == "switches") {
            step.kind = name == "press"     ? Step::Kind::Press
                        : name == "release" ? Step::Kind::Release
                                            : Step::Kind::Switches;
            good = ReadSwitchWords(reader, name, words, &step);
        } else if (name == "late") {
            step.kind = Step::Kind::Late;
            const std::optional<int64_t> ms = arguments == 1 ? Duration(words[1]) : std::nullopt;
            if (!ms || *ms < 1 || *ms > kMaxLate.count()) {
                good = reader.Fail("late needs a delay of 1 to " +
                                   std::to_string(kMaxLate.count()) + " ms");
            }
            // `ms` may be empty after a failed check. The 0 only avoids reading an empty value, as
            // a bad step isn't stored.
            step.delay = Millis(ms.value_or(0));
        } else if (name == "unplug" || name == "plug" || name == "hang" || name == "answer") {
            step.kind = name == "unplug" ? Step::Kind::Unplug
                        : name == "plug" ? Step::Kind::Plug
                        : name == "hang" ? Step::Kind::Hang
                                         : Step::Kind::Answer;
            if (arguments != 0) {
                good = reader.Fail(std::string(name) + " takes no arguments");
            }
        } else if (name == "expect") {
            Expectation expectation;
            expectation.from = step.at;
            expectation.line = reader.line;
            std::size_t i = 1;
            for (; i < words.size() && words[i] != "within"; ++i) {
                const std::optional<uint8_t> byte = Byte(words[i]);
                if (!byte) {
                    good = reader.Fail("expect: not an LED byte of two hex digits: " +
                                       std::string(words[i]));
                    break;
                }
                expectation.bytes.push_back(*byte);
            }
            if (good && expectation.bytes.empty()) {
                good = reader.Fail("expect needs LED bytes, then within MS");
            }
            std::optional<int64_t> limit;
            if (good) {
                // Exactly one word must follow `within`. In `expect 01 03 within 200` the loop
                // stops at i = 3 of 5 words, and 3 + 2 = 5. Without a `within`, i equals the word
                // count and the test fails.
                limit = i + 2 == words.size() ? Duration(words[i + 1]) : std::nullopt;
                if (!limit || *limit < 1) {
                    good = reader.Fail("expect ends with within MS (1 ms or more)");
                }
            }
            if (good) {
                expectation.limit = std::chrono::duration_cast<Micros>(Millis(*limit));
                // Cut from the line as written, without time or comment: `@200 expect 01 within 50
                // # lamp` is reported as `expect 01 within 50`.
                std::string_view shown = written.substr(0, written.find('#'));
                while (!shown.empty() &&
                       (shown.back() == ' ' || shown.back() == '\t' || shown.back() == '\r')) {
                    shown.remove_suffix(1);
                }
                shown.remove_prefix(std::min(shown.find("expect"), shown.size()));
                expectation.text = std::string(shown);
                plan.expectations.push_back(std::move(expectation));
            }
            now = at;
            continue;
        } else {
            good = reader.Fail("unknown line: " + std::string(name));
        }
        // The time moves on even when the command was bad, so that one error doesn't shift the `+`
        // times of the lines after it.
        now = at;
        if (good) {
            plan.steps.push_back(step);
        }
    }
    if (errors->empty() && plan.steps.empty() && plan.expectations.empty()) {
        errors->push_back({0, "no step and no expectation in the file"});
    }
    if (!errors->empty()) {
        return std::nullopt;
    }
    return plan;
}

// Bits become switch numbers again, lowest first: a press of 0x28 gives `press 3 5`. Kinds that
// have no bounce return from inside the switch, and the others go on to the bounce, which is left
// out when it is 0.
std::string StepWords(const Step& step) {
    std::string words;
    const auto numbers = [&step, &words] {
        for (int bit = 0; bit < 8; ++bit) {
            if ((step.value >> bit & 1) != 0) {
                words += " " + std::to_string(bit);
            }
        }
    };
    switch (step.kind) {
        case Step::Kind::Press:
            words = "press";
            numbers();
            break;
        case Step::Kind::Release:
            words = "release";
            numbers();
            break;
        case Step::Kind::Switches:
            words = "switches " + Hex(step.value);
            break;
        case Step::Kind::Unplug:
            return "unplug";
        case Step::Kind::Plug:
            return "plug";
        case Step::Kind::Hang:
            return "hang";
        case Step::Kind::Answer:
            return "answer";
        case Step::Kind::Late:
            return "late " + std::to_string(step.delay.count());
    }
    if (step.bounce.count() > 0) {
        words += " bounce=" + std::to_string(step.bounce.count());
    }
    return words;
}

std::string Hex(uint8_t byte) {
    char text[3];
    std::snprintf(text, sizeof text, "%02X", byte);
    return text;
}

std::string MillisText(Micros at) {
    const int64_t us = at.count();
    // Rounds to tenths of a millisecond, halves away from zero: 1250 us gives (1250 + 50) / 100 =
    // 13, hence `1.3 ms`. Division truncates toward zero, so negative times subtract 50 instead.
    const int64_t tenths = (us >= 0 ? us + 50 : us - 50) / 100;
    // The sign is written apart from the digits, because -300 us is -3 tenths and -3 / 10 is 0,
    // which would lose the minus. A time that rounds to 0, such as -30 us, gets no sign.
    std::string text = tenths < 0 ? "-" : "";
    const int64_t magnitude = tenths < 0 ? -tenths : tenths;
    text += std::to_string(magnitude / 10) + "." + std::to_string(magnitude % 10) + " ms";
    return text;
}

}  // namespace lumbus_replay
