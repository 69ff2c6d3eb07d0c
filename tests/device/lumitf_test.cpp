// TLumitf over scripted devices: enumeration with and without an open module, the ways of
// opening, the failure record and its texts, the exchange and its byte counts, and what a
// failed exchange leaves behind for the next.
#include <QCoreApplication>
#include <chrono>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "fixture.h"

namespace {

using d2xx::scripted::Call;
using d2xx::scripted::Device;

// A table row's own name as the test's name.
template <typename Case>
std::string CaseName(const ::testing::TestParamInfo<Case>& info) {
    // gtest accepts only letters, digits and underscores in this name, and wants each name just
    // once in a suite, so a new row's name has to keep to both.
    return info.param.name;
}

// Checks a record that the driver's list filled by itself. Type and id are expected to be 0, the
// defaults of Add, so this fits only devices added without them.
void ExpectListed(const TCtlInfo* ctl, uint32_t index, const char* serial,
                  const char* description) {
    // ASSERT in a helper returns from the helper alone. It guards the dereferences below, but the
    // calling test carries on after a null record.
    ASSERT_NE(ctl, nullptr);
    EXPECT_EQ(ctl->Index, index);
    EXPECT_FALSE(ctl->Opened);
    EXPECT_EQ(ctl->DevType, 0u);
    EXPECT_EQ(ctl->DevId, 0u);
    EXPECT_STREQ(ctl->SerialNumber, serial);
    EXPECT_STREQ(ctl->Description, description);
}

// Checks a record whose values came from the open handle. The index is still the position in the
// list, so it can differ from that of the device the other values describe.
void ExpectFromHandle(const TCtlInfo* ctl, uint32_t index, uint32_t type, uint32_t id,
                      const char* serial, const char* description) {
    ASSERT_NE(ctl, nullptr);
    EXPECT_EQ(ctl->Index, index);
    EXPECT_TRUE(ctl->Opened);
    EXPECT_EQ(ctl->DevType, type);
    EXPECT_EQ(ctl->DevId, id);
    EXPECT_STREQ(ctl->SerialNumber, serial);
    EXPECT_STREQ(ctl->Description, description);
}

// Opens a device directly through the driver, so the interface has no handle for it. The serial is
// taken by value because FT_OpenEx wants a pointer to non-const data. On failure the handle stays
// null and the test is marked failed, but goes on.
FT_HANDLE OpenElsewhere(std::string serial) {
    FT_HANDLE handle = nullptr;
    EXPECT_EQ(FT_OpenEx(serial.data(), FT_OPEN_BY_SERIAL_NUMBER, &handle), FT_OK);
    return handle;
}

TEST_F(LumitfTest, NoModuleGivesAnEmptyListAndNoFailure) {
    EXPECT_EQ(itf_->CrtCtlList(), 0);
    EXPECT_EQ(itf_->GetCtl(0), nullptr);
    ExpectErr(FT_OK, "");
}

// One device is present, so the count of 0 comes from the failed query and not from an empty bus.
// The count alone can't tell the two apart; only the failure record does.
TEST_F(LumitfTest, FailedCountQueryIsRecorded) {
    Add("S0", "Alpha");
    backend_->FailList(FT_IO_ERROR);
    EXPECT_EQ(itf_->CrtCtlList(), 0);
    EXPECT_EQ(itf_->GetCtl(0), nullptr);
    ExpectErr(FT_IO_ERROR, "TLumitf::CrtCtlList()");
}

TEST_F(LumitfTest, OpenModuleIsListedWithTheValuesOfItsHandle) {
    Add("SA", "Alpha");
    Add("SB", "Beta", 8, 0x04036001);
    Add("SC", "Gamma");
    TCtlInfo chosen = Record("SB", "");
    ASSERT_NE(itf_->Open(&chosen), nullptr);

    ASSERT_EQ(itf_->CrtCtlList(), 3);
    ExpectListed(itf_->GetCtl(0), 0, "SA", "Alpha");
    ExpectFromHandle(itf_->GetCtl(1), 1, 8, 0x04036001, "SB", "Beta");
    ExpectListed(itf_->GetCtl(2), 2, "SC", "Gamma");
    // Open had selected the caller's own record, chosen. The scan moves the selection to the
    // list's record for the same module.
    EXPECT_EQ(itf_->GetSelCtl(), itf_->GetCtl(1));
    ExpectErr(FT_OK, "");
}

TEST_F(LumitfTest, UnlistableModuleWithNoHandleEndsTheScan) {
    Add("SA", "Alpha");
    Add("SB", "Beta");
    Add("SC", "Gamma");
    OpenElsewhere("SB");  // held by this process, though not through the interface

    // The scan stops at SB and keeps what it had gathered, so the count is 1 and not 2: SC could
    // be listed but is never reached. The failure is recorded even though the count is not zero.
    ASSERT_EQ(itf_->CrtCtlList(), 1);
    ExpectListed(itf_->GetCtl(0), 0, "SA", "Alpha");
    EXPECT_EQ(itf_->GetCtl(1), nullptr);
    ExpectErr(FT_INVALID_HANDLE, "TLumitf::CrtCtlList()");
}

// The scan has one handle to ask, the interface's own, and uses its values for whichever module
// the list can't describe. With SA open here and SC held elsewhere, position 2 therefore repeats
// SA's serial, description, type and id under index 2.
TEST_F(LumitfTest, EachUnlistableModuleGetsTheOpenHandlesValues) {
    Add("SA", "Alpha", 5, 0x0403C631);
    Add("SB", "Beta");
    Add("SC", "Gamma");
    TCtlInfo chosen = Record("SA", "");
    ASSERT_NE(itf_->Open(&chosen), nullptr);
    OpenElsewhere("SC");

    ASSERT_EQ(itf_->CrtCtlList(), 3);
    ExpectFromHandle(itf_->GetCtl(0), 0, 5, 0x0403C631, "SA", "Alpha");
    ExpectListed(itf_->GetCtl(1), 1, "SB", "Beta");
    ExpectFromHandle(itf_->GetCtl(2), 2, 5, 0x0403C631, "SA", "Alpha");
    // Two records now carry SA's serial and both say Opened, so neither could single out the
    // selected one. The index can: SA was opened at 0.
    EXPECT_EQ(itf_->GetSelCtl(), itf_->GetCtl(0));  // the record with the opened index
    ExpectErr(FT_OK, "");
}

// Positions are signed, so both ends are tried: -1 and INT32_MIN below the list, the count itself
// (2) and INT32_MAX above it. All give null instead of a record.
TEST_F(LumitfTest, GetCtlAnswersOnlyPositionsOfTheList) {
    for (int32_t pos : {-1, 0, 1}) {
        EXPECT_EQ(itf_->GetCtl(pos), nullptr) << "before any scan, position " << pos;
    }
    Add("S0", "Alpha");
    Add("S1", "Beta");
    ASSERT_EQ(itf_->CrtCtlList(), 2);
    EXPECT_EQ(itf_->GetCtl(-1), nullptr);
    EXPECT_EQ(itf_->GetCtl(INT32_MIN), nullptr);
    ASSERT_NE(itf_->GetCtl(0), nullptr);
    ASSERT_NE(itf_->GetCtl(1), nullptr);
    EXPECT_EQ(itf_->GetCtl(1)->Index, 1u);
    EXPECT_EQ(itf_->GetCtl(2), nullptr);
    EXPECT_EQ(itf_->GetCtl(INT32_MAX), nullptr);
}

TEST_F(LumitfTest, RescanMovesSelCtlToTheNewRecord) {
    Add("S0", "Alpha");
    Add("S1", "Beta");
    ASSERT_EQ(itf_->CrtCtlList(), 2);
    // Opened from the list's own record, so the selection points into the list that the next scan
    // replaces. Unless the scan moved it, GetSelCtl would return a dangling pointer.
    ASSERT_NE(itf_->Open(itf_->GetCtl(1)), nullptr);
    ASSERT_EQ(itf_->CrtCtlList(), 2);  // frees the record opened from
    ASSERT_NE(itf_->GetSelCtl(), nullptr);
    EXPECT_EQ(itf_->GetSelCtl(), itf_->GetCtl(1));
    EXPECT_TRUE(itf_->GetSelCtl()->Opened);

    ASSERT_TRUE(itf_->Close());
    EXPECT_EQ(itf_->GetSelCtl(), nullptr);
    ASSERT_EQ(itf_->CrtCtlList(), 2);
    // A scan after the close must not bring the selection back from the index that was open
    // before.
    EXPECT_EQ(itf_->GetSelCtl(), nullptr);
}

// A record against three devices (S0 "Alpha", S1 "Beta", S2 "Gamma"): which one opens.
struct OpenCase {
    const char* name;
    // The first text that isn't empty decides, and the index counts only when both are empty. With
    // serial "S1", description "Alpha" and index 0, device 1 opens, although the other two values
    // both point at device 0.
    std::string serial;
    std::string description;
    uint32_t index;
    int opened;  // the device expected open, -1 for none
    // The failure expected in the record, with the operation TLumitf::Open(); FT_OK when a device
    // opens.
    FT_STATUS code;
};

class LumitfOpen : public LumitfTest, public ::testing::WithParamInterface<OpenCase> {};

TEST_P(LumitfOpen, ChoosesSerialThenDescriptionThenIndex) {
    const OpenCase& c = GetParam();
    // Braced initialisers are evaluated from left to right, so S0 is added first and the positions
    // in this array match the driver's indexes.
    const std::shared_ptr<Device> devices[] = {Add("S0", "Alpha"), Add("S1", "Beta"),
                                               Add("S2", "Gamma")};
    int changes = 0;
    itf_->onHandleChanged = [&] { ++changes; };
    TCtlInfo ctl = Record(c.serial, c.description, c.index);

    const FT_HANDLE handle = itf_->Open(&ctl);
    EXPECT_EQ(handle, itf_->GetHandle());
    // One notice for each Open, whether it succeeds or not: a failed open reports too, though the
    // handle was null before and still is.
    EXPECT_EQ(changes, 1);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(devices[i]->IsOpen(), i == c.opened) << "device " << i;
    }
    if (c.opened < 0) {
        EXPECT_EQ(handle, nullptr);
        EXPECT_EQ(itf_->GetSelCtl(), nullptr);
        ExpectErr(c.code, "TLumitf::Open()");
        return;
    }
    ASSERT_NE(handle, nullptr);
    // The interface keeps the caller's pointer itself, not a copy of the record.
    EXPECT_EQ(itf_->GetSelCtl(), &ctl);
    // A successful open resets and purges the device once each. The purge counts in later tests
    // start from this one.
    EXPECT_EQ(devices[c.opened]->Count(Call::Reset), 1);
    EXPECT_EQ(devices[c.opened]->Count(Call::Purge), 1);
    ExpectErr(FT_OK, "");
}

