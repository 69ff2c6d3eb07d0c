// The worker thread cycling against the scripted back end: real threads, the test's main
// thread playing the UI thread (it serves the display hand-offs while it waits).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "Lumbus_itf.h"
#include "Lumbus_trd.h"
#include "deadline.h"
#include "scripted.h"

namespace {

using namespace std::chrono_literals;
using d2xx::scripted::Call;

using test_support::kLimit;

struct Frame {
    uint8_t led;
    uint8_t sw;
};

class Worker : public ::testing::Test {
protected:
    void SetUp() override {
        backend_ = d2xx::scripted::Install();
        module_ = backend_->Add({"LB000001", "Lumbus module", 5, 0x04036001});
        module_->SetResponder([this](const std::vector<uint8_t>& written) {
            return std::vector<uint8_t>(written.size(), answer_.load());
        });
        Lumitf = new TLumitf;
        trd_ = std::make_unique<TLumtrd>(true);
        trd_->tick = [this] { return tick_.load(); };
        trd_->onDisplay = [this] { frames_.push_back({trd_->LedDisp, trd_->SwDisp}); };
        Lumitf->onHandleChanged = [worker = trd_.get()] { worker->HandleChanged(); };
    }

    void TearDown() override {
        Lumitf->onHandleChanged = nullptr;
        trd_->Terminate();
        trd_->WaitFor();
        trd_.reset();
        delete Lumitf;
        Lumitf = nullptr;
        d2xx::SetBackends({});
    }

    // Serves hand-offs (this is the UI thread) until `done` holds or the limit passes.
    bool Until(const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + kLimit;
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            TThread::CheckSynchronize(20ms);
        }
        return true;
    }

    // Ends the worker, after which its own fields may be read here.
    void End() {
        trd_->Terminate();
        trd_->WaitFor();
    }

    void OpenModule() {
        ASSERT_EQ(Lumitf->CrtCtlList(), 1);
        ASSERT_NE(Lumitf->Open(Lumitf->GetCtl(0)), nullptr);
    }

    std::shared_ptr<d2xx::scripted::ScriptedBackend> backend_;
    std::shared_ptr<d2xx::scripted::Device> module_;
    std::atomic<uint8_t> answer_{0xFF};  // the module's switch byte: none pressed
    std::atomic<uint32_t> tick_{1000};
    std::unique_ptr<TLumtrd> trd_;
    std::vector<Frame> frames_;  // UI thread only
};

TEST_F(Worker, IdleWithoutModuleThenCyclesFromTheAllPressedFrame) {
    trd_->Resume();
    trd_->Start();  // enabled, but no module open: nothing to exchange with
    ASSERT_TRUE(Until([&] { return trd_->IsIdle(); }));
    EXPECT_TRUE(frames_.empty());
    OpenModule();  // the interface's notice wakes the idle worker; no Start needed

    ASSERT_TRUE(Until([&] { return module_->Written().size() >= 3; }));
    ASSERT_GE(frames_.size(), 2u);
    EXPECT_EQ(frames_[0].led, 0xFF);
    EXPECT_EQ(frames_[0].sw, 0xFF) << "first hand-off: all lit, all pressed";
    EXPECT_EQ(frames_[1].sw, 0x00) << "second hand-off: the module's real switches";
    const std::vector<uint8_t> written = module_->Written();
    EXPECT_EQ(written[0], 0xFF);
    EXPECT_EQ(written[1], 0xFE) << "the second pass steps at once";
    EXPECT_EQ(written[2], 0xFE) << "then waits for the interval";

    tick_ += 100;
    ASSERT_TRUE(Until([&] {
        const auto w = module_->Written();
        return !w.empty() && w.back() == 0xFC;
    }));
    tick_ += 100;
    ASSERT_TRUE(Until([&] { return module_->Written().back() == 0xF8; }));
    End();
    EXPECT_EQ(trd_->Mode, TLumtrd::ModeRotLeft);
}

TEST_F(Worker, HeldSwitchShowsOnTheLedsAndMakesNoStep) {
    answer_ = 0xFE;  // SW0 held
    OpenModule();
    trd_->Resume();
    trd_->Start();
    ASSERT_TRUE(Until([&] { return frames_.size() >= 5; }));
    EXPECT_EQ(frames_[0].sw, 0xFF);
    for (size_t i = 1; i < frames_.size(); ++i) {
        EXPECT_EQ(frames_[i].sw, 0x01) << "pass " << i;
        EXPECT_EQ(frames_[i].led, 0x01) << "pass " << i;
    }
    const std::vector<uint8_t> written = module_->Written();
    for (size_t i = 1; i < written.size(); ++i) {
        EXPECT_EQ(written[i], 0x01) << "byte " << i;
    }
    End();
    EXPECT_EQ(trd_->Mode, TLumtrd::ModeRotLeft);
    EXPECT_EQ(trd_->NowTick, 0u) << "no pacing check while the switch is held";
}

