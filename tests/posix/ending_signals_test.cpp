// EndingSignals in a child process of the test's own, so that the signals it blocks and
// the descriptors it runs out of are the child's: a signal that comes is read from the
// descriptor and ends nothing; with no descriptor left for the signalfd, the signals keep
// their default action and the program is told why.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "ending_signals.h"
#include "unique_fd.h"

namespace {

using lumbus_posix::EndingSignals;
using lumbus_posix::UniqueFd;

// How the child ended: its exit status, or the signal that ended it (negative).
int WaitChild(pid_t child) {
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

// Everything written to `fd` until its last writer closes it.
std::string ReadAll(int fd) {
    std::string text;
    char buffer[256];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return text;
        }
        text.append(buffer, static_cast<std::size_t>(got));
    }
}

// Runs `body` in a child whose standard error goes to a pipe; its end and what it wrote.
template <class Body>
std::pair<int, std::string> InChild(Body body) {
    int ends[2] = {-1, -1};
    if (::pipe(ends) != 0) {
        return {-1000, "no pipe"};
    }
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(ends[1], STDERR_FILENO);
        ::close(ends[0]);
        ::close(ends[1]);
        ::_exit(body());
    }
    ::close(ends[1]);
    const UniqueFd errors(ends[0]);
    const std::string written = ReadAll(errors.Get());
    return {WaitChild(child), written};
}

TEST(EndingSignalsTest, ASignalIsReadFromTheDescriptorAndEndsNothing) {
    const auto [end, written] = InChild([] {
        EndingSignals ending("probe");
        if (!ending.Valid() || ending.Take()) {
            return 10;  // nothing has come yet
        }
        for (const int signal : {SIGTERM, SIGINT, SIGTERM}) {
            ::raise(signal);
        }
        pollfd ready{ending.Fd(), POLLIN, 0};
        if (::poll(&ready, 1, 0) != 1) {
            return 11;  // pending, so readable
        }
        if (!ending.Take()) {
            return 12;
        }
        // All taken at once: quiet again.
        return ending.Take() || ::poll(&ready, 1, 0) != 0 ? 13 : 0;
    });
    EXPECT_EQ(end, 0);
    EXPECT_EQ(written, "");
}

TEST(EndingSignalsTest, WithoutASignalfdTheSignalsKeepTheirDefaultAction) {
    const auto [end, written] = InChild([] {
        // Not one descriptor more may be opened.
        const rlimit none{3, 3};
        if (::setrlimit(RLIMIT_NOFILE, &none) != 0) {
            return 20;
        }
        EndingSignals ending("probe");
        if (ending.Valid() || ending.Fd() != -1 || ending.Take()) {
            return 21;
        }
        ::raise(SIGTERM);  // ends the program here
        return 22;
    });
    EXPECT_EQ(end, -SIGTERM);
    EXPECT_EQ(written,
              "probe: cannot read SIGINT and SIGTERM (Too many open files); they end "
              "the program at once\n");
}

}  // namespace
