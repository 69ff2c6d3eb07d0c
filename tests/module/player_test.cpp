// The player in this process: a test file played into a real module core while a program
// thread exchanges with it through the driver layer, the judge fed from the module's I/O
// thread and the steps sent from the player's own. Its limits are generous: what is judged
// here is the play's order and its verdict, not the machine's speed.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "ModuleCore.h"
#include "Player.h"
#include "TestPlan.h"
#include "Verdict.h"
#include "module_test_support.h"

namespace module_test {
namespace {

using lumbus_module::ModuleCore;
using lumbus_module::ModuleEvent;
using lumbus_module::ModuleOptions;
using lumbus_module::Player;
using namespace std::chrono_literals;

// A program at the module: it lights the switches held, exchange after exchange.
class Echo {
public:
    explicit Echo(const std::string& serial) {
        thread_ = std::thread([this, serial] {
            const FT_HANDLE handle = OpenBySerial(serial);
            opened_ = handle != nullptr;
            uint8_t leds = 0;
            while (handle != nullptr && !stop_) {
                const std::optional<uint8_t> in = Exchange(handle, leds);
                if (!in) {
                    break;
                }
                leds = static_cast<uint8_t>(~*in);
            }
            if (handle != nullptr) {
                FT_Close(handle);
            }
        });
    }
    ~Echo() {
        stop_ = true;
        thread_.join();
    }
    bool Opened() const { return opened_; }

private:
    std::atomic<bool> stop_{false};
    std::atomic<bool> opened_{false};
    std::thread thread_;
};

class PlayerTest : public ModuleTest {
protected:
    // Plays `judge` into a module while the echo runs: the outcomes once it has finished.
    std::vector<lumbus_replay::Outcome> Play(std::unique_ptr<lumbus_replay::Judge> judge) {
        ModuleOptions options;
        options.serial = "PLAY01";
        options.folder = folder_.Path();
        std::atomic<Player*> player{nullptr};
        ModuleCore core(options, [&player](const ModuleEvent& event) {
            if (Player* const to = player.load()) {
                to->Take(event);
            }
        });
        Player playing(core, std::move(judge));
        player = &playing;
        std::string error;
        EXPECT_TRUE(core.Start(&error)) << error;
        {
            Echo echo("PLAY01");
            EXPECT_TRUE(playing.WaitExchanged(std::chrono::milliseconds(test_support::kLimit)));
            EXPECT_TRUE(playing.WaitFinished(std::chrono::milliseconds(test_support::kLimit)));
            EXPECT_TRUE(echo.Opened());
        }
        playing.Stop();
        core.Stop();
        player = nullptr;
        return playing.Outcomes();
    }
};

TEST_F(PlayerTest, AVectorFilesStepsReachTheProgramAndItsLedsAreJudged) {
    std::vector<lumbus_replay::LineError> errors;
    std::optional<lumbus_replay::VectorPlan> plan = lumbus_replay::ReadVectors(
        "@0 expect 00 within 5000\n"
        "@20 press 3 bounce=5\n"
        "    expect 08 within 5000\n"
        "+20 switches 7E\n"
        "    expect 81 within 5000\n"
        "+20 release 0 7\n"
        "    expect 00 within 5000\n"
        "+20 expect 55 within 10\n",  // never shown: the one failure
        &errors);
    ASSERT_TRUE(plan);
    const std::vector<lumbus_replay::Outcome> outcomes =
        Play(lumbus_replay::MakeVectorJudge(std::move(*plan)));
    ASSERT_EQ(outcomes.size(), 5u);
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(outcomes[i].state, lumbus_replay::Outcome::State::Held)
            << lumbus_replay::ReportText(outcomes, "", "");
    }
    EXPECT_EQ(outcomes[4].state, lumbus_replay::Outcome::State::Failed);
}

TEST_F(PlayerTest, ATracesSwitchesFollowTheLedChangesAsTheyCome) {
    lumbus_replay::TracePlan plan;
    plan.scope = "PLAY01";
    plan.leds = {{0x00, 0ms}, {0x08, 30ms}, {0x00, 60ms}};
    plan.switches = {{0xF7, 30ms}, {0xFF, 60ms}};
    plan.end = 80ms;
    const std::vector<lumbus_replay::Outcome> outcomes =
        Play(lumbus_replay::MakeTraceJudge(plan, 5000ms));
    EXPECT_TRUE(lumbus_replay::Passed(outcomes, "")) << lumbus_replay::ReportText(outcomes, "", "");
}

}  // namespace
}  // namespace module_test
