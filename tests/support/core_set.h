// A narrowed set of processors for a test or a benchmark that must run under load: a
// module and its clients on one core compete for it, as on a busy machine.
#pragma once

#include <sched.h>

#include <cstddef>

namespace test_support {

// While it lives, the calling thread runs on one core only (the first it may use), and so
// do the threads and processes it starts; then the cores it had come back. With `narrow`
// false it changes nothing.
class CoreSet {
public:
    explicit CoreSet(bool narrow) {
        if (!narrow || ::sched_getaffinity(0, sizeof saved_, &saved_) != 0) {
            return;
        }
        for (std::size_t cpu = 0; cpu < std::size_t{CPU_SETSIZE}; ++cpu) {
            if (CPU_ISSET(cpu, &saved_)) {
                cpu_set_t one;
                CPU_ZERO(&one);
                CPU_SET(cpu, &one);
                narrowed_ = ::sched_setaffinity(0, sizeof one, &one) == 0;
                return;
            }
        }
    }
    ~CoreSet() {
        if (narrowed_) {
            ::sched_setaffinity(0, sizeof saved_, &saved_);
        }
    }
    CoreSet(const CoreSet&) = delete;
    CoreSet& operator=(const CoreSet&) = delete;

    // Whether the set was narrowed.
    bool Narrowed() const { return narrowed_; }

private:
    cpu_set_t saved_{};
    bool narrowed_ = false;
};

}  // namespace test_support