// SerialNotFound shows that there is no falling back: "Alpha" would match device 0, yet the
// unknown serial makes the open fail. In UnterminatedSerial the text can fill its field with no
// terminating zero, so the lookup has to stop at the end of the field.
INSTANTIATE_TEST_SUITE_P(
    Records, LumitfOpen,
    ::testing::Values(OpenCase{"BySerial", "S1", "Alpha", 0, 1, FT_OK},
                      OpenCase{"ByDescription", "", "Gamma", 0, 2, FT_OK},
                      OpenCase{"ByIndex", "", "", 1, 1, FT_OK},
                      OpenCase{"SerialNotFound", "SX", "Alpha", 0, -1, FT_DEVICE_NOT_FOUND},
                      OpenCase{"IndexNotFound", "", "", 7, -1, FT_DEVICE_NOT_FOUND},
                      OpenCase{"UnterminatedSerial", std::string(16, 'S'), "", 0, -1,
                               FT_DEVICE_NOT_FOUND}),
    CaseName<OpenCase>);

// A module is opened first, so the null handle at the end shows that the failing call closed it,
// and not merely that nothing had been opened.
TEST_F(LumitfTest, NullRecordFailsTheOpenAndEndsClosed) {
    Add("S0", "Alpha");
    TCtlInfo ctl = Record("S0", "");
    ASSERT_NE(itf_->Open(&ctl), nullptr);
    EXPECT_EQ(itf_->Open(nullptr), nullptr);
    EXPECT_EQ(itf_->GetHandle(), nullptr);
    ExpectErr(FT_INVALID_PARAMETER, "TLumitf::Open()");
}

