/*
 * Judges what a program shows on its LEDs against a test file and writes up the result.
 * ReadTestFile tells a trace from a vector file by its content and wraps the parsed plan in a
 * TraceJudge or a VectorJudge. The judge takes LED bytes through Led, hands out the stimulus
 * through Due, tells through Next when it wants attention again, and settles overdue expectations
 * in Advance. Times count from the first exchange, and LED changes must arrive in the order of
 * their times. ReportText and JUnitText turn the outcomes into text.
 */
#include "Verdict.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <utility>

namespace lumbus_replay {

namespace {

// The LED states that a report lists around a failure, at most.
constexpr std::size_t kMostShown = 8;
// The changes kept for the judging, at most: a program that changes its LEDs faster than
// any eye follows, for hours, is judged on the latest.
constexpr std::size_t kMostKept = 1 << 20;

// One LED state: `byte` shows from `at` until the next entry in the list begins.
struct Change {
    uint8_t byte = 0;
    Micros at{0};
};

std::string Bytes(const std::vector<uint8_t>& bytes) {
    std::string text;
    for (const uint8_t byte : bytes) {
        text += (text.empty() ? "" : " ") + Hex(byte);
    }
    return text;
}

// The states of the LEDs from `from` to `to`: the one at `from` (when there was one), then
// each change.
std::vector<Change> StatesIn(const std::vector<Change>& changes, Micros from, Micros to) {
    // Finds the first change strictly after `from`, so a change exactly at `from` counts as the
    // state at `from`. The search needs `changes` sorted by time. With 01 at 0, 03 at 100 and 07
    // at 300, the span 50 to 200 gives 01 at 50 and 03 at 100.
    auto it = std::upper_bound(changes.begin(), changes.end(), from,
                               [](Micros at, const Change& change) { return at < change.at; });
    std::vector<Change> states;
    if (it != changes.begin()) {
        // The state began at or before `from`, but it is entered with `from` as its time;
        // StatesText and Check recognise a state that was already showing by this equality.
        states.push_back({std::prev(it)->byte, from});
    }
    for (; it != changes.end() && it->at <= to; ++it) {
        states.push_back(*it);
    }
    return states;
}

// Reads like `01 from 50.0 ms, 03 at 100.0 ms`: "from" marks a state that already showed when the
// span began, "at" a change within it. After eight states the rest are only counted.
std::string StatesText(const std::vector<Change>& states, Micros from) {
    if (states.empty()) {
        return "no LED byte yet";
    }
    std::string text;
    for (std::size_t i = 0; i < states.size() && i < kMostShown; ++i) {
        text += (i == 0 ? "" : ", ") + Hex(states[i].byte) +
                (i == 0 && states[i].at == from ? " from " : " at ") + MillisText(states[i].at);
    }
    if (states.size() > kMostShown) {
        text += ", and " + std::to_string(states.size() - kMostShown) + " more";
    }
    return text;
}

// Judges each expectation on its own: their spans may overlap, and one that fails doesn't stop the
// others or the steps. An expectation starts Pending and becomes Held through Check or Failed
// through Fail, and the callers of both look only at pending ones, so a verdict is not overturned.
class VectorJudge : public Judge {
public:
    // Builds outcomes_ and wanted_ in step with plan_.expectations: the same index means the same
    // expectation in all three, and the other methods rely on that.
    explicit VectorJudge(VectorPlan plan) : plan_(std::move(plan)) {
        for (const Expectation& expectation : plan_.expectations) {
            Outcome outcome;
            outcome.name = "line " + std::to_string(expectation.line) + ": " + expectation.text;
            outcomes_.push_back(std::move(outcome));
            std::vector<uint8_t> wanted;  // a byte repeated in a row is one state
            for (const uint8_t byte : expectation.bytes) {
                // Led drops a byte that repeats the one before, so changes_ has no equal
                // neighbours and a wanted 01 01 03 could never match. Merged, it becomes 01 03.
                if (wanted.empty() || wanted.back() != byte) {
                    wanted.push_back(byte);
                }
            }
            wanted_.push_back(std::move(wanted));
        }
    }

