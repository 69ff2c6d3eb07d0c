// The lines that the virtual module writes for its events (headless mode, and its window
// program likewise), as --events chooses them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "ModuleCore.h"

namespace lumbus_module {

// Which events the lines show.
enum class EventChoice {
    None,     // no event: only error lines
    Changes,  // every event, but a led line only for an LED byte that differs from the one
              // before it in the session (the session's first always)
    All,      // every event, a led line for every LED byte
};

inline constexpr EventChoice kDefaultEvents = EventChoice::Changes;

// The choice that `name` names ("none", "changes", "all"); nothing for any other text.
std::optional<EventChoice> EventChoiceNamed(std::string_view name);

// Turns the module's events into lines, each with its line end: "attached SERIAL",
// "open", "close", "reset", "purge", "led 5A 12.345" (the byte in hex, then milliseconds
// since the start), "late 5A", "detached", "synced 7", "error ...". Answer makes none; the
// synced and error lines are written whatever the choice. One event at a
// time, in order (the module's handler is called so).
class EventLines {
public:
    explicit EventLines(EventChoice choice) : choice_(choice) {}

    // Appends the lines of `event` to *out.
    void Append(const ModuleEvent& event, std::string* out);
    // The lines last appended were lost on their way out: the next LED byte is shown even
    // when it is the one shown before, so that a reader learns the LEDs again.
    void Lost() { shown_.reset(); }

private:
    const EventChoice choice_;
    std::optional<uint8_t> shown_;  // Changes: the LED byte that a led line showed last
};

}  // namespace lumbus_module
