// SIGINT (Ctrl+C) and SIGTERM (a desktop's logout, a service manager's stop) as a
// descriptor: the programs that go on until the user ends them (the window, the command,
// the virtual module) read them from a signalfd in their own loop, so that no handler runs
// at an arbitrary moment and each can end in order.
#pragma once

namespace lumbus_wire {

// Blocks both signals in the calling thread, which every thread started later inherits
// (call it before any other thread starts), and returns a signalfd that reads them
// (non-blocking, close-on-exec), or -1 with errno set. The signals stay blocked either way.
int BlockEndingSignals();

}  // namespace lumbus_wire