    void Led(uint8_t byte, Micros at) override {
        if (!changes_.empty() && changes_.back().byte == byte) {
            return;
        }
        // Dropping half at once, 524288 entries, makes the costly move of the remaining ones rare.
        // The latest state survives, so the test for a repeated byte above still works.
        if (changes_.size() >= kMostKept) {
            changes_.erase(changes_.begin(), changes_.begin() + kMostKept / 2);
        }
        // Stored before the loop, because Check reads the states from changes_ and has to find
        // this one there.
        changes_.push_back({byte, at});
        for (std::size_t i = 0; i < outcomes_.size(); ++i) {
            const Expectation& expectation = plan_.expectations[i];
            // Both ends of the span are included, and it is the change's own time that counts, not
            // the moment of the call. A change past the limit is left for Advance to deal with.
            if (outcomes_[i].state == Outcome::State::Pending && at >= expectation.from &&
                at <= expectation.from + expectation.limit) {
                Check(i, at);
            }
        }
    }

    // Hands out each step once, in order, when its time has come. After a long gap between calls,
    // several steps can come back together.
    std::vector<Step> Due(Micros now) override {
        std::vector<Step> due;
        while (next_ < plan_.steps.size() && plan_.steps[next_].at <= now) {
            due.push_back(plan_.steps[next_++]);
        }
        // Next uses this to tell which spans have begun. The maximum keeps a call with an earlier
        // time from moving it back.
        dueBy_ = std::max(dueBy_.value_or(now), now);
        // An expectation whose time begins now may hold already: the LEDs show its byte.
        for (std::size_t i = 0; i < outcomes_.size(); ++i) {
            if (outcomes_[i].state == Outcome::State::Pending &&
                plan_.expectations[i].from <= now) {
                // The end is capped at the limit, so that a late call can't count a state that
                // began after the span.
                Check(i, std::min(now, plan_.expectations[i].from + plan_.expectations[i].limit));
            }
        }
        return due;
    }

    // Gives the earliest moment at which something is to be done, or nothing when no step and no
    // pending expectation is left. Only Due moves next_ and dueBy_, so a caller that merely calls
    // Advance at that moment would be given the same time again.
    std::optional<Micros> Next() const override {
        std::optional<Micros> next;
        const auto consider = [&next](Micros at) {
            if (!next || at < *next) {
                next = at;
            }
        };
        if (next_ < plan_.steps.size()) {
            consider(plan_.steps[next_].at);
        }
        for (std::size_t i = 0; i < outcomes_.size(); ++i) {
            if (outcomes_[i].state == Outcome::State::Pending) {
                const Expectation& expectation = plan_.expectations[i];
                // Once Due has been asked for this moment the start drops out; it lies in the past
                // by then and would hide the deadline. An expectation from 200 ms within 50 ms
                // asks first for 200, then for 250 plus kSettle.
                if (!dueBy_ || expectation.from > *dueBy_) {  // its time has not begun
                    consider(expectation.from);
                }
                consider(expectation.from + expectation.limit + kSettle);
            }
        }
        return next;
    }

    // Fails an expectation only kSettle after its limit. A change that happened within the span
    // but is handed to Led during that wait still counts.
    void Advance(Micros now) override {
        for (std::size_t i = 0; i < outcomes_.size(); ++i) {
            const Expectation& expectation = plan_.expectations[i];
            if (outcomes_[i].state != Outcome::State::Pending || expectation.from > now) {
                continue;
            }
            // Checks once more before failing. Fail depends on this, as it assumes that the wanted
            // bytes were not found in full.
            Check(i, std::min(now, expectation.from + expectation.limit));
            if (outcomes_[i].state == Outcome::State::Pending &&
                now >= expectation.from + expectation.limit + kSettle) {
                Fail(i);
            }
        }
    }

