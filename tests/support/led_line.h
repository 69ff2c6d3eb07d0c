// The line that `lumbus run` prints for an LED byte, written out here independently of the
// command's own code: the byte in two upper-case hexadecimal digits, a tab, then LED 7 to
// LED 0 as U+25CF (lit) or U+25CB (dark) in UTF-8.
#pragma once

#include <cstdint>
#include <string>

namespace test_support {

inline std::string LedLine(uint8_t led) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string line{kDigits[led >> 4], kDigits[led & 0x0F], '\t'};
    for (int n = 7; n >= 0; --n) {
        line += ((led >> n) & 1) != 0 ? "\u25CF" : "\u25CB";
    }
    return line;
}

}  // namespace test_support
