// SIGINT (Ctrl+C) and SIGTERM for the commands that go on until the user ends them: blocked
// and read from a signalfd, so that they end between two exchanges, close the module and
// exit normally. No handler runs at an arbitrary moment, so there is nothing to race with.
#pragma once

#include <chrono>

namespace lumbus_cli {

class EndingSignals {
public:
    // Blocks both signals in the calling thread, which every thread started later inherits:
    // make it before any other thread starts.
    EndingSignals();
    ~EndingSignals();
    EndingSignals(const EndingSignals&) = delete;
    EndingSignals& operator=(const EndingSignals&) = delete;

    bool Valid() const { return fd_ >= 0; }
    // Readable once either signal has come (and stays so: the signal is not taken).
    int Fd() const { return fd_; }
    // Waits up to `limit` for either signal; whether one has come. 0 only looks.
    bool Came(std::chrono::milliseconds limit = std::chrono::milliseconds{0}) const;

private:
    int fd_ = -1;
};

}  // namespace lumbus_cli
