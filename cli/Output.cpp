/*
 * Turns bytes into text and writes whole lines, flushing after each.
 */
#include "Output.h"

#include <cstdio>

namespace lumbus_cli {

std::string Hex(uint8_t byte) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    // For 0x3C the high half, 3, gives '3' and the low half, 12, gives 'C'.
    return {kDigits[byte >> 4], kDigits[byte & 0x0F]};
}

std::string LedPicture(uint8_t led) {
    std::string picture;
    // From bit 7 down, so 0x81 lights the leftmost and rightmost circles.
    for (int n = 7; n >= 0; --n) {
        picture += ((led >> n) & 1) != 0 ? "\u25CF" : "\u25CB";
    }
    return picture;
}

void PrintRecord(std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void PrintMessage(std::string_view message) {
    std::string line = "lumbus: ";
    line.append(message);
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

}  // namespace lumbus_cli
