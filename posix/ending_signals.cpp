/*
 * Turns SIGINT and SIGTERM into records to read: the constructor blocks both and opens a signalfd,
 * and Take empties it.
 */
#include "ending_signals.h"

#include <signal.h>
#include <sys/signalfd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace lumbus_posix {

namespace {

sigset_t Ending() {
    sigset_t ending;
    sigemptyset(&ending);
    sigaddset(&ending, SIGINT);
    sigaddset(&ending, SIGTERM);
    return ending;
}

}  // namespace

EndingSignals::EndingSignals(const char* program) {
    const sigset_t ending = Ending();
    // pthread_sigmask returns its error number, while signalfd leaves it in errno; `error` holds
    // either.
    int error = pthread_sigmask(SIG_BLOCK, &ending, nullptr);
    if (error == 0) {
        fd_.Reset(::signalfd(-1, &ending, SFD_NONBLOCK | SFD_CLOEXEC));
        error = fd_.Valid() ? 0 : errno;
    }
    if (error != 0) {
        // Blocked without a descriptor, a signal would never be seen: keep the default.
        pthread_sigmask(SIG_UNBLOCK, &ending, nullptr);
        std::fprintf(stderr,
                     "%s: cannot read SIGINT and SIGTERM (%s); they end the program at once\n",
                     program, std::strerror(error));
    }
}

EndingSignals::~EndingSignals() {
    // Runs before fd_ is closed, so the notifier goes while its descriptor is still open.
    if (unwatch_) {
        unwatch_();
    }
}

bool EndingSignals::Take() {
    bool came = false;
    // Each read takes one record: with both signals pending, two reads succeed and the third ends
    // the loop. An interrupted read is tried again.
    while (fd_.Valid()) {
        signalfd_siginfo info{};
        const ssize_t got = ::read(fd_.Get(), &info, sizeof info);
        if (got == static_cast<ssize_t>(sizeof info)) {
            came = true;
        } else if (got >= 0 || errno != EINTR) {
            break;  // none left (EAGAIN)
        }
    }
    return came;
}

}  // namespace lumbus_posix
