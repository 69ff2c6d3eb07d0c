#include "EndingSignals.h"

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QWidget>
#include <cerrno>
#include <utility>

#include "ending_signals.h"

TEndingSignals::TEndingSignals() : fd_(lumbus_wire::BlockEndingSignals()) {
    if (fd_ < 0) {
        // Without the descriptor a blocked signal would never be seen: keep the default.
        sigset_t ending;
        sigemptyset(&ending);
        sigaddset(&ending, SIGINT);
        sigaddset(&ending, SIGTERM);
        pthread_sigmask(SIG_UNBLOCK, &ending, nullptr);
    }
}

TEndingSignals::~TEndingSignals() {
    delete notifier_;  // unless the application object took it with it
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

void TEndingSignals::Watch(std::function<void()> onEnding) {
    if (fd_ < 0 || notifier_ != nullptr) {
        return;
    }
    onEnding_ = std::move(onEnding);
    // A child of the application object, which the program ends before this: the notifier
    // goes while the event dispatcher it is registered with is still there.
    notifier_ = new QSocketNotifier(fd_, QSocketNotifier::Read, QCoreApplication::instance());
    connect(notifier_, &QSocketNotifier::activated, this, &TEndingSignals::Read);
}

void TEndingSignals::Read() {
    // Takes every signal pending, so that the descriptor is quiet again; one ending is
    // enough for any number of them.
    bool came = false;
    for (;;) {
        signalfd_siginfo info{};
        const ssize_t got = ::read(fd_, &info, sizeof info);
        if (got == static_cast<ssize_t>(sizeof info)) {
            came = true;
        } else if (got >= 0 || errno != EINTR) {
            break;  // none left (EAGAIN)
        }
    }
    if (came && onEnding_) {
        onEnding_();
    }
}

void TEndingSignals::EndLikeTheCloseBox(QWidget* window) {
    if (window != nullptr) {
        window->close();
    }
    QCoreApplication::quit();
}
