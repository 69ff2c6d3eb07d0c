/*
 * Waits on the descriptor without reading it, so a signal once seen is reported again by later
 * calls.
 */
#include "EndingSignals.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "ending_signals.h"

namespace lumbus_cli {

EndingSignals::EndingSignals() : fd_(lumbus_wire::BlockEndingSignals()) {}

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
    // A time-out and a failed poll both count as no signal.
    return ready > 0;
}

}  // namespace lumbus_cli
