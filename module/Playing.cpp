#include "Playing.h"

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
    std::vector<std::string> errors;
    // This module's own in a trace, else the trace's only one.
    std::optional<lumbus_replay::TestFile> file = lumbus_replay::ReadTestFile(
        path, core.Options().serial, lumbus_replay::TraceScope::OrTheOnly,
        std::chrono::duration_cast<lumbus_replay::Micros>(tolerance), &errors);
    if (!file) {
        std::string lines;
        for (const std::string& error : errors) {
            lines += (lines.empty() ? "" : "\n") + error;
        }
        return lines;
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
    player_ = std::make_unique<Player>(core, std::move(file->judge), [this, running] {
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