    // Steps still to be played keep the run going even when every expectation is settled.
    bool Finished() const override {
        return next_ == plan_.steps.size() &&
               std::none_of(outcomes_.begin(), outcomes_.end(), [](const Outcome& outcome) {
                   return outcome.state == Outcome::State::Pending;
               });
    }

    std::vector<Outcome> Outcomes() const override { return outcomes_; }

private:
    // Holds expectation `i` when the states from its start until `to` show its bytes in a row.
    void Check(std::size_t i, Micros to) {
        const Expectation& expectation = plan_.expectations[i];
        const std::vector<uint8_t>& wanted = wanted_[i];
        const std::vector<Change> states = StatesIn(changes_, expectation.from, to);
        // Tries the wanted bytes at each position, and they must follow one another without a gap:
        // 01 03 is found in 00 01 03 at start = 1, but not in 01 02 03. Adding on the left instead
        // of subtracting on the right avoids an unsigned wrap when there are fewer states than
        // wanted bytes.
        for (std::size_t start = 0; start + wanted.size() <= states.size(); ++start) {
            if (std::equal(wanted.begin(), wanted.end(), states.begin() + static_cast<long>(start),
                           [](uint8_t byte, const Change& state) { return byte == state.byte; })) {
                // The time reported is that of the last wanted byte, the moment at which the whole
                // sequence was complete. "Already" appears when a single wanted byte was showing
                // as the span began.
                const Change& last = states[start + wanted.size() - 1];
                outcomes_[i].state = Outcome::State::Held;
                outcomes_[i].detail =
                    (wanted.size() == 1 ? "seen " : "the last seen ") +
                    (last.at == expectation.from && start == 0 ? std::string("already at ")
                                                               : std::string("at ")) +
                    MillisText(std::max(last.at, expectation.from));
                return;
            }
        }
    }

    // Writes what was expected and seen on the first line of the detail and the first difference
    // on a second. JUnitText cuts at that line break for its short message. Without any state
    // there is nothing to compare, and the second line is left out.
    void Fail(std::size_t i) {
        const Expectation& expectation = plan_.expectations[i];
        const std::vector<uint8_t>& wanted = wanted_[i];
        const Micros end = expectation.from + expectation.limit;
        const std::vector<Change> states = StatesIn(changes_, expectation.from, end);
        Outcome& outcome = outcomes_[i];
        outcome.state = Outcome::State::Failed;
        outcome.detail = "expected " + Bytes(expectation.bytes) + " from " +
                         MillisText(expectation.from) + " to " + MillisText(end) + "; seen " +
                         StatesText(states, expectation.from);
        if (states.empty()) {
            return;
        }
        // The longest run of the wanted bytes that the states begin anywhere, and where it
        // broke off.
        std::size_t best = 0;
        std::size_t bestAt = 0;
        // For the wanted 01 03 07 and the states 01 05 01 03 00, start 0 matches one byte and
        // start 2 matches two, so best = 2 and bestAt = 2. On a tie the earlier start stays,
        // because only a longer run replaces it.
        for (std::size_t start = 0; start < states.size(); ++start) {
            std::size_t n = 0;
            while (n < wanted.size() && start + n < states.size() &&
                   states[start + n].byte == wanted[n]) {
                ++n;
            }
            if (n > best) {
                best = n;
                bestAt = start;
            }
        }
        // No state equals the first wanted byte, so the state at the start of the span is named as
        // the difference.
        if (best == 0) {
            const Change& first = states.front();
            outcome.detail += "\nfirst difference: " + Hex(first.byte) + " at " +
                              MillisText(std::max(first.at, expectation.from)) + " where " +
                              Hex(wanted.front()) +
                              " was expected: " + Difference(wanted.front(), first.byte);
        } else if (bestAt + best < states.size()) {
            // The run was broken by another byte. In the example above that is states[4], giving
            // "after 01 03 came 00 where 07 was expected". wanted[best] is in range because a full
            // match would have been held by Check.
            const Change& broke = states[bestAt + best];
            outcome.detail += "\nfirst difference: after " +
                              Bytes({wanted.begin(), wanted.begin() + static_cast<long>(best)}) +
                              " came " + Hex(broke.byte) + " at " + MillisText(broke.at) +
                              " where " + Hex(wanted[best]) +
                              " was expected: " + Difference(wanted[best], broke.byte);
        } else {
            // The run reaches the last state of the span: what was seen is right as far as it
            // goes, but the next byte didn't come in time.
            outcome.detail += "\nfirst difference: after " +
                              Bytes({wanted.begin(), wanted.begin() + static_cast<long>(best)}) +
                              " no " + Hex(wanted[best]) + " came by " + MillisText(end);
        }
    }

