#include "LineOutput.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace lumbus_module {

namespace {

// A buffer that grew this big for a slow reader is given back once it is empty.
constexpr std::size_t kKeptCapacity = std::size_t{1} << 20;
// After each write the thread lets lines gather this long before the next: a line that
// comes alone goes out at once, lines that come fast go out together.
constexpr std::chrono::milliseconds kGather{5};

std::string Note(std::size_t dropped) {
    return "dropped " + std::to_string(dropped) + "\n";
}

}  // namespace

LineOutput::LineOutput(int fd, std::size_t bound)
    : bound_(bound), wake_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
    struct stat info {};
    if (fd < 0 || ::fstat(fd, &info) != 0 || !wake_.Valid()) {
        closed_ = true;
    } else if (S_ISREG(info.st_mode)) {
        fd_ = fd;
    } else if (S_ISSOCK(info.st_mode)) {
        fd_ = fd;
        socket_ = true;
    } else {
        own_ = lumbus_posix::UniqueFd(::open(("/proc/self/fd/" + std::to_string(fd)).c_str(),
                                             O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        fd_ = own_.Valid() ? own_.Get() : fd;
        const int flags = ::fcntl(fd, F_GETFL);
        // No description of its own (no /proc, or a pipe whose reader has gone): the
        // shared one is made non-blocking for the while, rather than wait on it.
        if (!own_.Valid() && flags >= 0 && (flags & O_NONBLOCK) == 0 &&
            ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0) {
            restoreFlags_ = flags;
        }
    }
    // Without its wake-up the thread could never be told to end: none then, as for a
    // descriptor that is unusable, whose lines are thrown away unwritten.
    if (!closed_) {
        thread_ = std::thread([this] { Run(); });
    }
}

LineOutput::~LineOutput() {
    Finish(std::chrono::milliseconds::zero());
}

bool LineOutput::Add(std::string_view lines) {
    std::lock_guard lock(mutex_);
    if (closed_) {
        return true;  // nobody reads any more: nothing to tell of
    }
    const std::size_t note = unreported_ > 0 ? Note(unreported_).size() : 0;
    if (finished_ || Waiting() + note + lines.size() > bound_) {
        // Counted only here: the lines that are taken need no count.
        const auto count = static_cast<std::size_t>(std::count(lines.begin(), lines.end(), '\n'));
        unreported_ += count;
        dropped_ += count;
        return false;
    }
    NoteDropped();
    Append(lines);
    if (idle_) {
        idle_ = false;
        ::eventfd_write(wake_.Get(), 1);
    }
    return true;
}

void LineOutput::Finish(std::chrono::milliseconds limit) {
    {
        std::lock_guard lock(mutex_);
        if (finished_) {
            return;
        }
        stopping_ = true;
    }
    if (thread_.joinable()) {
        ::eventfd_write(wake_.Get(), 1);
        thread_.join();
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::unique_lock lock(mutex_);
    WriteWaiting();
    while (blocked_ && !closed_) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left <= std::chrono::milliseconds::zero()) {
            break;
        }
        pollfd entry{fd_, POLLOUT, 0};
        lock.unlock();
        const int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
        lock.lock();
        if (ready < 0 && errno != EINTR) {
            break;
        }
        WriteWaiting();
    }
    finished_ = true;
    waiting_.clear();
    head_ = 0;
    if (restoreFlags_ >= 0) {
        ::fcntl(fd_, F_SETFL, restoreFlags_);
    }
}

std::size_t LineOutput::Dropped() const {
    std::lock_guard lock(mutex_);
    return dropped_;
}

void LineOutput::Run() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        if (!blocked_ && !closed_ && Waiting() > 0) {
            WriteWaiting();
            if (!blocked_) {
                // All taken: the lines that come meanwhile wait for one write with them all,
                // so that a module that answers a hundred thousand exchanges a second makes
                // a write or two per pause. A reader that is behind is written to as soon as
                // it takes more, below.
                Wait(lock, kGather, false);
            }
            continue;
        }
        // Nothing to write now: waits for lines (Add wakes it), or for the descriptor to
        // take more.
        const bool room = blocked_ && !closed_;
        idle_ = !room;
        if (Wait(lock, std::chrono::milliseconds(-1), room)) {
            WriteWaiting();
        }
        idle_ = false;
    }
}

