#include "SpeedText.h"

#include <algorithm>
#include <charconv>
#include <system_error>

namespace {

// Digits of `base` filling all of `digits`; empty, a stray character or a value above
// `limit` gives nothing. Leading zeros are plain zeros in either base.
std::optional<uint64_t> Digits(std::string_view digits, int base, uint64_t limit) {
    uint64_t value = 0;
    const char* last = digits.data() + digits.size();
    const auto [end, status] = std::from_chars(digits.data(), last, value, base);
    if (status != std::errc{} || end != last || value > limit) {
        return std::nullopt;
    }
    return value;
}

// A text in the entry's forms, taken apart: its sign and its digits in their base.
struct Form {
    bool negative = false;
    std::string_view digits;
    int base = 10;
};

// Any number of leading spaces, an optional sign, and decimal digits or a hexadecimal
// prefix and its digits; whether the digits are digits is for the caller to find.
Form Split(std::string_view text) {
    Form form;
    text.remove_prefix(std::min(text.find_first_not_of(' '), text.size()));
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        form.negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.starts_with("0x") || text.starts_with("0X")) {
        form = {form.negative, text.substr(2), 16};
    } else if (text.starts_with('$') || text.starts_with('x') || text.starts_with('X')) {
        form = {form.negative, text.substr(1), 16};
    } else {
        form.digits = text;
    }
    return form;
}

}  // namespace

std::optional<int32_t> ParseSpeedText(std::string_view text) {
    const Form form = Split(text);
    if (form.base == 10) {
        // Decimal: the magnitude may reach 2^31 only for a negative number.
        const uint64_t limit = form.negative ? 0x80000000u : 0x7FFFFFFFu;
        const auto magnitude = Digits(form.digits, 10, limit);
        if (!magnitude) {
            return std::nullopt;
        }
        const int64_t value =
            form.negative ? -static_cast<int64_t>(*magnitude) : static_cast<int64_t>(*magnitude);
        return static_cast<int32_t>(value);
    }
    const auto pattern = Digits(form.digits, 16, 0xFFFFFFFFu);
    if (!pattern) {
        return std::nullopt;
    }
    const uint32_t bits = static_cast<uint32_t>(*pattern);
    return static_cast<int32_t>(form.negative ? 0u - bits : bits);
}

int32_t SpeedFromText(std::string_view text) {
    return std::clamp(ParseSpeedText(text).value_or(kSpeedMin), kSpeedMin, kSpeedMax);
}

std::optional<SpeedNumber> ParseSpeedNumber(std::string_view text) {
    const Form form = Split(text);
    uint64_t magnitude = 0;
    const char* last = form.digits.data() + form.digits.size();
    const auto [end, status] = std::from_chars(form.digits.data(), last, magnitude, form.base);
    // Digits beyond 64 bits are out of from_chars' range, yet still digits: far above.
    const bool huge = status == std::errc::result_out_of_range;
    if (form.digits.empty() || end != last || (status != std::errc{} && !huge)) {
        return std::nullopt;
    }
    if (form.negative && (huge || magnitude != 0)) {
        return SpeedNumber{kSpeedMin, -1};
    }
    if (huge || magnitude > static_cast<uint64_t>(kSpeedMax)) {
        return SpeedNumber{kSpeedMax, 1};
    }
    if (magnitude < static_cast<uint64_t>(kSpeedMin)) {
        return SpeedNumber{kSpeedMin, -1};
    }
    return SpeedNumber{static_cast<int32_t>(magnitude), 0};
}
