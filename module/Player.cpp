/*
 * Drives a judge from two sides: Take feeds it LED bytes, and the thread in Run asks it which
 * steps are due by the module's clock and sends them to the core as commands. Both work under one
 * mutex, and one condition variable tells of a new LED event, the judge's end, an interrupt or a
 * stop. No step goes out until an LED event has set the origin, from which the judge's times
 * count.
 */
#include "Player.h"

#include "Commands.h"

#include <utility>

namespace lumbus_module {

using lumbus_replay::Micros;
using lumbus_replay::Step;

Player::Player(ModuleCore& core, std::unique_ptr<lumbus_replay::Judge> judge,
               std::function<void()> onFinished)
    : core_(core), judge_(std::move(judge)), onFinished_(std::move(onFinished)) {
    core_.SetSwitches(judge_->FirstSwitches());
    // Started last, once the members that Run reads are built and the first switches are set.
    thread_ = std::thread([this] { Run(); });
}

Player::~Player() {
    Stop();
}

void Player::Take(const ModuleEvent& event) {
    if (event.kind != ModuleEvent::Kind::Led) {
        return;
    }
    {
        std::lock_guard lock(mutex_);
        if (stopping_) {
            return;
        }
        // The first LED event becomes time zero: with an origin of 5,000 µs, bytes of an event at
        // 5,250 µs are judged at 250 µs.
        if (!origin_) {
            origin_ = event.at;
        }
        for (const uint8_t byte : event.leds) {
            judge_->Led(byte, event.at - *origin_);
        }
        // Run compares this count with the one it saw before sleeping, so an event ends its wait
        // though no flag has changed.
        ++news_;
    }
    changed_.notify_all();
}

void Player::Run() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return stopping_ || origin_.has_value(); });
    while (!stopping_) {
        const Micros now = core_.Now() - *origin_;
        // Both calls get the same clock reading, so no time slips in between them.
        const std::vector<Step> due = judge_->Due(now);
        judge_->Advance(now);
        if (!due.empty()) {
            // The module's calls take no lock of the player's and never wait long.
            lock.unlock();
            for (const Step& step : due) {
                Apply(step);
            }
            lock.lock();
            // The lock was open while the steps went out, so an LED event or a stop may have come:
            // look again with a new time before finishing or sleeping.
            continue;
        }
        if (judge_->Finished()) {
            changed_.notify_all();
            if (onFinished_) {
                // The callback may call back into the player, as PlaySlot's does with Outcomes,
                // which locks this mutex; holding it here would deadlock.
                lock.unlock();
                onFinished_();
                lock.lock();
            }
            // The thread stays here until Stop instead of looping, so the callback runs once.
            changed_.wait(lock, [this] { return stopping_; });
            break;
        }
        // Until the next time, or an LED byte (which may bring a step forward).
        const std::optional<Micros> next = judge_->Next();
        // Keeps a copy of the count: if it was 5, the wait ends when Take makes it 6.
        const auto wake = [this, news = news_] { return stopping_ || news_ != news; };
        if (next) {
            // The module's clock is the steady clock: its times convert without drift.
            changed_.wait_for(lock, *next - now, wake);
        } else {
            changed_.wait(lock, wake);
        }
    }
}

// A step is one of the module's own commands at its time: it goes the way that command
// goes from standard input.
void Player::Apply(const Step& step) {
    Command command;
    switch (step.kind) {
        case Step::Kind::Press:
            command.kind = Command::Kind::Press;
            break;
        case Step::Kind::Release:
            command.kind = Command::Kind::Release;
            break;
        case Step::Kind::Switches:
            command.kind = Command::Kind::Switches;
            break;
        case Step::Kind::Unplug:
            command.kind = Command::Kind::Unplug;
            break;
        case Step::Kind::Plug:
            command.kind = Command::Kind::Plug;
            break;
        case Step::Kind::Late:
            command.kind = Command::Kind::Late;
            break;
        case Step::Kind::Hang:
            command.kind = Command::Kind::Hang;
            break;
        case Step::Kind::Answer:
            command.kind = Command::Kind::Answer;
            break;
    }
    command.value = step.value;
    command.bounce = step.bounce;
    command.delay = step.delay;
    // Qualified, since plain Apply would find this member instead of the namespace's function.
    lumbus_module::Apply(command, core_);
}

bool Player::WaitFinished(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    // An interrupt or a stop ends the wait too, so the judge is asked once more for the result.
    return changed_.wait_for(
               lock, limit,
               [this] { return interrupted_ || stopping_ || (origin_ && judge_->Finished()); }) &&
           origin_ && judge_->Finished();
}

bool Player::WaitExchanged(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [this] {
        return interrupted_ || stopping_ || origin_.has_value();
    }) && origin_.has_value();
}

void Player::Interrupt() {
    {
        std::lock_guard lock(mutex_);
        interrupted_ = true;
    }
    changed_.notify_all();
}

void Player::Stop() {
    {
        std::lock_guard lock(mutex_);
        // Set under the mutex, or the thread could miss it between testing its condition and
        // falling asleep.
        stopping_ = true;
    }
    changed_.notify_all();
    // A second call finds nothing to join. Not to be called from onFinished_, which runs on this
    // very thread.
    if (thread_.joinable()) {
        thread_.join();
    }
}

bool Player::Exchanged() const {
    std::lock_guard lock(mutex_);
    return origin_.has_value();
}

std::optional<Micros> Player::Elapsed() const {
    std::lock_guard lock(mutex_);
    if (!origin_) {
        return std::nullopt;
    }
    return core_.Now() - *origin_;
}

bool Player::Finished() const {
    std::lock_guard lock(mutex_);
    return origin_ && judge_->Finished();
}

std::vector<lumbus_replay::Outcome> Player::Outcomes() const {
    std::lock_guard lock(mutex_);
    return judge_->Outcomes();
}

}  // namespace lumbus_module
