// What the end-to-end benchmark measures with: the process's own CPU time and peak
// memory, order statistics of samples, and a probe of the UI thread's delay in running a
// posted event.
#pragma once

#include <QEvent>
#include <QObject>
#include <chrono>
#include <condition_variable>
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

// Posts a stamped event to the UI thread every `period` from a thread of its own, and
// records on the UI thread how long each waited before it ran (milliseconds). An input
// event from the window system reaches the UI thread the same way: at a moment that has
// nothing to do with what the UI thread is busy with.
class PostedEventProbe : public QObject {
public:
    explicit PostedEventProbe(std::chrono::milliseconds period = std::chrono::milliseconds{10});
    ~PostedEventProbe() override;  // Stop()

    // Stops posting and runs the events still on their way. UI thread.
    void Stop();
    // The delays so far, in milliseconds. UI thread.
    const std::vector<double>& Delays() const { return delays_; }

protected:
    void customEvent(QEvent* event) override;

private:
    const std::chrono::milliseconds period_;
    std::vector<double> delays_;  // UI thread only
    std::mutex mutex_;            // guards stop_
    std::condition_variable wake_;
    bool stop_ = false;
    std::thread poster_;
};

}  // namespace e2e_bench
