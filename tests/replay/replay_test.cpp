// Test files and their judges alone: the test-vector format's lines good and bad, traces as
// the trace writer writes them (and with values at time 0 and prefixed wire names), and the
// verdicts of both judges on LED bytes given with their times.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TestPlan.h"
#include "TraceReading.h"
#include "Verdict.h"
#include "vcd_text.h"

namespace {

using lumbus_replay::Expectation;
using lumbus_replay::LineError;
using lumbus_replay::Micros;
using lumbus_replay::Outcome;
using lumbus_replay::Step;
using lumbus_replay::TracePlan;
using lumbus_replay::VectorPlan;
using namespace std::chrono_literals;

// A refusal is recorded with the first error's message, but the test goes on with an empty plan,
// because EXPECT_TRUE does not end it. Callers therefore check the sizes with ASSERT_EQ before
// they index steps or expectations.
VectorPlan Read(const std::string& text) {
    std::vector<LineError> errors;
    std::optional<VectorPlan> plan = lumbus_replay::ReadVectors(text, &errors);
    EXPECT_TRUE(plan.has_value()) << (errors.empty() ? "" : errors[0].message);
    return plan.value_or(VectorPlan{});
}

TEST(VectorFile, EveryKindOfLine) {
    const VectorPlan plan = Read(
        "# a comment, then a blank line\n"
        "\n"
        "@0 expect FF within 100\n"
        "@200ms press 3 5 bounce=5   # a comment after the words\n"
        "       expect 28 within 1s\n"
        "+50    release 3\n"
        "+1s    switches F7 bounce=2\n"
        "+10    release 0 1 2 3 4 5 6 7\n"
        "@2000  unplug\n"
        "+100   plug\n"
        "+100   late 20\n"
        "+5     hang\n"
        "+5     answer\n"
        "+100\n"
        "       expect 01 03 0x07 within 500\n");
    // Of the fifteen lines nine give steps. The comment, the blank line and the bare "+100" give
    // nothing, and the three expect lines go into their own list.
    ASSERT_EQ(plan.steps.size(), 9u);
    const auto at = [](int64_t ms) { return Micros(ms * 1000); };
    const std::vector<std::tuple<Step::Kind, uint8_t, int64_t, Micros, int>> wanted = {
        {Step::Kind::Press, 0x28, 5, at(200), 4},     {Step::Kind::Release, 0x08, 0, at(250), 6},
        {Step::Kind::Switches, 0xF7, 2, at(1250), 7}, {Step::Kind::Release, 0xFF, 0, at(1260), 8},
        {Step::Kind::Unplug, 0, 0, at(2000), 9},      {Step::Kind::Plug, 0, 0, at(2100), 10},
        {Step::Kind::Late, 0, 0, at(2200), 11},       {Step::Kind::Hang, 0, 0, at(2205), 12},
        {Step::Kind::Answer, 0, 0, at(2210), 13},
    };
    for (std::size_t i = 0; i < wanted.size(); ++i) {
        const auto& [kind, value, bounce, when, line] = wanted[i];
        EXPECT_EQ(plan.steps[i].kind, kind) << i;
        EXPECT_EQ(plan.steps[i].value, value) << i;
        EXPECT_EQ(plan.steps[i].bounce.count(), bounce) << i;
        EXPECT_EQ(plan.steps[i].at, when) << i;
        EXPECT_EQ(plan.steps[i].line, line) << i;
    }
    // The argument of "late" is kept in its own field and does not shift the step, which still
    // goes out at 2200 ms.
    EXPECT_EQ(plan.steps[6].delay, 20ms);
    ASSERT_EQ(plan.expectations.size(), 3u);
    EXPECT_EQ(plan.expectations[0].bytes, std::vector<uint8_t>{0xFF});
    EXPECT_EQ(plan.expectations[0].text, "expect FF within 100");
    // An expect line without a time takes the time of the line above, here the press at 200 ms.
    // Its limit is a length counted from there, so "within 1s" ends at 1200 ms, not at 1000 ms.
    EXPECT_EQ(plan.expectations[1].from, at(200));
    EXPECT_EQ(plan.expectations[1].limit, at(1000));
    EXPECT_EQ(plan.expectations[2].bytes, (std::vector<uint8_t>{0x01, 0x03, 0x07}));
    EXPECT_EQ(plan.expectations[2].from, at(2310));
    EXPECT_EQ(plan.expectations[2].line, 15);
    // The words leave out the "@200ms" and the trailing comment. The spelling must match what a
    // vector file accepts for the same step.
    EXPECT_EQ(lumbus_replay::StepWords(plan.steps[0]), "press 3 5 bounce=5");
}

TEST(VectorFile, EveryBadLineIsToldWithItsNumberBeforeAnything) {
    // Each pair is a bad line and a part of the message it must give. The ranges are tried just
    // outside their ends, such as bounce 0 and 101 for 1 to 100, or late 10001 for 1 to 10000.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"press", "press needs switch numbers"},
        {"press 8", "not a switch number 0..7: 8"},
        {"press 3 bounce=0", "bounce= needs 1 to 100 ms"},
        {"press 3 bounce=101", "bounce= needs 1 to 100 ms"},
        {"press bounce=5 3", "bounce= comes after the switch numbers"},
        {"switches F", "switches needs one byte"},
        {"switches F7 F7", "switches needs one byte"},
        {"switches 7", "switches needs one byte"},  // not a switch number, as for press
        {"switches F7 3", "switches needs one byte"},
        {"late", "late needs a delay of 1 to 10000 ms"},
        {"late 10001", "late needs a delay of 1 to 10000 ms"},
        {"hang now", "hang takes no arguments"},
        {"expect within 100", "expect needs LED bytes"},
        {"expect 1G within 100", "not an LED byte of two hex digits: 1G"},
        {"expect 08", "expect ends with within MS"},
        {"expect 08 within 0", "expect ends with within MS"},
        {"expect 08 within soon", "expect ends with within MS"},
        {"@later press 3", "not a time: @later"},
        {"+-5 press 3", "not a time: +-5"},
        {"wiggle 3", "unknown line: wiggle"},
    };
    for (const auto& [line, message] : cases) {
        std::vector<LineError> errors;
        EXPECT_FALSE(lumbus_replay::ReadVectors("@0 expect FF within 100\n" + line + "\n", &errors))
            << line;
        ASSERT_EQ(errors.size(), 1u) << line;
        EXPECT_EQ(errors[0].line, 2) << line;
        EXPECT_NE(errors[0].message.find(message), std::string::npos)
            << line << ": " << errors[0].message;
    }
    // Several bad lines: each, in order; a time that goes back; a file with nothing to do.
    std::vector<LineError> errors;
    EXPECT_FALSE(
        lumbus_replay::ReadVectors("@500 press 1\n@400 release 1\n# fine\nfoo\n", &errors));
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[0].line, 2);
    EXPECT_NE(errors[0].message.find("before the line above"), std::string::npos);
    EXPECT_EQ(errors[1].line, 4);
    EXPECT_FALSE(lumbus_replay::ReadVectors("# nothing\n\n", &errors));
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].line, 0);
}