// Open on an open interface: the close it makes first, then the new open.
struct ReopenCase {
    const char* name;
    FT_STATUS closeStatus;
    FT_STATUS openStatus;
    // What the record holds afterwards is the last failure, not the last result. When the close
    // fails and the open succeeds, Close()'s failure is still there, because a successful open
    // doesn't clear it.
    FT_STATUS code;
    const char* func;
};

class LumitfReopen : public LumitfTest, public ::testing::WithParamInterface<ReopenCase> {};

TEST_P(LumitfReopen, ClosesFirstAndGoesOn) {
    const ReopenCase& c = GetParam();
    auto first = Add("SA", "Alpha");
    auto second = Add("SB", "Beta");
    TCtlInfo a = Record("SA", "");
    TCtlInfo b = Record("SB", "");
    const FT_HANDLE old = itf_->Open(&a);
    ASSERT_NE(old, nullptr);
    // Set only after the first open, so that the faults meet the close and the open made inside
    // the second call.
    first->Fail(Call::Close, c.closeStatus);
    second->Fail(Call::Open, c.openStatus);
    std::vector<std::string> shown;
    itf_->ErrDisp = true;
    itf_->onShowErr = [&](const std::string& text) { shown.push_back(text); };

    const FT_HANDLE handle = itf_->Open(&b);
    EXPECT_EQ(itf_->GetHandle(), handle);
    EXPECT_EQ(first->Count(Call::Close), 1);  // a failed close is not repeated
    ExpectErr(c.code, c.func);
    // Each failure is shown when it happens, even if a later one replaces it in the record: 0, 1
    // and 2 texts for the three rows.
    EXPECT_EQ(shown.size(), (c.closeStatus != FT_OK ? 1u : 0u) + (c.openStatus != FT_OK ? 1u : 0u));
    if (c.openStatus == FT_OK) {
        EXPECT_NE(handle, nullptr);
        EXPECT_NE(handle, old);
        EXPECT_TRUE(second->IsOpen());
        EXPECT_EQ(itf_->GetSelCtl(), &b);
    } else {
        EXPECT_EQ(handle, nullptr);
        EXPECT_EQ(itf_->GetSelCtl(), nullptr);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LumitfReopen,
    ::testing::Values(ReopenCase{"CloseSucceeds", FT_OK, FT_OK, FT_OK, ""},
                      ReopenCase{"CloseFails", FT_IO_ERROR, FT_OK, FT_IO_ERROR, "TLumitf::Close()"},
                      ReopenCase{"CloseAndOpenFail", FT_IO_ERROR, FT_INSUFFICIENT_RESOURCES,
                                 FT_INSUFFICIENT_RESOURCES, "TLumitf::Open()"}),
    CaseName<ReopenCase>);

// A direct Close that fails leaves handle and selection as they were, so the caller still has the
// module. Open on an open interface differs: it gives up the old handle even when that close
// fails.
TEST_F(LumitfTest, CloseFailureKeepsTheModuleOpen) {
    auto device = Add("S0", "Alpha");
    TCtlInfo ctl = Record("S0", "");
    const FT_HANDLE handle = itf_->Open(&ctl);
    device->Fail(Call::Close, FT_IO_ERROR);
    EXPECT_FALSE(itf_->Close());
    EXPECT_EQ(itf_->GetHandle(), handle);
    EXPECT_EQ(itf_->GetSelCtl(), &ctl);
    ExpectErr(FT_IO_ERROR, "TLumitf::Close()");
}

// The driver's words for a failure go beside its code and operation, which stay as they
// are; a failure recorded through SetErr has none.
TEST_F(LumitfTest, FailureKeepsTheDriversCauseBesideTheCode) {
    Add("S0", "Alpha")->Fail(Call::Open, FT_DEVICE_NOT_OPENED, "no permission to open /dev/x");
    TCtlInfo ctl = Record("S0", "");
    EXPECT_EQ(itf_->Open(&ctl), nullptr);
    ExpectErr(FT_DEVICE_NOT_OPENED, "TLumitf::Open()");
    EXPECT_EQ(itf_->GetErr().cause, "no permission to open /dev/x");
    // SetErr replaces the whole record. If the cause were left in place, the driver's words for
    // the earlier failure would stand beside the new code.
    itf_->SetErr("TLumitf::Open()", FT_DEVICE_NOT_FOUND);
    EXPECT_EQ(itf_->GetErr().cause, "");
}

TEST_F(LumitfTest, NothingOpenCloseSucceedsAndExchangeFailsSilently) {
    int changes = 0;
    itf_->onHandleChanged = [&] { ++changes; };
    uint8_t out = 0x01;
    uint8_t in = 0;
    EXPECT_TRUE(itf_->Close());
    EXPECT_FALSE(itf_->SndRcv(&out, &in, 1));
    EXPECT_EQ(changes, 0);
    ExpectErr(FT_OK, "");  // a driver call on the null handle would have failed
}

// One exchange of a byte with a module scripted to answer 0xF7, or to fail.
struct ExchangeCase {
    const char* name;
    // Applied after the open, so the fault touches the exchange only.
    std::function<void(Device&)> setup;
    FT_STATUS code;  // FT_OK: the exchange succeeds
    // A time-out with FT_OK from the driver, recorded as FT_IO_ERROR all the same, and
    // told apart from a driver failure here.
    TLumitf::Shortfall shortfall = TLumitf::Shortfall::None;
    // The driver's cause, recorded beside the code.
    const char* cause = "";
};

class LumitfExchange : public LumitfTest, public ::testing::WithParamInterface<ExchangeCase> {};

TEST_P(LumitfExchange, SucceedsOnlyWhenEveryByteMoved) {
    const ExchangeCase& c = GetParam();
    auto device = Add("S0", "Alpha");
    device->Script({{0xF7}});
    TCtlInfo ctl = Record("S0", "");
    ASSERT_NE(itf_->Open(&ctl), nullptr);
    c.setup(*device);
    const uint8_t out = 0x3C;
    uint8_t in = 0;

    const bool ok = itf_->SndRcv(&out, &in, 1);
    EXPECT_EQ(ok, c.code == FT_OK);
    if (ok) {
        EXPECT_EQ(in, 0xF7);
        EXPECT_EQ(device->Written(), std::vector<uint8_t>{0x3C});
        ExpectErr(FT_OK, "");
    } else {
        ExpectErr(c.code, "TLumitf::SndRcv()");
    }
    // ShortWrite, ReadTimesOut and ModuleGone all end in FT_IO_ERROR. Only the shortfall separates
    // them: Write, Read, and None for the module that is gone.
    EXPECT_EQ(itf_->GetErr().shortfall, c.shortfall);
    EXPECT_EQ(itf_->GetErr().cause, c.cause);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LumitfExchange,
    ::testing::Values(
        ExchangeCase{"Answered", [](Device&) {}, FT_OK},
        ExchangeCase{"ShortWrite", [](Device& d) { d.LimitWrite(0); }, FT_IO_ERROR,
                     TLumitf::Shortfall::Write, "the module S0 took nothing in within 2000 ms"},
        ExchangeCase{"WriteFails",
                     [](Device& d) {
                         d.Fail(Call::Write, FT_FAILED_TO_WRITE_DEVICE, "the module S0 broke");
                     },
                     FT_FAILED_TO_WRITE_DEVICE, TLumitf::Shortfall::None, "the module S0 broke"},
        ExchangeCase{"ReadTimesOut", [](Device& d) { d.HangReads(true); }, FT_IO_ERROR,
                     TLumitf::Shortfall::Read, "the module S0 did not answer within 300 ms"},
        ExchangeCase{"ReadFails", [](Device& d) { d.Fail(Call::Read, FT_OTHER_ERROR); },
                     FT_OTHER_ERROR},
        ExchangeCase{"ModuleGone", [](Device& d) { d.Unplug(); }, FT_IO_ERROR}),
    CaseName<ExchangeCase>);

// An exchange fails one way, then the module sends a byte of its own after the exchange has
// given up: the late answer to that exchange. The fault healed, the exchanges that follow
// get their own answers, and only the first of them purges first.
struct AfterFailureCase {
    const char* name;
    // Applied before the exchange that must fail; heal undoes it before the late byte is fed, so
    // that only the leftover bytes can disturb what follows.
    std::function<void(Device&)> fail;
    std::function<void(Device&)> heal;
    FT_STATUS code;
};

class LumitfAfterFailure : public LumitfTest,
                           public ::testing::WithParamInterface<AfterFailureCase> {};

// The module of these tests: each LED byte is answered with its complement.
std::vector<uint8_t> Complement(const std::vector<uint8_t>& written) {
    std::vector<uint8_t> answer;
    for (const uint8_t led : written) {
        // The operand is promoted to int before the complement, and the cast cuts the result back
        // to a byte: 0x10 gives 0xEF.
        answer.push_back(static_cast<uint8_t>(~led));
    }
    return answer;
}

TEST_P(LumitfAfterFailure, NoLateAnswerIsTakenForTheNextExchange) {
    const AfterFailureCase& c = GetParam();
    auto device = Add("S0", "Alpha");
    device->SetResponder(Complement);
    TCtlInfo ctl = Record("S0", "");
    ASSERT_NE(itf_->Open(&ctl), nullptr);
    uint8_t in = 0;
    const uint8_t first = 0x10;
    ASSERT_TRUE(itf_->SndRcv(&first, &in, 1));
    EXPECT_EQ(in, 0xEF);

    c.fail(*device);
    const uint8_t failed = 0x11;
    EXPECT_FALSE(itf_->SndRcv(&failed, &in, 1));
    ExpectErr(c.code, "TLumitf::SndRcv()");
    c.heal(*device);
    // This is 0xEE, the complement of 0x11. Without a purge the exchange of 0x12 would read it in
    // place of 0xED, and every later answer would be one behind.
    device->Feed({static_cast<uint8_t>(~failed)});  // after the exchange's time-out

    // Each byte sent differs from the one before, so an answer shifted by one can't pass for the
    // right one.
    for (uint8_t out = 0x12; out < 0x18; ++out) {
        in = 0;
        ASSERT_TRUE(itf_->SndRcv(&out, &in, 1)) << "LED byte " << int{out};
        EXPECT_EQ(in, static_cast<uint8_t>(~out)) << "answer to LED byte " << int{out};
    }
    EXPECT_EQ(device->Count(Call::Purge), 2);  // the open's, and one after the failure
}

INSTANTIATE_TEST_SUITE_P(
    Failures, LumitfAfterFailure,
    ::testing::Values(
        AfterFailureCase{"AnswerComesAfterTheTimeOut",
                         [](Device& d) {
                             // The write is taken in but nothing comes back, so the read runs into
                             // its time-out.
                             d.SetResponder([](const std::vector<uint8_t>&) {
                                 return std::vector<uint8_t>{};
                             });
                         },
                         [](Device& d) { d.SetResponder(Complement); }, FT_IO_ERROR},
        AfterFailureCase{"ReadFails", [](Device& d) { d.Fail(Call::Read, FT_OTHER_ERROR); },
                         [](Device& d) { d.Fail(Call::Read, FT_OK); }, FT_OTHER_ERROR},
        AfterFailureCase{"WriteFails",
                         [](Device& d) { d.Fail(Call::Write, FT_FAILED_TO_WRITE_DEVICE); },
                         [](Device& d) { d.Fail(Call::Write, FT_OK); }, FT_FAILED_TO_WRITE_DEVICE},
        AfterFailureCase{"ShortWrite", [](Device& d) { d.LimitWrite(0); },
                         [](Device& d) { d.LimitWrite(UINT32_MAX); }, FT_IO_ERROR}),
    CaseName<AfterFailureCase>);

TEST_F(LumitfTest, AnswerCutShortIsNotFinishedByTheNextExchange) {
    auto device = Add("S0", "Alpha");
    TCtlInfo ctl = Record("S0", "");
    ASSERT_NE(itf_->Open(&ctl), nullptr);
    device->Script({{0xA1}});  // one byte of the two
    const uint8_t out[2] = {0x01, 0x02};
    uint8_t in[2] = {};
    EXPECT_FALSE(itf_->SndRcv(out, in, 2));
    ExpectErr(FT_IO_ERROR, "TLumitf::SndRcv()");
    device->Feed({0xA2});  // the rest, late

    device->Script({{0xB1, 0xB2}});
    // If 0xA2 were still waiting, the two bytes read would be 0xA2 and 0xB1.
    ASSERT_TRUE(itf_->SndRcv(out, in, 2));
    EXPECT_EQ(in[0], 0xB1);
    EXPECT_EQ(in[1], 0xB2);
}

// The need for a purge outlasts a purge that fails. Both attempts fail before anything is written,
// so the one write counted is that of the first exchange. Once the purge works, 0x22 gets its own
// 0xDD and not 0xDE, the answer left over from 0x21.
TEST_F(LumitfTest, PurgeThatFailsAfterAFailureFailsTheExchangeUntilOneSucceeds) {
    auto device = Add("S0", "Alpha");
    device->SetResponder(Complement);
    TCtlInfo ctl = Record("S0", "");
    ASSERT_NE(itf_->Open(&ctl), nullptr);
    device->Fail(Call::Read, FT_OTHER_ERROR);
    const uint8_t out = 0x21;
    uint8_t in = 0;
    EXPECT_FALSE(itf_->SndRcv(&out, &in, 1));  // its answer stays behind, unread
    device->Fail(Call::Read, FT_OK);

    device->Fail(Call::Purge, FT_IO_ERROR);
    for (int attempt = 0; attempt < 2; ++attempt) {
        EXPECT_FALSE(itf_->SndRcv(&out, &in, 1));
        ExpectErr(FT_IO_ERROR, "TLumitf::SndRcv()");
    }
    EXPECT_EQ(device->Count(Call::Write), 1);  // none without the purge
    device->Fail(Call::Purge, FT_OK);
    const uint8_t next = 0x22;
    ASSERT_TRUE(itf_->SndRcv(&next, &in, 1));
    EXPECT_EQ(in, 0xDD);
}

// SetErr's text for a name and a code.
struct TextCase {
    const char* name;
    const char* func;
    FT_STATUS code;
    // The name, a line break, "Err" with the code in decimal, " : " and the code's text.
    const char* expected;
};

class LumitfErrText : public LumitfTest, public ::testing::WithParamInterface<TextCase> {};

TEST_P(LumitfErrText, NamesTheOperationTheCodeAndItsText) {
    const TextCase& c = GetParam();
    std::vector<std::string> shown;
    itf_->ErrDisp = true;
    itf_->onShowErr = [&](const std::string& text) { shown.push_back(text); };
    itf_->SetErr(c.func, c.code);
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0], c.expected);
    // A null name is recorded as an empty string.
    ExpectErr(c.code, c.func != nullptr ? c.func : "");
}

