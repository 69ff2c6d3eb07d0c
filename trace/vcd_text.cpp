#include "vcd_text.h"

#include <algorithm>

namespace lumbus_trace {

namespace {

constexpr std::string_view kPreamble = "$timescale 1 us $end\n";
constexpr std::string_view kEmptyRoom = "$comment room for the scope of a module opened later $end";
constexpr std::string_view kEnd = "$enddefinitions $end\n#0\n$dumpvars\n";
constexpr std::string_view kDumpEnd = "$end\n";
constexpr std::size_t kNameMost = 15;
// A slot holds a line "0ID" (with its line end) for each of a scope's sixteen wires.
static_assert(kDumpRoom == 16 * 4);

std::string Padded(std::string text, std::size_t room = kScopeRoom) {
    // The room ends with a line end, so that the next room starts a line of its own.
    text.resize(room - 1, ' ');
    text += '\n';
    return text;
}

// The text before the first room, which its offset depends on.
std::string Lead(std::string_view origin, std::string_view date) {
    std::string text;
    text += "$date ";
    text += date;
    text += " $end\n$version ";
    text += origin;
    text +=
        " $end\n$comment\n"
        "  Lumbus modules, one scope each: LED0..LED7 1 = lit (the LED bytes written),\n"
        "  SW0..SW7 1 = pressed (the switch bytes read); times in microseconds since the\n"
        "  trace began.\n"
        "$end\n";
    text += kPreamble;
    return text;
}

// One line of at most 200 bytes: the lead fits its fixed length whatever is given.
std::string OneLine(std::string_view text) {
    std::string out(text.substr(0, 200));
    std::replace_if(
        out.begin(), out.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
    return out;
}

}  // namespace

std::string HeaderText(std::string_view origin, std::string_view date) {
    // The lead is padded to its fixed length, so that every room lies where ScopeOffset says.
    std::string text = Lead(OneLine(origin), OneLine(date));
    text.resize(ScopeOffset(0) - 1, ' ');
    text += '\n';
    for (int scope = 0; scope < kScopes; ++scope) {
        text += Padded(std::string(kEmptyRoom));
    }
    text += kEnd;
    for (int scope = 0; scope < kScopes; ++scope) {
        text += Padded(std::string(), kDumpRoom);
    }
    text += kDumpEnd;
    return text;
}

std::size_t ScopeOffset(int scope) {
    // The lead takes at most this much (its date and origin are one line each, cut).
    constexpr std::size_t kLead = 1024;
    return kLead + static_cast<std::size_t>(scope) * kScopeRoom;
}

std::size_t DumpOffset(int scope) {
    return ScopeOffset(kScopes) + kEnd.size() + static_cast<std::size_t>(scope) * kDumpRoom;
}

std::string ScopeName(std::string_view name) {
    std::string out;
    for (const char c : name.substr(0, kNameMost)) {
        out += c > ' ' && c < '\x7f' ? c : '_';
    }
    return out.empty() ? "_" : out;
}

std::string WireId(int scope, Line line, int bit) {
    // Two printable characters: the scope, then the wire (digits for the LEDs, letters for
    // the switches). No identifier begins with a character that a reader takes for
    // something else ('$', '#', a value).
    std::string id(1, static_cast<char>('A' + scope));
    id += static_cast<char>((line == Line::Leds ? '0' : 'a') + bit);
    return id;
}

std::string WireName(std::string_view name, Line line, int bit, bool qualified) {
    std::string wire = qualified ? ScopeName(name) + "_" : std::string();
    wire += line == Line::Leds ? "LED" : "SW";
    wire += static_cast<char>('0' + bit);
    return wire;
}

std::string ScopeText(int scope, std::string_view name, bool qualified) {
    std::string text = "$scope module " + ScopeName(name) + " $end\n";
    for (const Line line : {Line::Leds, Line::Switches}) {
        for (int bit = 0; bit < 8; ++bit) {
            text += "$var wire 1 " + WireId(scope, line, bit) + " " +
                    WireName(name, line, bit, qualified) + " $end\n";
        }
    }
    text += "$upscope $end";
    return Padded(std::move(text));
}

std::string DumpText(int scope) {
    std::string text;
    for (const Line line : {Line::Leds, Line::Switches}) {
        for (int bit = 0; bit < 8; ++bit) {
            text += '0';
            text += WireId(scope, line, bit);
            text += '\n';
        }
    }
    return text;  // 16 lines of 4 bytes: the slot exactly
}

void AppendChanges(std::string* out, int scope, Line line, uint8_t bits, uint8_t changed) {
    for (int bit = 0; bit < 8; ++bit) {
        if ((changed >> bit & 1) != 0) {
            *out += (bits >> bit & 1) != 0 ? '1' : '0';
            *out += WireId(scope, line, bit);
            *out += '\n';
        }
    }
}

void AppendTime(std::string* out, uint64_t micros) {
    *out += '#';
    *out += std::to_string(micros);
    *out += '\n';
}

}  // namespace lumbus_trace