    const VectorPlan plan_;
    std::vector<std::vector<uint8_t>> wanted_;  // each expectation's bytes, repeats merged
    std::vector<Outcome> outcomes_;
    std::vector<Change> changes_;  // the LED states seen, each with its beginning
    std::size_t next_ = 0;         // the next step to hand out
    std::optional<Micros> dueBy_;  // the latest time that Due was asked for
};

// Follows a recorded session change by change. Each LED change must match the recorded one with
// the same number, in byte and in time, and the first failure ends the judging because later times
// are measured from earlier changes. Switch changes are tied to LED changes as well, so the
// stimulus follows the pace of the program under test.
class TraceJudge : public Judge {
public:
    // The entry for the quiet end goes last, after one entry per recorded change; the other
    // methods reach it with outcomes_.back().
    TraceJudge(TracePlan plan, Micros tolerance) : plan_(std::move(plan)), tolerance_(tolerance) {
        for (std::size_t k = 0; k < plan_.leds.size(); ++k) {
            Outcome outcome;
            outcome.name = "change " + std::to_string(k) + ": " + Hex(plan_.leds[k].byte) + " at " +
                           MillisText(plan_.leds[k].at);
            outcomes_.push_back(std::move(outcome));
        }
        Outcome quiet;
        quiet.name = "no further change until the trace's end at " + MillisText(plan_.end);
        outcomes_.push_back(std::move(quiet));
    }

    // The byte of the first exchange is not among plan_.switches, which holds only later changes,
    // so Due never hands it out.
    uint8_t FirstSwitches() const override { return plan_.firstSwitches; }

    void Led(uint8_t byte, Micros at) override {
        if (failed_ || (!seen_.empty() && seen_.back().byte == byte)) {
            return;
        }
        // The count before adding is the number of this change, and so the index of its recorded
        // counterpart and of its outcome.
        const std::size_t k = seen_.size();
        seen_.push_back({byte, at});
        if (k >= plan_.leds.size()) {
            // All recorded changes have been seen, so QuietEnd may be asked. One more change
            // before it is an extra one.
            if (at < QuietEnd()) {
                Outcome& quiet = outcomes_.back();
                quiet.state = Outcome::State::Failed;
                quiet.detail = "expected no change after " + Hex(plan_.leds.back().byte) +
                               " until " + MillisText(QuietEnd()) + "; seen " + Hex(byte) + " at " +
                               MillisText(at) + "\nfirst difference: change " + std::to_string(k) +
                               " (" + Hex(byte) + "), which the trace does not have";
                failed_ = true;
            }
            return;
        }
        const Micros expected = Expected(k);
        // Both edges count as on time. With a tolerance of 50 ms, a change due at 1020 may come
        // from 970 to 1070.
        const bool onTime = at >= expected - tolerance_ && at <= expected + tolerance_;
        if (byte == plan_.leds[k].byte && onTime) {
            outcomes_[k].state = Outcome::State::Held;
            outcomes_[k].detail = "seen at " + MillisText(at);
            return;
        }
        Outcome& outcome = outcomes_[k];
        outcome.state = Outcome::State::Failed;
        outcome.detail = "expected " + Hex(plan_.leds[k].byte) + " at " + MillisText(expected) +
                         Within() + "; seen " + Hex(byte) + " at " + MillisText(at) +
                         "\nfirst difference: change " + std::to_string(k) + ", " +
                         (byte != plan_.leds[k].byte
                              ? Difference(plan_.leds[k].byte, byte)
                              : std::string(at < expected ? "too early by " : "too late by ") +
                                    MillisText(at < expected ? expected - at : at - expected));
        failed_ = true;
    }

