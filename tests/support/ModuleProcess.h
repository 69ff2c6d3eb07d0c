// A lumbus-module program run by tests and benchmarks: started in a module folder of
// their own, its standard input at hand, its events (standard output lines) collected on
// a thread of its own and waited for with a time limit. The tests read every LED byte:
// unless its arguments choose the events, a module whose output is read is asked for all
// of them (--events all).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "deadline.h"

namespace lumbus_module {

class ModuleProcess {
public:
    // Where the program's standard output goes. Its standard error is read in every case.
    enum class Output {
        Read,     // collected as above
        Unread,   // a pipe that nobody reads, held open while the program runs
        Discard,  // /dev/null
    };

    ModuleProcess() = default;
    ~ModuleProcess();  // Stop()
    ModuleProcess(const ModuleProcess&) = delete;
    ModuleProcess& operator=(const ModuleProcess&) = delete;

    // Starts lumbus-module with `arguments` and LUMBUS_MODULE_DIR set to `folder`; false
    // when it cannot be started at all (it may still fail and end at once).
    bool Start(const std::vector<std::string>& arguments, const std::string& folder);
    // Likewise another program of the project that works in a module folder (the lumbus
    // command): its output lines are read as a module's events are.
    bool StartProgram(const std::string& program, const std::vector<std::string>& arguments,
                      const std::string& folder);
    // Starts `lumbus-module --headless ...` and waits for its "attached" event.
    bool StartAttached(const std::vector<std::string>& arguments, const std::string& folder);
    // For the programs started after it: where their standard output goes (Read unless set).
    void SetOutput(Output output) { output_ = output; }
    // With Output::Unread, the read end of the pipe, for a test that reads it after all;
    // -1 otherwise. It stays this object's.
    int UnreadOutput() const { return unread_; }
    // Waits until the module with this serial listens in `folder` (its socket is renamed
    // into place once it does): whether it did within `limit`. For a module whose output
    // is not read.
    static bool WaitListening(const std::string& folder, const std::string& serial,
                              std::chrono::milliseconds limit = test_support::kLimit);

    // Writes one command line to the program's standard input.
    bool Send(std::string_view command);
    // Closes its standard input.
    void CloseInput();

    // Waits for an event line that begins with `prefix`, later than the last one found
    // this way; returns it, or nothing when none comes within `limit`.
    std::optional<std::string> Next(std::string_view prefix,
                                    std::chrono::milliseconds limit = test_support::kLimit);
    std::vector<std::string> Lines() const;
    std::string ErrorOutput() const;

    void Signal(int signal) const;
    bool Running() const { return pid_ > 0; }
    // Ends the program as a user would (SIGTERM) and waits for it: its exit code as
    // WaitExit gives it. One that does not end within the limit is killed: nothing.
    std::optional<int> Stop();
    // Waits for the program to end: its exit code, or minus the signal that ended it;
    // nothing when it still runs after `limit`.
    std::optional<int> WaitExit(std::chrono::milliseconds limit = test_support::kLimit);
    pid_t Pid() const { return pid_; }

private:
    void ReadOutput(int out, int err);

    Output output_ = Output::Read;
    pid_t pid_ = -1;
    int input_ = -1;   // a socket, so that writing to a program that has gone raises no SIGPIPE
    int unread_ = -1;  // Output::Unread: the pipe's read end
    std::thread reader_;

    mutable std::mutex mutex_;  // guards lines_, errors_, ended_
    std::condition_variable changed_;
    std::vector<std::string> lines_;
    std::string errors_;
    bool ended_ = false;    // standard output and error closed: the program has ended
    std::size_t next_ = 0;  // the first line Next() may find
};

}  // namespace lumbus_module