TEST_F(Worker, StopDuringAPassCompletesThatPassOnly) {
    OpenModule();
    size_t writesAtStop = 0;
    trd_->onDisplay = [&] {
        frames_.push_back({trd_->LedDisp, trd_->SwDisp});
        if (frames_.size() == 3) {
            writesAtStop = module_->Written().size();
            trd_->Stop();  // inside the third pass, before its exchange
        }
    };
    trd_->Resume();
    trd_->Start();
    ASSERT_TRUE(Until([&] { return frames_.size() >= 3 && !trd_->IsRunning(); }));
    ASSERT_TRUE(Until([&] { return module_->Written().size() == writesAtStop + 1; }))
        << "the pass that was stopped still sends its byte";

    // A new Start shows the all-pressed frame first; no exchange may have come in between.
    trd_->onDisplay = [&] {
        frames_.push_back({trd_->LedDisp, trd_->SwDisp});
        EXPECT_EQ(module_->Written().size(), writesAtStop + 1);
        trd_->onDisplay = [&] { frames_.push_back({trd_->LedDisp, trd_->SwDisp}); };
    };
    const size_t before = frames_.size();
    trd_->Start();
    ASSERT_TRUE(Until([&] { return frames_.size() > before; }));
    EXPECT_EQ(frames_[before].sw, 0xFF);
}

// A Start while a pass is in progress (here: from inside its hand-off, before its pacing
// check, step and exchange overwrite what Start set) still gives the all-pressed frame at
// the next pass, and the cycle goes on in mode 0.
TEST_F(Worker, StartDuringAPassTakesEffectAtTheNextPass) {
    answer_ = 0xF7;  // SW3 held: mode 3
    OpenModule();
    bool startedInPass = false;
    size_t startFrame = 0;
    trd_->onDisplay = [&] {
        frames_.push_back({trd_->LedDisp, trd_->SwDisp});
        if (!startedInPass && frames_.size() == 3) {
            answer_ = 0xFF;  // released: this pass makes a mode-3 step after the hand-off
            startedInPass = true;
            startFrame = frames_.size();
            trd_->Stop();
            trd_->Start();
        }
    };
    trd_->Resume();
    trd_->Start();
    ASSERT_TRUE(Until([&] { return frames_.size() >= startFrame + 2 && startedInPass; }));
    End();
    EXPECT_EQ(frames_[startFrame].sw, 0xFF) << "the pass after the Start shows all pressed";
    EXPECT_EQ(frames_[startFrame].led, 0xFF);
    EXPECT_EQ(trd_->Mode, TLumtrd::ModeRotLeft);
}

TEST_F(Worker, FailedExchangeStopsTheCycleAndIsRecorded) {
    OpenModule();
    trd_->Resume();
    trd_->Start();
    ASSERT_TRUE(Until([&] { return module_->Written().size() >= 2; }));
    module_->Fail(Call::Write, FT_IO_ERROR);
    ASSERT_TRUE(Until([&] { return !trd_->IsRunning(); }));
    const TLumitf::ErrRecord err = Lumitf->GetErr();
    EXPECT_EQ(err.ErrFunc, "TLumitf::SndRcv()");
    EXPECT_EQ(err.ErrCode, FT_IO_ERROR);
    EXPECT_NE(Lumitf->GetHandle(), nullptr) << "the module stays open; the window restarts";
}

// The switches pressed in the answer to `led` in the race below: the LED byte turned one place
// left (SW0 for 0xFF, the byte of the all-pressed frame). A switch is then held at every pass,
// which makes no step and sends what its hand-off shows, so each hand-off shows the answer to
// the byte of the pass before; and no answer presses all eight.
uint8_t PressedFor(uint8_t led) {
    return led == 0xFF ? 0x01 : static_cast<uint8_t>(led << 1 | led >> 7);
}

