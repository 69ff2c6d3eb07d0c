/*
 * Makes SIGINT and SIGTERM readable from a descriptor; blocking comes first, as an unblocked
 * signal would still be delivered normally.
 */
#include "ending_signals.h"

#include <signal.h>
#include <sys/signalfd.h>

namespace lumbus_wire {

int BlockEndingSignals() {
    sigset_t ending;
    sigemptyset(&ending);
    sigaddset(&ending, SIGINT);
    sigaddset(&ending, SIGTERM);
    if (pthread_sigmask(SIG_BLOCK, &ending, nullptr) != 0) {
        return -1;
    }
    return ::signalfd(-1, &ending, SFD_NONBLOCK | SFD_CLOEXEC);
}

}  // namespace lumbus_wire
