// SIGINT (Ctrl+C) and SIGTERM (a desktop's logout, a service manager's stop) for the
// programs that go on until the user ends them (the window, the command, the virtual
// module): blocked in every thread and read from a signalfd on the owner's thread, so that
// no handler runs at an arbitrary moment and each program ends in its own order (the
// worker first, then the module).
//
// When the signalfd cannot be made (the process is out of descriptors or memory), both
// signals are unblocked again and keep their default action: they end the program at once,
// without its orderly end. The program goes on all the same, and the constructor says so
// once on standard error. Valid() is false then, Fd() is -1, Take() finds nothing and
// Watch() does nothing.
#pragma once

#include <functional>

#include "unique_fd.h"

namespace lumbus_posix {

class EndingSignals {
public:
    // Blocks both signals in the calling thread, which every thread started later inherits,
    // as does a program that this one becomes (exec): make it first in main, before any
    // thread starts. `program` names the program in the message above.
    explicit EndingSignals(const char* program);
    ~EndingSignals();
    EndingSignals(const EndingSignals&) = delete;
    EndingSignals& operator=(const EndingSignals&) = delete;

    bool Valid() const { return fd_.Valid(); }

    // For an owner with a loop of its own (poll): readable while a signal is pending.
    int Fd() const { return fd_.Get(); }
    // Reads every signal pending, so that Fd() is quiet again; whether any had come.
    bool Take();

    // For an owner with a Qt event loop (library posix_qt): from now on each wake-up of the
    // descriptor (a signal, or any number of them, or one that came before) runs
    // `onEnding` on the calling thread's event loop. Needs the application object; the
    // watch ends with it or with this object, whichever goes first. A second call replaces
    // the first.
    void Watch(std::function<void()> onEnding);

private:
    UniqueFd fd_;
    std::function<void()> unwatch_;  // ends the watch that Watch set up; empty without one
};

}  // namespace lumbus_posix
