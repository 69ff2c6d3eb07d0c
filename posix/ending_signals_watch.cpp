// EndingSignals::Watch, the part for a Qt event loop: the headless module, which has no Qt,
// does without it.
#include <QCoreApplication>
#include <QPointer>
#include <QSocketNotifier>
#include <utility>

#include "ending_signals.h"

namespace lumbus_posix {

void EndingSignals::Watch(std::function<void()> onEnding) {
    if (unwatch_) {
        std::exchange(unwatch_, nullptr)();
    }
    QCoreApplication* app = QCoreApplication::instance();
    if (!Valid() || app == nullptr) {
        return;
    }
    // A child of the application object, which a program ends before this object: the
    // notifier goes while the event dispatcher it is registered with is still there.
    auto* notifier = new QSocketNotifier(fd_.Get(), QSocketNotifier::Read, app);
    QObject::connect(notifier, &QSocketNotifier::activated, notifier,
                     [this, onEnding = std::move(onEnding)] {
                         // Every signal pending is taken, so the descriptor is quiet again.
                         if (Take() && onEnding) {
                             onEnding();
                         }
                     });
    unwatch_ = [notifier = QPointer<QSocketNotifier>(notifier)] { delete notifier.data(); };
}

}  // namespace lumbus_posix
