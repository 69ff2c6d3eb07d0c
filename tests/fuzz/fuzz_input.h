// What the socket fuzz targets share: a reader of the input's records and the two records
// that make a frame.
//
// A record is a tag byte and its fields; numbers of two bytes are big-endian. Frames:
//   'F' LEN(2) BYTES[LEN]         a frame as it stands, of any length (0 included)
//   'B' FIRST COUNT(2) FILL       FIRST and then COUNT copies of FILL: frames of up to
//                                 65536 bytes, the longest one and longer, from a short input
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <span>
#include <vector>

namespace fuzz_input {

// Takes the fields of the records off the front of the input. A field that runs past the
// end makes the reader empty; the record it belonged to is dropped.
class Reader {
public:
    explicit Reader(std::span<const uint8_t> input) : rest_(input) {}

    std::optional<uint8_t> Byte() {
        if (rest_.empty()) {
            return std::nullopt;
        }
        const uint8_t byte = rest_[0];
        rest_ = rest_.subspan(1);
        return byte;
    }
    std::optional<uint16_t> Word() {
        const auto high = Byte();
        const auto low = Byte();
        if (!high || !low) {
            return std::nullopt;
        }
        return static_cast<uint16_t>(*high << 8 | *low);
    }
    std::optional<std::vector<uint8_t>> Bytes(std::size_t count) {
        if (rest_.size() < count) {
            rest_ = {};
            return std::nullopt;
        }
        std::vector<uint8_t> bytes(rest_.begin(),
                                   rest_.begin() + static_cast<std::ptrdiff_t>(count));
        rest_ = rest_.subspan(count);
        return bytes;
    }

    // The frame of an 'F' or 'B' record whose tag has been read.
    std::optional<std::vector<uint8_t>> Frame(uint8_t tag) {
        if (tag == 'F') {
            const auto length = Word();
            return length ? Bytes(*length) : std::nullopt;
        }
        const auto first = Byte();
        const auto count = Word();
        const auto fill = Byte();
        if (!first || !count || !fill) {
            return std::nullopt;
        }
        std::vector<uint8_t> frame(std::size_t{1} + *count, *fill);
        frame[0] = *first;
        return frame;
    }

private:
    std::span<const uint8_t> rest_;
};

inline bool IsFrameTag(uint8_t tag) {
    return tag == 'F' || tag == 'B';
}

// Stops the fuzzer with a message: what the target checks did not hold.
[[noreturn]] inline void Fail(const char* what) {
    std::fprintf(stderr, "FUZZ CHECK FAILED: %s\n", what);
    std::abort();
}

}  // namespace fuzz_input