    // Hands out switch changes in their recorded order and stops at the first that is not due. One
    // that waits for an LED change not yet seen has no time at all and holds back those behind it.
    // After a failure nothing more is played.
    std::vector<Step> Due(Micros now) override {
        std::vector<Step> due;
        while (!failed_ && next_ < plan_.switches.size()) {
            const std::optional<Micros> at = StepTime(next_);
            if (!at || *at > now) {
                break;
            }
            Step step;
            step.kind = Step::Kind::Switches;
            step.value = plan_.switches[next_].byte;
            step.at = *at;
            due.push_back(step);
            ++next_;
        }
        return due;
    }

    std::optional<Micros> Next() const override {
        if (failed_) {
            return std::nullopt;
        }
        std::optional<Micros> next;
        if (next_ < plan_.switches.size()) {
            // This may stay empty while the switch change waits for an LED change. The deadline of
            // that LED change below then gives the time to wake.
            next = StepTime(next_);
        }
        const std::size_t k = seen_.size();
        // While recorded changes are missing, the next of them sets the deadline; after the last
        // one, the quiet end does. The order of the cases matters, because Expected and QuietEnd
        // read seen_ at places that must be filled.
        const std::optional<Micros> deadline =
            k < plan_.leds.size() ? std::optional<Micros>(Expected(k) + tolerance_ + kSettle)
            : k == plan_.leds.size() && outcomes_.back().state == Outcome::State::Pending
                ? std::optional<Micros>(QuietEnd() + kSettle)
                : std::nullopt;
        if (deadline && (!next || *deadline < *next)) {
            next = deadline;
        }
        return next;
    }

    void Advance(Micros now) override {
        if (failed_) {
            return;
        }
        const std::size_t k = seen_.size();
        // As in VectorJudge, the failure waits kSettle beyond the last permitted time, so that a
        // change reported a little late is still judged by its own time.
        if (k < plan_.leds.size() && now >= Expected(k) + tolerance_ + kSettle) {
            Outcome& outcome = outcomes_[k];
            outcome.state = Outcome::State::Failed;
            outcome.detail = "expected " + Hex(plan_.leds[k].byte) + " at " +
                             MillisText(Expected(k)) + Within() + "; seen no change by " +
                             MillisText(Expected(k) + tolerance_) + ", the LEDs showing " +
                             (seen_.empty() ? std::string("nothing") : Hex(seen_.back().byte)) +
                             "\nfirst difference: change " + std::to_string(k) + " did not come";
            failed_ = true;
        } else if (k == plan_.leds.size() && now >= QuietEnd() + kSettle) {
            Outcome& quiet = outcomes_.back();
            // Nothing came after the last recorded change for as long as the trace went on, which
            // settles the last entry.
            quiet.state = Outcome::State::Held;
            quiet.detail = "none came";
        }
    }

    bool Finished() const override {
        // A failure ends the run even with switch changes left to play.
        return failed_ || (next_ == plan_.switches.size() &&
                           outcomes_.back().state != Outcome::State::Pending);
    }