// A trace as the trace writer writes it: the header, the scope of `serial`, and the changes.
class TraceText {
public:
    // The scope's text is written over the place the header keeps for it, with as many characters
    // replaced as put in. The header keeps its length as long as that place lies within it, so the
    // offsets of other scopes stay right.
    explicit TraceText(const std::string& serial, int scope = 0) : scope_(scope) {
        text_ = lumbus_trace::HeaderText("test", "today");
        const std::string room = lumbus_trace::ScopeText(scope, serial);
        text_.replace(lumbus_trace::ScopeOffset(scope), room.size(), room);
    }
    // Only wires that differ from the last byte of the same line are written: wire bits 0xF0
    // followed by 0xF1 leave 0x01, one wire. For the first byte there is nothing to compare with,
    // so the mask is 0xFF and all eight wires are written. Calls must come in order of time, since
    // the times are appended as given.
    TraceText& Add(uint64_t micros, lumbus_trace::Line line, uint8_t byte) {
        const int index = line == lumbus_trace::Line::Leds ? 0 : 1;
        const uint8_t bits = lumbus_trace::WireBits(line, byte);
        const auto changed =
            known_[index] ? static_cast<uint8_t>(bits ^ bits_[index]) : uint8_t{0xFF};
        known_[index] = true;
        bits_[index] = bits;
        lumbus_trace::AppendTime(&text_, micros);
        lumbus_trace::AppendChanges(&text_, scope_, line, bits, changed);
        return *this;
    }
    // A time with no change after it tells how long the recording ran on after its last byte,
    // which ReadTrace gives back as the plan's end.
    TraceText& End(uint64_t micros) {
        lumbus_trace::AppendTime(&text_, micros);
        return *this;
    }
    const std::string& Text() const { return text_; }

private:
    int scope_;
    std::string text_;
    // Index 0 is the LEDs and index 1 the switches, as in Add. An entry of bits_ means something
    // only once its known_ is true.
    bool known_[2] = {false, false};
    uint8_t bits_[2] = {0, 0};
};

