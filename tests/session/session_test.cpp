// TSession with a real interface over the scripted back end and a worker that is never
// resumed: what the session asks of the worker shows in its fields (Start sets Running
// and Restart at once).
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Lumbus_itf.h"
#include "Lumbus_trd.h"
#include "Session.h"
#include "scripted.h"

namespace {

using d2xx::scripted::Call;
using d2xx::scripted::Device;

class SessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        RecordLost(session_, lost_);
        QObject::connect(&session_, &TSession::Reopened,
                         [this](TCtlInfo* record) { reopened_.push_back(record); });
    }
    void TearDown() override {
        itf_.Close();
        d2xx::SetBackends({});
    }

    // What each Lost of `session` says (the serial it waits for, or empty), into `lost`.
    static void RecordLost(TSession& session, std::vector<std::string>& lost) {
        QObject::connect(&session, &TSession::Lost, [&lost](const QString& followed) {
            lost.push_back(followed.toStdString());
        });
    }
    std::shared_ptr<Device> Add(const std::string& serial, bool busy = false) {
        return backend_->Add({serial, "Module " + serial, 5, 0x04036001, busy});
    }
    // The listed record with `serial`, after a listing.
    TCtlInfo* Listed(const std::string& serial) {
        itf_.CrtCtlList();
        for (int32_t pos = 0; TCtlInfo* record = itf_.GetCtl(pos); ++pos) {
            if (FieldText(record->SerialNumber) == serial) {
                return record;
            }
        }
        return nullptr;
    }
    // Opens `serial` as the user's choice, and clears the cycle's flags that the test reads.
    void OpenChosen(const std::string& serial) {
        TCtlInfo* record = Listed(serial);
        ASSERT_NE(record, nullptr);
        ASSERT_NE(session_.Open(record), nullptr);
        trd_.Running = false;
        trd_.Restart = false;
    }
    // One failed exchange on the open handle.
    void FailOneExchange(Device& device) {
        device.Fail(Call::Write, FT_IO_ERROR);
        const uint8_t out = 0xFF;
        uint8_t in = 0;
        ASSERT_FALSE(itf_.SndRcv(&out, &in, 1));
        device.Fail(Call::Write, FT_OK);
    }

    std::shared_ptr<d2xx::scripted::ScriptedBackend> backend_ = d2xx::scripted::Install();
    TLumitf itf_;
    TLumtrd trd_{true};
    TSession session_{&itf_, &trd_};
    std::vector<std::string> lost_;
    std::vector<TCtlInfo*> reopened_;
};

// The module the user opened goes: closed, waited for; a different one comes meanwhile
// and is left alone; then one of its serial comes, which is opened with its cycle started
// again at the interval set before.
TEST_F(SessionTest, TheOpenModuleGoesAndComesBack) {
    const auto first = Add("A");
    OpenChosen("A");
    trd_.SetInterval(40);
    first->Unplug();
    session_.ModulesChanged();
    EXPECT_EQ(lost_, std::vector<std::string>{"A"});
    EXPECT_EQ(itf_.GetHandle(), nullptr);
    EXPECT_TRUE(session_.Waiting());

    const auto other = Add("B");
    session_.ModulesChanged();
    EXPECT_EQ(other->Count(Call::Open), 0);
    EXPECT_TRUE(reopened_.empty());

    const auto again = Add("A");
    session_.ModulesChanged();
    ASSERT_EQ(reopened_.size(), 1u);
    EXPECT_EQ(FieldText(reopened_[0]->SerialNumber), "A");
    EXPECT_TRUE(again->IsOpen());
    EXPECT_NE(itf_.GetHandle(), nullptr);
    EXPECT_TRUE(trd_.Running.load());
    EXPECT_TRUE(trd_.Restart.load());
    EXPECT_EQ(trd_.Interval.load(), 40);
    EXPECT_FALSE(session_.Waiting());
    EXPECT_EQ(session_.Followed(), QStringLiteral("A"));
}

struct NoReturnCase {
    const char* name;
    const char* serial;  // of the module opened
    bool forget;         // the user chose a blank row after opening it
};

class NoReturnTest : public SessionTest, public ::testing::WithParamInterface<NoReturnCase> {};

// Not opened by itself: a module without a serial number, any after a blank row.
TEST_P(NoReturnTest, NothingIsOpenedAgain) {
    const NoReturnCase& row = GetParam();
    const auto first = Add(row.serial);
    OpenChosen(row.serial);
    if (row.forget) {
        session_.Forget();
    }
    first->Unplug();
    session_.ModulesChanged();
    EXPECT_EQ(lost_, std::vector<std::string>{""});  // closed, waiting for nothing
    EXPECT_EQ(itf_.GetHandle(), nullptr);
    EXPECT_FALSE(session_.Waiting());
    const auto again = Add(row.serial);
    session_.ModulesChanged();
    EXPECT_EQ(again->Count(Call::Open), 0);
    EXPECT_TRUE(reopened_.empty());
    EXPECT_FALSE(trd_.Running.load());
}

