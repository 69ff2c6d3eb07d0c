// TLumitf with a real lumbus-module through the virtual back end: an answer that comes
// after the exchange has given up is never taken for a later exchange's.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "Lumbus_itf.h"
#include "deadline.h"
#include "module_test_support.h"

namespace {

using module_test::Command;
using module_test::kPatientReadMs;
using module_test::ModuleTest;
using module_test::TestModule;

class LumitfModuleTest : public ModuleTest {};

TEST_F(LumitfModuleTest, LateAnswerIsNotTakenForTheNextExchange) {
    TestModule module;
    ASSERT_TRUE(module.StartAttached({"--latency-us", "0"}, folder_.Path()));
    TLumitf itf;
    // A busy machine can keep the module from answering a scan in time, and so make a
    // scan, or the open's own, miss it.
    ASSERT_EQ(test_support::RepeatUntil([&] { return itf.CrtCtlList(); },
                                        [](int32_t count) { return count == 1; }),
              1);
    ASSERT_NE(test_support::RepeatUntil([&] { return itf.Open(itf.GetCtl(0)); },
                                        [](FT_HANDLE handle) { return handle != nullptr; }),
              nullptr);
    // The interface keeps the driver's read time-out. The exchanges that must be answered
    // wait as long as a busy machine may need; only the one that must give up has it.
    const FT_HANDLE handle = itf.GetHandle();
    ASSERT_EQ(FT_SetTimeouts(handle, kPatientReadMs, 0), FT_OK);
    uint8_t out = 0x01;
    uint8_t in = 0;
    ASSERT_TRUE(itf.SndRcv(&out, &in, 1));
    EXPECT_EQ(in, 0xFF);

    // Well beyond the read time-out: the exchange gives up long before the answer comes.
    ASSERT_TRUE(Command(module, "late 2000"));
    ASSERT_EQ(FT_SetTimeouts(handle, FT_DEFAULT_READ_TIMEOUT_MS, 0), FT_OK);
    ++out;
    ASSERT_FALSE(itf.SndRcv(&out, &in, 1));
    const TLumitf::ErrRecord err = itf.GetErr();
    EXPECT_EQ(err.ErrCode, FT_IO_ERROR);
    EXPECT_EQ(err.ErrFunc, "TLumitf::SndRcv()");
    char late[16];
    std::snprintf(late, sizeof late, "late %02X", out);
    ASSERT_EQ(module.Next(late), late);  // the late answer is on its way to the driver

    ASSERT_EQ(FT_SetTimeouts(handle, kPatientReadMs, 0), FT_OK);
    for (int i = 0; i < 5; ++i) {
        ++out;
        in = 0;
        ASSERT_TRUE(itf.SndRcv(&out, &in, 1)) << "LED byte " << int{out};
        EXPECT_EQ(in, 0xFF);
    }
    // In step: every answer has been read, none is left over for a later exchange.
    ASSERT_EQ(FT_SetTimeouts(handle, FT_DEFAULT_READ_TIMEOUT_MS, 0), FT_OK);
    uint32_t got = 0;
    ASSERT_EQ(FT_Read(handle, &in, 1, &got), FT_OK);
    EXPECT_EQ(got, 0u);
    // The purges: the open's, and the one before the first exchange after the failure.
    const std::vector<std::string> lines = module.Lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "purge"), 2);
}

}  // namespace
