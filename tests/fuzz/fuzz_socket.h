// The waiting socket calls of the fuzz targets that talk to a module over a socket.
// libFuzzer watches for time-outs with a timer signal (SIGALRM every -timeout/2+1 seconds)
// whose handler does not restart calls, so any call that waits may end with EINTR now and
// then: that is the watch, not the module, and is waited through here.
#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>

namespace fuzz_socket {

// poll(2) of one descriptor for at most limitMs in all, through interruptions: what poll
// gives, 0 when the time has run out.
inline int Poll(pollfd* entry, int limitMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        const int ready = ::poll(entry, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0);
        if (ready >= 0 || errno != EINTR) {
            return ready;
        }
    }
}

// connect(2) through interruptions, waiting at most limitMs for a connection under way;
// true once connected. An interrupted TCP connect goes on by itself (EALREADY, then
// writable), an interrupted local one is asked again.
inline bool Connect(int fd, const sockaddr* address, socklen_t length, int limitMs) {
    for (;;) {
        if (::connect(fd, address, length) == 0 || errno == EISCONN) {
            return true;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno != EALREADY && errno != EINPROGRESS) {
            return false;
        }
        pollfd entry{fd, POLLOUT, 0};
        if (Poll(&entry, limitMs) <= 0) {
            return false;
        }
    }
}

// recv(2) through interruptions.
inline ssize_t Recv(int fd, void* buffer, std::size_t size, int flags) {
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, size, flags);
        if (n >= 0 || errno != EINTR) {
            return n;
        }
    }
}

}  // namespace fuzz_socket
