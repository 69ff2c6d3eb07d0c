// SIGTERM (a desktop's logout, a service manager's stop) and SIGINT (Ctrl+C in a terminal)
// end the program as the window's close box does: the window closes, the loop ends, and
// as the program exits the window's destroy handler ends the worker and then closes the
// module; the exit code is 0. The signals are blocked in every thread and read from a
// signalfd on the UI thread, so no handler runs at an arbitrary moment and nothing races.
#pragma once

#include <QObject>
#include <QPointer>
#include <QSocketNotifier>
#include <functional>

class QWidget;

class TEndingSignals : public QObject {
    Q_OBJECT

public:
    // Blocks both signals in the calling thread, which every thread started later inherits:
    // make it first in main, before the application object (which may start threads).
    TEndingSignals();
    ~TEndingSignals() override;
    TEndingSignals(const TEndingSignals&) = delete;
    TEndingSignals& operator=(const TEndingSignals&) = delete;

    // Whether the signals are blocked and readable; when not, they keep their default
    // action (they end the program at once).
    bool Valid() const { return fd_ >= 0; }

    // From now on each signal that comes, and one that came before, runs `onEnding` on the
    // UI thread's event loop. Needs the application object.
    void Watch(std::function<void()> onEnding);

    // What a signal does to the program: closes `window` as its close box does, and ends
    // the event loop also when another window (a message box) is still open, leaving
    // its nested loop too.
    static void EndLikeTheCloseBox(QWidget* window);

private:
    void Read();

    int fd_ = -1;
    QPointer<QSocketNotifier> notifier_;
    std::function<void()> onEnding_;
};
