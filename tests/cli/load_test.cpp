// The lumbus command under load: many modules, each cycled by a `lumbus run` of its own,
// while others come, go and are killed, on all the machine's processors and on one alone
// (a run ends only when its own module has gone); a module whose places are all taken, and
// sixty commands at one module at once (busy, never absent). The sizes can be set for a longer run:
// LUMBUS_LOAD_RUNS (the runs beside their modules) and LUMBUS_LOAD_PLUGS (the unplug and
// plug rounds of the module that comes and goes).
#include <signal.h>
#include <sys/socket.h>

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
#include "raw_connection.h"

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

class CommandLoad : public ModuleTest {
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

    // `lumbus run` of the module `serial` (with --follow when `follow`), once it has shown
    // its first LED byte.
    ::testing::AssertionResult StartRun(Lumbus& run, const std::string& serial,
                                        bool follow = false) {
        std::vector<std::string> arguments{"run", "--speed", "20", "--serial", serial};
        if (follow) {
            arguments.emplace_back("--follow");
        }
        if (!run.Start(arguments, folder_.Path()) || !run.Next("")) {
            return ::testing::AssertionFailure()
                   << "the run of " << serial << " did not start: " << run.ErrorOutput();
        }
        return ::testing::AssertionSuccess();
    }
};

// Every change in the folder makes each run list every module at once, and under load a
// listing may miss a module that is there (its reply late, its connect refused). None of
// that ends a run whose module stays, nor makes one with --follow (every other run) say
// that its module went: each still runs once the last change is through, and ends with
// status 0 on SIGINT, having said nothing of a going. The run of the module killed ends
// with status 1 and says that its module has gone.
class LoadTest : public CommandLoad, public ::testing::WithParamInterface<LoadCase> {};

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
        ASSERT_TRUE(StartRun(*cycles.back(), serial, n % 2 == 1));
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

// Sixty-four connections that send nothing take every place the module serves at once; it
// is listed all the same.
TEST_F(CommandLoad, IdleConnectionsDoNotHideAModuleFromTheListing) {
    TestModule module;
    ASSERT_TRUE(module.StartAttached({"--serial", "T01"}, folder_.Path()));
    std::vector<lumbus_posix::UniqueFd> idle;
    for (int n = 0; n < 64; ++n) {
        idle.push_back(RawConnect(folder_.Path(), "T01"));
        ASSERT_TRUE(idle.back().Valid()) << n;
    }
    // Accepted after them, and so only once they all are: its answer says that all are.
    const lumbus_posix::UniqueFd probe = RawConnect(folder_.Path(), "T01");
    uint8_t answer = 0;
    ASSERT_GT(::recv(probe.Get(), &answer, 1, MSG_TRUNC), 0);
    Lumbus list;
    ASSERT_TRUE(list.Start({"list"}, folder_.Path()));
    EXPECT_EQ(list.WaitExit(), 0) << list.ErrorOutput();
    EXPECT_EQ(list.Output(), "0\tT01\tLumbus Virtual Module\n");
}

// Sixty programs set the LEDs of one module at once, all on one processor with it, while
// idle connections leave the module few places: each gets it in turn or is told that it
// is busy, none that it is not there.
TEST_F(CommandLoad, ConcurrentSetsAreBusyOrDoneNeverNotFound) {
    const test_support::CoreSet cores(true);
    ASSERT_TRUE(cores.Narrowed());
    TestModule module;
    ASSERT_TRUE(module.StartAttached({"--serial", "T01"}, folder_.Path()));
    std::vector<lumbus_posix::UniqueFd> idle;
    for (int n = 0; n < 60; ++n) {
        idle.push_back(RawConnect(folder_.Path(), "T01"));
        ASSERT_TRUE(idle.back().Valid()) << n;
    }
    std::vector<std::unique_ptr<Lumbus>> sets;
    for (int n = 0; n < 60; ++n) {
        sets.push_back(std::make_unique<Lumbus>());
        ASSERT_TRUE(sets.back()->Start({"set", "00", "--serial", "T01"}, folder_.Path()));
    }
    int done = 0;
    std::string otherwise;
    for (auto& set : sets) {
        const std::optional<int> status = set->WaitExit();
        if (status == 0) {
            ++done;
        } else if (status != 1 || set->ErrorOutput().find(" is busy") == std::string::npos) {
            otherwise += set->ErrorOutput();
        }
    }
    EXPECT_EQ(otherwise, "");
    EXPECT_GT(done, 0);
}

}  // namespace
}  // namespace module_test
