// The pattern engine driven alone: no thread running, a tick the test sets, and the
// display hand-off observed directly (on the main thread it runs at once).
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Lumbus_trd.h"

namespace {

// Both bytes use 1 for lit or pressed, as the display fields do, so `sw` is the inverse of the
// byte the module sent.
struct Frame {
    uint8_t led;
    uint8_t sw;
};

// A pass runs in a fixed order: decode the switches of the previous answer and hand off the
// display, then check the timing and step if no switch is held, then exchange the LED byte. The
// effect of an answer therefore shows one pass later.
class Engine : public ::testing::Test {
protected:
    Engine() {
        // The tick is read through the fixture at each call, so a test moves time just by
        // assigning tick_. Time stands still between assignments.
        trd_.tick = [this] { return tick_; };
        // The bytes are copied at the moment of the hand-off; later steps in the same pass can
        // change the engine without altering the recorded frame.
        trd_.onDisplay = [this] { frames_.push_back({trd_.LedDisp, trd_.SwDisp}); };
    }

    // One pass of the worker's body, with the module answering `answer`.
    void Pass(uint8_t answer) {
        // ASSERT_TRUE leaves only this helper when it fails, not the calling test, and it needs a
        // function that returns void.
        ASSERT_TRUE(trd_.Pass([&](uint8_t led) {
            sent_.push_back(led);
            return std::optional<uint8_t>(answer);
        }));
    }

