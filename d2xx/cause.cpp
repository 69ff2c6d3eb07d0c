/*
 * Keeps, for each thread, the words that say why its last call failed, and also writes them to
 * standard error when debugging is on. The driver clears the cause as a call begins; SetLastCause
 * then replaces it, while SetLastCauseIfNone lets an earlier, closer reason stand.
 */
#include "cause.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <utility>

namespace d2xx {
namespace {

// The thread's cause. Its memory is kept between calls: clearing it at every call costs
// no allocation on the exchange path.
std::string& Cause() {
    thread_local std::string cause;
    return cause;
}

// Unset, empty and exactly "0" mean off; any other value, even "00", means on.
bool ReadDebug() {
    const char* value = std::getenv("LUMBUS_DEBUG");
    return value != nullptr && *value != '\0' && std::strcmp(value, "0") != 0;
}

}  // namespace

void SetLastCause(std::string text) {
    Cause() = std::move(text);
    if (DebugOn()) {
        Debug("cause: " + Cause());
    }
}

void SetLastCauseIfNone(std::string text) {
    if (Cause().empty()) {
        SetLastCause(std::move(text));
    }
}

bool HasLastCause() {
    return !Cause().empty();
}

std::string BusyCause(const std::string& name, const std::string& holder) {
    std::string words = name + " is busy in another program";
    if (!holder.empty()) {
        words += ", " + holder;
    }
    return words + "; " + std::string(kDoctorHint);
}

const std::string& LastCause() {
    return Cause();
}

void ClearLastCause() {
    Cause().clear();
}

bool DebugOn() {
    // Read once per process, so later changes to the environment have no effect.
    static const bool on = ReadDebug();
    return on;
}

void Debug(std::string_view text) {
    if (!DebugOn()) {
        return;
    }
    std::string line = "lumbus-d2xx: ";
    line += text;
    line += '\n';
    // The whole line goes out in one unbuffered write, and a failure to write it is ignored.
    [[maybe_unused]] const ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
}

}  // namespace d2xx
