// Fuzzes the speed-text parser against a plain reference of the same rules, written the
// other way round (a regular expression and wide arithmetic). Any disagreement, or a
// speed outside 20..500, aborts.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <regex>
#include <string>
#include <string_view>

#include "SpeedText.h"

namespace {

std::optional<int32_t> Reference(const std::string& s) {
    // Spaces may lead but not trail, since the whole text must match. For "0x1F" the decimal group
    // first takes "0", then backtracks so that the prefix and group 3 match.
    static const std::regex re(R"( *([+-]?)(?:([0-9]+)|(?:\$|x|X|0x|0X)([0-9A-Fa-f]+)))");
    std::smatch m;
    if (!std::regex_match(s, m, re)) {
        return std::nullopt;
    }
    const bool negative = m[1].str() == "-";
    const bool hex = m[3].matched;
    std::string digits = hex ? m[3].str() : m[2].str();
    // Leading zeros go first, so that the length bounds the value and std::stoll below cannot
    // overflow and throw. The last digit stays even when all are zeros: "000" becomes "0".
    digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size() - 1));
    if (digits.size() > 12) {
        return std::nullopt;  // far beyond 32 bits either way
    }
    const long long magnitude = std::stoll(digits, nullptr, hex ? 16 : 10);
    if (hex) {
        if (magnitude > 0xFFFFFFFFLL) {
            return std::nullopt;
        }
        const long long signedValue = negative ? -magnitude : magnitude;
        // Wraps modulo 2^32, then reads the result as two's complement: "-$1" gives 4294967295 and
        // so -1, while "-$FFFFFFFF" gives 1.
        const long long wrapped = ((signedValue % 0x100000000LL) + 0x100000000LL) % 0x100000000LL;
        return static_cast<int32_t>(wrapped >= 0x80000000LL ? wrapped - 0x100000000LL : wrapped);
    }
    const long long value = negative ? -magnitude : magnitude;
    // Decimal does not wrap. The sign is already applied, so "-2147483648" passes and "2147483648"
    // does not.
    if (value < INT32_MIN || value > INT32_MAX) {
        return std::nullopt;
    }
    return static_cast<int32_t>(value);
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
    // Runs for refused text too, so the range must hold whatever the input.
    const int32_t speed = SpeedFromText(text);
    if (speed < kSpeedMin || speed > kSpeedMax) {
        std::abort();
    }
    return 0;
}
