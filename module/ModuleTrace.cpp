#include "ModuleTrace.h"

#include <unistd.h>

#include <utility>

#include "vcd_trace.h"

namespace lumbus_module {

namespace {

using lumbus_trace::Line;
using lumbus_trace::VcdTrace;

// One write, so that the line is not mixed with others on standard error.
void Say(const std::string& text) {
    const std::string line = "lumbus-module: " + text + "\n";
    [[maybe_unused]] const ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
}

}  // namespace

ModuleTrace::ModuleTrace(const std::string& path, const std::string& serial) {
    if (path.empty()) {
        return;
    }
    VcdTrace::Options options;
    options.report = Say;
    options.origin = "lumbus-module " LUMBUS_MODULE_VERSION ", pid " + std::to_string(::getpid()) +
                     ": the module " + serial;
    std::string error;
    trace_ = VcdTrace::Start(path, std::move(options), &error);
    if (!trace_) {
        Say("cannot write the trace " + path + ": " + error + "; the exchanges go on untraced");
        return;
    }
    scope_ = trace_->Scope(serial);
}

ModuleTrace::~ModuleTrace() = default;

void ModuleTrace::Take(const ModuleEvent& event) {
    if (!trace_) {
        return;
    }
    // The event's time counts from the module's start, which the trace's begin stands for.
    if (event.kind == ModuleEvent::Kind::Led) {
        trace_->Record(scope_, Line::Leds, event.led, trace_->Begin() + event.at);
    } else if (event.kind == ModuleEvent::Kind::Answer) {
        trace_->Record(scope_, Line::Switches, event.switches, trace_->Begin() + event.at);
    }
}

}  // namespace lumbus_module
