// Reads back a trace that the library wrote (see trace/vcd_text.h) as a test checks it: its
// scopes, the names of their wires, and each wire's value at a time. A reader of this
// writer's form only (1-bit wires, `#time` lines, `0id`/`1id` lines, the values at time 0
// in a `$dumpvars` section); the real readers (sigrok-cli, GTKWave) are tried on the traces
// end to end. A wire is found by its scope and its plain name ("LED3"), whether the file
// calls it "LED3" or "SCOPE_LED3".
#pragma once

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace module_test {

class VcdReader {
public:
    // False when the text is not of that form (a fault: the file must be valid at any
    // moment), with what was wrong in Error().
    bool Read(const std::string& text) {
        std::istringstream in(text);
        std::string word;
        std::string scope;
        bool definitions = true;
        bool dumping = false;  // in the $dumpvars section
        bool dumped = false;
        uint64_t time = 0;
        while (in >> word) {
            if (definitions) {
                if (word == "$scope") {
                    in >> word >> scope >> word;
                    scopes_.push_back(scope);
                } else if (word == "$var") {
                    std::string type, width, id, name, end;
                    in >> type >> width >> id >> name >> end;
                    if (width != "1" || end != "$end") {
                        return Fail("a $var that is not a 1-bit wire: " + id);
                    }
                    wireNames_[scope].push_back(name);
                    const std::string qualified = scope + "_";
                    if (name.rfind(qualified, 0) == 0) {
                        name = name.substr(qualified.size());
                    }
                    ids_[id] = scope + "." + name;
                } else if (word == "$enddefinitions") {
                    in >> word;
                    definitions = false;
                } else if (word[0] == '$' && word != "$end" && word != "$upscope") {
                    while (in >> word && word != "$end") {  // a section's words
                    }
                }
                continue;
            }
            if (word == "$dumpvars") {
                if (dumped) {
                    return Fail("a second $dumpvars");
                }
                dumping = dumped = true;
            } else if (word == "$end" && dumping) {
                dumping = false;
            } else if (dumping) {
                if ((word[0] != '0' && word[0] != '1') || ids_.count(word.substr(1)) == 0) {
                    return Fail("not a value of a wire in $dumpvars: " + word);
                }
                initial_[ids_[word.substr(1)]] = word[0] == '1';
            } else if (word[0] == '#') {
                const uint64_t next = std::stoull(word.substr(1));
                if (next < time) {
                    return Fail("time goes back at " + word);
                }
                time = next;
                end_ = time;
            } else if ((word[0] == '0' || word[0] == '1') && ids_.count(word.substr(1)) != 0) {
                changes_[ids_[word.substr(1)]].emplace_back(time, word[0] == '1');
            } else {
                return Fail("not a change: " + word);
            }
        }
        if (definitions) {
            return Fail("no $enddefinitions");
        }
        if (dumping) {
            return Fail("no $end of $dumpvars");
        }
        return true;
    }

    bool ReadFile(const std::string& path) {
        std::ifstream file(path, std::ios::binary);
        std::stringstream text;
        text << file.rdbuf();
        return Read(text.str());
    }

    const std::vector<std::string>& Scopes() const { return scopes_; }
    // The names of the wires of `scope` as the file gives them, in its order.
    std::vector<std::string> WireNames(const std::string& scope) const {
        const auto found = wireNames_.find(scope);
        return found == wireNames_.end() ? std::vector<std::string>() : found->second;
    }
    const std::string& Error() const { return error_; }
    uint64_t End() const { return end_; }

    // The byte of LED0..LED7 (`line` "LED") or SW0..SW7 ("SW") in `scope` at `time` as the
    // wires show it (1 = lit, 1 = pressed), from their values at time 0 on; nothing before
    // every wire has a value.
    std::optional<uint8_t> ByteAt(const std::string& scope, const std::string& line,
                                  uint64_t time) const {
        uint8_t byte = 0;
        for (int bit = 0; bit < 8; ++bit) {
            const std::string wire = scope + "." + line + std::to_string(bit);
            std::optional<bool> value;
            if (const auto dumped = initial_.find(wire); dumped != initial_.end()) {
                value = dumped->second;
            }
            if (const auto found = changes_.find(wire); found != changes_.end()) {
                for (const auto& [at, on] : found->second) {
                    if (at <= time) {
                        value = on;
                    }
                }
            }
            if (!value) {
                return std::nullopt;
            }
            byte = static_cast<uint8_t>(byte | (*value ? 1 : 0) << bit);
        }
        return byte;
    }

    // The bytes in the order the wires took them after time 0's values: one entry for each
    // time that changed any of the eight.
    std::vector<uint8_t> Bytes(const std::string& scope, const std::string& line) const {
        std::vector<uint64_t> times;
        for (int bit = 0; bit < 8; ++bit) {
            const auto found = changes_.find(scope + "." + line + std::to_string(bit));
            if (found != changes_.end()) {
                for (const auto& change : found->second) {
                    times.push_back(change.first);
                }
            }
        }
        std::sort(times.begin(), times.end());
        times.erase(std::unique(times.begin(), times.end()), times.end());
        std::vector<uint8_t> bytes;
        for (const uint64_t time : times) {
            if (const auto byte = ByteAt(scope, line, time)) {
                bytes.push_back(*byte);
            }
        }
        return bytes;
    }

    // Value lines in all.
    std::size_t ChangeCount() const {
        std::size_t count = 0;
        for (const auto& [wire, changes] : changes_) {
            count += changes.size();
        }
        return count;
    }

private:
    bool Fail(std::string error) {
        error_ = std::move(error);
        return false;
    }

    std::vector<std::string> scopes_;
    std::map<std::string, std::vector<std::string>> wireNames_;  // by scope
    std::map<std::string, std::string> ids_;                     // identifier: "scope.wire"
    std::map<std::string, bool> initial_;  // "scope.wire": its value at time 0
    std::map<std::string, std::vector<std::pair<uint64_t, bool>>> changes_;
    uint64_t end_ = 0;
    std::string error_;
};

}  // namespace module_test