// A code with no text leaves the part after the colon empty, as 18 and 25 do. The code is printed
// as a signed number, so 0xFFFFFFFF appears as -1, and it too must not be looked up outside the
// table of texts.
INSTANTIATE_TEST_SUITE_P(
    Cases, LumitfErrText,
    ::testing::Values(
        TextCase{"NotFound", "TLumitf::Open()", 2, "TLumitf::Open()\nErr2 : Device Not Found"},
        TextCase{"BeyondTheTable", "TLumitf::Open()", 25, "TLumitf::Open()\nErr25 : "},
        TextCase{"LastText", "TLumitf::Close()", 17, "TLumitf::Close()\nErr17 : Other Error"},
        TextCase{"EmptyEntry", "TLumitf::Close()", 18, "TLumitf::Close()\nErr18 : "},
        TextCase{"NoName", nullptr, 3, "\nErr3 : Device Not Opened"},
        TextCase{"SignedCode", "X", 0xFFFFFFFF, "X\nErr-1 : "}),
    CaseName<TextCase>);

// The hook is set but ErrDisp is left alone, so the hook by itself is not enough for a text to be
// shown.
TEST_F(LumitfTest, WithoutErrDispFailuresAreOnlyRecorded) {
    int shown = 0;
    itf_->onShowErr = [&](const std::string&) { ++shown; };
    itf_->SetErr("TLumitf::Open()", 2);
    EXPECT_EQ(shown, 0);
    ExpectErr(2, "TLumitf::Open()");
}

TEST_F(LumitfTest, WithoutAHookFailuresAreOnlyRecorded) {
    // The box is the window's: an interface that nobody gave one records and goes on.
    AppArgs args;
    // QCoreApplication keeps references to argc and argv, so args is declared first and outlives
    // it.
    QCoreApplication app(args.argc, args.argv);
    itf_->ErrDisp = true;
    itf_->SetErr("TLumitf::Open()", FT_DEVICE_NOT_FOUND);
    // Delivers whatever SetErr may have queued, so that a deferred reaction would happen inside
    // this test and not go unnoticed.
    QCoreApplication::sendPostedEvents();
    ExpectErr(FT_DEVICE_NOT_FOUND, "TLumitf::Open()");
}

}  // namespace
