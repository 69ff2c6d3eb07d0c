// The lumbus command under load: many modules, each cycled by a `lumbus run` of its own,
// while others come, go and are killed, on all the machine's processors and on one alone.
// A run ends only when its own module has gone. The sizes can be set for a longer run:
// LUMBUS_LOAD_RUNS (the runs beside their modules) and LUMBUS_LOAD_PLUGS (the unplug and
// plug rounds of the module that comes and goes).
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backend.h"
#include "core_set.h"
#include "lumbus_program.h"
#include "module_test_support.h"

namespace module_test {
namespace {

using std::chrono::milliseconds;

int SizeFromEnvironment(const char* name, int fallback) {
    const char* text = std::getenv(name);
    const int value = text != nullptr ? std::atoi(text) : 0;
    return value > 0 ? value : fallback;
}

struct LoadCase {
    const char* name;
    bool oneProcessor;
};

class LoadTest : public ModuleTest, public ::testing::WithParamInterface<LoadCase> {
protected:
    void SetUp() override {
        ModuleTest::SetUp();
        std::vector<d2xx::Listing> chips;
        if (d2xx::MakeFtdiBackend()->List(&chips) == FT_OK && !chips.empty()) {
            GTEST_SKIP() << "a real chip is attached; a run without a serial would take it";
        }
    }

    // A module of `serial` whose output nobody needs, listening.
    ::testing::AssertionResult StartQuiet(TestModule& module, const std::string& serial) {
        module.SetOutput(lumbus_module::ModuleProcess::Output::Discard);
        if (!module.Start({"--headless", "--serial", serial}, folder_.Path()) ||
            !lumbus_module::ModuleProcess::WaitListening(folder_.Path(), serial)) {
            return ::testing::AssertionFailure() << "module " << serial << " did not start";
        }
        return ::testing::AssertionSuccess();
    }

    // `lumbus run` of the module `serial`, once it has shown its first LED byte.
    ::testing::AssertionResult StartRun(Lumbus& run, const std::string& serial) {
        if (!run.Start({"run", "--speed", "20", "--serial", serial}, folder_.Path()) ||
            !run.Next("")) {
            return ::testing::AssertionFailure()
                   << "the run of " << serial << " did not start: " << run.ErrorOutput();
        }
        return ::testing::AssertionSuccess();
    }
};

// Every change in the folder makes each run list every module at once, and under load a
// listing may miss a module that is there (its reply late, its connect refused). None of
// that ends a run whose module stays: each still runs once the last change is through,
// and ends with status 0 on SIGINT, having said nothing of a going. The run of the module killed
// ends with status 1 and says that its module has gone.
TEST_P(LoadTest, OnlyTheRunWhoseModuleWentEnds) {
    const int runs = SizeFromEnvironment("LUMBUS_LOAD_RUNS", 20);
    const int plugs = SizeFromEnvironment("LUMBUS_LOAD_PLUGS", 6);
    // Every module and run started from here on shares the one processor.
    const test_support::CoreSet cores(GetParam().oneProcessor);
    ASSERT_EQ(cores.Narrowed(), GetParam().oneProcessor);
    std::vector<std::unique_ptr<TestModule>> modules;
    std::vector<std::unique_ptr<Lumbus>> cycles;
    for (int n = 0; n < runs; ++n) {
        const std::string serial = "L" + std::to_string(10 + n);
        modules.push_back(std::make_unique<TestModule>());
        ASSERT_TRUE(StartQuiet(*modules.back(), serial));
        cycles.push_back(std::make_unique<Lumbus>());
        ASSERT_TRUE(StartRun(*cycles.back(), serial));
    }
    TestModule comes;
    ASSERT_TRUE(comes.StartAttached({"--serial", "COMES"}, folder_.Path()));
    TestModule killed;
    ASSERT_TRUE(StartQuiet(killed, "KILLED"));
    Lumbus killedRun;
    ASSERT_TRUE(StartRun(killedRun, "KILLED"));

    for (int round = 0; round < plugs; ++round) {
        ASSERT_TRUE(comes.Send("unplug"));
        ASSERT_TRUE(comes.Next("detached")) << "round " << round;
        ASSERT_TRUE(comes.Send("plug"));
        ASSERT_TRUE(comes.Next("attached")) << "round " << round;
    }
    killed.Signal(SIGKILL);
    EXPECT_EQ(killed.WaitExit(), -SIGKILL);
    EXPECT_EQ(killedRun.WaitExit(), 1) << killedRun.ErrorOutput();
    EXPECT_TRUE(killedRun.ErrorOutput().ends_with("lumbus: the module KILLED has gone\n"))
        << killedRun.ErrorOutput();

    // Each run shows one LED byte more: it went through every change before.
    int ended = 0;
    std::string said;
    for (auto& cycle : cycles) {
        if (!cycle->Next("") || cycle->WaitExit(milliseconds(0))) {
            ++ended;
        }
        cycle->Signal(SIGINT);
        if (cycle->WaitExit() != 0 || cycle->ErrorOutput().find("gone") != std::string::npos) {
            said += cycle->ErrorOutput();
        }
    }
    EXPECT_EQ(ended, 0) << said;
    EXPECT_EQ(said, "");
}

INSTANTIATE_TEST_SUITE_P(Machines, LoadTest,
                         ::testing::Values(LoadCase{"AllProcessors", false},
                                           LoadCase{"OneProcessor", true}),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace module_test
