// Fuzzes the speed-text parser, and the command's reading of the same texts, against plain
// references of the same rules, written the other way round (a regular expression and wide
// arithmetic). Any disagreement, or a speed outside 20..500, aborts.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <utility>

#include "SpeedText.h"

namespace {

// A text in the speed forms, matched: its sign, base and digits without leading zeros (one
// zero is kept for zero itself).
struct Matched {
    bool negative;
    bool hex;
    std::string digits;
};

std::optional<Matched> Match(const std::string& s) {
    static const std::regex re(R"( *([+-]?)(?:([0-9]+)|(?:\$|x|X|0x|0X)([0-9A-Fa-f]+)))");
    std::smatch m;
    if (!std::regex_match(s, m, re)) {
        return std::nullopt;
    }
    Matched matched{m[1].str() == "-", m[3].matched, m[3].matched ? m[3].str() : m[2].str()};
    std::string& digits = matched.digits;
    digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size() - 1));
    return matched;
}

std::optional<int32_t> Reference(const std::string& s) {
    const std::optional<Matched> m = Match(s);
    if (!m) {
        return std::nullopt;
    }
    if (m->digits.size() > 12) {
        return std::nullopt;  // far beyond 32 bits either way
    }
    const long long magnitude = std::stoll(m->digits, nullptr, m->hex ? 16 : 10);
    if (m->hex) {
        if (magnitude > 0xFFFFFFFFLL) {
            return std::nullopt;
        }
        const long long signedValue = m->negative ? -magnitude : magnitude;
        const long long wrapped = ((signedValue % 0x100000000LL) + 0x100000000LL) % 0x100000000LL;
        return static_cast<int32_t>(wrapped >= 0x80000000LL ? wrapped - 0x100000000LL : wrapped);
    }
    const long long value = m->negative ? -magnitude : magnitude;
    if (value < INT32_MIN || value > INT32_MAX) {
        return std::nullopt;
    }
    return static_cast<int32_t>(value);
}

// The command's reading of the same forms: the whole number, clamped; the direction in which
// it lies beyond the range (-1, 1) or 0.
std::optional<std::pair<int32_t, int>> CommandReference(const std::string& s) {
    const std::optional<Matched> m = Match(s);
    if (!m) {
        return std::nullopt;
    }
    if (m->negative && m->digits != "0") {
        return std::make_pair(kSpeedMin, -1);
    }
    // More than four digits (the leading zeros gone) are past 500 in either base.
    const int base = m->hex ? 16 : 10;
    if (m->digits.size() > 4 || std::stol(m->digits, nullptr, base) > kSpeedMax) {
        return std::make_pair(kSpeedMax, 1);
    }
    const auto value = static_cast<int32_t>(std::stol(m->digits, nullptr, base));
    if (value < kSpeedMin) {
        return std::make_pair(kSpeedMin, -1);
    }
    return std::make_pair(value, 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::optional<int32_t> got = ParseSpeedText(text);
    const std::optional<int32_t> want = Reference(text);
    if (got != want) {
        std::fprintf(stderr, "disagreement on \"%s\": parser %s%d, reference %s%d\n", text.c_str(),
                     got ? "" : "invalid ", got.value_or(0), want ? "" : "invalid ",
                     want.value_or(0));
        std::abort();
    }
    const int32_t speed = SpeedFromText(text);
    if (speed < kSpeedMin || speed > kSpeedMax) {
        std::abort();
    }
    const std::optional<SpeedNumber> number = ParseSpeedNumber(text);
    const auto command = CommandReference(text);
    if (number.has_value() != command.has_value() ||
        (number && (number->speed != command->first || number->beyond != command->second))) {
        std::fprintf(stderr,
                     "the command's reading disagrees on \"%s\": parser %s%d, "
                     "reference %s%d\n",
                     text.c_str(), number ? "" : "invalid ", number ? number->speed : 0,
                     command ? "" : "invalid ", command ? command->first : 0);
        std::abort();
    }
    return 0;
}