using lumbus_trace::Line;

TEST(TraceFile, TheWritersTraceGivesChangesFromTheFirstExchange) {
    const TraceText trace = TraceText("LUMBUS01")
                                .Add(5000, Line::Leds, 0xFF)
                                .Add(5020, Line::Switches, 0xFF)
                                .Add(6000, Line::Leds, 0xFE)
                                .Add(6000, Line::Leds, 0xFE)  // written again: no change
                                .Add(50000, Line::Switches, 0xF7)
                                .Add(51000, Line::Leds, 0x08)
                                .Add(90000, Line::Switches, 0xFF)
                                .End(120000);
    std::string error;
    // An empty module name is enough here because the trace has a single module; with several, the
    // reader refuses to choose.
    const std::optional<TracePlan> plan = lumbus_replay::ReadTrace(trace.Text(), "", &error);
    ASSERT_TRUE(plan) << error;
    EXPECT_EQ(plan->scope, "LUMBUS01");
    // Four LED bytes were added but the repeated FE is no change, which leaves three.
    ASSERT_EQ(plan->leds.size(), 3u);
    EXPECT_EQ(plan->leds[0].byte, 0xFF);
    EXPECT_EQ(plan->leds[0].at, 0us);
    EXPECT_EQ(plan->leds[1].byte, 0xFE);
    EXPECT_EQ(plan->leds[1].at, 1000us);
    EXPECT_EQ(plan->leds[2].byte, 0x08);
    // Times count from the first exchange at 5000 us, so the byte written at 51000 us stands at
    // 46000 us, and the end at 120000 us becomes 115000 us.
    EXPECT_EQ(plan->leds[2].at, 46000us);
    // The first FF of the switches equals firstSwitches and so is no change; only F7 and the later
    // FF are listed.
    ASSERT_EQ(plan->switches.size(), 2u);
    EXPECT_EQ(plan->switches[0].byte, 0xF7);
    EXPECT_EQ(plan->switches[0].at, 45000us);
    EXPECT_EQ(plan->switches[1].byte, 0xFF);
    EXPECT_EQ(plan->firstSwitches, 0xFF);
    EXPECT_EQ(plan->end, 115000us);
    EXPECT_TRUE(lumbus_replay::LooksLikeTrace(trace.Text()));
    EXPECT_FALSE(lumbus_replay::LooksLikeTrace("# a vector file\n@0 expect FF within 10\n"));
}