    std::vector<Outcome> Outcomes() const override {
        // Works on a copy: what follows a failure stays Pending and gets its own reason, which the
        // reports prefer to their general one.
        std::vector<Outcome> outcomes = outcomes_;
        for (Outcome& outcome : outcomes) {
            if (failed_ && outcome.state == Outcome::State::Pending) {
                outcome.unjudged = "the check ends at the first failure";
            }
        }
        return outcomes;
    }

private:
    // When change k is due: at its recorded distance from change k-1 as it was seen.
    Micros Expected(std::size_t k) const {
        // Measuring from the change as seen keeps delays from adding up. If changes were recorded
        // at 0, 500 and 1000 ms and the second came at 520, the third is due at 520 + 500 = 1020.
        // Changes 0 to k-1 must have been seen.
        return k == 0 ? Micros(0) : seen_[k - 1].at + (plan_.leds[k].at - plan_.leds[k - 1].at);
    }
    // Until when no change may follow the last: the trace's end, from the last change as it
    // was seen (once it has been).
    Micros QuietEnd() const {
        // Call this only when every recorded change has been seen, or the index runs past seen_.
        // With the last change recorded at 1000 ms and seen at 1040, a trace that ends at 1500
        // asks for quiet until 1540.
        return seen_[plan_.leds.size() - 1].at + (plan_.end - plan_.leds.back().at);
    }
    // When switch change j is due: at its recorded distance from the LED change before it,
    // once that change has been seen. An LED change recorded at the same time comes after
    // it: the program can only answer a switch that it has read.
    std::optional<Micros> StepTime(std::size_t j) const {
        const Micros recorded = plan_.switches[j].at;
        // Finds the first LED change at or after the switch change; the one before it is the
        // anchor p. With LED changes recorded at 0, 500 and 800 ms, a switch change at 650 hangs
        // on the one at 500, and one at exactly 500 hangs on the one at 0.
        const auto after = std::lower_bound(
            plan_.leds.begin(), plan_.leds.end(), recorded,
            [](const TracePlan::Change& change, Micros at) { return change.at < at; });
        const std::size_t p = after == plan_.leds.begin()
                                  ? 0
                                  : static_cast<std::size_t>(after - plan_.leds.begin()) - 1;
        if (p >= seen_.size()) {
            return std::nullopt;
        }
        // In that example, if the LED change recorded at 500 was seen at 520, the switch change is
        // due at 520 + 150 = 670.
        return seen_[p].at + (recorded - plan_.leds[p].at);
    }
    std::string Within() const { return " (within " + MillisText(tolerance_) + ")"; }

    const TracePlan plan_;
    const Micros tolerance_;
    std::vector<Outcome> outcomes_;  // one per recorded change, then the quiet end
    std::vector<Change> seen_;       // the changes seen, the first at 0
    std::size_t next_ = 0;           // the next switch change to hand out
    bool failed_ = false;
};

// Makes text fit for element content and for attributes in double quotes, the kind JUnitText
// writes. The cast to unsigned matters where char is signed: bytes of 0x80 and up, as in UTF-8,
// would be negative there and turn into question marks.
std::string XmlEscaped(const std::string& text) {
    std::string out;
    for (const char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            default:
                // XML 1.0 takes no control characters but tab and line ends.
                out += static_cast<unsigned char>(c) < 0x20 && c != '\n' && c != '\t' ? '?' : c;
        }
    }
    return out;
}

}  // namespace

std::unique_ptr<Judge> MakeVectorJudge(VectorPlan plan) {
    return std::make_unique<VectorJudge>(std::move(plan));
}

// The plan needs at least one LED change, which ReadTrace makes sure of; TraceJudge reads the last
// one without asking.
std::unique_ptr<Judge> MakeTraceJudge(TracePlan plan, Micros tolerance) {
    return std::make_unique<TraceJudge>(std::move(plan), tolerance);
}

