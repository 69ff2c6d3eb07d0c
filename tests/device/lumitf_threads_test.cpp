// TLumitf across threads: exchanges on a worker thread against Open, Close and CrtCtlList on
// this one (no close, reopen or rescan overlaps an exchange, and a close waits for the
// exchange in progress), and failures on the worker shown on this thread without waiting.
#include <QCoreApplication>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fixture.h"

namespace {

using d2xx::scripted::Call;

TEST_F(LumitfTest, CloseWaitsForTheExchangeInProgress) {
    auto device = Add("S0", "Alpha");
    device->HangReads(true);  // the exchange lasts until the driver's read time-out
    TCtlInfo ctl = Record("S0", "");
    ASSERT_NE(itf_->Open(&ctl), nullptr);

    const uint8_t out = 0x01;
    uint8_t in = 0;
    auto exchange = std::async(std::launch::async, [&] { return itf_->SndRcv(&out, &in, 1); });
    ASSERT_TRUE(device->WaitReading(kLimit));
    EXPECT_TRUE(itf_->Close());
    ASSERT_EQ(exchange.wait_for(kLimit), std::future_status::ready);
    EXPECT_FALSE(exchange.get());  // it timed out, and was over before the close
    EXPECT_EQ(device->Count(Call::Read), 1);
    EXPECT_EQ(device->Count(Call::Close), 1);
    EXPECT_EQ(itf_->GetHandle(), nullptr);
    ExpectErr(FT_IO_ERROR, "TLumitf::SndRcv()");
}

// A worker that exchanges whenever a module is open, the way the real one does: it sleeps
// on a condition until it is told of a new handle (its owner connects the interface's
// notice to HandleChanged).
class Exchanger {
public:
    explicit Exchanger(TLumitf& itf) : itf_(itf) {
        thread_ = std::thread([this] { Run(); });
    }
    ~Exchanger() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }
    Exchanger(const Exchanger&) = delete;
    Exchanger& operator=(const Exchanger&) = delete;

    void HandleChanged() {
        {
            std::lock_guard lock(mutex_);
            ++wakes_;
        }
        changed_.notify_all();
    }

    // Waits until the worker has finished an exchange after this call; false on time-out.
    bool WaitExchange() {
        std::unique_lock lock(mutex_);
        const int seen = done_;
        return changed_.wait_for(lock, kLimit, [&] { return done_ > seen || stop_; });
    }

    int WrongAnswers() {
        std::lock_guard lock(mutex_);
        return wrong_;
    }

private:
    void Run() {
        uint8_t out = 0;
        for (;;) {
            {
                std::unique_lock lock(mutex_);
                const int seen = wakes_;
                changed_.wait(
                    lock, [&] { return stop_ || itf_.GetHandle() != nullptr || wakes_ != seen; });
                if (stop_) {
                    return;
                }
            }
            uint8_t in = 0;
            if (itf_.SndRcv(&out, &in, 1)) {
                {
                    std::lock_guard lock(mutex_);
                    wrong_ += in != static_cast<uint8_t>(~out) ? 1 : 0;
                    ++done_;
                }
                changed_.notify_all();
                ++out;
            }
        }
    }

    TLumitf& itf_;
    std::mutex mutex_;  // guards the counters and stop_
    std::condition_variable changed_;
    int wakes_ = 0;
    int done_ = 0;
    int wrong_ = 0;
    bool stop_ = false;
    std::thread thread_;
};

TEST_F(LumitfTest, ExchangesRaceOpenRescanAndClose) {
    for (const char* serial : {"S0", "S1"}) {
        Add(serial, "Alpha")->SetResponder([](const std::vector<uint8_t>& written) {
            return std::vector<uint8_t>{static_cast<uint8_t>(~written.at(0))};
        });
    }
    ASSERT_EQ(itf_->CrtCtlList(), 2);
    {
        Exchanger worker(*itf_);
        itf_->onHandleChanged = [&worker] { worker.HandleChanged(); };
        // Disconnected before the worker goes, also when an assertion ends the test early.
        struct Unwire {
            TLumitf& itf;
            ~Unwire() { itf.onHandleChanged = nullptr; }
        } unwire{*itf_};
        for (int round = 0; round < 50; ++round) {
            ASSERT_NE(itf_->Open(itf_->GetCtl(round % 2)), nullptr);
            ASSERT_TRUE(worker.WaitExchange());
            ASSERT_EQ(itf_->CrtCtlList(), 2);  // the open one read from its handle
            ASSERT_TRUE(worker.WaitExchange());
            if (round % 3 == 0) {
                ASSERT_TRUE(itf_->Close());
            }
        }
        EXPECT_EQ(worker.WrongAnswers(), 0);
    }
    EXPECT_TRUE(itf_->Close());
}

TEST_F(LumitfTest, FailureOnAnotherThreadIsShownOnTheUiThreadWithoutWaiting) {
    AppArgs args;
    QCoreApplication app(args.argc, args.argv);
    std::vector<std::pair<std::string, std::thread::id>> shown;
    itf_->ErrDisp = true;
    itf_->onShowErr = [&](const std::string& text) {
        shown.emplace_back(text, std::this_thread::get_id());
    };
    std::promise<void> recorded;
    std::thread worker([&] {
        itf_->SetErr("TLumitf::SndRcv()", FT_IO_ERROR);
        recorded.set_value();
    });
    // The UI thread runs no events until the worker is back from SetErr.
    const bool returned = recorded.get_future().wait_for(kLimit) == std::future_status::ready;
    EXPECT_TRUE(returned) << "the worker waited for the UI thread";
    EXPECT_TRUE(shown.empty());
    QCoreApplication::sendPostedEvents();
    worker.join();
    ExpectErr(FT_IO_ERROR, "TLumitf::SndRcv()");
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].first, "TLumitf::SndRcv()\nErr4 : IO Error");
    EXPECT_EQ(shown[0].second, std::this_thread::get_id());
}

TEST_F(LumitfTest, PostedFailureIsDroppedWhenTheInterfaceIsGone) {
    AppArgs args;
    QCoreApplication app(args.argc, args.argv);
    int shown = 0;
    itf_->ErrDisp = true;
    itf_->onShowErr = [&](const std::string&) { ++shown; };
    std::thread([&] { itf_->SetErr("TLumitf::SndRcv()", FT_IO_ERROR); }).join();
    itf_.reset();
    QCoreApplication::sendPostedEvents();
    EXPECT_EQ(shown, 0);
}

}  // namespace
