/*
 * Turns typed text into a speed between kSpeedMin and kSpeedMax. SpeedFromText passes the text to
 * ParseSpeedText, which strips leading spaces and one sign, then chooses decimal or hexadecimal by
 * the prefix and has Digits add up the value. Text that does not parse ends as kSpeedMin, so the
 * caller gets no sign of a typing error.
 */
#include "ui/SpeedText.h"

#include <algorithm>

namespace {

int HexDigit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Digits of `base` up to the end of `digits`; empty, a stray character or a value above
// `limit` gives nothing.
std::optional<uint64_t> Digits(std::string_view digits, unsigned base, uint64_t limit) {
    if (digits.empty()) {
        return std::nullopt;
    }
    uint64_t value = 0;
    for (char c : digits) {
        const int d = HexDigit(c);
        if (d < 0 || static_cast<unsigned>(d) >= base) {
            return std::nullopt;
        }
        value = value * base + static_cast<unsigned>(d);
        // Tested after each digit: as both limits fit 32 bits, the 64-bit value cannot wrap,
        // however long the text.
        if (value > limit) {
            return std::nullopt;
        }
    }
    return value;
}

}  // namespace

std::optional<int32_t> ParseSpeedText(std::string_view text) {
    // For blank text the search gives npos; min turns that into the full length, and Digits later
    // refuses the empty rest.
    text.remove_prefix(std::min(text.find_first_not_of(' '), text.size()));
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }

    std::string_view hex;
    if (text.starts_with("0x") || text.starts_with("0X")) {
        hex = text.substr(2);
    } else if (text.starts_with('$') || text.starts_with('x') || text.starts_with('X')) {
        hex = text.substr(1);
    } else {
        // Decimal: the magnitude may reach 2^31 only for a negative number.
        const uint64_t limit = negative ? 0x80000000u : 0x7FFFFFFFu;
        const auto magnitude = Digits(text, 10, limit);
        if (!magnitude) {
            return std::nullopt;
        }
        const int64_t value =
            negative ? -static_cast<int64_t>(*magnitude) : static_cast<int64_t>(*magnitude);
        return static_cast<int32_t>(value);
    }

    const auto pattern = Digits(hex, 16, 0xFFFFFFFFu);
    if (!pattern) {
        return std::nullopt;
    }
    const uint32_t bits = static_cast<uint32_t>(*pattern);
    // Hex is a 32-bit pattern, so "0xFFFFFFFF" gives -1, and so does "-0x1"; unsigned subtraction
    // wraps without overflow.
    return static_cast<int32_t>(negative ? 0u - bits : bits);
}

int32_t SpeedFromText(std::string_view text) {
    return std::clamp(ParseSpeedText(text).value_or(kSpeedMin), kSpeedMin, kSpeedMax);
}
