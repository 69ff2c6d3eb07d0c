// The module's own trace (--trace FILE): the LED bytes it received and the switch bytes it
// sent, as the value change dump that the driver library writes of a program's side (see
// vcd_trace.h), in one scope named by the module's serial. Its times are the module's own
// clock: the trace's time 0 is the module's start, from which its led lines count too.
#pragma once

#include <memory>
#include <string>

#include "ModuleCore.h"

namespace lumbus_trace {
class VcdTrace;
}

namespace lumbus_module {

class ModuleTrace {
public:
    // Starts the trace into `path` for the module `serial`, to be made before the module
    // itself so that both begin together; none when `path` is empty. A file that cannot be
    // written, or that another program is writing a trace into, is said once on standard
    // error and the module runs untraced; so is a write that fails later.
    ModuleTrace(const std::string& path, const std::string& serial);
    // Writes the rest and the end time, waiting for the file at most
    // lumbus_trace::VcdTrace::kStopLimit (2 s).
    ~ModuleTrace();
    ModuleTrace(const ModuleTrace&) = delete;
    ModuleTrace& operator=(const ModuleTrace&) = delete;

    // Records what an event says of the lines: Led its last LED byte (the bytes of one
    // frame share one time), Answer the switch byte sent; other events nothing. From the
    // module's handler, which is called one event at a time. Never waits for the file.
    void Take(const ModuleEvent& event);

private:
    std::unique_ptr<lumbus_trace::VcdTrace> trace_;  // null: no trace
    int scope_ = -1;
};

}  // namespace lumbus_module