    TLumtrd trd_{true};
    uint32_t tick_ = 1000;
    std::vector<Frame> frames_;  // what each hand-off showed
    std::vector<uint8_t> sent_;  // the LED byte of each exchange
};

// SwIn starts at 0, which with pressed switches reading as 0 means all eight are pressed. That is
// why a first pass lights everything.
TEST_F(Engine, StartsWithTheDocumentedState) {
    EXPECT_EQ(trd_.NowTick, 0u);
    EXPECT_EQ(trd_.NextTick, 0u);
    EXPECT_EQ(trd_.Interval, 100);
    EXPECT_TRUE(trd_.Restart);
    EXPECT_EQ(trd_.StepNo, 0);
    EXPECT_EQ(trd_.Mode, TLumtrd::ModeStop);
    EXPECT_EQ(trd_.LedOut, 0);
    EXPECT_EQ(trd_.SwIn, 0);
    EXPECT_FALSE(trd_.Running);
    EXPECT_EQ(trd_.LedDisp, 0);
    EXPECT_EQ(trd_.SwDisp, 0);
}

// --- Pattern steps ------------------------------------------------------------------------

struct StepCase {
    std::string name;
    int32_t mode;
    uint8_t led;
    int32_t step;
    std::vector<uint8_t> expected;  // LedOut after each MakePtn
    int32_t finalStep;
    int32_t finalMode;
};

class Steps : public ::testing::TestWithParam<StepCase> {};

// The counter and the mode are compared as well as the LEDs, because the modes share one StepNo
// and a wrong final value would disturb the mode chosen next.
TEST_P(Steps, ProduceTheSequence) {
    const StepCase& c = GetParam();
    TLumtrd trd(true);
    trd.Mode = c.mode;
    trd.LedOut = c.led;
    trd.StepNo = c.step;
    std::vector<uint8_t> got;
    for (size_t i = 0; i < c.expected.size(); ++i) {
        trd.MakePtn();
        got.push_back(trd.LedOut);
    }
    EXPECT_EQ(got, c.expected);
    EXPECT_EQ(trd.StepNo, c.finalStep);
    EXPECT_EQ(trd.Mode, c.finalMode);
}

// Rotation drops the bit that leaves and reloads one LED only when nothing is left: 0xA0 goes to
// 0x40, 0x80, then 0x01. Level and sweep modes run 16 steps, so the 17th repeats the first and
// leaves the counter at 1. Flash runs 10 steps and warp 5. A counter beyond the end costs flash
// one dark step before it starts over, while warp starts over at once. Stop leaves the counter
// alone, and an unknown mode becomes 7.
INSTANTIATE_TEST_SUITE_P(
    AllModes, Steps,
    ::testing::Values(
        StepCase{"RotLeftFromFF",
                 0,
                 0xFF,
                 3,
                 {0xFE, 0xFC, 0xF8, 0xF0, 0xE0, 0xC0, 0x80, 0x01, 0x02, 0x04, 0x08, 0x10},
                 3,
                 0},
        StepCase{
            "RotLeftFrom05", 0, 0x05, 0, {0x0A, 0x14, 0x28, 0x50, 0xA0, 0x40, 0x80, 0x01}, 0, 0},
        StepCase{"RotLeftFrom00", 0, 0x00, 0, {0x01, 0x02}, 0, 0},
        StepCase{"RotRightFromFF",
                 1,
                 0xFF,
                 0,
                 {0x7F, 0x3F, 0x1F, 0x0F, 0x07, 0x03, 0x01, 0x80, 0x40, 0x20},
                 0,
                 1},
        StepCase{"RotRightFrom00", 1, 0x00, 5, {0x80}, 5, 1},
        StepCase{"LevelLeft",
                 2,
                 0x00,
                 0,
                 {0x01, 0x03, 0x07, 0x0F, 0x1F, 0x3F, 0x7F, 0xFF, 0xFF, 0x7F, 0x3F, 0x1F, 0x0F,
                  0x07, 0x03, 0x01, 0x01},
                 1,
                 2},
        StepCase{"LevelRight",
                 3,
                 0x00,
                 0,
                 {0x80, 0xC0, 0xE0, 0xF0, 0xF8, 0xFC, 0xFE, 0xFF, 0xFF, 0xFE, 0xFC, 0xF8, 0xF0,
                  0xE0, 0xC0, 0x80, 0x80},
                 1,
                 3},
        StepCase{"LevelRightContinuesAnotherModesCounter", 3, 0x00, 14, {0xC0, 0x80, 0x80}, 1, 3},
        StepCase{"Flash",
                 4,
                 0x55,
                 0,
                 {0x0F, 0x00, 0x0F, 0x00, 0x00, 0xF0, 0x00, 0xF0, 0x00, 0x00, 0x0F},
                 1,
                 4},
        StepCase{"FlashEnteredWithCounter10", 4, 0x55, 10, {0x00, 0x0F}, 1, 4},
        StepCase{"FlashEnteredWithCounter15", 4, 0x55, 15, {0x00, 0x0F}, 1, 4},
        StepCase{"Sweep",
                 5,
                 0x00,
                 0,
                 {0x03, 0x07, 0x0E, 0x1C, 0x38, 0x70, 0xE0, 0xC0, 0xC0, 0xE0, 0x70, 0x38, 0x1C,
                  0x0E, 0x07, 0x03, 0x03},
                 1,
                 5},
        StepCase{"Warp", 6, 0x00, 0, {0x18, 0x24, 0x66, 0xC3, 0x81, 0x18, 0x24}, 2, 6},
        StepCase{"WarpEnteredWithCounter5", 6, 0x00, 5, {0x18}, 1, 6},
        StepCase{"WarpEnteredWithCounter12", 6, 0x00, 12, {0x18}, 1, 6},
        StepCase{"Stop", 7, 0xAA, 9, {0x00, 0x00}, 9, 7},
        StepCase{"ModeOutOfRangeStops", 9, 0xAA, 4, {0x00}, 4, 7},
        StepCase{"NegativeModeStops", -1, 0xAA, 4, {0x00}, 4, 7}),
    [](const auto& row) { return row.param.name; });

// --- Switch decoding ----------------------------------------------------------------------

struct SwitchCase {
    std::string name;
    uint8_t swIn;
    int32_t modeBefore;
    uint8_t ledBefore;
    bool held;
    int32_t mode;
    uint8_t led;
};

// Engine is already a Test, so only the parameter interface is added; TestWithParam would bring in
// a second Test base.
class Switches : public Engine, public ::testing::WithParamInterface<SwitchCase> {};

TEST_P(Switches, ChooseTheModeAndHoldTheLeds) {
    const SwitchCase& c = GetParam();
    trd_.Mode = c.modeBefore;
    trd_.LedOut = c.ledBefore;
    // A value other than 0 is used so that a reset of the counter would be seen.
    trd_.StepNo = 11;
    trd_.SwIn = c.swIn;

    EXPECT_EQ(trd_.ChkSw(), c.held);
    EXPECT_EQ(trd_.Mode, c.mode);
    EXPECT_EQ(trd_.LedOut, c.led);
    EXPECT_EQ(trd_.StepNo, 11) << "switch decoding leaves the shared counter alone";
    ASSERT_EQ(frames_.size(), 1u);
    EXPECT_EQ(frames_[0].led, c.led);
    EXPECT_EQ(frames_[0].sw, static_cast<uint8_t>(~c.swIn));
}

// A pressed switch reads as 0, so 0xFA inverts to 0x05: SW0 and SW2. The lowest one picks the
// mode, 0, and both LEDs light. With nothing pressed the mode and the LEDs stay as they were.
INSTANTIATE_TEST_SUITE_P(Decoding, Switches,
                         ::testing::Values(SwitchCase{"NonePressed", 0xFF, 4, 0x5A, false, 4, 0x5A},
                                           SwitchCase{"Sw0AndSw2LowestWins", 0xFA, 4, 0x5A, true, 0,
                                                      0x05},
                                           SwitchCase{"OnlySw7", 0x7F, 2, 0x5A, true, 7, 0x80},
                                           SwitchCase{"Sw3", 0xF7, 0, 0x01, true, 3, 0x08},
                                           SwitchCase{"Sw5AndSw6", 0x9F, 0, 0x01, true, 5, 0x60},
                                           SwitchCase{"AllPressed", 0x00, 7, 0x00, true, 0, 0xFF}),
                         [](const auto& row) { return row.param.name; });

TEST_F(Engine, FirstPassesAfterStartShowAllPressedThenStepAtOnce) {
    // Mode and LEDs are set to values that must not survive: the all-pressed first pass selects
    // mode 0 and lights every LED.
    trd_.Mode = TLumtrd::ModeLevelRight;
    trd_.LedOut = 0x3C;
    trd_.Start();

    // The tick stays at 1000 over the three passes. The second one steps because of Restart, 0xFF
    // to 0xFE, and arms the next step for 1100, so the third has nothing to do but send 0xFE
    // again.
    Pass(0xFF);  // no switch held on the module
    Pass(0xFF);
    Pass(0xFF);

    ASSERT_EQ(frames_.size(), 3u);
    EXPECT_EQ(frames_[0].led, 0xFF);
    EXPECT_EQ(frames_[0].sw, 0xFF) << "the first hand-off shows every switch pressed";
    EXPECT_EQ(frames_[1].sw, 0x00) << "the second shows the module's real switches";
    EXPECT_EQ(sent_, (std::vector<uint8_t>{0xFF, 0xFE, 0xFE}))
        << "first pass sends 0xFF with no step, the second steps at once, the third waits";
    EXPECT_EQ(trd_.Mode, TLumtrd::ModeRotLeft);
}

TEST_F(Engine, HeldSwitchMakesNoStepAndReleaseStepsAtOnce) {
    trd_.Start();
    Pass(0xFF);
    Pass(0xFE);  // steps to 0xFE; the module now reports SW0 held
    // The step just made was timed at this tick, and NowTick changes only when the timing is
    // checked.
    const uint32_t armedAt = tick_;
    for (int i = 0; i < 3; ++i) {
        tick_ += 150;  // held for longer than the interval
        Pass(0xFE);
    }
    EXPECT_EQ(trd_.NowTick, armedAt) << "no pacing check while a switch is held";
    // This pass still decodes the earlier 0xFE and so holds 0x01; the new answer is stored for the
    // pass after it.
    Pass(0xFF);  // the last held pass; the module reports the release
    // The step was due at 1100 and the tick is now 1451, so the release steps at once, from 0x01
    // to 0x02.
    tick_ += 1;
    Pass(0xFF);  // first pass after the release

    EXPECT_EQ(sent_, (std::vector<uint8_t>{0xFF, 0xFE, 0x01, 0x01, 0x01, 0x01, 0x02}));
    EXPECT_EQ(trd_.Mode, TLumtrd::ModeRotLeft);
}

// A Start from inside a pass's hand-off (as the window's "Speed Set" may land) comes before
// that pass's pacing check, step and exchange, which overwrite what it set; the next pass
// applies it again.
TEST_F(Engine, StartDuringAPassTakesEffectAtTheNextPass) {
    trd_.Start();
    Pass(0xF7);  // the all-pressed frame; the module reports SW3 held
    Pass(0xFF);  // mode 3 shows SW3; the module reports the release
    bool started = false;
    // The replacement still records frames, and the flag keeps the Stop and Start to a single
    // hand-off; repeated in each pass they would restart the cycle for ever.
    trd_.onDisplay = [&] {
        frames_.push_back({trd_.LedDisp, trd_.SwDisp});
        if (!started) {
            started = true;
            trd_.Stop();
            trd_.Start();
        }
    };
    // The Start happens between the switch decoding and the step, so mode 3 still makes its first
    // step and sends 0x80, and the answer replaces SwIn. The pass after it sends 0xFF, and the
    // last one steps to 0xFE.
    Pass(0xFF);  // steps mode 3 after the Start
    Pass(0xFF);
    Pass(0xFF);

    ASSERT_EQ(frames_.size(), 5u);
    EXPECT_EQ(frames_[3].led, 0xFF) << "the pass after the Start shows all lit";
    EXPECT_EQ(frames_[3].sw, 0xFF) << "and all pressed";
    EXPECT_EQ(sent_, (std::vector<uint8_t>{0xFF, 0x08, 0x80, 0xFF, 0xFE}));
    EXPECT_EQ(trd_.Mode, TLumtrd::ModeRotLeft);
    EXPECT_TRUE(trd_.Running);
}

TEST_F(Engine, FailedExchangeTurnsTheCycleOff) {
    trd_.Start();
    Pass(0xFE);
    // An empty optional stands for a failed exchange. The byte 0x01 was already handed over for
    // sending, so it appears in the list, while SwIn keeps the last answer that did arrive.
    EXPECT_FALSE(trd_.Pass([&](uint8_t led) {
        sent_.push_back(led);
        return std::optional<uint8_t>();
    }));
    EXPECT_FALSE(trd_.Running);
    EXPECT_EQ(trd_.SwIn, 0xFE) << "no byte came back";
    EXPECT_EQ(sent_, (std::vector<uint8_t>{0xFF, 0x01}));
}

// --- Pacing -------------------------------------------------------------------------------

struct PacingCase {
    std::string name;
    uint32_t start;  // tick of the first (Restart) check
    int32_t interval;
    std::vector<uint32_t> offsets;  // ticks of later checks, relative to start
    std::vector<bool> fires;        // expected TimeUp result at each later check
};

class Pacing : public Engine, public ::testing::WithParamInterface<PacingCase> {};

// The first check fires because of Restart and arms the timing at the start tick; the offsets are
// measured from there. A check that fires re-arms from its own tick, so a result depends on the
// checks before it.
TEST_P(Pacing, FiresOnceTheIntervalHasPassedSinceTheLastStep) {
    const PacingCase& c = GetParam();
    trd_.Interval = c.interval;
    tick_ = c.start;
    ASSERT_TRUE(trd_.TimeUp()) << "Restart fires at once";
    EXPECT_FALSE(trd_.Restart);
    std::vector<bool> got;
    for (uint32_t offset : c.offsets) {
        tick_ = c.start + offset;
        got.push_back(trd_.TimeUp());
    }
    EXPECT_EQ(got, c.fires);
}

// Starting at 5000 with 100, a late check at 5350 fires and moves the next step to 5450. From
// 0xFFFFFFC0 the step falls due at 36, after the wrap. From 0xFFFFFF00 with 200 it is due at
// 0xFFFFFFC8 and checked at 0x20, where a plain "now >= due" would say no.
INSTANTIATE_TEST_SUITE_P(
    Timing, Pacing,
    ::testing::Values(
        PacingCase{"Interval", 5000, 100, {1, 99, 100, 150, 199, 200}, {0, 0, 1, 0, 0, 1}},
        // A late check re-arms from its own tick: no catch-up steps.
        PacingCase{"LateCheckNoCatchUp", 5000, 100, {350, 351, 449, 450}, {1, 0, 0, 1}},
        PacingCase{
            "AcrossTheWrap", 0xFFFFFFC0u, 100, {50, 99, 100, 101, 199, 200}, {0, 0, 1, 0, 0, 1}},
        // Due just below the wrap, checked only after it: still due.
        PacingCase{"DueJustBeforeTheWrap", 0xFFFFFF00u, 200, {120, 0x120}, {0, 1}},
        PacingCase{"AfterTheWrap", 0x10u, 20, {19, 20, 39, 40}, {0, 1, 0, 1}}),
    [](const auto& row) { return row.param.name; });

TEST_F(Engine, RestartFiresWhateverTheTick) {
    tick_ = 7000;
    ASSERT_TRUE(trd_.TimeUp());
    tick_ = 7001;
    EXPECT_FALSE(trd_.TimeUp());
    trd_.Restart = true;
    EXPECT_TRUE(trd_.TimeUp());
    // The forced step re-arms from its own tick, 7001 + 100, and drops the earlier due time of
    // 7100.
    EXPECT_EQ(trd_.NextTick, 7101u);
}

// SetInterval() leaves the armed due time alone. The step armed at 100 stays due at 200, and only
// there does the 300 come in, which puts the next one at 500.
TEST_F(Engine, NewIntervalTakesEffectWhenTheTimingIsRearmed) {
    tick_ = 100;
    ASSERT_TRUE(trd_.TimeUp());
    trd_.SetInterval(300);
    tick_ = 200;
    EXPECT_TRUE(trd_.TimeUp()) << "the step armed with the old interval is due";
    tick_ = 499;
    EXPECT_FALSE(trd_.TimeUp());
    tick_ = 500;
    EXPECT_TRUE(trd_.TimeUp());
}

}  // namespace