TEST(TraceFile, ValuesAtTimeZeroAndUniqueNamesAreRead) {
    // Two modules in one file with names unique across them, every wire dumped at time 0.
    std::string text =
        "$timescale 1 us $end\n"
        "$scope module ONE $end\n";
    for (int bit = 0; bit < 8; ++bit) {
        // The wire names differ in form on purpose: "ONE_LED0" and "TWO.LED0" carry the module in
        // front, "SW0_2" a number behind. The reader has to find the line and the bit in each
        // form. The codes a and b belong to ONE, c and d to TWO.
        text +=
            "$var wire 1 a" + std::to_string(bit) + " ONE_LED" + std::to_string(bit) + " $end\n";
        text += "$var wire 1 b" + std::to_string(bit) + " ONE_SW" + std::to_string(bit) + " $end\n";
    }
    text += "$upscope $end\n$scope module TWO $end\n";
    for (int bit = 0; bit < 8; ++bit) {
        text +=
            "$var wire 1 c" + std::to_string(bit) + " TWO.LED" + std::to_string(bit) + " $end\n";
        text += "$var wire 1 d" + std::to_string(bit) + " SW" + std::to_string(bit) + "_2 $end\n";
    }
    // The eight-bit "mode" is declared after the last scope is closed, so it belongs to no module.
    // Its vector changes, "b00000011 v" and "b101 v", must be passed over without disturbing the
    // wires around them.
    text += "$upscope $end\n$var wire 8 v mode $end\n$enddefinitions $end\n#0\n$dumpvars\n";
    for (const char id : std::string("abcd")) {
        for (int bit = 0; bit < 8; ++bit) {
            text += std::string("0") + id + std::to_string(bit) + "\n";
        }
    }
    text +=
        "b00000011 v\n$end\n"
        "#1000\n1c0\n1d2\n"     // TWO's first exchange: LEDs 01, SW2 held
        "#1500\n1a4\nb101 v\n"  // ONE's first exchange: LEDs 10
        "#3000\n0d2\nxc1\n"     // TWO: SW2 let go; an x is no byte
        "#4000\n1c1\n"
        "#9000\n";
    std::string error;
    // With two modules and no name given, the trace is refused and the message lists the names to
    // choose from. An unknown name is refused in the same way.
    EXPECT_FALSE(lumbus_replay::ReadTrace(text, "", &error));
    EXPECT_NE(error.find("several modules (ONE, TWO)"), std::string::npos) << error;
    EXPECT_FALSE(lumbus_replay::ReadTrace(text, "THREE", &error));
    EXPECT_NE(error.find("no module THREE (it has ONE, TWO)"), std::string::npos) << error;

    const std::optional<TracePlan> two = lumbus_replay::ReadTrace(text, "TWO", &error);
    ASSERT_TRUE(two) << error;
    // The zeros dumped at time 0 are not an exchange, so TWO starts at 1000 us with 01. The x for
    // LED 1 at 3000 us gives no byte; the wire's 1 at 4000 us makes 03, 3000 us after the start.
    ASSERT_EQ(two->leds.size(), 2u);
    EXPECT_EQ(two->leds[0].byte, 0x01);
    EXPECT_EQ(two->leds[1].byte, 0x03);
    EXPECT_EQ(two->leds[1].at, 3000us);
    // A switch wire is 1 while held, but the switch byte has a 0 there: with only SW2 held it is
    // 0xFF without 0x04, so 0xFB. LED wires are not turned round: "1c0" gives 0x01.
    EXPECT_EQ(two->firstSwitches, 0xFB);
    ASSERT_EQ(two->switches.size(), 1u);
    EXPECT_EQ(two->switches[0].byte, 0xFF);
    EXPECT_EQ(two->switches[0].at, 2000us);
    EXPECT_EQ(two->end, 8000us);

    const std::optional<TracePlan> one = lumbus_replay::ReadTrace(text, "ONE", &error);
    ASSERT_TRUE(one) << error;
    ASSERT_EQ(one->leds.size(), 1u);
    EXPECT_EQ(one->leds[0].byte, 0x10);
    EXPECT_TRUE(one->switches.empty());
    // Each module has its own start. ONE first changes at 1500 us, so the same final time of 9000
    // us is 7500 us for it and 8000 us for TWO.
    EXPECT_EQ(one->end, 7500us);
}