// Gives a judge ready to run, or nothing with the reasons in *errors. `scope`, `choice` and
// `tolerance` matter for a trace only; a vector file ignores them.
std::optional<TestFile> ReadTestFile(const std::string& path, const std::string& scope,
                                     TraceScope choice, Micros tolerance,
                                     std::vector<std::string>* errors) {
    errors->clear();
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        errors->push_back("cannot read " + path + ": " + std::strerror(errno));
        return std::nullopt;
    }
    std::ostringstream read;
    read << in.rdbuf();
    const std::string text = read.str();
    TestFile file;
    if (LooksLikeTrace(text)) {
        std::string error;
        std::optional<TracePlan> plan = ReadTrace(text, scope, &error);
        // The second try, with no scope named, succeeds when the trace has a single module. If it
        // fails too, its message replaces the first, so a trace with several modules gets the
        // message that lists them.
        if (!plan && choice == TraceScope::OrTheOnly && !scope.empty()) {
            plan = ReadTrace(text, "", &error);
        }
        if (!plan) {
            errors->push_back(path + ": " + error);
            return std::nullopt;
        }
        // Scope and length are copied before the plan is moved into the judge, since it can't be
        // relied on afterwards.
        file.scope = plan->scope;
        file.length = plan->end;
        file.judge = MakeTraceJudge(std::move(*plan), tolerance);
        return file;
    }
    std::vector<LineError> bad;
    std::optional<VectorPlan> plan = ReadVectors(text, &bad);
    if (!plan) {
        for (const LineError& error : bad) {
            errors->push_back(path + ":" + std::to_string(error.line) + ": " + error.message);
        }
        return std::nullopt;
    }
    // The length reaches to the last step or to the end of the last span, whichever is later. A
    // step at 500 ms and an expectation from 300 within 400 give 700 ms.
    for (const Step& step : plan->steps) {
        file.length = std::max(file.length, step.at);
    }
    for (const Expectation& expectation : plan->expectations) {
        file.length = std::max(file.length, expectation.from + expectation.limit);
    }
    file.judge = MakeVectorJudge(std::move(*plan));
    return file;
}

// Names each LED that differs, by its bit. Expected 05 and seen 06 give "LED 0 dark where it
// should be lit, LED 1 lit where it should be dark"; bit 2 is set in both and isn't mentioned.
std::string Difference(uint8_t expected, uint8_t seen) {
    std::string text;
    for (int bit = 0; bit < 8; ++bit) {
        const bool want = (expected >> bit & 1) != 0;
        if (want != ((seen >> bit & 1) != 0)) {
            text += (text.empty() ? "" : ", ") + std::string("LED ") + std::to_string(bit) +
                    (want ? " dark where it should be lit" : " lit where it should be dark");
        }
    }
    return text.empty() ? "the same byte" : text;
}

// An expectation that was never judged counts against the run just as a failed one does. With no
// expectations at all, as in a file of steps only, the run passes if there was no problem.
bool Passed(const std::vector<Outcome>& outcomes, const std::string& problem) {
    return problem.empty() && std::all_of(outcomes.begin(), outcomes.end(), [](const Outcome& o) {
               return o.state == Outcome::State::Held;
           });
}

// `notReached` explains pending outcomes that bring no reason of their own. The last line sums up,
// for instance "3 expectations: 2 held, 1 failed, 0 not judged; FAIL".
std::string ReportText(const std::vector<Outcome>& outcomes, const std::string& problem,
                       const std::string& notReached) {
    std::string text;
    if (!problem.empty()) {
        text += "FAIL  " + problem + "\n";
    }
    std::size_t held = 0;
    std::size_t failed = 0;
    std::size_t pending = 0;
    for (const Outcome& outcome : outcomes) {
        switch (outcome.state) {
            case Outcome::State::Held:
                ++held;
                text += "pass  " + outcome.name + ": " + outcome.detail + "\n";
                break;
            case Outcome::State::Failed: {
                ++failed;
                text += "FAIL  " + outcome.name + "\n";
                std::size_t pos = 0;
                // Indents each line of the detail on its own, so that the first difference stands
                // below what was expected and seen.
                while (pos < outcome.detail.size()) {
                    const std::size_t end =
                        std::min(outcome.detail.find('\n', pos), outcome.detail.size());
                    text += "      " + outcome.detail.substr(pos, end - pos) + "\n";
                    pos = end + 1;
                }
                break;
            }
            case Outcome::State::Pending:
                ++pending;
                text += "----  " + outcome.name + ": not judged (" +
                        (outcome.unjudged.empty() ? notReached : outcome.unjudged) + ")\n";
                break;
        }
    }
    text += std::to_string(outcomes.size()) +
            (outcomes.size() == 1 ? " expectation: " : " expectations: ") + std::to_string(held) +
            " held, " + std::to_string(failed) + " failed, " + std::to_string(pending) +
            " not judged" + (Passed(outcomes, problem) ? "; PASS\n" : "; FAIL\n");
    return text;
}

