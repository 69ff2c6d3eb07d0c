// The bound of the tests' waits, and a watchdog for a step that must end: when the step is
// still running after its limit, the test process ends with a message naming it, instead of
// hanging the suite.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace test_support {

// The bound of every wait for something that is sure to come: a wait ends as soon as its
// condition holds, and only a fault makes one last this long, so it is generous enough for
// a machine that runs sanitizers and other suites at once.
inline constexpr std::chrono::seconds kLimit{10};
// The same in milliseconds, for the calls that take an int (Qt's waits) or the driver's
// time-outs.
inline constexpr int kLimitMs = static_cast<int>(std::chrono::milliseconds(kLimit).count());

// Repeats `step` until `done` holds for its result or the usual limit has passed; the last
// result. For a step that is sure to succeed in the end but may miss once on a busy
// machine: a scan leaves out a module that has not answered within the scan's own wait,
// however sure that module is to answer, and an open gives up on it likewise.
template <typename Step, typename Done>
auto RepeatUntil(Step step, Done done) {
    const auto deadline = std::chrono::steady_clock::now() + kLimit;
    auto result = step();
    while (!done(result) && std::chrono::steady_clock::now() < deadline) {
        result = step();
    }
    return result;
}

class Deadline {
public:
    Deadline(std::string what, std::chrono::milliseconds limit)
        : what_(std::move(what)), watcher_([this, limit] {
              std::unique_lock lock(mutex_);
              if (!done_.wait_for(lock, limit, [this] { return finished_; })) {
                  std::fprintf(stderr, "FAIL: %s did not end within %lld ms\n", what_.c_str(),
                               static_cast<long long>(limit.count()));
                  std::abort();
              }
          }) {}
    ~Deadline() {
        {
            std::lock_guard lock(mutex_);
            finished_ = true;
        }
        done_.notify_all();
        watcher_.join();
    }
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;

private:
    const std::string what_;
    std::mutex mutex_;
    std::condition_variable done_;
    bool finished_ = false;  // guarded by mutex_
    std::thread watcher_;
};

}  // namespace test_support