// Waits with mutex_ released until woken, until `limit` has passed (a negative one never
// does) or, with `room`, until the descriptor can take more; whether it can.
bool LineOutput::Wait(std::unique_lock<std::mutex>& lock, std::chrono::milliseconds limit,
                      bool room) {
    pollfd fds[2] = {{wake_.Get(), POLLIN, 0}, {room ? fd_ : -1, POLLOUT, 0}};
    lock.unlock();
    const int ready = ::poll(fds, 2, static_cast<int>(limit.count()));
    if (ready > 0 && fds[0].revents != 0) {
        eventfd_t count = 0;
        ::eventfd_read(wake_.Get(), &count);
    }
    lock.lock();
    return ready > 0 && fds[1].revents != 0;
}

// Writes what waits, as much as the descriptor takes now; a note of dropped lines follows
// as soon as it fits. What is left waits for room (blocked_). The thread's, or Finish's
// once the thread has ended.
void LineOutput::WriteWaiting() {
    for (;;) {
        while (head_ < waiting_.size()) {
            const ssize_t written = WriteSome(waiting_.data() + head_, waiting_.size() - head_);
            if (written > 0) {
                head_ += static_cast<std::size_t>(written);
                continue;
            }
            if (written < 0 && errno == EINTR) {
                continue;
            }
            if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                NoteDropped();
                blocked_ = true;
                return;
            }
            // EPIPE: the reader has gone; anything else: the descriptor is unusable.
            // Nothing will be taken again.
            closed_ = true;
            blocked_ = false;
            waiting_.clear();
            head_ = 0;
            return;
        }
        waiting_.clear();
        head_ = 0;
        if (unreported_ == 0) {
            break;
        }
        NoteDropped();
    }
    blocked_ = false;
    if (waiting_.capacity() > kKeptCapacity) {
        std::vector<char>().swap(waiting_);
    }
}

void LineOutput::Append(std::string_view text) {
    // What has been written is cut off once it is most of the buffer, so that a reader that
    // keeps up never makes it grow.
    if (head_ > 0 && head_ >= waiting_.size() / 2) {
        waiting_.erase(waiting_.begin(), waiting_.begin() + static_cast<std::ptrdiff_t>(head_));
        head_ = 0;
    }
    // Grown by doubling up to kKeptCapacity, and then to the bound at once: its pages are
    // taken only as lines fill them, and no copy of a large buffer is ever made.
    const std::size_t needed = waiting_.size() + text.size();
    if (needed > waiting_.capacity()) {
        waiting_.reserve(needed > kKeptCapacity ? std::max(needed, bound_)
                                                : std::max(needed, 2 * waiting_.capacity()));
    }
    waiting_.insert(waiting_.end(), text.begin(), text.end());
}

// The note of the lines dropped since the last one, after what waits, when it fits.
void LineOutput::NoteDropped() {
    if (unreported_ == 0) {
        return;
    }
    const std::string note = Note(unreported_);
    if (Waiting() + note.size() <= bound_) {
        Append(note);
        unreported_ = 0;
    }
}

// Never raises SIGPIPE: a reader that has gone shows as EPIPE alone. A write raises it for
// the thread that writes, so it is blocked here for the write and taken if it came.
ssize_t LineOutput::WriteSome(const char* data, std::size_t size) const {
    if (socket_) {
        return ::send(fd_, data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
    }
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    sigset_t old;
    pthread_sigmask(SIG_BLOCK, &pipe, &old);
    const ssize_t written = ::write(fd_, data, size);
    const int error = errno;
    if (written < 0 && error == EPIPE) {
        const timespec now{};
        ::sigtimedwait(&pipe, nullptr, &now);
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    errno = error;
    return written;
}

}  // namespace lumbus_module