INSTANTIATE_TEST_SUITE_P(Cases, NoReturnTest,
                         ::testing::Values(NoReturnCase{"NoSerial", "", false},
                                           NoReturnCase{"BlankRowChosen", "A", true}),
                         [](const auto& row) { return std::string(row.param.name); });

// Another module chosen: the first one's return is not followed any more.
TEST_F(SessionTest, AnotherModuleChosenIsFollowedInstead) {
    const auto first = Add("A");
    Add("B");
    OpenChosen("A");
    OpenChosen("B");
    EXPECT_EQ(session_.Followed(), QStringLiteral("B"));
    first->Unplug();
    session_.ModulesChanged();
    Add("A");
    session_.ModulesChanged();
    EXPECT_TRUE(lost_.empty());  // B stayed open all along
    EXPECT_TRUE(reopened_.empty());
    EXPECT_EQ(FieldText(itf_.GetSelCtl()->SerialNumber), "B");
}

// The module comes back but refuses the open at first (the chip not ready, or another
// program was quicker): the session goes on waiting and opens it at the next change.
TEST_F(SessionTest, AReturnThatRefusesTheOpenIsTriedAgain) {
    const auto first = Add("A");
    OpenChosen("A");
    first->Unplug();
    session_.ModulesChanged();
    const auto again = Add("A", true);
    session_.ModulesChanged();
    EXPECT_FALSE(again->IsOpen());
    EXPECT_EQ(itf_.GetHandle(), nullptr);
    EXPECT_TRUE(reopened_.empty());
    EXPECT_TRUE(session_.Waiting());
    again->SetBusy(false);
    session_.ModulesChanged();
    EXPECT_EQ(reopened_.size(), 1u);
    EXPECT_TRUE(again->IsOpen());
}

// The tick starts a stopped cycle while the module is open, and nothing without one; the
// window's session lists nothing for it, and starts a module that has gone, to fail again.
TEST_F(SessionTest, TickStartsAStoppedCycleWhileTheModuleStays) {
    session_.Tick();
    EXPECT_FALSE(trd_.Running.load());  // nothing open
    const auto first = Add("A");
    OpenChosen("A");
    session_.Tick();
    EXPECT_TRUE(trd_.Running.load());
    EXPECT_TRUE(trd_.Restart.load());

    trd_.Running = false;
    first->Unplug();
    const int listings = backend_->ListCount();
    session_.Tick();
    EXPECT_EQ(backend_->ListCount(), listings);
    EXPECT_TRUE(trd_.Running.load());
    EXPECT_TRUE(lost_.empty());
}

// A session whose stopped cycle lists first: a module gone is closed at the tick, not
// started; one that stays is started.
TEST_F(SessionTest, AStopListingTickClosesAModuleGone) {
    TSession listing(&itf_, &trd_, {.stopListing = TSession::StopListing::Always});
    std::vector<std::string> lost;
    RecordLost(listing, lost);
    const auto first = Add("A");
    ASSERT_NE(listing.Open(Listed("A")), nullptr);
    int listings = backend_->ListCount();
    listing.Tick();
    EXPECT_GT(backend_->ListCount(), listings);
    EXPECT_TRUE(trd_.Running.load());
    EXPECT_NE(itf_.GetHandle(), nullptr);

    trd_.Running = false;
    first->Unplug();
    listings = backend_->ListCount();
    listing.Tick();
    EXPECT_GT(backend_->ListCount(), listings);
    EXPECT_FALSE(trd_.Running.load());
    EXPECT_EQ(itf_.GetHandle(), nullptr);
    EXPECT_EQ(lost, std::vector<std::string>{"A"});
}

// Without following, a module gone is closed and not waited for, although it had a
// serial number: the command without --follow ends then.
TEST_F(SessionTest, WithoutFollowingAModuleGoneIsNotWaitedFor) {
    TSession once(&itf_, &trd_, {.follow = false});
    std::vector<std::string> lost;
    RecordLost(once, lost);
    const auto first = Add("A");
    ASSERT_NE(once.Open(Listed("A")), nullptr);
    EXPECT_EQ(once.FollowProblem("A"), std::nullopt);
    first->Unplug();
    once.ModulesChanged();
    EXPECT_EQ(lost, std::vector<std::string>{""});
    EXPECT_FALSE(once.Waiting());
    const auto again = Add("A");
    once.ModulesChanged();
    EXPECT_EQ(again->Count(Call::Open), 0);
}