TEST(TraceFile, TracesWithoutValuesAtTimeZeroAreRead) {
    // As the writer wrote them before it dumped the wires at time 0: the first exchange
    // gives all eight wires of each byte, and nothing comes before it.
    std::string text = "$timescale 1 us $end\n$comment room $end\n$scope module OLD01 $end\n";
    for (int bit = 0; bit < 8; ++bit) {
        // The codes here are two characters long and share their first, "A0" for a LED and "Aa"
        // for a switch. Only the whole code tells the wires apart.
        text += "$var wire 1 A" + std::to_string(bit) + " LED" + std::to_string(bit) + " $end\n";
        text += "$var wire 1 A" + std::string(1, static_cast<char>('a' + bit)) + " SW" +
                std::to_string(bit) + " $end\n";
    }
    text += "$upscope $end\n$enddefinitions $end\n#0\n#7000\n";
    for (int bit = 0; bit < 8; ++bit) {
        text += "0A" + std::to_string(bit) + "\n";  // LEDs 00
    }
    text += "#7040\n";
    for (int bit = 0; bit < 8; ++bit) {
        text += std::string(bit == 2 ? "1" : "0") + "A" + static_cast<char>('a' + bit) + "\n";
    }
    text += "#9000\n1A2\n#12000\n";
    std::string error;
    const std::optional<TracePlan> plan = lumbus_replay::ReadTrace(text, "OLD01", &error);
    ASSERT_TRUE(plan) << error;
    ASSERT_EQ(plan->leds.size(), 2u);
    // All LEDs dark still counts as the first byte, since no wire had a value before 7000 us. The
    // "1A2" at 9000 us then sets bit 2, giving 0x04 at 2000 us.
    EXPECT_EQ(plan->leds[0].byte, 0x00);
    EXPECT_EQ(plan->leds[1].byte, 0x04);
    EXPECT_EQ(plan->leds[1].at, 2000us);
    EXPECT_EQ(plan->firstSwitches, 0xFF);  // none read yet at the first LED byte
    ASSERT_EQ(plan->switches.size(), 1u);
    EXPECT_EQ(plan->switches[0].byte, 0xFB);  // SW2 held, read 40 us after
    EXPECT_EQ(plan->switches[0].at, 40us);
    EXPECT_EQ(plan->end, 5000us);
}

TEST(TraceFile, BadTracesAreTold) {
    std::string error;
    // Each text breaks one thing and is paired with a part of its message. The third has a wire
    // outside a scope, which makes no module, and the last but one has values only in the dump at
    // time 0, which count as no exchange.
    for (const auto& [text, message] : std::vector<std::pair<std::string, std::string>>{
             {"$scope module A $end\n", "no $enddefinitions"},
             {"$enddefinitions $end\n#0\n", "no module"},
             {"$var wire 1 a LED0 $end\n$enddefinitions $end\n#0\n", "no module"},
             {"$scope module A $end\n$var wire 1 a LED0 $end\n$upscope $end\n"
              "$enddefinitions $end\n#5\n1a\n#3\n",
              "the time goes back at #3"},
             {"$scope module A $end\n$var wire 1 a LED0 $end\n$upscope $end\n"
              "$enddefinitions $end\n#x\n",
              "not a time: #x"},
             {"$scope module A $end\n$var wire 1 a LED0 $end\n$upscope $end\n"
              "$enddefinitions $end\n#0\n$dumpvars 0a $end\n#10\n",
              "has no exchange"},
             {"$comment never ended\n", "without its $end"},
         }) {
        EXPECT_FALSE(lumbus_replay::ReadTrace(text, "", &error)) << text;
        EXPECT_NE(error.find(message), std::string::npos) << text << ": " << error;
    }
}

// Runs a judge on LED bytes at their times (ms), advancing its clock to each; the steps it
// handed out, with the times they went out.
std::vector<Step> Feed(lumbus_replay::Judge& judge,
                       const std::vector<std::pair<double, uint8_t>>& leds, double until) {
    std::vector<Step> steps;
    const auto at = [](double ms) { return Micros(static_cast<int64_t>(ms * 1000)); };
    // The clock stops at every moment the judge asks for up to `now`, then at `now` itself. At
    // each stop the steps are taken before Advance, so a step goes out before anything is judged
    // at the same time. The loop ends only if Advance moves Next on beyond that moment or empties
    // it.
    const auto clock = [&](Micros now) {
        for (;;) {
            const std::optional<Micros> next = judge.Next();
            if (!next || *next > now) {
                break;
            }
            for (Step step : judge.Due(*next)) {
                // The judge's own time in the step is replaced by the time it was handed out,
                // which is what the tests compare.
                step.at = *next;
                steps.push_back(step);
            }
            judge.Advance(*next);
        }
        for (Step step : judge.Due(now)) {
            step.at = now;
            steps.push_back(step);
        }
        judge.Advance(now);
    };
    for (const auto& [ms, byte] : leds) {
        // The clock reaches the byte's time before the byte is given, so a step due at that same
        // moment precedes it.
        clock(at(ms));
        judge.Led(byte, at(ms));
    }
    clock(at(until));
    return steps;
}

