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

}  // namespace

std::optional<int32_t> ParseSpeedText(std::string_view text) {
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
    return static_cast<int32_t>(negative ? 0u - bits : bits);
}

int32_t SpeedFromText(std::string_view text) {
    return std::clamp(ParseSpeedText(text).value_or(kSpeedMin), kSpeedMin, kSpeedMax);
}