// The command's choice: the module of the serial, or the first listed; none listed so
// opens nothing. Opened so, it is followed as a double-click's would be; without a serial
// number it cannot be followed.
TEST_F(SessionTest, OpenBySerialChoosesAsTheCommandLineSays) {
    Add("A");
    Add("");
    itf_.CrtCtlList();
    TCtlInfo* chosen = session_.OpenBySerial(std::nullopt);
    ASSERT_NE(chosen, nullptr);
    EXPECT_EQ(FieldText(chosen->SerialNumber), "A");
    EXPECT_EQ(session_.Followed(), QStringLiteral("A"));

    itf_.CrtCtlList();
    EXPECT_EQ(session_.OpenBySerial(std::string("B")), nullptr);
    EXPECT_EQ(session_.Followed(), QStringLiteral("A"));  // nothing chosen

    itf_.CrtCtlList();
    chosen = session_.OpenBySerial(std::string(""));
    ASSERT_NE(chosen, nullptr);
    EXPECT_NE(itf_.GetHandle(), nullptr);
    EXPECT_EQ(session_.Followed(), QString());
    EXPECT_EQ(session_.FollowProblem("at index 1"),
              "the module at index 1 has no serial number to follow it by");
}

// The end in order: the worker first, then the module, whose close is the answer; the
// interface no longer tells the worker of a change.
TEST_F(SessionTest, EndEndsTheWorkerThenClosesTheModule) {
    const auto device = Add("A");
    OpenChosen("A");
    trd_.Resume();
    EXPECT_TRUE(session_.End());
    EXPECT_TRUE(trd_.Finished());
    EXPECT_FALSE(device->IsOpen());
    EXPECT_EQ(itf_.GetHandle(), nullptr);
    EXPECT_FALSE(static_cast<bool>(itf_.onHandleChanged));
    EXPECT_TRUE(session_.End());  // once
}

// Only the handle says that the module has gone. A listing that leaves the open module out
// (here one that fails; under load one whose reply came late, or whose connect was
// refused) closes nothing, nor do failed exchanges before a notice. Gone and back within
// one notice, the module is said gone and opened again by its serial, its cycle started.
TEST_F(SessionTest, OnlyItsHandleSaysThatTheModuleHasGone) {
    const auto device = Add("A");
    OpenChosen("A");
    backend_->FailList(FT_OTHER_ERROR);
    session_.ModulesChanged();
    session_.Check();
    backend_->FailList(FT_OK);
    FailOneExchange(*device);
    session_.ModulesChanged();
    EXPECT_TRUE(lost_.empty());
    EXPECT_EQ(device->Count(Call::Open), 1);
    EXPECT_EQ(device->Count(Call::Close), 0);
    EXPECT_NE(itf_.GetHandle(), nullptr);
    EXPECT_EQ(session_.CurrentState(), TSession::State::Idle);

    device->Unplug();
    const auto again = Add("A");
    session_.ModulesChanged();
    EXPECT_EQ(lost_, std::vector<std::string>{"A"});
    EXPECT_EQ(device->Count(Call::Close), 1);
    ASSERT_EQ(reopened_.size(), 1u);
    EXPECT_TRUE(again->IsOpen());
    EXPECT_TRUE(trd_.Running.load());
    EXPECT_FALSE(session_.Waiting());
}

// The window's tick asks nothing of the handle (it relies on its watch), but the command's
// does: a stopped cycle whose module has gone, with no notice to tell it, ends there.
TEST_F(SessionTest, TheCommandsTickClosesAModuleWhoseHandleSaysItHasGone) {
    TSession command(&itf_, &trd_,
                     {.follow = false, .stopListing = TSession::StopListing::WhenUnwatched});
    std::vector<std::string> lost;
    RecordLost(command, lost);
    const auto device = Add("A");
    ASSERT_NE(command.Open(Listed("A")), nullptr);
    command.Tick();
    EXPECT_TRUE(trd_.Running.load());
    trd_.Running = false;
    device->Unplug();
    const int listings = backend_->ListCount();
    command.Tick();
    EXPECT_EQ(backend_->ListCount(), listings);  // no Begin: no watch, and no listing either
    EXPECT_FALSE(trd_.Running.load());
    EXPECT_EQ(itf_.GetHandle(), nullptr);
    EXPECT_EQ(lost, std::vector<std::string>{""});
}

// A notice that comes while the session lists (a failure box runs an event loop) does not
// list within the listing, which would free the records in use; it is taken after it.
TEST_F(SessionTest, ANoticeDuringAListingIsTakenAfterIt) {
    Add("A");
    int listings = 0;
    int depth = 0;
    int deepest = 0;
    session_.SetLister([&] {
        ++listings;
        deepest = std::max(deepest, ++depth);
        if (listings == 1) {
            session_.ModulesChanged();
        }
        itf_.CrtCtlList();
        --depth;
    });
    session_.ModulesChanged();
    EXPECT_EQ(listings, 2);
    EXPECT_EQ(deepest, 1);
}

}  // namespace
