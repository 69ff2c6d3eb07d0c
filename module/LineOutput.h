// Lines written to a descriptor (the module's standard output) without ever waiting for
// it: a pipe that nobody reads, a reader that is slow or a terminal that is stopped holds up
// no caller.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "unique_fd.h"

namespace lumbus_module {

// Lines wait here, at most `bound` bytes, and a thread of its own writes them as the
// descriptor takes them: a line that comes alone at once, lines that come fast together,
// a write every few milliseconds. Lines past the bound are dropped and
// counted, and the line "dropped N" (N lines) goes out where they were, as soon as there is
// room for it. Once the reader has gone (a closed pipe), lines are thrown away unwritten;
// no SIGPIPE is raised.
// Lines may come from any thread; each call's lines stay together and in order.
//
// The descriptor itself is left as it is: a pipe, terminal or other device is written
// through a description of its own, opened non-blocking (a program sharing the original
// one, such as the shell of a terminal, must not find it changed); a socket is sent to
// without waiting; a regular file is written as ever, since it takes every write at once.
class LineOutput {
public:
    // Lines that may wait for a slow reader: the events of about two million LED bytes.
    static constexpr std::size_t kBound = std::size_t{32} << 20;

    explicit LineOutput(int fd, std::size_t bound = kBound);
    ~LineOutput();  // Finish(0)
    LineOutput(const LineOutput&) = delete;
    LineOutput& operator=(const LineOutput&) = delete;

    // Whole lines, each with its line end. False when they were dropped.
    bool Add(std::string_view lines);
    // Ends the thread, then gives the descriptor at most `limit` to take what waits (and
    // the note of what was dropped); what it has not taken then is lost. Lines added after
    // it are dropped. Once only; later calls do nothing.
    void Finish(std::chrono::milliseconds limit);

    // Lines dropped so far (those the notes told of and those still to tell).
    std::size_t Dropped() const;

private:
    void Run();  // the thread
    bool Wait(std::unique_lock<std::mutex>& lock, std::chrono::milliseconds limit, bool room);
    void WriteWaiting();                                             // mutex_ held
    void Append(std::string_view text);                              // mutex_ held
    void NoteDropped();                                              // mutex_ held
    std::size_t Waiting() const { return waiting_.size() - head_; }  // mutex_ held
    ssize_t WriteSome(const char* data, std::size_t size) const;

    const std::size_t bound_;
    lumbus_posix::UniqueFd own_;   // the description of its own, when there is one
    int fd_ = -1;                  // what is written to: own_, or the descriptor given
    bool socket_ = false;          // sent to with MSG_DONTWAIT
    int restoreFlags_ = -1;        // the descriptor's flags to put back at the end, if changed
    lumbus_posix::UniqueFd wake_;  // eventfd: the thread has something new to wait for

    mutable std::mutex mutex_;   // guards everything below
    std::vector<char> waiting_;  // lines not yet taken, from head_ on
    std::size_t head_ = 0;
    std::size_t unreported_ = 0;  // lines dropped since the last note
    std::size_t dropped_ = 0;     // lines dropped in all
    bool blocked_ = false;        // the descriptor took not all: the thread waits for room
    bool idle_ = false;           // the thread waits for lines: the next Add wakes it
    bool closed_ = false;         // the reader has gone, or the descriptor is unusable
    bool stopping_ = false;       // the thread is to end
    bool finished_ = false;       // Finish has run

    std::thread thread_;
};

}  // namespace lumbus_module