// Open, CrtCtlList and Close on this thread (the UI thread) against the worker cycling on two
// modules, 50 rounds: no close, reopen or rescan overlaps an exchange, so every hand-off shows
// the answer to the byte that the pass before it sent, or the all-pressed frame of a cycle
// started again; and the interface's notice wakes the idle worker for each open.
TEST_F(Worker, CyclesAcrossOpenRescanAndClose) {
    const auto answer = [](const std::vector<uint8_t>& written) {
        return std::vector<uint8_t>{static_cast<uint8_t>(~PressedFor(written.at(0)))};
    };
    module_->SetResponder(answer);
    backend_->Add({"LB000002", "Lumbus module", 5, 0x04036001})->SetResponder(answer);
    ASSERT_EQ(Lumitf->CrtCtlList(), 2);
    trd_->Resume();
    int starts = 0;
    // Serves hand-offs until the worker has made a whole exchange after this call (the
    // hand-off after next follows the exchange of the pass that the next one began). Like the
    // window's timer, it starts the cycle again when a failed exchange stopped it while a
    // module is open: a close that comes between a pass's hand-off and its exchange fails it.
    const auto exchanged = [&] {
        const size_t seen = frames_.size();
        const auto deadline = std::chrono::steady_clock::now() + kLimit;
        while (frames_.size() < seen + 2) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            if (!trd_->IsRunning()) {
                trd_->Start();
                ++starts;
            }
            TThread::CheckSynchronize(20ms);
        }
        return true;
    };
    for (int round = 0; round < 50; ++round) {
        ASSERT_NE(Lumitf->Open(Lumitf->GetCtl(round % 2)), nullptr);
        ASSERT_TRUE(exchanged()) << "round " << round;
        ASSERT_EQ(Lumitf->CrtCtlList(), 2);  // the open one read from its handle
        ASSERT_TRUE(exchanged()) << "round " << round;
        if (round % 3 == 0) {
            ASSERT_TRUE(Lumitf->Close());
        }
    }
    End();
    // Each start shows the all-pressed frame once, also when a pass began while the start
    // was being made, and no other frame shows it. Every other frame shows the answer to
    // the byte that the pass before it sent: the byte its own hand-off showed, as a switch
    // is held. But a pass that began while the start was being made may show the frame and
    // send the start's 0x00 (written after the pass decoded the switches), whose answer
    // holds none, so that the pass after it steps at once from 0x00, to 0x01 in mode 0.
    int restarts = 0;
    for (size_t i = 0; i < frames_.size(); ++i) {
        EXPECT_EQ(frames_[i].led, frames_[i].sw) << "frame " << i << ": the held switches light";
        if (frames_[i].sw == 0xFF) {
            ++restarts;
            EXPECT_TRUE(i == 0 || frames_[i - 1].sw != 0xFF)
                << "frame " << i << ": the all-pressed frame again";
            continue;
        }
        if (i == 0) {
            continue;
        }
        uint8_t sent = frames_[i - 1].led;
        if (frames_[i - 1].sw == 0xFF && frames_[i].sw == PressedFor(0x00)) {
            sent = 0x00;
        } else if (frames_[i - 1].sw == PressedFor(0x00)) {
            sent = 0x01;
        }
        EXPECT_EQ(frames_[i].sw, PressedFor(sent))
            << "frame " << i << " shows an answer to another byte than the one sent";
    }
    EXPECT_EQ(restarts, starts) << "the all-pressed frame for each start, and for nothing else";
}

TEST_F(Worker, EndsWhileWaitingInAHandOff) {
    OpenModule();
    trd_->Resume();
    trd_->Start();
    // Nobody serves hand-offs until WaitFor: the worker blocks in its first one.
    ASSERT_EQ(TThread::PendingSynchronize(kLimit), 1u);
    End();
    EXPECT_TRUE(trd_->Finished());
    ASSERT_EQ(frames_.size(), 1u) << "WaitFor served the waiting hand-off";
    EXPECT_EQ(module_->Written().size(), 1u) << "the pass in progress completed";
}

TEST_F(Worker, EndsWhileTheModuleHangs) {
    module_->HangReads(true);
    OpenModule();
    trd_->Resume();
    trd_->Start();
    ASSERT_TRUE(Until([&] { return module_->WaitReading(0ms); }));
    trd_->Terminate();
    trd_->WaitFor();  // bounded by the driver's read time-out
    EXPECT_TRUE(trd_->Finished());
    EXPECT_FALSE(trd_->IsRunning()) << "the timed-out read counts as a failed exchange";
    EXPECT_EQ(Lumitf->GetErr().ErrCode, FT_IO_ERROR);
}

}  // namespace
