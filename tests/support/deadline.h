// A watchdog for a step that must end: when the step is still running after the limit,
// the test process ends with a message naming it, instead of hanging the suite.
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
