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
#include "scripted.h"

namespace {

using namespace std::chrono_literals;
using d2xx::scripted::Call;

constexpr auto kLimit = 10s;  // generous: a failed condition fails the test, never hangs it

struct Frame {
    uint8_t led;
    uint8_t sw;
};

class Worker : public ::testing::Test {
protected:
    void SetUp() override {
        backend = d2xx::scripted::Install();
        module = backend->Add({"LB000001", "Lumbus module", 5, 0x04036001});
        module->SetResponder([this](const std::vector<uint8_t>& written) {
            return std::vector<uint8_t>(written.size(), answer.load());
        });
        Lumitf = new TLumitf;
        trd = std::make_unique<TLumtrd>(true);
        trd->Tick = [this] { return tick.load(); };
        trd->OnDisplay = [this] { frames.push_back({trd->LedDisp, trd->SwDisp}); };
        Lumitf->OnHandleChanged = [worker = trd.get()] { worker->HandleChanged(); };
    }

    void TearDown() override {
        Lumitf->OnHandleChanged = nullptr;
        trd->Terminate();
        trd->WaitFor();
        trd.reset();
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
        trd->Terminate();
        trd->WaitFor();
    }

    void OpenModule() {
        ASSERT_EQ(Lumitf->CrtCtlList(), 1);
        ASSERT_NE(Lumitf->Open(Lumitf->GetCtl(0)), nullptr);
    }

