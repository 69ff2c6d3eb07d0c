#include "EndingSignals.h"

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>

namespace lumbus_cli {

EndingSignals::EndingSignals() {
    sigset_t ending;
    sigemptyset(&ending);
    sigaddset(&ending, SIGINT);
    sigaddset(&ending, SIGTERM);
    if (pthread_sigmask(SIG_BLOCK, &ending, nullptr) == 0) {
        fd_ = ::signalfd(-1, &ending, SFD_NONBLOCK | SFD_CLOEXEC);
    }
}

EndingSignals::~EndingSignals() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

bool EndingSignals::Came(std::chrono::milliseconds limit) const {
    pollfd p{fd_, POLLIN, 0};
    int ready = 0;
    do {
        ready = ::poll(&p, 1, static_cast<int>(limit.count()));
    } while (ready < 0 && errno == EINTR);
    return ready > 0;
}

}  // namespace lumbus_cli