TEST(VectorJudge, HoldsWhatTheLedsShowInTimeAndToldWhatTheyDidNot) {
    std::unique_ptr<lumbus_replay::Judge> judge = lumbus_replay::MakeVectorJudge(
        Read("@0 expect FF within 50\n"
             "@100 press 3\n"
             "     expect 08 within 20\n"         // comes too late
             "@200 expect 01 03 07 within 100\n"  // breaks off after 01 03
             "@300 expect 0F within 100\n"        // shown already when its time begins
             "@300 expect 80 C0 within 50\n"));   // nothing of it
    // The 08 at 125 ms misses the window of 100 to 120 ms. The 0F at 250 ms breaks the row 01 03
    // 07, yet satisfies the later expectation at 300 ms because it is still shown then. A failure
    // does not stop this judge: the expectations after it are still judged.
    const std::vector<Step> steps = Feed(
        *judge,
        {{0, 0xFF}, {1, 0xFE}, {125, 0x08}, {210, 0x01}, {230, 0x03}, {250, 0x0F}, {251, 0x0F}},
        500);
    ASSERT_EQ(steps.size(), 1u);
    EXPECT_EQ(steps[0].kind, Step::Kind::Press);
    EXPECT_EQ(steps[0].at, 100ms);
    ASSERT_TRUE(judge->Finished());
    const std::vector<Outcome> outcomes = judge->Outcomes();
    ASSERT_EQ(outcomes.size(), 5u);
    EXPECT_EQ(outcomes[0].state, Outcome::State::Held);
    EXPECT_EQ(outcomes[1].state, Outcome::State::Failed);
    EXPECT_NE(
        outcomes[1].detail.find("expected 08 from 100.0 ms to 120.0 ms; seen FE from 100.0 ms"),
        std::string::npos)
        << outcomes[1].detail;
    EXPECT_NE(outcomes[1].detail.find("first difference: FE at 100.0 ms where 08 was expected"),
              std::string::npos)
        << outcomes[1].detail;
    EXPECT_EQ(outcomes[2].state, Outcome::State::Failed);
    // The LED named is the bit in which the two bytes differ: 0F against 07 leaves 0x08, so LED 3.
    EXPECT_NE(outcomes[2].detail.find("after 01 03 came 0F at 250.0 ms where 07 was expected: "
                                      "LED 3 lit where it should be dark"),
              std::string::npos)
        << outcomes[2].detail;
    EXPECT_EQ(outcomes[3].state, Outcome::State::Held);
    EXPECT_EQ(outcomes[4].state, Outcome::State::Failed);
    EXPECT_NE(outcomes[4].name.find("line 6: expect 80 C0 within 50"), std::string::npos);
    EXPECT_FALSE(lumbus_replay::Passed(outcomes, ""));
    const std::string report = lumbus_replay::ReportText(outcomes, "", "");
    EXPECT_NE(report.find("5 expectations: 2 held, 3 failed, 0 not judged; FAIL"),
              std::string::npos)
        << report;
}

TEST(VectorJudge, WaitsForTheSettleBeforeItFails) {
    std::unique_ptr<lumbus_replay::Judge> judge =
        lumbus_replay::MakeVectorJudge(Read("@0 expect 01 within 10\n"));
    judge->Led(0x00, 0ms);
    judge->Due(10ms);
    // One microsecond before the settle is over the expectation must still be open. The byte given
    // next counts by its own time of 9 ms, inside the limit of 10 ms, although the clock is
    // already past it.
    judge->Advance(10ms + lumbus_replay::kSettle - 1us);
    EXPECT_FALSE(judge->Finished());
    judge->Led(0x01, 9ms);  // written in time, but slow on its way
    judge->Advance(10ms + lumbus_replay::kSettle);
    ASSERT_TRUE(judge->Finished());
    EXPECT_EQ(judge->Outcomes()[0].state, Outcome::State::Held);
}