    std::shared_ptr<d2xx::scripted::ScriptedBackend> backend;
    std::shared_ptr<d2xx::scripted::Device> module;
    std::atomic<uint8_t> answer{0xFF};  // the module's switch byte: none pressed
    std::atomic<uint32_t> tick{1000};
    std::unique_ptr<TLumtrd> trd;
    std::vector<Frame> frames;  // UI thread only
};

TEST_F(Worker, IdleWithoutModuleThenCyclesFromTheAllPressedFrame) {
    trd->Resume();
    trd->Start();  // enabled, but no module open: nothing to exchange with
    ASSERT_TRUE(Until([&] { return trd->IsIdle(); }));
    EXPECT_TRUE(frames.empty());
    OpenModule();  // the interface's notice wakes the idle worker; no Start needed

    ASSERT_TRUE(Until([&] { return module->Written().size() >= 3; }));
    ASSERT_GE(frames.size(), 2u);
    EXPECT_EQ(frames[0].led, 0xFF);
    EXPECT_EQ(frames[0].sw, 0xFF) << "first hand-off: all lit, all pressed";
    EXPECT_EQ(frames[1].sw, 0x00) << "second hand-off: the module's real switches";
    const std::vector<uint8_t> written = module->Written();
    EXPECT_EQ(written[0], 0xFF);
    EXPECT_EQ(written[1], 0xFE) << "the second pass steps at once";
    EXPECT_EQ(written[2], 0xFE) << "then waits for the interval";

    tick += 100;
    ASSERT_TRUE(Until([&] {
        const auto w = module->Written();
        return !w.empty() && w.back() == 0xFC;
    }));
    tick += 100;
    ASSERT_TRUE(Until([&] { return module->Written().back() == 0xF8; }));
    End();
    EXPECT_EQ(trd->Mode, TLumtrd::ModeRotLeft);
}

TEST_F(Worker, HeldSwitchShowsOnTheLedsAndMakesNoStep) {
    answer = 0xFE;  // SW0 held
    OpenModule();
    trd->Resume();
    trd->Start();
    ASSERT_TRUE(Until([&] { return frames.size() >= 5; }));
    EXPECT_EQ(frames[0].sw, 0xFF);
    for (size_t i = 1; i < frames.size(); ++i) {
        EXPECT_EQ(frames[i].sw, 0x01) << "pass " << i;
        EXPECT_EQ(frames[i].led, 0x01) << "pass " << i;
    }
    const std::vector<uint8_t> written = module->Written();
    for (size_t i = 1; i < written.size(); ++i) {
        EXPECT_EQ(written[i], 0x01) << "byte " << i;
    }
    End();
    EXPECT_EQ(trd->Mode, TLumtrd::ModeRotLeft);
    EXPECT_EQ(trd->NowTick, 0u) << "no pacing check while the switch is held";
}

TEST_F(Worker, StopDuringAPassCompletesThatPassOnly) {
    OpenModule();
    size_t writesAtStop = 0;
    trd->OnDisplay = [&] {
        frames.push_back({trd->LedDisp, trd->SwDisp});
        if (frames.size() == 3) {
            writesAtStop = module->Written().size();
            trd->Stop();  // inside the third pass, before its exchange
        }
    };
    trd->Resume();
    trd->Start();
    ASSERT_TRUE(Until([&] { return frames.size() >= 3 && !trd->IsRunning(); }));
    ASSERT_TRUE(Until([&] { return module->Written().size() == writesAtStop + 1; }))
        << "the pass that was stopped still sends its byte";

    // A new Start shows the all-pressed frame first; no exchange may have come in between.
    trd->OnDisplay = [&] {
        frames.push_back({trd->LedDisp, trd->SwDisp});
        EXPECT_EQ(module->Written().size(), writesAtStop + 1);
        trd->OnDisplay = [&] { frames.push_back({trd->LedDisp, trd->SwDisp}); };
    };
    const size_t before = frames.size();
    trd->Start();
    ASSERT_TRUE(Until([&] { return frames.size() > before; }));
    EXPECT_EQ(frames[before].sw, 0xFF);
}

// A Start while a pass is in progress (here: from inside its hand-off, before its pacing
// check, step and exchange overwrite what Start set) still gives the all-pressed frame at
// the next pass, and the cycle goes on in mode 0.
TEST_F(Worker, StartDuringAPassTakesEffectAtTheNextPass) {
    answer = 0xF7;  // SW3 held: mode 3
    OpenModule();
    bool startedInPass = false;
    size_t startFrame = 0;
    trd->OnDisplay = [&] {
        frames.push_back({trd->LedDisp, trd->SwDisp});
        if (!startedInPass && frames.size() == 3) {
            answer = 0xFF;  // released: this pass makes a mode-3 step after the hand-off
            startedInPass = true;
            startFrame = frames.size();
            trd->Stop();
            trd->Start();
        }
    };
    trd->Resume();
    trd->Start();
    ASSERT_TRUE(Until([&] { return frames.size() >= startFrame + 2 && startedInPass; }));
    End();
    EXPECT_EQ(frames[startFrame].sw, 0xFF) << "the pass after the Start shows all pressed";
    EXPECT_EQ(frames[startFrame].led, 0xFF);
    EXPECT_EQ(trd->Mode, TLumtrd::ModeRotLeft);
}

TEST_F(Worker, FailedExchangeStopsTheCycleAndIsRecorded) {
    OpenModule();
    trd->Resume();
    trd->Start();
    ASSERT_TRUE(Until([&] { return module->Written().size() >= 2; }));
    module->Fail(Call::Write, FT_IO_ERROR);
    ASSERT_TRUE(Until([&] { return !trd->IsRunning(); }));
    const TLumitf::ErrRecord err = Lumitf->GetErr();
    EXPECT_EQ(err.ErrFunc, "TLumitf::SndRcv()");
    EXPECT_EQ(err.ErrCode, FT_IO_ERROR);
    EXPECT_NE(Lumitf->GetHandle(), nullptr) << "the module stays open; the window restarts";
}

TEST_F(Worker, EndsWhileWaitingInAHandOff) {
    OpenModule();
    trd->Resume();
    trd->Start();
    // Nobody serves hand-offs until WaitFor: the worker blocks in its first one.
    ASSERT_EQ(TThread::PendingSynchronize(kLimit), 1u);
    End();
    EXPECT_TRUE(trd->Finished());
    ASSERT_EQ(frames.size(), 1u) << "WaitFor served the waiting hand-off";
    EXPECT_EQ(module->Written().size(), 1u) << "the pass in progress completed";
}

TEST_F(Worker, EndsWhileTheModuleHangs) {
    module->HangReads(true);
    OpenModule();
    trd->Resume();
    trd->Start();
    ASSERT_TRUE(Until([&] { return module->WaitReading(0ms); }));
    trd->Terminate();
    trd->WaitFor();  // bounded by the driver's read time-out
    EXPECT_TRUE(trd->Finished());
    EXPECT_FALSE(trd->IsRunning()) << "the timed-out read counts as a failed exchange";
    EXPECT_EQ(Lumitf->GetErr().ErrCode, FT_IO_ERROR);
}

}  // namespace