// Writes one suite holding a test case per outcome. `seconds` is the time of the whole run, so the
// single expectations are given a time of 0.
std::string JUnitText(const std::string& file, const std::vector<Outcome>& outcomes,
                      const std::string& problem, const std::string& notReached, double seconds) {
    std::size_t failures = 0;
    std::size_t skipped = 0;
    for (const Outcome& outcome : outcomes) {
        failures += outcome.state == Outcome::State::Failed ? 1 : 0;
        skipped += outcome.state == Outcome::State::Pending ? 1 : 0;
    }
    const std::size_t errors = problem.empty() ? 0 : 1;
    // A problem with the run gets a test case of its own, named "the run", and must be in the
    // total: three outcomes and a problem make 4 tests with 1 error.
    const std::size_t tests = outcomes.size() + errors;
    char time[32];
    std::snprintf(time, sizeof time, "%.3f", seconds);
    const std::string name = XmlEscaped(file);
    std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    // The same counts serve both the outer and the inner element, as there is just one suite.
    const std::string counts = " tests=\"" + std::to_string(tests) + "\" failures=\"" +
                               std::to_string(failures) + "\" errors=\"" + std::to_string(errors) +
                               "\" skipped=\"" + std::to_string(skipped) + "\" time=\"" + time +
                               "\"";
    text += "<testsuites name=\"lumbus test\"" + counts + ">\n";
    text += "  <testsuite name=\"" + name + "\"" + counts + ">\n";
    if (!problem.empty()) {
        text += "    <testcase classname=\"" + name + "\" name=\"the run\" time=\"" + time +
                "\">\n      <error message=\"" + XmlEscaped(problem) + "\" type=\"run\">" +
                XmlEscaped(problem) + "</error>\n    </testcase>\n";
    }
    for (const Outcome& outcome : outcomes) {
        text += "    <testcase classname=\"" + name + "\" name=\"" + XmlEscaped(outcome.name) +
                "\" time=\"0\"";
        switch (outcome.state) {
            case Outcome::State::Held:
                text += "/>\n";
                break;
            case Outcome::State::Failed: {
                // The message takes the first line of the detail only, what was expected and seen;
                // the element's text has the whole of it.
                const std::string first = outcome.detail.substr(0, outcome.detail.find('\n'));
                text += ">\n      <failure message=\"" + XmlEscaped(first) +
                        "\" type=\"expectation\">" + XmlEscaped(outcome.detail) +
                        "</failure>\n    </testcase>\n";
                break;
            }
            case Outcome::State::Pending:
                text += ">\n      <skipped message=\"" +
                        XmlEscaped("not judged: " +
                                   (outcome.unjudged.empty() ? notReached : outcome.unjudged)) +
                        "\"/>\n    </testcase>\n";
                break;
        }
    }
    // Adds the plain report as well, so that the result file shows the same lines and verdict as
    // ReportText.
    text += "    <system-out>" + XmlEscaped(ReportText(outcomes, problem, notReached)) +
            "</system-out>\n  </testsuite>\n</testsuites>\n";
    return text;
}

}  // namespace lumbus_replay
