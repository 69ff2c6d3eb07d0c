// A trace of Lumbus modules written to a VCD file (see vcd_text.h) as the bytes go: the code
// that exchanges them records each byte into a bounded buffer, and a thread of the trace's
// own writes the changes out. The exchange never waits for the file: when the buffer is
// full a change is left out (counted and reported), when the file cannot be written the
// trace ends with one report and the exchanges go on.
//
// The file is valid VCD at every moment: the header is written whole at the start, each
// module's scope into a room of the header kept for it, and the changes in whole records
// (a record cut short by a failed write is taken away again). So it may be read while the
// trace runs, and after the program has ended in any way it holds everything written until
// then; at Stop the rest of the buffer and the end time follow.
//
// Threads: every call may come from any thread. Record takes a lock held only for a copy
// into the buffer, and wakes the writer when it waits.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "vcd_text.h"

namespace lumbus_trace {

using Clock = std::chrono::steady_clock;

class VcdTrace {
public:
    struct Options {
        // Changes that the buffer holds: 16 bytes each.
        std::size_t capacity = 8192;
        // Takes each report (one line, no line end); none: they go to standard error.
        std::function<void(const std::string&)> report;
        // What writes the trace, for the header ("lumbus-d2xx 1.3.0, pid 42: lumbus").
        std::string origin = "lumbus";
    };

    // Makes or empties the file at `path`, locks it against other programs' traces and
    // writes the header; the trace's time 0 is now. Null with the reason in *error (the
    // system's text, or "another program is writing a trace into it") when it cannot.
    static std::unique_ptr<VcdTrace> Start(const std::string& path, Options options,
                                           std::string* error);
    ~VcdTrace();  // Stop(kStopLimit)
    VcdTrace(const VcdTrace&) = delete;
    VcdTrace& operator=(const VcdTrace&) = delete;

    static constexpr std::chrono::milliseconds kStopLimit{2000};

    // Registers the traces' fork handlers now (once; the first Start does it otherwise), so
    // that a library that takes its own locks before a trace's can register its handlers
    // after these: the handlers that prepare a fork run in the reverse order, its own first.
    static void HandleFork();

    Clock::time_point Begin() const;

    // The file the trace writes, as it was opened: no look-up of its path again, which may
    // name another file by then.
    struct FileId {
        uint64_t device = 0;
        uint64_t inode = 0;
    };
    FileId File() const;

    // The scope of the module called `name` (ScopeName): the same for a name given before,
    // a new one otherwise, written into the header soon; -1 when all kScopes rooms are taken
    // (reported once).
    int Scope(std::string_view name);
    // The byte of `line` that a module of `scope` had at `at` (no earlier than Begin(): an
    // earlier time counts as Begin(), a time before the last one recorded as that one).
    // Nothing for scope -1, after Stop, once the trace has failed, and in a child process
    // made by fork.
    void Record(int scope, Line line, uint8_t byte, Clock::time_point at = Clock::now());
    // Waits until everything recorded before the call is in the file, or the trace has
    // failed, at most `limit`; false when that did not happen in time.
    bool Flush(std::chrono::milliseconds limit);
    // Writes the rest and the end time and ends the thread, waiting at most `limit`; a
    // thread that has not ended by then is left to end by itself. Records after it are
    // dropped; a second call does nothing.
    void Stop(std::chrono::milliseconds limit);
    // True once a write has failed (reported): the file holds what came before.
    bool Failed() const;
    // The changes left out so far because the buffer was full.
    uint64_t LeftOut() const;

    struct Core;

private:
    explicit VcdTrace(std::shared_ptr<Core> core);

    std::shared_ptr<Core> core_;  // shared with the writer thread, which may outlive Stop
    std::mutex stopMutex_;        // guards thread_: one Stop joins or leaves it
    std::thread thread_;
};

}  // namespace lumbus_trace
