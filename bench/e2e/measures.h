// What the end-to-end benchmark measures with: the process's own CPU time and peak
// memory, order statistics of samples, and a probe of the UI thread's delay in running a
// posted event.
#pragma once

#include <QObject>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace e2e_bench {

// CPU time this process has used, all threads, in seconds.
double ProcessCpuSeconds();
// The process's peak resident set size (VmHWM), in KiB; 0 when it cannot be read.
long PeakResidentKiB();

// The value below which `fraction` of the samples lie (nearest rank); 0 for none.
double Quantile(std::vector<double> samples, double fraction);
double Maximum(const std::vector<double>& samples);

// Posts a call to the UI thread every `period` from a thread of its own, and records on
// the UI thread how long each waited before it ran (milliseconds). An input event from the
// window system reaches the UI thread the same way: at a moment that has nothing to do
// with what the UI thread is busy with. The moments of posting travel beside the calls,
// in order, under the probe's own lock, so that nothing of ours crosses between the
// threads inside Qt's queue.
class PostedEventProbe : public QObject {
    Q_OBJECT

public:
    explicit PostedEventProbe(std::chrono::milliseconds period = std::chrono::milliseconds{10});
    ~PostedEventProbe() override;  // Stop()

    // Stops posting and runs the calls still on their way. UI thread.
    void Stop();
    // The delays so far, in milliseconds. UI thread.
    const std::vector<double>& Delays() const { return delays_; }

private slots:
    // One posted call: the oldest moment of posting not yet taken is this call's.
    void Posted();

private:
    const std::chrono::milliseconds period_;
    std::vector<double> delays_;  // UI thread only
    std::mutex mutex_;            // guards posted_ and stop_
    std::condition_variable wake_;
    std::deque<std::chrono::steady_clock::time_point> posted_;
    bool stop_ = false;
    std::thread poster_;
};

}  // namespace e2e_bench
