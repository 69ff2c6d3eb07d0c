/*
 * Reads process figures from the kernel, picks order statistics from samples, and times queued Qt
 * calls. A poster thread stores a time and queues a call; the receiving thread pairs that call
 * with the oldest stored time. Stopping joins the poster first, then delivers what is still
 * queued.
 */
#include "measures.h"

#include <time.h>

#include <QCoreApplication>
#include <QMetaObject>
#include <algorithm>
#include <cmath>
#include <fstream>
#include <string>

namespace e2e_bench {

using Clock = std::chrono::steady_clock;

double ProcessCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

long PeakResidentKiB() {
    std::ifstream status("/proc/self/status");
    std::string word;
    while (status >> word) {
        if (word == "VmHWM:") {
            long kib = 0;
            status >> kib;
            return kib;
        }
    }
    return 0;
}

double Quantile(std::vector<double> samples, double fraction) {
    if (samples.empty()) {
        return 0;
    }
    std::sort(samples.begin(), samples.end());
    const double rank = std::ceil(fraction * static_cast<double>(samples.size()));
    // Ten samples at 0.5 give rank 5, index 4; raising rank 0 to 1 keeps the subtraction from
    // wrapping.
    const auto index = static_cast<size_t>(std::max(rank, 1.0)) - 1;
    return samples[std::min(index, samples.size() - 1)];
}

double Maximum(const std::vector<double>& samples) {
    return samples.empty() ? 0 : *std::max_element(samples.begin(), samples.end());
}

PostedEventProbe::PostedEventProbe(std::chrono::milliseconds period) : period_(period) {
    poster_ = std::thread([this] {
        std::unique_lock lock(mutex_);
        while (!stop_) {
            // Stored before the call is queued, so Posted finds its entry; the wait below releases
            // the mutex.
            posted_.push_back(Clock::now());
            QMetaObject::invokeMethod(this, "Posted", Qt::QueuedConnection);
            wake_.wait_for(lock, period_, [this] { return stop_; });
        }
    });
}

PostedEventProbe::~PostedEventProbe() {
    Stop();
}

void PostedEventProbe::Stop() {
    {
        // Scoped so that the lock is released before the join; the poster needs it to leave its
        // wait.
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    if (poster_.joinable()) {
        poster_.join();
    }
    // After the join nothing more can be queued, so this delivers the last calls.
    QCoreApplication::sendPostedEvents(this, QEvent::MetaCall);
}

void PostedEventProbe::Posted() {
    // Taken before locking, so waiting for the mutex does not count as delay.
    const Clock::time_point ran = Clock::now();
    std::lock_guard lock(mutex_);
    if (!posted_.empty()) {
        delays_.push_back(std::chrono::duration<double, std::milli>(ran - posted_.front()).count());
        posted_.pop_front();
    }
}

}  // namespace e2e_bench
