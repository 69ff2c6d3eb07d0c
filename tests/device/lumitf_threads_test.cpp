// TLumitf across threads: a close waits for the exchange in progress on another thread, and
// failures on the worker shown on this thread without waiting. The real worker's exchanges
// against Open, Close and CrtCtlList on the UI thread are tested with it (tests/worker).
#include <QCoreApplication>
#include <chrono>
#include <future>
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
