#include "Playing.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "TestPlan.h"
#include "TraceReading.h"
#include "Verdict.h"

namespace lumbus_module {

void PlaySlot::End() {
    std::unique_ptr<Player> player;
    {
        std::lock_guard lock(mutex_);
        player.swap(player_);
    }
    player.reset();  // ends its thread, outside the lock that Take takes
}

void PlaySlot::Take(const ModuleEvent& event) {
    std::lock_guard lock(mutex_);
    if (player_) {
        player_->Take(event);
    }
}

std::string PlaySlot::Play(ModuleCore& core, const std::string& path,
                           std::chrono::milliseconds tolerance) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return "cannot read " + path + ": " + std::strerror(errno);
    }
    std::ostringstream read;
    read << in.rdbuf();
    const std::string text = read.str();
    std::unique_ptr<lumbus_replay::Judge> judge;
    if (lumbus_replay::LooksLikeTrace(text)) {
        std::string error;
        // This module's own in the trace, else the trace's only one.
        std::optional<lumbus_replay::TracePlan> plan =
            lumbus_replay::ReadTrace(text, core.Options().serial, &error);
        if (!plan) {
            plan = lumbus_replay::ReadTrace(text, "", &error);
        }
        if (!plan) {
            return path + ": " + error;
        }
        judge = lumbus_replay::MakeTraceJudge(
            std::move(*plan), std::chrono::duration_cast<lumbus_replay::Micros>(tolerance));
    } else {
        std::vector<lumbus_replay::LineError> errors;
        std::optional<lumbus_replay::VectorPlan> plan = lumbus_replay::ReadVectors(text, &errors);
        if (!plan) {
            std::string lines;
            for (const lumbus_replay::LineError& error : errors) {
                lines += (lines.empty() ? "" : "\n") + path + ":" + std::to_string(error.line) +
                         ": " + error.message;
            }
            return lines;
        }
        judge = lumbus_replay::MakeVectorJudge(std::move(*plan));
    }

    std::unique_ptr<Player> old;
    std::lock_guard lock(mutex_);
    if (running_ && *running_) {
        return "a play runs already; its verdict comes first";
    }
    old.swap(player_);  // finished: its thread only waits for its end
    auto running = std::make_shared<bool>(true);
    running_ = running;
    // The verdict goes out from the player's thread, which holds no lock of the slot's.
    player_ = std::make_unique<Player>(core, std::move(judge), [this, running] {
        std::vector<lumbus_replay::Outcome> outcomes;
        {
            std::lock_guard own(mutex_);
            if (!player_) {
                return;  // the module ends
            }
            outcomes = player_->Outcomes();
            *running = false;
        }
        const std::string report = lumbus_replay::ReportText(outcomes, "", "");
        std::string lines;
        std::size_t pos = 0;
        while (pos < report.size()) {
            const std::size_t end = report.find('\n', pos);
            lines += "report " + report.substr(pos, end - pos) + "\n";
            pos = end + 1;
        }
        lines += lumbus_replay::Passed(outcomes, "") ? "played pass\n" : "played fail\n";
        output_.Add(lines);
    });
    return {};
}

}  // namespace lumbus_module
