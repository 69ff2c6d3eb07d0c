#include "tracing.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "vcd_trace.h"

namespace d2xx {
namespace {

using lumbus_trace::VcdTrace;

// How long the end of a handle and of the program wait for the writer: the file is on a
// disk that does not answer when it takes longer.
constexpr std::chrono::milliseconds kFlushLimit{1000};

constexpr char kVariable[] = "LUMBUS_TRACE";

struct TraceFile {
    std::string path;                 // as first given
    std::unique_ptr<VcdTrace> trace;  // null: it could not be written (said once)
};

struct Traces {
    std::mutex mutex;  // guards files; taken after the driver's listMutex and alone otherwise
    std::vector<TraceFile> files;
    bool ended = false;  // the program is ending: no trace starts
};

// Never destroyed, as the driver's own state: a thread that still exchanges while the
// program exits finds it intact.
Traces& T() {
    static Traces* const traces = new Traces;
    return *traces;
}

void Say(const std::string& text) {
    const std::string line = "lumbus-d2xx: " + text + "\n";
    [[maybe_unused]] const ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
}

std::string Origin() {
    return std::string("liblumbus-d2xx ") + LUMBUS_D2XX_VERSION_TEXT + ", pid " +
           std::to_string(::getpid()) + ": " + program_invocation_short_name;
}

// The file for `path`, started now when it is new. Traces::mutex held.
TraceFile& FileFor(Traces& t, const std::string& path) {
    for (TraceFile& file : t.files) {
        if (file.path == path) {
            return file;
        }
    }
    // A link is not the file it names: a trace follows no link (VcdTrace::Start refuses it).
    struct stat status {};
    if (::lstat(path.c_str(), &status) == 0) {
        for (TraceFile& file : t.files) {
            if (file.trace && file.trace->File().device == status.st_dev &&
                file.trace->File().inode == status.st_ino) {
                return file;
            }
        }
    }
    TraceFile file;
    file.path = path;
    if (t.ended) {
        return t.files.emplace_back(std::move(file));
    }
    VcdTrace::Options options;
    options.report = Say;
    options.origin = Origin();
    std::string error;
    file.trace = VcdTrace::Start(path, std::move(options), &error);
    if (!file.trace) {
        Say("cannot write the trace " + path + ": " + error + "; the exchanges go on untraced");
    }
    return t.files.emplace_back(std::move(file));
}

// At the end of the program (exit, or the library unloaded): every trace writes what it
// holds and its end time. Made as the library is loaded, so that it is undone after the
// program's own objects, whose destructors may still close modules.
struct EndOfTraces {
    EndOfTraces() = default;
    EndOfTraces(const EndOfTraces&) = delete;
    EndOfTraces& operator=(const EndOfTraces&) = delete;
    ~EndOfTraces() {
        Traces& t = T();
        std::lock_guard lock(t.mutex);
        t.ended = true;
        for (TraceFile& file : t.files) {
            if (file.trace) {
                file.trace->Stop(kFlushLimit);
            }
        }
    }
};
const EndOfTraces endOfTraces;

}  // namespace

void HandleForkOfTraces() {
    VcdTrace::HandleFork();
}

void LockTracesForFork() {
    T().mutex.lock();
}

void UnlockTracesAfterFork() {
    T().mutex.unlock();
}

FT_STATUS TraceInto(const std::string& path, const std::string& name, HandleTrace* out) {
    *out = {};
    Traces& t = T();
    std::lock_guard lock(t.mutex);
    TraceFile& file = FileFor(t, path);
    if (!file.trace) {
        return FT_IO_ERROR;
    }
    const int scope = file.trace->Scope(name);
    if (scope < 0) {
        return file.trace->Failed() ? FT_IO_ERROR : FT_INSUFFICIENT_RESOURCES;
    }
    *out = {file.trace.get(), scope};
    return FT_OK;
}

HandleTrace TraceFromEnvironment(const std::string& name) {
    const char* path = std::getenv(kVariable);
    HandleTrace trace;
    if (path != nullptr && *path != '\0') {
        TraceInto(path, name, &trace);
    }
    return trace;
}

void TraceLeds(const HandleTrace& trace, uint8_t byte) {
    if (trace.trace != nullptr) {
        trace.trace->Record(trace.scope, lumbus_trace::Line::Leds, byte);
    }
}

void TraceSwitches(const HandleTrace& trace, uint8_t byte) {
    if (trace.trace != nullptr) {
        trace.trace->Record(trace.scope, lumbus_trace::Line::Switches, byte);
    }
}

void FlushTrace(const HandleTrace& trace) {
    if (trace.trace != nullptr) {
        trace.trace->Flush(kFlushLimit);
    }
}

}  // namespace d2xx