// The tests below depend on the gaps: F7 comes 48 ms after the change to FC, and FF comes 190 ms
// after the change to 08. The end at 500 ms leaves 150 ms of quiet after the last change. Changing
// a time here changes the numbers in their messages.
TracePlan Recorded() {
    TracePlan plan;
    plan.scope = "LUMBUS01";
    plan.leds = {{0xFF, 0ms}, {0xFE, 1ms}, {0xFC, 101ms}, {0x08, 150ms}, {0x80, 350ms}};
    plan.switches = {{0xF7, 149ms}, {0xFF, 340ms}};
    plan.end = 500ms;
    return plan;
}

TEST(TraceJudge, PlaysTheSwitchesInStepWithTheProgramAndPasses) {
    std::unique_ptr<lumbus_replay::Judge> judge = lumbus_replay::MakeTraceJudge(Recorded(), 50ms);
    // The program comes 20 ms late from its third change on: the switches follow it.
    const std::vector<Step> steps =
        Feed(*judge, {{0, 0xFF}, {1, 0xFE}, {121, 0xFC}, {170, 0x08}, {372, 0x80}}, 700);
    ASSERT_EQ(steps.size(), 2u);
    EXPECT_EQ(steps[0].value, 0xF7);
    EXPECT_EQ(steps[0].at, 169ms);  // 48 ms after FC as it came
    EXPECT_EQ(steps[1].value, 0xFF);
    // Each switch change keeps its recorded distance from the LED change before it, as that change
    // really came: 08 came at 170 ms, and 340 - 150 = 190 ms later is 360 ms.
    EXPECT_EQ(steps[1].at, 360ms);
    ASSERT_TRUE(judge->Finished());
    const std::vector<Outcome> outcomes = judge->Outcomes();
    // Five LED changes give five outcomes, and a sixth covers the quiet from the last change to
    // the end.
    ASSERT_EQ(outcomes.size(), 6u);
    EXPECT_TRUE(lumbus_replay::Passed(outcomes, "")) << lumbus_replay::ReportText(outcomes, "", "");
}

TEST(TraceJudge, ASwitchRecordedWithTheLedChangeItCausedGoesOutFirst) {
    TracePlan plan;
    plan.leds = {{0x00, 0ms}, {0x08, 30ms}};
    plan.switches = {{0xF7, 30ms}};
    plan.end = 40ms;
    std::unique_ptr<lumbus_replay::Judge> judge = lumbus_replay::MakeTraceJudge(plan, 5ms);
    // The switch must be timed from the change at 0 ms, not from the one recorded at its own 30
    // ms. Waiting for 08 would never end with a real program, which shows 08 only because of the
    // switch.
    const std::vector<Step> steps = Feed(*judge, {{0, 0x00}, {31, 0x08}}, 100);
    ASSERT_EQ(steps.size(), 1u);
    EXPECT_EQ(steps[0].at, 30ms);
    EXPECT_TRUE(lumbus_replay::Passed(judge->Outcomes(), ""));
}

TEST(TraceJudge, AChangedByteFailsWithItsTimeAndTheFirstDifference) {
    TracePlan plan = Recorded();
    // Only the expected byte differs from what is fed: FD against FC is bit 0, hence "LED 0 dark
    // where it should be lit".
    plan.leds[2].byte = 0xFD;
    std::unique_ptr<lumbus_replay::Judge> judge = lumbus_replay::MakeTraceJudge(plan, 50ms);
    Feed(*judge, {{0, 0xFF}, {1, 0xFE}, {101, 0xFC}, {150, 0x08}}, 700);
    ASSERT_TRUE(judge->Finished());
    const std::vector<Outcome> outcomes = judge->Outcomes();
    EXPECT_EQ(outcomes[1].state, Outcome::State::Held);
    EXPECT_EQ(outcomes[2].state, Outcome::State::Failed);
    EXPECT_EQ(outcomes[2].name, "change 2: FD at 101.0 ms");
    EXPECT_NE(
        outcomes[2].detail.find("expected FD at 101.0 ms (within 50.0 ms); seen FC at 101.0 ms"),
        std::string::npos)
        << outcomes[2].detail;
    EXPECT_NE(
        outcomes[2].detail.find("first difference: change 2, LED 0 dark where it should be lit"),
        std::string::npos)
        << outcomes[2].detail;
    // The 08 at 150 ms matches the recording, but it stays unjudged after the failure before it,
    // unlike in the vector judge.
    EXPECT_EQ(outcomes[3].state, Outcome::State::Pending);
    EXPECT_EQ(outcomes[3].unjudged, "the check ends at the first failure");
}

