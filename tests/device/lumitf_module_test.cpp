// TLumitf with a real lumbus-module through the virtual back end: an answer that comes
// after the exchange has given up is never taken for a later exchange's.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "Lumbus_itf.h"
#include "module_test_support.h"

namespace {

using module_test::ModuleTest;
using module_test::TestModule;

class LumitfModuleTest : public ModuleTest {};

TEST_F(LumitfModuleTest, LateAnswerIsNotTakenForTheNextExchange) {
    TestModule module;
    ASSERT_TRUE(module.StartAttached({"--latency-us", "0"}, folder_.Path()));
    TLumitf itf;
    ASSERT_EQ(itf.CrtCtlList(), 1);
    ASSERT_NE(itf.Open(itf.GetCtl(0)), nullptr);
    uint8_t out = 0x01;
    uint8_t in = 0;
    ASSERT_TRUE(itf.SndRcv(&out, &in, 1));
    EXPECT_EQ(in, 0xFF);

    // Well beyond the driver's read time-out, which the interface keeps: the exchange
    // gives up long before the answer comes.
    ASSERT_TRUE(module.Send("late 1500"));
    // The command takes effect when the module's input thread gets to it; until then the
    // exchanges are answered at once.
    const auto deadline = std::chrono::steady_clock::now() + test_support::kLimit;
    bool answered = true;
    while (answered && std::chrono::steady_clock::now() < deadline) {
        ++out;
        answered = itf.SndRcv(&out, &in, 1);
    }
    ASSERT_FALSE(answered);
    const TLumitf::ErrRecord err = itf.GetErr();
    EXPECT_EQ(err.ErrCode, FT_IO_ERROR);
    EXPECT_EQ(err.ErrFunc, "TLumitf::SndRcv()");
    char late[16];
    std::snprintf(late, sizeof late, "late %02X", out);
    ASSERT_EQ(module.Next(late), late);  // the late answer is on its way to the driver

    for (int i = 0; i < 5; ++i) {
        ++out;
        in = 0;
        ASSERT_TRUE(itf.SndRcv(&out, &in, 1)) << "LED byte " << int{out};
        EXPECT_EQ(in, 0xFF);
    }
    // In step: every answer has been read, none is left over for a later exchange.
    uint32_t got = 0;
    ASSERT_EQ(FT_Read(itf.GetHandle(), &in, 1, &got), FT_OK);
    EXPECT_EQ(got, 0u);
    // The purges: the open's, and the one before the first exchange after the failure.
    const std::vector<std::string> lines = module.Lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "purge"), 2);
}

}  // namespace
