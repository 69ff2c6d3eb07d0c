// The traces of the modules that this program opens (see vcd_trace.h): LUMBUS_TRACE names a
// file for every module opened, FT_SetTrace one for a handle. One file per path in the
// process, shared by the modules traced into it, each in a scope of its own named by its
// serial number (by its index when it has none); the file stays open, and its path taken
// from other programs, until the program ends, so that a module opened again (or another
// one) goes on in the same file. At the end of the program (exit, or the library unloaded)
// every trace writes what it still holds and its end time.
#pragma once

#include <cstdint>
#include <string>

#include "lumbus/d2xx.h"

namespace lumbus_trace {
class VcdTrace;
}

namespace d2xx {

// Where the changes of one handle go; none when trace is null.
struct HandleTrace {
    lumbus_trace::VcdTrace* trace = nullptr;  // never destroyed while the process runs
    int scope = -1;
};

// The trace that LUMBUS_TRACE names now, for a module called `name`; none when it is unset
// or empty, or when that file cannot be written (said once on standard error).
HandleTrace TraceFromEnvironment(const std::string& name);
// The trace into `path` for a module called `name`: FT_OK with it; FT_IO_ERROR when the
// file cannot be written (said on standard error, once for a path),
// FT_INSUFFICIENT_RESOURCES when it has no room for another module.
FT_STATUS TraceInto(const std::string& path, const std::string& name, HandleTrace* out);

// The byte written last by one call, and the byte read last.
void TraceLeds(const HandleTrace& trace, uint8_t byte);
void TraceSwitches(const HandleTrace& trace, uint8_t byte);
// Waits (briefly) until what the handle's trace holds is in the file.
void FlushTrace(const HandleTrace& trace);

// For the driver's fork handlers: the traces' fork handlers registered now, so that they
// run after the driver's before a fork; the lock of the traces' files taken before a fork
// and let go after it, in the parent and in the child.
void HandleForkOfTraces();
void LockTracesForFork();
void UnlockTracesAfterFork();

}  // namespace d2xx