TEST(TraceJudge, LateMissingAndExtraChangesFail) {
    struct Case {
        const char* name;
        std::vector<std::pair<double, uint8_t>> leds;
        // Index of the outcome that must fail; `words` must be found in its detail.
        std::size_t failing;
        const char* words;
    };
    // The third change is expected at 101 ms, give or take 50. Late and early are told from the
    // expected time, not from the edge: 160 - 101 = 59 and 101 - 40 = 61. A missing change is told
    // at the edge, 101 + 50 = 151 ms. The extra byte at 420 ms follows five good changes but comes
    // before the end at 500 ms, so outcome 5 fails.
    const std::vector<Case> cases = {
        {"late", {{0, 0xFF}, {1, 0xFE}, {160, 0xFC}}, 2, "too late by 59.0 ms"},
        {"early", {{0, 0xFF}, {1, 0xFE}, {40, 0xFC}}, 2, "too early by 61.0 ms"},
        {"missing", {{0, 0xFF}, {1, 0xFE}}, 2, "seen no change by 151.0 ms, the LEDs showing FE"},
        {"extra",
         {{0, 0xFF}, {1, 0xFE}, {101, 0xFC}, {150, 0x08}, {350, 0x80}, {420, 0x40}},
         5,
         "seen 40 at 420.0 ms"},
    };
    for (const Case& c : cases) {
        std::unique_ptr<lumbus_replay::Judge> judge =
            lumbus_replay::MakeTraceJudge(Recorded(), 50ms);
        Feed(*judge, c.leds, 1000);
        ASSERT_TRUE(judge->Finished()) << c.name;
        const std::vector<Outcome> outcomes = judge->Outcomes();
        EXPECT_EQ(outcomes[c.failing].state, Outcome::State::Failed) << c.name;
        EXPECT_NE(outcomes[c.failing].detail.find(c.words), std::string::npos)
            << c.name << ": " << outcomes[c.failing].detail;
    }
}

TEST(Report, JUnitTextEscapesAndCounts) {
    // One outcome of each state, so that the counts of failures and skipped tests can be told
    // apart. The fields are filled in the order state, name, detail, reason for not judging.
    std::vector<Outcome> outcomes(3);
    outcomes[0] = {Outcome::State::Held, "line 1: expect <FF> & \"more\"", "seen", ""};
    outcomes[1] = {Outcome::State::Failed, "line 2", "expected 08\nfirst difference: x", ""};
    outcomes[2] = {Outcome::State::Pending, "line 3", "", ""};
    const std::string xml = lumbus_replay::JUnitText("a&b.vec", outcomes, "", "no time", 1.5);
    EXPECT_NE(xml.find("<testsuite name=\"a&amp;b.vec\" tests=\"3\" failures=\"1\" errors=\"0\" "
                       "skipped=\"1\" time=\"1.500\">"),
              std::string::npos)
        << xml;
    EXPECT_NE(xml.find("name=\"line 1: expect &lt;FF&gt; &amp; &quot;more&quot;\""),
              std::string::npos);
    // Only the first line of the detail becomes the message attribute; the line break and "first
    // difference" are not in it.
    EXPECT_NE(xml.find("<failure message=\"expected 08\" type=\"expectation\">"),
              std::string::npos);
    // The third outcome has no reason of its own, so the one given for the whole run, "no time",
    // is used.
    EXPECT_NE(xml.find("<skipped message=\"not judged: no time\"/>"), std::string::npos);
    // An error of the run with no outcomes is still counted as one test with one error, so the
    // report is not empty. Passed likewise refuses a run with an error, even when no outcome
    // failed.
    const std::string failed = lumbus_replay::JUnitText("f", {}, "the command ended", "", 0);
    EXPECT_NE(failed.find("tests=\"1\" failures=\"0\" errors=\"1\""), std::string::npos) << failed;
    EXPECT_FALSE(lumbus_replay::Passed({}, "the command ended"));
}

}  // namespace
