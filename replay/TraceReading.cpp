#include "TraceReading.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <system_error>

namespace lumbus_replay {

namespace {

struct Wire {
    bool led = false;  // else a switch
    int bit = 0;
};

// The LED or switch wire that a name gives: the last "LED" or "SW" with one digit 0..7
// after it and no further digit.
std::optional<Wire> WireNamed(std::string_view name) {
    for (std::size_t at = name.size(); at-- > 0;) {
        const std::string_view rest = name.substr(at);
        const bool led = rest.starts_with("LED");
        if (!led && !rest.starts_with("SW")) {
            continue;
        }
        const std::size_t digit = at + (led ? 3 : 2);
        if (digit < name.size() && name[digit] >= '0' && name[digit] <= '7' &&
            (digit + 1 == name.size() || name[digit + 1] < '0' || name[digit + 1] > '9')) {
            return Wire{led, name[digit] - '0'};
        }
    }
    return std::nullopt;
}

class Tokens {
public:
    explicit Tokens(std::string_view text) : text_(text) {}
    std::optional<std::string_view> Next() {
        pos_ = text_.find_first_not_of(" \t\r\n", pos_);
        if (pos_ == std::string_view::npos) {
            return std::nullopt;
        }
        const std::size_t end = std::min(text_.find_first_of(" \t\r\n", pos_), text_.size());
        const std::string_view word = text_.substr(pos_, end - pos_);
        pos_ = end;
        return word;
    }
    // Skips to the $end of a section; false when there is none.
    bool SkipSection() {
        while (const std::optional<std::string_view> word = Next()) {
            if (*word == "$end") {
                return true;
            }
        }
        return false;
    }

private:
    std::string_view text_;
    std::size_t pos_ = 0;
};

struct ScopeState {
    uint8_t leds = 0;        // the LED wires as the values so far set them
    uint8_t pressed = 0;     // the switch wires: 1 = pressed
    bool touched = false;    // a value was given at the time being read
    bool exchanged = false;  // the first exchange has been read
    uint64_t first = 0;      // its time
    uint8_t shownLeds = 0;   // the bytes of the last change
    uint8_t shownPressed = 0;
    std::vector<TracePlan::Change> ledChanges;
    std::vector<TracePlan::Change> switchChanges;  // raw switch bytes
    uint8_t firstSwitches = 0xFF;
};

// Takes the values given at `time`: the first values after the dump are the first
// exchange, and each byte that differs from the one before is a change.
void Commit(std::vector<ScopeState>& states, uint64_t time) {
    for (ScopeState& state : states) {
        if (!state.touched) {
            continue;
        }
        state.touched = false;
        if (!state.exchanged) {
            state.exchanged = true;
            state.first = time;
            state.ledChanges.push_back({state.leds, Micros(0)});
            state.firstSwitches = static_cast<uint8_t>(~state.pressed);
        } else {
            const Micros at(static_cast<int64_t>(time - state.first));
            if (state.leds != state.shownLeds) {
                state.ledChanges.push_back({state.leds, at});
            }
            if (state.pressed != state.shownPressed) {
                state.switchChanges.push_back({static_cast<uint8_t>(~state.pressed), at});
            }
        }
        state.shownLeds = state.leds;
        state.shownPressed = state.pressed;
    }
}

}  // namespace

bool LooksLikeTrace(std::string_view text) {
    const std::size_t at = text.find_first_not_of(" \t\r\n");
    return at != std::string_view::npos && text[at] == '$';
}

std::optional<TracePlan> ReadTrace(std::string_view text, const std::string& scope,
                                   std::string* error) {
    Tokens tokens(text);
    std::vector<std::string> scopes;  // the modules, in the order of the header
    std::map<std::string, std::pair<std::size_t, Wire>, std::less<>> ids;
    std::vector<std::string> path;  // the scopes the definitions are in
    bool definitions = true;
    bool dumping = false;  // inside $dumpvars (or another dump section) at time 0
    uint64_t time = 0;
    std::vector<ScopeState> states;
    while (const std::optional<std::string_view> token = tokens.Next()) {
        const std::string_view word = *token;
        if (definitions) {
            if (word == "$scope") {
                tokens.Next();  // the scope's kind: module, task, ...
                const std::optional<std::string_view> name = tokens.Next();
                if (!name || !tokens.Next()) {
                    *error = "a $scope without a name";
                    return std::nullopt;
                }
                path.emplace_back(*name);
            } else if (word == "$upscope") {
                if (!path.empty()) {
                    path.pop_back();
                }
                tokens.SkipSection();
            } else if (word == "$var") {
                std::string_view fields[5];  // type, width, id, name, then $end or a range
                for (std::string_view& field : fields) {
                    field = tokens.Next().value_or("");
                }
                if (fields[4] != "$end" && !tokens.SkipSection()) {
                    *error = "a $var without its $end";
                    return std::nullopt;
                }
                const std::optional<Wire> wire = WireNamed(fields[3]);
                if (fields[1] != "1" || !wire || path.empty()) {
                    continue;  // not a wire of a module
                }
                const auto found = std::find(scopes.begin(), scopes.end(), path.back());
                const std::size_t index = static_cast<std::size_t>(found - scopes.begin());
                if (found == scopes.end()) {
                    scopes.push_back(path.back());
                }
                ids.insert_or_assign(std::string(fields[2]), std::pair{index, *wire});
            } else if (word == "$enddefinitions") {
                tokens.SkipSection();
                definitions = false;
                states.resize(scopes.size());
            } else if (word.starts_with("$") && word != "$end") {
                if (!tokens.SkipSection()) {
                    *error = "a section " + std::string(word) + " without its $end";
                    return std::nullopt;
                }
            }
            continue;
        }
        if (word == "$dumpvars" || word == "$dumpall" || word == "$dumpon" || word == "$dumpoff") {
            dumping = time == 0;
            continue;
        }
        if (word == "$end") {
            dumping = false;
            continue;
        }
        if (word == "$comment") {
            tokens.SkipSection();
            continue;
        }
        if (word[0] == '#') {
            uint64_t next = 0;
            const auto [end, status] =
                std::from_chars(word.data() + 1, word.data() + word.size(), next);
            if (word.size() < 2 || status != std::errc{} || end != word.data() + word.size()) {
                *error = "not a time: " + std::string(word);
                return std::nullopt;
            }
            if (next < time) {
                *error = "the time goes back at " + std::string(word);
                return std::nullopt;
            }
            if (next != time) {
                Commit(states, time);
            }
            time = next;
            continue;
        }
        if (word[0] == 'b' || word[0] == 'B' || word[0] == 'r' || word[0] == 'R') {
            tokens.Next();  // a vector's value and its identifier: no wire of a module
            continue;
        }
        const char value = word[0];
        const auto id = ids.find(word.substr(1));
        if (id == ids.end() || (value != '0' && value != '1')) {
            continue;  // a wire of something else, or x or z: no byte of a module
        }
        ScopeState& state = states[id->second.first];
        const Wire wire = id->second.second;
        uint8_t& bits = wire.led ? state.leds : state.pressed;
        const auto mask = static_cast<uint8_t>(1u << wire.bit);
        bits = static_cast<uint8_t>(value == '1' ? bits | mask : bits & ~mask);
        if (dumping) {
            state.shownLeds = state.leds;  // the state before the first exchange
            state.shownPressed = state.pressed;
        } else {
            state.touched = true;
        }
    }
    Commit(states, time);
    if (definitions) {
        *error = "no $enddefinitions: not a whole value change dump";
        return std::nullopt;
    }
    std::string names;
    for (const std::string& name : scopes) {
        names += (names.empty() ? "" : ", ") + name;
    }
    std::size_t chosen = 0;
    if (scope.empty()) {
        if (scopes.size() != 1) {
            *error = scopes.empty()
                         ? "the trace has no module (no LED0..LED7, SW0..SW7 wires)"
                         : "the trace has several modules (" + names + "): --serial chooses one";
            return std::nullopt;
        }
    } else {
        const auto found = std::find(scopes.begin(), scopes.end(), scope);
        if (found == scopes.end()) {
            *error = "the trace has no module " + scope +
                     (names.empty() ? "" : " (it has " + names + ")");
            return std::nullopt;
        }
        chosen = static_cast<std::size_t>(found - scopes.begin());
    }
    const ScopeState& state = states[chosen];
    TracePlan plan;
    plan.scope = scopes[chosen];
    if (state.ledChanges.empty()) {
        *error = "the module " + plan.scope + " has no exchange in the trace";
        return std::nullopt;
    }
    plan.leds = state.ledChanges;
    plan.switches = state.switchChanges;
    plan.firstSwitches = state.firstSwitches;
    plan.end = time >= state.first ? Micros(static_cast<int64_t>(time - state.first)) : Micros(0);
    return plan;
}

}  // namespace lumbus_replay
