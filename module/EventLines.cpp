#include "EventLines.h"

#include <algorithm>
#include <charconv>

namespace lumbus_module {

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

void AppendHex(uint8_t byte, std::string* out) {
    out->push_back(kHex[byte >> 4]);
    out->push_back(kHex[byte & 0x0f]);
}

// "led HH T\n", T in milliseconds with three decimals. By hand: it is written for every
// LED byte, a million times for a long transfer.
void AppendLed(uint8_t led, std::chrono::microseconds at, std::string* out) {
    const long long us = at.count() < 0 ? 0 : at.count();
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, us / 1000).ptr;
    const long long fraction = us % 1000;
    out->append("led ");
    AppendHex(led, out);
    out->push_back(' ');
    out->append(digits, end);
    out->push_back('.');
    out->push_back(static_cast<char>('0' + fraction / 100));
    out->push_back(static_cast<char>('0' + fraction / 10 % 10));
    out->push_back(static_cast<char>('0' + fraction % 10));
    out->push_back('\n');
}

// `text` for an event line: a control byte (0x00 to 0x1F, 0x7F) as \xNN and a backslash as
// \\, so that a line holds no byte that a terminal acts on and reads back unambiguously;
// every other byte as it is.
void AppendEscaped(std::string_view text, std::string* out) {
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) {
            out->append("\\x");
            AppendHex(byte, out);
        } else if (c == '\\') {
            out->append("\\\\");
        } else {
            out->push_back(c);
        }
    }
}

}  // namespace

std::optional<EventChoice> EventChoiceNamed(std::string_view name) {
    if (name == "none") {
        return EventChoice::None;
    }
    if (name == "changes") {
        return EventChoice::Changes;
    }
    if (name == "all") {
        return EventChoice::All;
    }
    return std::nullopt;
}

void EventLines::Append(const ModuleEvent& event, std::string* out) {
    using Kind = ModuleEvent::Kind;
    if (event.kind == Kind::Error) {
        out->append("error ");
        AppendEscaped(event.text, out);
        out->push_back('\n');
        return;
    }
    if (event.kind == Kind::Synced) {  // an answer, whatever the choice
        out->append("synced ").append(std::to_string(event.number)).push_back('\n');
        return;
    }
    if (choice_ == EventChoice::None) {
        return;
    }
    switch (event.kind) {
        case Kind::Attached:
            out->append("attached ");
            AppendEscaped(event.text, out);  // a serial has no control byte, but may a backslash
            out->push_back('\n');
            break;
        case Kind::Detached:
            out->append("detached\n");
            break;
        case Kind::Open:
            shown_.reset();  // a new session shows its first LED byte
            out->append("open\n");
            break;
        case Kind::Close:
            out->append("close\n");
            break;
        case Kind::Reset:
            out->append("reset\n");
            break;
        case Kind::Purge:
            out->append("purge\n");
            break;
        case Kind::Led:
            if (choice_ == EventChoice::All) {
                for (const uint8_t led : event.leds) {
                    AppendLed(led, event.at, out);
                }
                break;
            }
            // A long transfer is mostly runs of one byte: each run is passed over in one scan.
            for (auto it = event.leds.begin(); it != event.leds.end();) {
                if (shown_ == *it) {
                    it = std::find_if(it, event.leds.end(),
                                      [shown = *shown_](uint8_t led) { return led != shown; });
                    continue;
                }
                AppendLed(*it, event.at, out);
                shown_ = *it++;
            }
            break;
        case Kind::Late:
            out->append("late ");
            AppendHex(event.led, out);
            out->push_back('\n');
            break;
        case Kind::Answer:
        case Kind::Synced:
        case Kind::Error:
            break;
    }
}

}  // namespace lumbus_module
